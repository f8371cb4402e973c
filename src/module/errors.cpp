// Raising the module's exceptions: one function builds the instance, sets its
// `sqlstate` and raises it; set_error picks the class from a failed result.
#include "module/module.h"

#include <cstring>

namespace pg {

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
  // The message often lies in libpq's connection buffer, which libpq rewrites
  // when the connection is used again; a codec written in Python may do that
  // while it decodes. The copy is what gets decoded.
  Ref copy = Ref::steal(PyBytes_FromString(message));
  if (!copy) return;
  message = PyBytes_AS_STRING(copy.get());
  Ref text;
  // PQclientEncoding reports -1 for a lost connection, so such a message is decoded by the locale
  // instead.
  if (encoding == -1) {
    text = Ref::steal(PyUnicode_DecodeLocale(message, "strict"));
  } else {
    text = get_decoded_string(message, static_cast<Py_ssize_t>(std::strlen(message)), encoding);
  }
  // A message that cannot be decoded becomes the exception's argument as bytes, so the database
  // error is not replaced by a codec error.
  if (!text) {
    PyErr_Clear();
    text = Ref::steal(PyBytes_FromString(message));
  }
  Ref state;
  if (sqlstate) {
    // At most five characters are read, the length of an SQLSTATE.
    state = Ref::steal(PyUnicode_FromStringAndSize(sqlstate, static_cast<Py_ssize_t>(strnlen(sqlstate, 5))));
  } else {
    state = Ref::newref(Py_None);
  }
  Ref instance;
  if (text && state) instance = Ref::steal(PyObject_CallOneArg(cls, text.get()));
  // The fallback raises the class from the raw message, without setting sqlstate on it.
  if (!instance) {
    PyErr_Clear();
    PyErr_SetString(cls, message);
    return;
  }
  // Failing to attach the attribute is ignored, so the database error itself still gets raised.
  if (PyObject_SetAttrString(instance.get(), "sqlstate", state.get()) < 0) PyErr_Clear();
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

// The class and message passed in are defaults. A non-empty connection message replaces the text,
// and a usable SQLSTATE replaces the class, so ProgrammingError with state 23505 is raised as
// IntegrityError.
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
    // Both class characters must be present; otherwise the caller's class stays and sqlstate ends
    // up as None.
    if (sqlstate && sqlstate[0] && sqlstate[1]) {
      cls = error_class_for_sqlstate(sqlstate);
    } else {
      sqlstate = nullptr;
    }
  }
  set_error_msg_and_state(cls, message, encoding, sqlstate);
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
