// typed_query(): a plain statement (no parameters, simple protocol, so it may
// hold several statements) whose last result comes back as a TypedResult;
// typed_query_all(): the same text keeping every statement's result.
#include "adapt/adapt.h"
#include "adapt/exec_int.h"
#include "adapt/result_int.h"

#include <vector>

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

// What the statements of a text gave back, read without the interpreter lock.
struct AllOutcome {
  std::vector<Result> results;  // the successful ones, in order
  Result failed;                // the first failed one: the server ran nothing after it
  Result empty;                 // a text of no statement at all
  bool copy_refused = false;
};

// Reads every result of the text just sent. False after an interruption.
bool collect_all(Waiting& w, PGconn* cnx, AllOutcome& out) {
  return collect_results(w, cnx, out.failed, out.copy_refused, [&](Result&& r) {
    if (PQresultStatus(r.get()) == PGRES_EMPTY_QUERY) {
      out.empty = std::move(r);
    } else {
      out.results.push_back(std::move(r));
    }
  });
}

}  // namespace

PyObject* typed_result_list(connObject* conn, std::vector<Result>& results, int encoding) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < results.size(); ++i) {
    Ref item = Ref::steal(new_typed_result(conn, std::move(results[i]), encoding));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());  // the list takes it
  }
  return list.release();
}

PyObject* pgTypedQueryAll(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "typed_query_all() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  connObject* conn = connection_arg(args[0], "typed_query_all");
  if (!conn) return nullptr;
  int encoding = read_client_encoding(conn);
  if (encoding < 0) return nullptr;
  Ref holder;
  const char* text;
  if (!sql_arg(args[1], encoding, "typed_query_all() expects a string as SQL", holder, text)) return nullptr;

  ConnHold hold;
  if (!hold_open(hold, conn)) return nullptr;
  PGconn* cnx = conn->cnx;
  AllOutcome outcome;
  bool sent = false;
  {
    Waiting w(&hold);
    bool done = discard_pending(w, conn) != Step::interrupted;
    if (done) {
      sent = PQsendQuery(cnx, text) == 1;
      if (sent) done = collect_all(w, cnx, outcome);
    }
    if (!done || w.interrupted()) {
      cancel_and_drain(w, conn);
      return nullptr;
    }
  }
  if (!sent) {
    raise_unusable_connection(cnx, encoding);
    return nullptr;
  }
  conn->date_format = settings::date_format;
  if (outcome.copy_refused) {
    raise_fixed(NotSupportedError, "COPY is not supported by typed_query_all(); use Connection.source()");
    return nullptr;
  }
  // The results' text is in the encoding in force when they arrived.
  encoding = client_encoding(cnx);
  if (outcome.failed) {
    raise_result_error(cnx, outcome.failed.get(), encoding);
    return nullptr;
  }
  if (outcome.results.empty()) {
    if (outcome.empty && raise_statement_failure(outcome.empty.get(), "Cannot execute query", cnx)) {
      return nullptr;
    }
    return raise_no_result(cnx);
  }
  hold.release();
  return typed_result_list(conn, outcome.results, encoding);
}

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
