// Raising the module's exceptions: one function builds the instance, sets its
// `sqlstate` (and `diag` for a failed result) and raises it; set_error picks
// the class from a failed result.
#include "module/module.h"

#include <cstring>

namespace pg {

namespace {

struct DiagField {
  const char* name;
  int code;
};

constexpr DiagField kDiagFields[] = {
    {"severity", PG_DIAG_SEVERITY},
    {"severity_nonlocalized", PG_DIAG_SEVERITY_NONLOCALIZED},
    {"sqlstate", PG_DIAG_SQLSTATE},
    {"message_primary", PG_DIAG_MESSAGE_PRIMARY},
    {"message_detail", PG_DIAG_MESSAGE_DETAIL},
    {"message_hint", PG_DIAG_MESSAGE_HINT},
    {"statement_position", PG_DIAG_STATEMENT_POSITION},
    {"internal_position", PG_DIAG_INTERNAL_POSITION},
    {"internal_query", PG_DIAG_INTERNAL_QUERY},
    {"context", PG_DIAG_CONTEXT},
    {"schema_name", PG_DIAG_SCHEMA_NAME},
    {"table_name", PG_DIAG_TABLE_NAME},
    {"column_name", PG_DIAG_COLUMN_NAME},
    {"datatype_name", PG_DIAG_DATATYPE_NAME},
    {"constraint_name", PG_DIAG_CONSTRAINT_NAME},
    {"source_file", PG_DIAG_SOURCE_FILE},
    {"source_line", PG_DIAG_SOURCE_LINE},
    {"source_function", PG_DIAG_SOURCE_FUNCTION},
};

// types.SimpleNamespace, looked up on the first failed result; the reference
// is kept for the life of the process, like the exception classes.
PyObject* simple_namespace() {
  static PyObject* cls = nullptr;
  if (!cls) {
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    if (!types) return nullptr;
    cls = PyObject_GetAttrString(types.get(), "SimpleNamespace");
  }
  return cls;
}

// Every diagnostic field of the failed result in a SimpleNamespace, None
// where the server sent none; texts in `encoding`, bytes when they do not
// decode. The same fields, under the same names, as the typed statements'.
Ref diagnostics(const PGresult* result, int encoding) {
  PyObject* cls = simple_namespace();
  if (!cls) return Ref();
  Ref fields = Ref::steal(PyDict_New());
  if (!fields) return Ref();
  for (const DiagField& f : kDiagFields) {
    const char* text = PQresultErrorField(result, f.code);
    Ref value = text ? decode_or_bytes(text, static_cast<Py_ssize_t>(std::strlen(text)), encoding)
                     : Ref::newref(Py_None);
    if (!value || PyDict_SetItemString(fields.get(), f.name, value.get()) < 0) return Ref();
  }
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return Ref();
  return Ref::steal(PyObject_Call(cls, empty.get(), fields.get()));
}

}  // namespace

// The class pointers start out null and must be filled before anything here raises through them. A
// failed result normally passes from raise_statement_failure to set_error, which settles class,
// text and encoding, and then to set_error_msg_and_state, which raises. Empty queries and missing
// results bypass that path and raise a plain ValueError without a sqlstate.
PyObject* Error = nullptr;
PyObject* DatabaseError = nullptr;
PyObject* InternalError = nullptr;
PyObject* OperationalError = nullptr;
PyObject* ProgrammingError = nullptr;
PyObject* IntegrityError = nullptr;
PyObject* DataError = nullptr;
PyObject* NotSupportedError = nullptr;

void set_error_msg_and_state(PyObject* cls, const char* message, int encoding,
                             const char* sqlstate) {
  raise_with_result(cls, message, encoding, sqlstate, nullptr);
}

void raise_with_result(PyObject* cls, const char* message, int encoding, const char* sqlstate,
                       const PGresult* result) {
  // The message often lies in libpq's connection buffer, which libpq rewrites
  // when the connection is used again; a codec written in Python may do that
  // while it decodes. The copy is what gets decoded.
  Ref copy = Ref::steal(PyBytes_FromString(message));
  if (!copy) return;
  message = PyBytes_AS_STRING(copy.get());
  Ref text;
  if (encoding == -1) {
    text = Ref::steal(PyUnicode_DecodeLocale(message, "strict"));
  } else {
    text = get_decoded_string(message, static_cast<Py_ssize_t>(std::strlen(message)), encoding);
  }
  if (!text) {
    PyErr_Clear();
    text = Ref::steal(PyBytes_FromString(message));
  }
  Ref state;
  if (sqlstate) {
    state = Ref::steal(PyUnicode_FromStringAndSize(sqlstate, static_cast<Py_ssize_t>(strnlen(sqlstate, 5))));
  } else {
    state = Ref::newref(Py_None);
  }
  Ref instance;
  if (text && state) instance = Ref::steal(PyObject_CallOneArg(cls, text.get()));
  if (!instance) {
    PyErr_Clear();
    PyErr_SetString(cls, message);
    return;
  }
  if (PyObject_SetAttrString(instance.get(), "sqlstate", state.get()) < 0) PyErr_Clear();
  if (result) {
    // Without its diagnostics the error is still raised, as it would be
    // without `sqlstate`.
    Ref diag = diagnostics(result, encoding == -1 ? pg_encoding_utf8 : encoding);
    if (!diag || PyObject_SetAttrString(instance.get(), "diag", diag.get()) < 0) PyErr_Clear();
  }
  PyErr_SetObject(cls, instance.get());
}

// Only the two-character class of the code decides: 23505 gives IntegrityError, 42P01
// ProgrammingError and 0A000 NotSupportedError. Unlisted classes give DatabaseError.
PyObject* error_class_for_sqlstate(const char* s) {
  switch (s[0]) {
    case '0':
      return s[1] == 'A' ? NotSupportedError : DatabaseError;
    case '2':
      switch (s[1]) {
        case '0': case '1': return ProgrammingError;
        case '2': return DataError;
        case '3': return IntegrityError;
        case '4': case '5': return InternalError;
        case '6': case '7': case '8': return OperationalError;
        case 'B': case 'D': case 'F': return InternalError;
        default: return DatabaseError;
      }
    case '3':
      switch (s[1]) {
        case '4': return OperationalError;
        case '8': case '9': case 'B': return InternalError;
        case 'D': case 'F': return ProgrammingError;
        default: return DatabaseError;
      }
    case '4':
      switch (s[1]) {
        case '0': return OperationalError;
        case '2': case '4': return ProgrammingError;
        default: return DatabaseError;
      }
    case '5': return OperationalError;
    case 'F': return InternalError;
    case 'H': return OperationalError;
    case 'P': return InternalError;
    case 'X': return InternalError;
    default: return DatabaseError;
  }
}

void set_error(PyObject* cls, const char* message, PGconn* cnx, const PGresult* result) {
  int encoding = pg_encoding_ascii;
  if (cnx) {
    const char* err = PQerrorMessage(cnx);
    if (err && *err) {
      message = err;
      encoding = PQclientEncoding(cnx);
    }
  }
  const char* sqlstate = nullptr;
  if (result) {
    sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (sqlstate && sqlstate[0] && sqlstate[1]) {
      cls = error_class_for_sqlstate(sqlstate);
    } else {
      sqlstate = nullptr;
    }
  }
  raise_with_result(cls, message, encoding, sqlstate, result);
}

// True means an exception is set; false means the status is no failure and the caller must handle
// it. PQresultStatus reports a null result as PGRES_FATAL_ERROR, so that raises too.
bool raise_statement_failure(const PGresult* result, const char* message, PGconn* cnx) {
  switch (PQresultStatus(result)) {
    case PGRES_EMPTY_QUERY:
      PyErr_SetString(PyExc_ValueError, "Empty query");
      return true;
    case PGRES_BAD_RESPONSE:
    case PGRES_NONFATAL_ERROR:
    case PGRES_FATAL_ERROR:
      set_error(ProgrammingError, message, cnx, result);
      return true;
    default:
      return false;
  }
}

PyObject* raise_no_result(PGconn* cnx) {
  const char* message = PQerrorMessage(cnx);
  // With "replace", invalid UTF-8 in the message cannot make the decoding fail.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace"));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

}  // namespace pg
