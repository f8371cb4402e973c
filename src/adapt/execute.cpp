// Typed execution: _pg.typed_execute() sends one statement with typed
// parameters over the extended protocol and wraps its result; the argument
// checks and error raising that the execution half shares; registration.
#include "adapt/exec_int.h"

#include <cstring>

namespace pg::adapt {

bool positional_count(Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max, const char* function) {
  if (nargs >= min && nargs <= max) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments", function, min, max);
  return false;
}

connObject* connection_arg(PyObject* arg, const char* function) {
  if (!PyObject_TypeCheck(arg, &connType)) {
    PyErr_Format(PyExc_TypeError, "%s() expects a Connection as first argument", function);
    return nullptr;
  }
  connObject* conn = reinterpret_cast<connObject*>(arg);
  return check_cnx_obj(conn) ? conn : nullptr;
}

bool adapters_arg(PyObject* arg, const char* function, Ref& adapters) {
  if (!arg || arg == Py_None) return true;
  if (PyDict_Check(arg)) {
    adapters = Ref::newref(arg);
  } else if (PyMapping_Check(arg) && !PySequence_Check(arg)) {
    // Other mappings are read once into a dict, looked up per value.
    adapters = Ref::steal(PyDict_New());
    if (!adapters || PyDict_Merge(adapters.get(), arg, 1) < 0) return false;
  } else {
    PyErr_Format(PyExc_TypeError, "%s() expects a mapping of adapters or None", function);
    return false;
  }
  // An empty one costs nothing per value.
  if (PyDict_GET_SIZE(adapters.get()) == 0) adapters.reset();
  return true;
}

bool sql_arg(PyObject* sql, int encoding, const char* type_error, Ref& holder, const char*& text) {
  Py_ssize_t length;
  if (PyBytes_Check(sql)) {
    text = PyBytes_AS_STRING(sql);
    length = PyBytes_GET_SIZE(sql);
  } else if (PyUnicode_Check(sql)) {
    if (encoding == pg_encoding_utf8) {
      text = PyUnicode_AsUTF8AndSize(sql, &length);
      if (!text) return false;
    } else {
      holder = get_encoded_string(sql, encoding);
      if (!holder) return false;
      text = PyBytes_AS_STRING(holder.get());
      length = PyBytes_GET_SIZE(holder.get());
    }
  } else {
    PyErr_SetString(PyExc_TypeError, type_error);
    return false;
  }
  if (std::memchr(text, 0, static_cast<size_t>(length))) {
    PyErr_SetString(PyExc_ValueError, "Query text contains a NUL byte");
    return false;
  }
  if (!holder) holder = Ref::newref(sql);
  return true;
}

void raise_result_error(PGconn* cnx, const PGresult* result, int encoding) {
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  PyObject* cls;
  if (PQstatus(cnx) == CONNECTION_BAD) {
    cls = OperationalError;
  } else if (sqlstate && sqlstate[0] && sqlstate[1]) {
    cls = error_class_for_sqlstate(sqlstate);
  } else {
    cls = ProgrammingError;
  }
  const char* message = PQresultErrorMessage(result);
  if (!*message) message = PQerrorMessage(cnx);
  raise_with_result(cls, message, encoding, sqlstate, result);
}

void raise_unusable_connection(PGconn* cnx, int encoding) {
  const char* message = PQerrorMessage(cnx);
  if (!*message) message = "the connection cannot run the statement";
  raise_with_result(OperationalError, message, encoding, nullptr, nullptr);
}

PyObject* finish_execute(ConnHold& hold, bool sent, bool copy_refused, Result& failed, Result& last, int encoding,
                         const char* function) {
  connObject* conn = hold.conn();
  PGconn* cnx = conn->cnx;
  if (!sent) {
    raise_unusable_connection(cnx, encoding);
    return nullptr;
  }
  conn->date_format = settings::date_format;
  // Before the error that ending a COPY FROM STDIN as failed brings.
  if (copy_refused) {
    PyErr_Format(NotSupportedError, "COPY is not supported by %s(); use Connection.source()", function);
    return nullptr;
  }
  if (failed) {
    raise_result_error(cnx, failed.get(), encoding);
    return nullptr;
  }
  if (!last || PQstatus(cnx) == CONNECTION_BAD) {
    raise_unusable_connection(cnx, encoding);
    return nullptr;
  }
  if (PQresultStatus(last.get()) == PGRES_EMPTY_QUERY) {
    raise_fixed(ProgrammingError, "can't execute an empty query");
    return nullptr;
  }
  hold.release();
  return new_typed_result(conn, std::move(last), encoding);
}

namespace {

// What a statement gave back, read without the interpreter lock.
struct Outcome {
  Result last;          // the last result
  Result failed;        // the first failed one
  bool copy_refused = false;
};

// Reads every result of the statement just sent; the last one is kept.
bool collect(Waiting& w, PGconn* cnx, Outcome& outcome) {
  return collect_results(w, cnx, outcome.failed, outcome.copy_refused,
                         [&](Result&& r) { outcome.last = std::move(r); });
}

}  // namespace

}  // namespace pg::adapt

using namespace pg;
using namespace pg::adapt;

namespace {

// typed_execute() and typed_execute_binary(): one statement with typed
// parameters, its results asked for in `result_format` (0 text, 1 binary).
PyObject* execute_typed(PyObject* const* args, Py_ssize_t nargs, const char* function, const char* sql_error,
                        int result_format) {
  if (!positional_count(nargs, 2, 4, function)) return nullptr;
  connObject* conn = connection_arg(args[0], function);
  if (!conn) return nullptr;
  Ref adapters;
  if (!adapters_arg(nargs > 3 ? args[3] : nullptr, function, adapters)) return nullptr;
  int encoding = read_client_encoding(conn);
  if (encoding < 0) return nullptr;
  Ref sql_holder;
  const char* sql;
  if (!sql_arg(args[1], encoding, sql_error, sql_holder, sql)) return nullptr;

  // Parameters are dumped before the connection is taken: adapters and
  // __str__ methods may run Python code that uses this connection.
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
    // A connection that could not be cleared is sent to all the same: libpq
    // then says why it cannot run the statement.
    bool done = discard_pending(w, conn) != Step::interrupted;
    if (done) {
      sent = PQsendQueryParams(cnx, sql, batch.width(), arrays.types(), arrays.values(), arrays.lengths(),
                               arrays.formats(), result_format) == 1;
      if (sent) done = collect(w, cnx, outcome);
    }
    // A signal handler raised: the statement is cancelled and its results
    // dropped; the handler's exception goes up once the wait ends.
    if (!done || w.interrupted()) {
      cancel_and_drain(w, conn);
      return nullptr;
    }
  }
  return finish_execute(hold, sent, outcome.copy_refused, outcome.failed, outcome.last, encoding, function);
}

}  // namespace

PyObject* pgTypedExecute(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return execute_typed(args, nargs, "typed_execute", "typed_execute() expects a string as SQL", 0);
}

namespace pg::adapt {

// typed_execute() asking for every result column in the binary format: the
// way for a caller (and the tests) to get binary rows of any query; the
// TypedResult reads them with the binary loaders.
PyObject* pgTypedExecuteBinary(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return execute_typed(args, nargs, "typed_execute_binary", "typed_execute_binary() expects a string as SQL",
                       1);
}

}  // namespace pg::adapt

namespace pg::adapt {

namespace {

// use_binary_params(cnx, on): whether the typed executions of `cnx` send the
// values with an exact binary form in it (raza's connections do).
PyObject* pgUseBinaryParams(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "use_binary_params() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  connObject* conn = connection_arg(args[0], "use_binary_params");
  if (!conn) return nullptr;
  const int on = PyObject_IsTrue(args[1]);
  if (on < 0) return nullptr;
  conn->binary_params = on != 0;
  Py_RETURN_NONE;
}

#define PG_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL

PyMethodDef execute_methods[] = {
    {"typed_execute", PG_FASTCALL(pgTypedExecute),
     "typed_execute(cnx, sql, params=None, adapters=None, /) -- run a statement with typed parameters\n\n"
     "The parameters are sent with the type of their Python value; returns a TypedResult.\n"},
    {"typed_executemany", PG_FASTCALL(pgTypedExecutemany),
     "typed_executemany(cnx, sql, seq_of_params, adapters=None, /) -- run a statement for each parameter set\n\n"
     "All sets are sent in one pipeline; returns the total of the affected-row counts.\n"},
    {"typed_executemany_results", PG_FASTCALL(pgTypedExecutemanyResults),
     "typed_executemany_results(cnx, sql, seq_of_params, adapters=None, /) -- typed_executemany() "
     "keeping each set's result\n\n"
     "The same pipeline; returns the list of every set's TypedResult, in order.\n"},
    {"use_binary_params", PG_FASTCALL(pgUseBinaryParams),
     "use_binary_params(cnx, on, /) -- send typed parameters in binary where that form is exact\n\n"
     "int, float, bool, date, datetime, time, timedelta and uuid.UUID values then go in binary, with\n"
     "the type they have in text; values an adapter made stay text. Off for a new connection.\n"},
    {"typed_drain", PG_FASTCALL(pgTypedDrain),
     "typed_drain(cnx, /) -- read what a finished command left unread; the transaction status\n\n"
     "After a COPY, libpq reports the connection as active until the server's last messages are read.\n"},
    {"copy_format_rows", PG_FASTCALL(pgCopyFormatRows),
     "copy_format_rows(rows, adapters=None, cnx=None, /) -- format rows as COPY text lines\n\n"
     "Each value is written as the text typed_execute() would send, text in the client encoding of\n"
     "the connection `cnx` (UTF-8 without one); returns bytes.\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef PG_FASTCALL

}  // namespace

int init_execute(PyObject* module) {
  if (init_dumpers() < 0) return -1;
  if (init_steps(module) < 0 || init_stream(module) < 0) return -1;
  if (init_copy_binary(module) < 0) return -1;
  return PyModule_AddFunctions(module, execute_methods);
}

}  // namespace pg::adapt
