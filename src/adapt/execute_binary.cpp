// typed_execute_binary(): one statement with typed parameters, as
// typed_execute() sends it, asking for every result column in the binary
// format. The way for a caller (and the tests) to get binary rows of any
// query; the TypedResult reads them with the binary loaders.
#include "adapt/exec_int.h"
#include "adapt/result_int.h"

namespace pg::adapt {

namespace {

// What the statement gave back, read without the interpreter lock.
struct Outcome {
  Result last;
  Result failed;  // the first failed result
  bool copy_refused = false;
};

// Reads every result of the statement just sent; the last one is kept.
bool collect(Waiting& w, PGconn* cnx, Outcome& outcome) {
  return collect_results(w, cnx, outcome.failed, outcome.copy_refused,
                         [&](Result&& r) { outcome.last = std::move(r); });
}

}  // namespace

PyObject* pgTypedExecuteBinary(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  constexpr const char* name = "typed_execute_binary";
  if (!positional_count(nargs, 2, 4, name)) return nullptr;
  connObject* conn = connection_arg(args[0], name);
  if (!conn) return nullptr;
  Ref adapters;
  if (!adapters_arg(nargs > 3 ? args[3] : nullptr, name, adapters)) return nullptr;
  int encoding = read_client_encoding(conn);
  if (encoding < 0) return nullptr;
  Ref sql_holder;
  const char* sql;
  if (!sql_arg(args[1], encoding, "typed_execute_binary() expects a string as SQL", sql_holder, sql)) {
    return nullptr;
  }

  // Dumped before the connection is taken: adapters may run Python code
  // that uses this connection.
  DumpContext ctx;
  ctx.adapters = adapters.get();
  ctx.encoding = encoding;
  ctx.binary = conn->binary_params;
  ParamBatch batch;
  if (!batch.add(nargs > 2 ? args[2] : Py_None, ctx)) return nullptr;
  SendArrays arrays;
  if (!arrays.allocate(batch.width())) return nullptr;
  arrays.fill(batch, 0);

  ConnHold hold;
  if (!hold_open(hold, conn)) return nullptr;
  PGconn* cnx = conn->cnx;
  Outcome outcome;
  bool sent = false;
  {
    Waiting w(&hold);
    bool done = discard_pending(w, conn) != Step::interrupted;
    if (done) {
      sent = PQsendQueryParams(cnx, sql, batch.width(), arrays.types(), arrays.values(), arrays.lengths(),
                               arrays.formats(), 1) == 1;
      if (sent) done = collect(w, cnx, outcome);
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
    raise_fixed(NotSupportedError,
                "COPY is not supported by typed_execute_binary(); use Connection.source()");
    return nullptr;
  }
  if (outcome.failed) {
    raise_result_error(cnx, outcome.failed.get(), encoding);
    return nullptr;
  }
  if (!outcome.last || PQstatus(cnx) == CONNECTION_BAD) {
    raise_unusable_connection(cnx, encoding);
    return nullptr;
  }
  if (PQresultStatus(outcome.last.get()) == PGRES_EMPTY_QUERY) {
    raise_fixed(ProgrammingError, "can't execute an empty query");
    return nullptr;
  }
  hold.release();
  return new_typed_result(conn, std::move(outcome.last), encoding);
}

}  // namespace pg::adapt
