// Source statement execution and row access: execute(), fetch(), the move
// methods and the field descriptions. Rows are delivered as the server's
// text; only execute() talks to the server, everything else reads the result
// the Source holds.
#include "source/source_int.h"

#include <cstdlib>
#include <cstring>

using namespace pg;

namespace {

constexpr const char changed_while_reading[] = "Source result changed while it was being read";

// A text value in the Source's encoding; text that does not decode is
// handed over as its raw bytes. Memory exhaustion still fails.
inline Ref text_value(const char* data, Py_ssize_t length, int encoding) {
  Ref value = get_decoded_string(data, length, encoding);
  if (PG_LIKELY(value)) return value;
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) return value;
  PyErr_Clear();
  return Ref::steal(PyBytes_FromStringAndSize(data, length));
}

// Text read from the Source's result, taken for Python. Only the built-in
// codecs read the result's memory directly; a codec of the registry is
// Python code, which may replace the result while it runs, so it decodes a
// copy.
Ref detached_text(const char* data, Py_ssize_t length, int encoding) {
  const bool builtin =
      encoding == pg_encoding_utf8 || encoding == pg_encoding_latin1 || encoding == pg_encoding_ascii;
  if (PG_LIKELY(builtin)) {
    return text_value(data, length, encoding);
  }
  Ref raw = Ref::steal(PyBytes_FromStringAndSize(data, length));
  if (!raw) return raw;
  Ref value = text_value(PyBytes_AS_STRING(raw.get()), length, encoding);
  if (value && PyBytes_Check(value.get())) return raw;
  return value;
}

// The bytes of a statement: a bytes object as it is, a str in `encoding`
// (UTF-8 from the str's own cached form, without a copy). `holder` keeps
// them alive. libpq takes the statement as a C string, so a NUL, which would
// silently cut it, is refused.
bool statement_text(PyObject* sql, int encoding, Ref& holder, const char*& text, Py_ssize_t& length) {
  if (PyBytes_Check(sql)) {
    holder = Ref::newref(sql);
    text = PyBytes_AS_STRING(sql);
    length = PyBytes_GET_SIZE(sql);
  } else if (PG_LIKELY(encoding == pg_encoding_utf8)) {
    text = PyUnicode_AsUTF8AndSize(sql, &length);
    if (!text) return false;
    holder = Ref::newref(sql);
  } else {
    holder = get_encoded_string(sql, encoding);
    if (!holder) return false;
    text = PyBytes_AS_STRING(holder.get());
    length = PyBytes_GET_SIZE(holder.get());
  }
  if (PG_UNLIKELY(std::memchr(text, 0, static_cast<size_t>(length)) != nullptr)) {
    PyErr_SetString(PyExc_ValueError, "Query text contains a NUL byte");
    return false;
  }
  return true;
}

// Field index for a name or number; -1 with an exception set otherwise.
int sourceFieldindex(sourceObject* self, PyObject* desc, const char* message) {
  if (!check_source_obj(self, CHECK_RESULT | CHECK_DQL)) return -1;
  long num;
  if (PyUnicode_Check(desc)) {
    // The result's names are in its client encoding; a name that encoding
    // cannot hold names no field.
    Ref encoded = get_encoded_string(desc, self->encoding);
    if (!encoded) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) return -1;
      PyErr_Clear();
      num = -1;
    } else {
      // Encoding may have run a Python codec that replaced the result.
      if (!check_source_obj(self, CHECK_RESULT | CHECK_DQL)) return -1;
      const char* name = PyBytes_AS_STRING(encoded.get());
      // A name with a NUL byte in it names no field (libpq would see a prefix).
      const bool whole = std::strlen(name) == static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()));
      num = whole ? PQfnumber(self->result, name) : -1;
    }
  } else if (PyLong_Check(desc)) {
    int overflow;
    num = PyLong_AsLongAndOverflow(desc, &overflow);
    if (overflow) num = -1;
  } else {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  if (num < 0 || num >= self->num_fields) {
    PyErr_SetString(PyExc_ValueError, "Unknown field");
    return -1;
  }
  return static_cast<int>(num);
}

// The description of one field: (position, name, type oid, size, modifier).
Ref pgsource_buildinfo(sourceObject* self, int index) {
  // Held while the name is decoded, should that run Python code.
  ResultHold hold;
  if (!hold.acquire(self)) return Ref();
  const PGresult* result = hold.get();
  // Everything is read from the result before any object is made: making
  // one may run Python code that replaces the result.
  const unsigned long type = PQftype(result, index);
  const int size = PQfsize(result, index);
  const int modifier = PQfmod(result, index);
  const char* raw = PQfname(result, index);
  Ref name = detached_text(raw, static_cast<Py_ssize_t>(std::strlen(raw)), self->encoding);
  if (!name) return name;
  return Ref::steal(Py_BuildValue("(iOkii)", index, name.get(), type, size, modifier));
}

// Per-column format flags for one fetch(); small results stay on the stack.
class BinaryColumns {
 public:
  bool load(const PGresult* result, int n) {
    flags_ = inline_;
    if (n > kInline) {
      heap_ = scratch_alloc<unsigned char>(static_cast<size_t>(n));
      if (!heap_) {
        PyErr_NoMemory();
        return false;
      }
      flags_ = heap_.get();
    }
    for (int j = 0; j < n; ++j) flags_[j] = PQfformat(result, j) != 0;
    return true;
  }
  bool operator[](int j) const { return flags_[j] != 0; }

 private:
  static constexpr int kInline = 64;
  unsigned char inline_[kInline];
  unsigned char* flags_ = nullptr;
  Scratch<unsigned char> heap_;
};

}  // namespace

PyObject* sourceExecute(sourceObject* self, PyObject* sql) {
  if (!check_source_obj(self, CHECK_CNX)) return nullptr;
  connObject* conn = self->pgcnx;

  if (!PyBytes_Check(sql) && !PyUnicode_Check(sql)) {
    PyErr_SetString(PyExc_TypeError, "Method execute() expects a string as argument");
    return nullptr;
  }

  // The text goes out in the client encoding in force when it is sent. It is
  // encoded before the connection is held for the statement, since encoding
  // may run a Python codec, and encoded again if the encoding has changed by
  // the time the connection is held.
  int encoding;
  {
    ConnHold peek;
    if (!peek.acquire(conn, HoldMode::shared)) return nullptr;
    if (!check_source_obj(self, CHECK_CNX)) return nullptr;
    encoding = client_encoding(conn->cnx);
  }
  Ref holder;
  const char* text;
  Py_ssize_t length;
  ConnHold hold;
  for (;;) {
    if (!statement_text(sql, encoding, holder, text, length)) return nullptr;
    if (!hold.acquire(conn, HoldMode::exclusive)) return nullptr;
    // Closed, or the connection closed, while this thread waited.
    if (!check_source_obj(self, CHECK_CNX)) return nullptr;
    const int now = client_encoding(conn->cnx);
    if (PG_LIKELY(now == encoding)) break;
    hold.release();
    encoding = now;
  }
  PGconn* cnx = conn->cnx;

  // Dropped before the interpreter lock is released, so that another thread
  // looking at the Source meanwhile sees a Source without result.
  set_source_result(self, nullptr);
  self->result_type = RESULT_EMPTY;
  self->current_row = 0;
  self->max_row = 0;
  self->num_fields = 0;

  Result result;
  if (!exec_wait(hold, text, 0, nullptr, result)) return nullptr;
  if (!result) {
    raise_message(PyExc_ValueError, PQerrorMessage(cnx), encoding);
    return nullptr;
  }
  conn->date_format = settings::date_format;
  // The result's text is in the encoding in force when it arrived: the
  // statement itself may have changed it.
  self->encoding = client_encoding(cnx);
  if (PG_UNLIKELY(!self->valid)) {
    // close() ran on another thread (or in a notice receiver) meanwhile.
    raise_fixed(OperationalError, "Object has been closed");
    return nullptr;
  }

  switch (PQresultStatus(result.get())) {
    case PGRES_TUPLES_OK:
      self->max_row = PQntuples(result.get());
      self->num_fields = PQnfields(result.get());
      self->result_type = RESULT_DQL;
      set_source_result(self, result.release());
      Py_RETURN_NONE;
    case PGRES_COMMAND_OK:
    case PGRES_COPY_OUT:
    case PGRES_COPY_IN: {
      const char* count = PQcmdTuples(result.get());
      long long rows = -1;
      if (*count) {
        rows = std::strtoll(count, nullptr, 10);
        self->result_type = RESULT_DML;
      } else {
        self->result_type = RESULT_DDL;
      }
      set_source_result(self, result.release());
      return PyLong_FromLongLong(rows);
    }
    default:
      if (!raise_statement_failure(result.get(), "Cannot execute command", cnx)) {
        raise_fixed(InternalError, "Internal error: unknown result status");
      }
      return nullptr;
  }
}

// Called once per row by fetchone()-style loops, so the single optional
// argument is read straight from the call's stack.
PyObject* sourceFetch(sourceObject* self, PyObject* const* args, Py_ssize_t nargs) {
  constexpr int checks = CHECK_CNX | CHECK_RESULT | CHECK_DQL;
  if (!check_source_obj(self, checks)) return nullptr;
  long count = static_cast<long>(self->arraysize);
  if (nargs == 1) count = PyLong_AsLong(args[0]);
  if (nargs > 1 || (count == -1 && PyErr_Occurred())) {
    PyErr_SetString(PyExc_TypeError, "fetch(num), with num (integer, optional)");
    return nullptr;
  }
  // Reading the argument may have run Python code (__index__).
  if (!check_source_obj(self, checks)) return nullptr;

  const int start = self->current_row;
  const long remaining = self->max_row - start;
  if (count == -1 || count > remaining) count = remaining;
  if (count <= 0) return PyList_New(0);

  // Decoding a value may run Python code that replaces or drops the result,
  // on this thread or (a codec that releases the interpreter lock) another:
  // the hold keeps it readable, and the generation says that it went.
  ResultHold hold;
  if (!hold.acquire(self)) return nullptr;
  const PGresult* result = hold.get();
  const uint64_t generation = self->generation;
  const int n = self->num_fields;
  const int encoding = self->encoding;
  BinaryColumns binary;
  if (!binary.load(result, n)) return nullptr;

  // The list and its rows have empty slots until they are filled, while
  // Python code can run (a codec, a collection and its callbacks): they are
  // kept from the collector, and so from gc.get_objects(), until then. Rows
  // hold only str, bytes and None, which cannot take part in a cycle, so
  // they stay untracked, as the collector itself would leave them.
  Ref list = Ref::steal(PyList_New(count));
  if (!list) return nullptr;
  PyObject_GC_UnTrack(list.get());
  for (long k = 0; k < count; ++k) {
    const int i = start + static_cast<int>(k);
    Ref row = Ref::steal(PyTuple_New(n));
    if (PG_UNLIKELY(!row)) return nullptr;
    if (n) PyObject_GC_UnTrack(row.get());  // the empty tuple is a shared singleton
    for (int j = 0; j < n; ++j) {
      // Making the previous object may have run Python code (a codec, or a
      // finaliser called by the collector) that replaced the result.
      if (PG_UNLIKELY(self->generation != generation)) {
        PyErr_SetString(PyExc_RuntimeError, changed_while_reading);
        return nullptr;
      }
      PyObject* value;
      if (PQgetisnull(result, i, j)) {
        value = Py_NewRef(Py_None);
      } else {
        const char* data = PQgetvalue(result, i, j);
        const Py_ssize_t length = PQgetlength(result, i, j);
        if (PG_UNLIKELY(binary[j])) {
          value = PyBytes_FromStringAndSize(data, length);
        } else {
          value = text_value(data, length, encoding).release();
        }
        if (PG_UNLIKELY(!value)) return nullptr;
      }
      PyTuple_SET_ITEM(row.get(), j, value);
    }
    PyList_SET_ITEM(list.get(), k, row.release());
  }
  if (PG_UNLIKELY(self->generation != generation)) {
    PyErr_SetString(PyExc_RuntimeError, changed_while_reading);
    return nullptr;
  }
  self->current_row = start + static_cast<int>(count);
  PyObject_GC_Track(list.get());
  return list.release();
}

PyObject* sourceMoveFirst(sourceObject* self, PyObject*) {
  if (!check_source_obj(self, CHECK_RESULT | CHECK_DQL)) return nullptr;
  self->current_row = 0;
  Py_RETURN_NONE;
}

PyObject* sourceMoveLast(sourceObject* self, PyObject*) {
  if (!check_source_obj(self, CHECK_RESULT | CHECK_DQL)) return nullptr;
  self->current_row = self->max_row > 0 ? self->max_row - 1 : 0;
  Py_RETURN_NONE;
}

PyObject* sourceMoveNext(sourceObject* self, PyObject*) {
  if (!check_source_obj(self, CHECK_RESULT | CHECK_DQL)) return nullptr;
  if (self->current_row < self->max_row) ++self->current_row;
  Py_RETURN_NONE;
}

PyObject* sourceMovePrev(sourceObject* self, PyObject*) {
  if (!check_source_obj(self, CHECK_RESULT | CHECK_DQL)) return nullptr;
  if (self->current_row > 0) --self->current_row;
  Py_RETURN_NONE;
}

PyObject* sourceField(sourceObject* self, PyObject* desc) {
  int num = sourceFieldindex(self, desc, "Method field() needs a string or integer as argument");
  if (num < 0) return nullptr;
  // The cursor stands after the last row (or there are no rows): no value.
  if (self->current_row >= self->max_row) Py_RETURN_NONE;
  const PGresult* result = self->result;
  const int row = self->current_row;
  const char* value = PQgetvalue(result, row, num);
  const Py_ssize_t length = PQgetlength(result, row, num);
  // A binary value may hold NUL bytes: all of it, as bytes, as fetch() gives it.
  if (PG_UNLIKELY(PQfformat(result, num) != 0) && !PQgetisnull(result, row, num)) {
    return PyBytes_FromStringAndSize(value, length);
  }
  return detached_text(value, length, self->encoding).release();
}

PyObject* sourceFieldInfo(sourceObject* self, PyObject* desc) {
  int num = sourceFieldindex(self, desc, "Method fieldinfo() needs a string or integer as argument");
  if (num < 0) return nullptr;
  return pgsource_buildinfo(self, num).release();
}

PyObject* sourceListInfo(sourceObject* self, PyObject*) {
  if (!check_source_obj(self, CHECK_RESULT | CHECK_DQL)) return nullptr;
  const uint64_t generation = self->generation;
  const int n = self->num_fields;
  Ref infos = Ref::steal(PyTuple_New(n));
  if (!infos) return nullptr;
  for (int i = 0; i < n; ++i) {
    if (PG_UNLIKELY(self->generation != generation)) {
      PyErr_SetString(PyExc_RuntimeError, changed_while_reading);
      return nullptr;
    }
    Ref info = pgsource_buildinfo(self, i);
    if (!info) return nullptr;
    PyTuple_SET_ITEM(infos.get(), i, info.release());
  }
  return infos.release();
}
