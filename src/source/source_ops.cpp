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

// Field index for a name or number; -1 with an exception set otherwise.
int sourceFieldindex(sourceObject* self, PyObject* desc, const char* message) {
  if (!check_source_obj(self, CHECK_RESULT | CHECK_DQL)) return -1;
  long num;
  if (PyUnicode_Check(desc)) {
    Py_ssize_t size;
    const char* name = PyUnicode_AsUTF8AndSize(desc, &size);
    if (!name) return -1;
    // A name with a NUL byte in it names no field (libpq would see a prefix).
    num = std::strlen(name) == static_cast<size_t>(size) ? PQfnumber(self->result, name) : -1;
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
  const PGresult* result = self->result;
  // Everything is read from the result before any object is made: making
  // one may run Python code that replaces the result.
  const unsigned long type = PQftype(result, index);
  const int size = PQfsize(result, index);
  const int modifier = PQfmod(result, index);
  Ref name = utf8_string(PQfname(result, index));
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

  int encoding;
  {
    ConnHold hold;
    if (!hold.acquire(conn, HoldMode::shared)) return nullptr;
    if (!check_source_obj(self, CHECK_CNX)) return nullptr;
    encoding = PQclientEncoding(conn->cnx);
  }

  // The text is taken before the connection is held for the statement:
  // encoding may run a Python codec.
  Ref holder;
  const char* text;
  Py_ssize_t length;
  if (PyBytes_Check(sql)) {
    holder = Ref::newref(sql);
    text = PyBytes_AS_STRING(sql);
    length = PyBytes_GET_SIZE(sql);
  } else if (PyUnicode_Check(sql)) {
    if (PG_LIKELY(encoding == pg_encoding_utf8)) {
      // The str's own UTF-8 form, without a copy.
      text = PyUnicode_AsUTF8AndSize(sql, &length);
      if (!text) return nullptr;
      holder = Ref::newref(sql);
    } else {
      holder = get_encoded_string(sql, encoding);
      if (!holder) return nullptr;
      text = PyBytes_AS_STRING(holder.get());
      length = PyBytes_GET_SIZE(holder.get());
    }
  } else {
    PyErr_SetString(PyExc_TypeError, "Method execute() expects a string as argument");
    return nullptr;
  }
  // libpq takes the statement as a C string; a NUL would silently cut it.
  if (PG_UNLIKELY(std::memchr(text, 0, static_cast<size_t>(length)) != nullptr)) {
    PyErr_SetString(PyExc_ValueError, "Query text contains a NUL byte");
    return nullptr;
  }

  ConnHold hold;
  if (!hold.acquire(conn, HoldMode::exclusive)) return nullptr;
  // Closed, or the connection closed, while this thread waited.
  if (!check_source_obj(self, CHECK_CNX)) return nullptr;
  PGconn* cnx = conn->cnx;

  // Dropped before the interpreter lock is released, so that another thread
  // looking at the Source meanwhile sees a Source without result.
  set_source_result(self, nullptr);
  self->result_type = RESULT_EMPTY;
  self->encoding = encoding;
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
    case PGRES_EMPTY_QUERY:
      PyErr_SetString(PyExc_ValueError, "Empty query");
      return nullptr;
    case PGRES_BAD_RESPONSE:
    case PGRES_NONFATAL_ERROR:
    case PGRES_FATAL_ERROR:
      set_error(ProgrammingError, "Cannot execute command", cnx, result.get());
      return nullptr;
    default:
      raise_fixed(InternalError, "Internal error: unknown result status");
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

  const uint64_t generation = self->generation;
  const PGresult* result = self->result;
  const int n = self->num_fields;
  const int encoding = self->encoding;
  BinaryColumns binary;
  if (!binary.load(result, n)) return nullptr;

  Ref list = Ref::steal(PyList_New(count));
  if (!list) return nullptr;
  for (long k = 0; k < count; ++k) {
    const int i = start + static_cast<int>(k);
    Ref row = Ref::steal(PyTuple_New(n));
    if (PG_UNLIKELY(!row)) return nullptr;
    for (int j = 0; j < n; ++j) {
      // Making the previous object may have run Python code (a codec, or a
      // finaliser called by the garbage collector) that replaced the result.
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
  const char* value = PQgetvalue(self->result, self->current_row, num);
  return PyUnicode_DecodeUTF8(value, static_cast<Py_ssize_t>(std::strlen(value)), "strict");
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
