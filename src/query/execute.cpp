// Connection.query(): encoding the SQL and its parameters, running the
// statement, and turning the outcome into a Python value.
#include "query/query.h"
#include "query/query_int.h"

#include <cstring>

using namespace pg;

namespace {

// Parameter texts of one statement; small counts live on the stack. Each
// parameter has its value pointer, the object that owns the bytes it points
// to, and, for text, the str that is encoded once the client encoding in
// force for the statement is known (encode_parameters()).
class ParamArrays {
 public:
  bool allocate(Py_ssize_t n) {
    if (n <= kInline) {
      values_ = inline_values_;
      owners_ = inline_owners_;
      texts_ = inline_texts_;
    } else {
      heap_values_ = scratch_alloc<const char*>(static_cast<size_t>(n));
      heap_owners_ = scratch_alloc<PyObject*>(static_cast<size_t>(n));
      heap_texts_ = scratch_alloc<PyObject*>(static_cast<size_t>(n));
      if (!heap_values_ || !heap_owners_ || !heap_texts_) {
        PyErr_NoMemory();
        return false;
      }
      values_ = heap_values_.get();
      owners_ = heap_owners_.get();
      texts_ = heap_texts_.get();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      values_[i] = nullptr;
      owners_[i] = nullptr;
      texts_[i] = nullptr;
    }
    n_ = n;
    return true;
  }
  ~ParamArrays() {
    // Temporaries are released last made first.
    for (Py_ssize_t i = n_; i-- > 0;) {
      Py_XDECREF(owners_[i]);
      Py_XDECREF(texts_[i]);
    }
  }
  Py_ssize_t size() const { return n_; }
  const char** values() { return values_; }
  // Keeps `owner`, which holds the bytes of value i, until the statement has run.
  void keep(Py_ssize_t i, Ref owner) { Py_XSETREF(owners_[i], owner.release()); }
  // Value i is the str `text`, encoded by encode_parameters().
  void keep_text(Py_ssize_t i, Ref text) { Py_XSETREF(texts_[i], text.release()); }
  PyObject* text(Py_ssize_t i) const { return texts_[i]; }

 private:
  static constexpr Py_ssize_t kInline = 16;
  Py_ssize_t n_ = 0;
  const char** values_ = nullptr;
  PyObject** owners_ = nullptr;
  PyObject** texts_ = nullptr;
  const char* inline_values_[kInline];
  PyObject* inline_owners_[kInline];
  PyObject* inline_texts_[kInline];
  Scratch<const char*> heap_values_;
  Scratch<PyObject*> heap_owners_;
  Scratch<PyObject*> heap_texts_;
};

bool refuse_nul(const char* data, Py_ssize_t length, const char* message) {
  if (PG_UNLIKELY(std::memchr(data, 0, static_cast<size_t>(length)) != nullptr)) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
  }
  return true;
}

// The text of a str in the client encoding; `holder` keeps it alive. UTF-8
// texts come from the str's own cached UTF-8 form, without a copy.
bool str_text(PyObject* s, int encoding, Ref& holder, const char*& data, Py_ssize_t& length) {
  if (PG_LIKELY(encoding == pg_encoding_utf8)) {
    data = PyUnicode_AsUTF8AndSize(s, &length);
    if (!data) return false;
    holder = Ref::newref(s);
    return true;
  }
  holder = get_encoded_string(s, encoding);
  if (!holder) return false;
  data = PyBytes_AS_STRING(holder.get());
  length = PyBytes_GET_SIZE(holder.get());
  return true;
}

constexpr const char nul_in_parameter[] = "Query parameter contains a NUL byte";

// Takes one parameter: None as a null value, bytes and buffers as their
// bytes, a str, or the str() of anything else, kept for encode_parameters().
bool convert_parameter(PyObject* item, ParamArrays& params, Py_ssize_t i) {
  if (item == Py_None) return true;  // the value stays null
  if (PyBytes_Check(item)) {
    if (!refuse_nul(PyBytes_AS_STRING(item), PyBytes_GET_SIZE(item), nul_in_parameter)) return false;
    params.values()[i] = PyBytes_AS_STRING(item);
    return true;
  }
  if (PyUnicode_Check(item)) {
    params.keep_text(i, Ref::newref(item));
    return true;
  }
  if (PyObject_CheckBuffer(item)) {
    // bytearray, memoryview and the like: their bytes, exactly as a bytes
    // object's. The copy is NUL-terminated, as libpq needs, and no later
    // parameter's str() can change it.
    Ref copy = Ref::steal(PyBytes_FromObject(item));
    if (!copy) return false;
    if (!refuse_nul(PyBytes_AS_STRING(copy.get()), PyBytes_GET_SIZE(copy.get()), nul_in_parameter)) {
      return false;
    }
    params.values()[i] = PyBytes_AS_STRING(copy.get());
    params.keep(i, std::move(copy));
    return true;
  }
  Ref text = Ref::steal(PyObject_Str(item));
  if (!text) {
    // An interruption or exhausted memory is no fault of the value.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
      return false;
    }
    PyErr_SetString(PyExc_TypeError, "Query parameter has no string representation");
    return false;
  }
  params.keep_text(i, std::move(text));
  return true;
}

// Encodes the str parameters in `encoding`. Can be called again with
// another encoding; the texts of the earlier call are then released.
bool encode_parameters(ParamArrays& params, int encoding) {
  for (Py_ssize_t i = 0; i < params.size(); ++i) {
    PyObject* text = params.text(i);
    if (!text) continue;
    Ref holder;
    const char* data;
    Py_ssize_t length;
    if (!str_text(text, encoding, holder, data, length)) return false;
    if (!refuse_nul(data, length, nul_in_parameter)) return false;
    params.values()[i] = data;
    params.keep(i, std::move(holder));
  }
  return true;
}

// The parameters as a tuple. A list is copied: str() of a parameter can run
// code that changes the list while it is being read.
Ref parameter_tuple(PyObject* arg) {
  Ref fast = Ref::steal(PySequence_Fast(arg, "Method query() expects a sequence as second argument"));
  if (!fast || PyTuple_CheckExact(fast.get())) return fast;
  return Ref::steal(PySequence_Tuple(fast.get()));
}

}  // namespace

PyObject* connQuery(connObject* self, PyObject* args) {
  if (!check_cnx_obj(self)) return nullptr;
  PyObject* sql;
  PyObject* arg = nullptr;
  if (!PyArg_ParseTuple(args, "O|O", &sql, &arg)) return nullptr;

  if (!PyBytes_Check(sql) && !PyUnicode_Check(sql)) {
    PyErr_SetString(PyExc_TypeError, "Method query() expects a string as first argument");
    return nullptr;
  }

  // Parameters are converted before the connection is taken: str() of a
  // parameter may run Python code that uses this connection, and may even
  // change its client encoding.
  Ref sequence;
  ParamArrays params;
  int nparams = 0;
  if (arg) {
    sequence = parameter_tuple(arg);
    if (!sequence) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(sequence.get());
    if (n == 1) {
      PyObject* only = PyTuple_GET_ITEM(sequence.get(), 0);
      if (PyList_Check(only) || PyTuple_Check(only)) {
        Ref inner = parameter_tuple(only);
        if (!inner) return nullptr;
        sequence = std::move(inner);
        n = PyTuple_GET_SIZE(sequence.get());
      }
    }
    if (n > INT32_MAX) {
      PyErr_SetString(PyExc_ValueError, "Too many query parameters");
      return nullptr;
    }
    nparams = static_cast<int>(n);
    if (nparams > 0) {
      if (!params.allocate(n)) return nullptr;
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (!convert_parameter(PyTuple_GET_ITEM(sequence.get(), i), params, i)) return nullptr;
      }
    }
  }

  // The SQL and the str parameters are encoded in the client encoding in
  // force when the statement is sent. Encoding can run a Python codec, so it
  // is done without holding the connection; if the encoding has changed by
  // the time the connection is held (another thread's statement, or the
  // codec's own code), the texts are encoded again.
  int encoding;
  {
    ConnHold peek;
    if (!hold_open(peek, self, HoldMode::shared)) return nullptr;
    encoding = client_encoding(self->cnx);
  }
  Ref sql_holder;
  const char* sql_text;
  Py_ssize_t sql_length;
  ConnHold hold;
  for (;;) {
    if (PyBytes_Check(sql)) {
      sql_text = PyBytes_AS_STRING(sql);
      sql_length = PyBytes_GET_SIZE(sql);
    } else if (!str_text(sql, encoding, sql_holder, sql_text, sql_length)) {
      return nullptr;
    }
    if (!refuse_nul(sql_text, sql_length, "Query text contains a NUL byte")) return nullptr;
    if (!encode_parameters(params, encoding)) return nullptr;
    if (!hold_open(hold, self)) return nullptr;
    const int now = client_encoding(self->cnx);
    if (PG_LIKELY(now == encoding)) break;
    hold.release();
    encoding = now;
  }
  PGconn* cnx = self->cnx;
  Result result;
  if (!exec_wait(hold, sql_text, nparams, params.values(), result)) return nullptr;
  if (!result) return raise_no_result(cnx);
  self->date_format = settings::date_format;
  // The result's text is in the encoding in force when it arrived: the
  // statement itself may have changed it.
  encoding = client_encoding(cnx);

  switch (PQresultStatus(result.get())) {
    case PGRES_TUPLES_OK:
      return new_query(self, std::move(result), encoding);
    case PGRES_COMMAND_OK: {
      Oid oid = PQoidValue(result.get());
      if (oid != InvalidOid) return PyLong_FromUnsignedLong(oid);
      const char* count = PQcmdTuples(result.get());
      if (!*count) Py_RETURN_NONE;
      return PyUnicode_FromString(count);
    }
    case PGRES_COPY_OUT:
    case PGRES_COPY_IN:
      Py_RETURN_NONE;
    default:
      if (!raise_statement_failure(result.get(), "Cannot execute query", cnx)) {
        raise_fixed(InternalError, "Unknown result status");
      }
      return nullptr;
  }
}
