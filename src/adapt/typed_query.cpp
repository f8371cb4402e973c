// typed_query(): a plain statement (no parameters, simple protocol, so it may
// hold several statements) whose last result comes back as a TypedResult.
#include <cstring>

#include "adapt/adapt.h"
#include "adapt/result_int.h"

namespace pg::adapt {

namespace {

PyObject* raise_no_result(PGconn* cnx) {
  const char* message = PQerrorMessage(cnx);
  Py_ssize_t length = static_cast<Py_ssize_t>(std::strlen(message));
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message, length, "replace"));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

}  // namespace

PyObject* pgTypedQuery(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "typed_query() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  if (!PyObject_TypeCheck(args[0], &connType)) {
    PyErr_SetString(PyExc_TypeError, "Function typed_query() expects a connection as first argument");
    return nullptr;
  }
  connObject* conn = reinterpret_cast<connObject*>(args[0]);
  PyObject* sql = args[1];
  if (!check_cnx_obj(conn)) return nullptr;

  int encoding;
  {
    ConnHold hold;
    if (!hold_open(hold, conn, HoldMode::shared)) return nullptr;
    encoding = PQclientEncoding(conn->cnx);
  }
  // A connection that has lost its server reports no encoding; libpq then
  // says why the statement cannot run.
  if (PG_UNLIKELY(encoding < 0)) encoding = pg_encoding_utf8;

  Ref holder;
  const char* text;
  Py_ssize_t length;
  if (PyBytes_Check(sql)) {
    text = PyBytes_AS_STRING(sql);
    length = PyBytes_GET_SIZE(sql);
  } else if (PyUnicode_Check(sql)) {
    if (encoding == pg_encoding_utf8) {
      text = PyUnicode_AsUTF8AndSize(sql, &length);
      if (!text) return nullptr;
    } else {
      holder = get_encoded_string(sql, encoding);
      if (!holder) return nullptr;
      text = PyBytes_AS_STRING(holder.get());
      length = PyBytes_GET_SIZE(holder.get());
    }
  } else {
    PyErr_SetString(PyExc_TypeError, "Function typed_query() expects a string as second argument");
    return nullptr;
  }
  if (std::memchr(text, 0, static_cast<size_t>(length))) {
    PyErr_SetString(PyExc_ValueError, "Query text contains a NUL byte");
    return nullptr;
  }

  Result result;
  {
    ConnHold hold;
    if (!hold_open(hold, conn)) return nullptr;
    result = exec_unlocked(conn->cnx, text);
    if (!result) return raise_no_result(conn->cnx);
    switch (PQresultStatus(result.get())) {
      case PGRES_EMPTY_QUERY:
        PyErr_SetString(PyExc_ValueError, "Empty query");
        return nullptr;
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
      case PGRES_FATAL_ERROR:
        set_error(ProgrammingError, "Cannot execute query", conn->cnx, result.get());
        return nullptr;
      default:
        break;
    }
  }
  // Rows, a command, or a COPY that has started (the caller goes on with
  // the connection's source()).
  return new_typed_result(conn, std::move(result), encoding);
}

}  // namespace pg::adapt
