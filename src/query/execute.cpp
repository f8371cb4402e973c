// Connection.query(): encoding the SQL and its parameters, running the
// statement, and turning the outcome into a Python value.
#include "query/query.h"
#include "query/query_int.h"

#include <cstring>

using namespace pg;

namespace {

// Parameter texts of one statement; small counts live on the stack.
class ParamArrays {
 public:
  bool allocate(Py_ssize_t n) {
    n_ = n;
    if (n <= kInline) {
      values_ = inline_values_;
      return true;
    }
    heap_values_ = scratch_alloc<const char*>(static_cast<size_t>(n));
    heap_owners_ = scratch_alloc<PyObject*>(static_cast<size_t>(n));
    if (!heap_values_ || !heap_owners_) {
      PyErr_NoMemory();
      return false;
    }
    values_ = heap_values_.get();
    owners_ = heap_owners_.get();
    return true;
  }
  ~ParamArrays() {
    // Temporaries are released last made first.
    while (count_ > 0) Py_DECREF(owner_slot(--count_));
  }
  const char** values() { return values_; }
  // Keeps `owner` alive until the statement has run.
  void keep(Ref owner) { owner_slot(count_++) = owner.release(); }

 private:
  static constexpr Py_ssize_t kInline = 16;
  PyObject*& owner_slot(Py_ssize_t i) { return owners_ ? owners_[i] : inline_owners_[i]; }
  Py_ssize_t n_ = 0;
  Py_ssize_t count_ = 0;
  const char** values_ = nullptr;
  PyObject** owners_ = nullptr;
  const char* inline_values_[kInline];
  PyObject* inline_owners_[kInline];
  Scratch<const char*> heap_values_;
  Scratch<PyObject*> heap_owners_;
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

// Converts one parameter into libpq text (null for None).
bool convert_parameter(PyObject* item, int encoding, ParamArrays& params, Py_ssize_t i) {
  const char*& value = params.values()[i];
  if (item == Py_None) {
    value = nullptr;
    return true;
  }
  if (PyBytes_Check(item)) {
    if (!refuse_nul(PyBytes_AS_STRING(item), PyBytes_GET_SIZE(item), nul_in_parameter)) return false;
    value = PyBytes_AS_STRING(item);
    return true;
  }
  Ref holder;
  const char* data;
  Py_ssize_t length;
  if (PyUnicode_Check(item)) {
    if (!str_text(item, encoding, holder, data, length)) return false;
  } else {
    Ref text = Ref::steal(PyObject_Str(item));
    if (!text) {
      // An interruption or exhausted memory is no fault of the value.
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return false;
      }
      PyErr_SetString(PyExc_TypeError, "Query parameter has no string representation");
      return false;
    }
    if (!str_text(text.get(), encoding, holder, data, length)) return false;
  }
  if (!refuse_nul(data, length, nul_in_parameter)) return false;
  value = data;
  params.keep(std::move(holder));
  return true;
}

// The parameters as a tuple. A list is copied: str() of a parameter can run
// code that changes the list while it is being read.
Ref parameter_tuple(PyObject* arg) {
  Ref fast = Ref::steal(PySequence_Fast(arg, "Method query() expects a sequence as second argument"));
  if (!fast || PyTuple_CheckExact(fast.get())) return fast;
  return Ref::steal(PySequence_Tuple(fast.get()));
}

PyObject* raise_no_result(PGconn* cnx) {
  const char* message = PQerrorMessage(cnx);
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace"));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

}  // namespace

PyObject* connQuery(connObject* self, PyObject* args) {
  if (!check_cnx_obj(self)) return nullptr;
  PyObject* sql;
  PyObject* arg = nullptr;
  if (!PyArg_ParseTuple(args, "O|O", &sql, &arg)) return nullptr;

  int encoding;
  {
    ConnHold hold;
    if (!hold_open(hold, self, HoldMode::shared)) return nullptr;
    encoding = PQclientEncoding(self->cnx);
  }
  // A connection that has lost its server reports no encoding; the text
  // still goes to libpq, which then reports why the statement cannot run.
  if (PG_UNLIKELY(encoding < 0)) encoding = pg_encoding_utf8;

  Ref sql_holder;
  const char* sql_text;
  Py_ssize_t sql_length;
  if (PyBytes_Check(sql)) {
    sql_text = PyBytes_AS_STRING(sql);
    sql_length = PyBytes_GET_SIZE(sql);
  } else if (PyUnicode_Check(sql)) {
    if (!str_text(sql, encoding, sql_holder, sql_text, sql_length)) return nullptr;
  } else {
    PyErr_SetString(PyExc_TypeError, "Method query() expects a string as first argument");
    return nullptr;
  }
  if (!refuse_nul(sql_text, sql_length, "Query text contains a NUL byte")) return nullptr;

  // Parameters are converted before the connection is taken: str() of a
  // parameter may run Python code that uses this connection.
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
        if (!convert_parameter(PyTuple_GET_ITEM(sequence.get(), i), encoding, params, i)) return nullptr;
      }
    }
  }

  ConnHold hold;
  if (!hold_open(hold, self)) return nullptr;
  PGconn* cnx = self->cnx;
  Result result;
  if (!exec_wait(hold, sql_text, nparams, params.values(), result)) return nullptr;
  if (!result) return raise_no_result(cnx);
  self->date_format = settings::date_format;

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
    case PGRES_EMPTY_QUERY:
      PyErr_SetString(PyExc_ValueError, "Empty query");
      return nullptr;
    case PGRES_BAD_RESPONSE:
    case PGRES_NONFATAL_ERROR:
    case PGRES_FATAL_ERROR:
      set_error(ProgrammingError, "Cannot execute query", cnx, result.get());
      return nullptr;
    default:
      raise_fixed(InternalError, "Unknown result status");
      return nullptr;
  }
}
