// typed_query(): a plain statement (no parameters, simple protocol, so it may
// hold several statements) whose last result comes back as a TypedResult.
#include "adapt/adapt.h"
#include "adapt/exec_int.h"
#include "adapt/result_int.h"

namespace pg::adapt {

namespace {

bool is_copy(ExecStatusType status) {
  return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

// A COPY among the statements would leave the connection in COPY state for
// a caller that has no means to go on with it: every COPY of the text is
// ended as typed_execute() ends one, and what follows is read to the end.
// False after an interruption.
bool end_copies(Waiting& w, PGconn* cnx, ExecStatusType status) {
  for (;;) {
    const Step step = end_stray_copy(w, cnx, status);
    if (step == Step::interrupted) return false;
    if (step == Step::failed) return true;
    for (;;) {
      Result next;
      if (!next_result(w, cnx, next)) return false;
      if (!next) return true;
      status = PQresultStatus(next.get());
      if (is_copy(status)) break;
    }
  }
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

  int encoding = read_client_encoding(conn);
  if (encoding < 0) return nullptr;

  Ref holder;
  const char* text;
  if (!sql_arg(sql, encoding, "Function typed_query() expects a string as second argument", holder, text)) {
    return nullptr;
  }

  Result result;
  {
    ConnHold hold;
    if (!hold_open(hold, conn)) return nullptr;
    if (!exec_wait(hold, text, 0, nullptr, result)) return nullptr;
    if (!result) return raise_no_result(conn->cnx);
    // The result's text is in the encoding in force when it arrived.
    encoding = client_encoding(conn->cnx);
    ExecStatusType status = PQresultStatus(result.get());
    if (is_copy(status)) {
      result.reset();
      {
        Waiting w(&hold);
        if (!end_copies(w, conn->cnx, status) || w.interrupted()) {
          cancel_and_drain(w, conn);
          return nullptr;
        }
      }
      raise_fixed(NotSupportedError, "COPY is not supported by typed_query(); use Connection.source()");
      return nullptr;
    }
    if (raise_statement_failure(result.get(), "Cannot execute query", conn->cnx)) return nullptr;
  }
  // Rows or a command.
  return new_typed_result(conn, std::move(result), encoding);
}

}  // namespace pg::adapt
