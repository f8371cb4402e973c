// The non-blocking steps of typed execution, for callers that wait on the
// socket themselves (the asyncio driver). An Exchange is one statement, one
// pipelined executemany or a bare clearing of the connection; each step()
// does what libpq can do without waiting and says what to wait for next.
// The connection is taken for one step at a time, so nothing is held while
// the caller waits. The ends are typed_execute()'s and typed_executemany()'s
// own (finish_execute(), finish_executemany()), so both drivers raise alike.
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "adapt/exec_int.h"
#include "adapt/load.h"
#include "adapt/load_binary.h"

namespace pg::adapt {

namespace {

// What step() returns: done, or what to wait for (read and write may come
// together: either one is enough). kCancel: the cancel request of an earlier
// statement is still on its way; wait for cancel_fd() to be readable.
constexpr int kDone = 0;
constexpr int kRead = 1;
constexpr int kWrite = 2;
constexpr int kCancel = 4;

constexpr const char kCopyInEnded[] = "COPY terminated by new PQexec";
constexpr const char kCancelled[] = "canceling statement due to user request";
constexpr const char kCopyRefused[] = "COPY FROM STDIN is not supported here";

// query_all: query that keeps the result of every statement of the text.
enum class Kind { execute, query, query_all, executemany, clear, copy, copy_end };

// copy_put()'s answer when libpq's buffer was full and the data was not taken:
// wait as the other bits say, then put the same data again.
constexpr int kAgain = 8;
// COPY data queued in libpq beyond this is pushed out before copy_put()
// says done; smaller amounts are left to libpq, which sends in 8 KiB units.
constexpr size_t kCopyQueued = 64 * 1024;
enum class Stage { clear, send, prepare, describe, read, done };

struct State {
  Kind kind;
  Stage stage = Stage::clear;
  Ref sql_holder;
  const char* sql = nullptr;
  int encoding = 0;
  const char* reason = kCopyInEnded;  // for a COPY FROM STDIN the clearing ends
  ParamBatch batch;
  SendArrays arrays;
  SetQueue queue;  // executemany: the sets still to hand to libpq
  bool sent = false;
  bool copy_refused = false;
  bool broken = false;
  bool synced = false;
  bool in_query = false;      // a result of the pipeline's current statement was read
  bool clear_synced = false;  // the clearing gave a pipeline left behind its sync point
  bool taken = false;         // result() was called
  bool copy_out = false;      // copy_end: the COPY was TO STDOUT (read to its end already)
  ExecStatusType copy_status = PGRES_EMPTY_QUERY;  // copy: the COPY state reached
  // execute with a named statement: its name (bytes). With `prepare` it is
  // prepared first, with the types of this set's parameters; with
  // `use_prepared` it exists already and the parameters fit its types.
  Ref name;
  bool prepare = false;
  bool prepared = false;  // the PREPARE succeeded
  bool use_prepared = false;
  // Parse and Describe before the Bind, to learn the result's columns and
  // choose their format (binary=True for a statement not described yet);
  // `unnamed`: with the unnamed statement, which is then not reported by
  // prepared().
  bool describe = false;
  bool unnamed = false;
  bool columns_known = false;
  std::vector<Oid> columns;  // the result's column types, once known
  Ref loaders;               // the user's loaders by OID (text loaders): their columns stay text
  Ref zone;                  // the session zone looked up at the start (None: none known), or empty
  int result_format = 0;     // of every column: libpq takes one format for all
  Ref errormsg;                                    // copy_end: the reason it failed (bytes), or empty
  Result last;
  Result failed;
  long long total = 0;
  // query_all, and executemany with `keep`: the successful results in order.
  std::vector<Result> results;
  bool keep = false;
  CancelJob* watched = nullptr;  // owned: the request whose pipe cancel_fd() handed out
};

struct ExchangeObject {
  PyObject_HEAD connObject* conn;  // owned
  State* state;                    // owned; changed only by the holder of the connection
};

// Pushes out libpq's output buffer without waiting: kDone once it is empty,
// read|write while data is left (the server's messages are read meanwhile,
// so that neither side waits for the other), -1 on failure.
int push(PGconn* cnx) {
  const int rc = PQflush(cnx);
  if (rc == 0) return kDone;
  if (rc < 0 || !PQconsumeInput(cnx)) return -1;
  return kRead | kWrite;
}

// Whether PQgetResult() can answer without waiting, after reading what the
// socket holds. A failed read counts as ready: PQgetResult reports it.
bool ready(PGconn* cnx) {
  if (!PQisBusy(cnx)) return true;
  if (!PQconsumeInput(cnx)) return true;
  return !PQisBusy(cnx);
}

// Moves a COPY that `status` says is in progress toward its end: kDone once
// the end is under way (the COPY's own result follows), a want while it must
// wait, -1 when it cannot be ended. A COPY FROM STDIN is failed with
// `reason`, a COPY TO STDOUT read and dropped. libpq hands the same COPY
// status again on the next PQgetResult(), so a step that waits resumes here.
int end_copy_step(PGconn* cnx, ExecStatusType status, const char* reason) {
  if (status == PGRES_COPY_IN) {
    const int rc = PQputCopyEnd(cnx, reason);
    if (rc < 0) return -1;
    if (rc == 0) return push(cnx) < 0 ? -1 : kRead | kWrite;  // libpq's buffer is full
    return kDone;
  }
  if (status != PGRES_COPY_OUT) return -1;  // COPY BOTH: nothing of ours starts one
  bool consumed = false;
  for (;;) {
    char* data = nullptr;
    const int n = PQgetCopyData(cnx, &data, 1);
    PqBuffer<char> row(data);
    if (n > 0) continue;
    if (n == -1) return kDone;
    if (n < -1) return -1;
    if (consumed) return kRead;
    if (!PQconsumeInput(cnx)) return -1;
    consumed = true;
  }
}

int end_pending(PGconn* cnx, const PGresult* r, const char* reason) {
  const ExecStatusType status = PQresultStatus(r);
  if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
    return end_copy_step(cnx, status, reason);
  }
  return kDone;
}

// discard_pending() without waiting: a pipeline left behind is read to its
// sync point and left, a COPY ended, every result still due dropped, and a
// cancel request on its way waited for (it could cancel the next statement
// instead). -1 when the connection is not open or cannot be cleared: the
// statement is sent all the same, and libpq says why it cannot run.
int clear_step(connObject* conn, State& st) {
  PGconn* cnx = conn->cnx;
  if (PQstatus(cnx) != CONNECTION_OK) return -1;
  for (;;) {
    if (const int pushed = push(cnx); pushed != kDone) return pushed;
    const bool pipeline = PQpipelineStatus(cnx) != PQ_PIPELINE_OFF;
    if (pipeline) {
      if (PQexitPipelineMode(cnx) == 1) continue;
      if (!st.clear_synced) {
        // Its sync point may be missing; a second one costs a result more.
        if (PQpipelineSync(cnx) != 1) return -1;
        st.clear_synced = true;
        continue;
      }
    }
    if (!ready(cnx)) return kRead;
    Result r(PQgetResult(cnx));
    if (!r) {
      if (pipeline) continue;  // between two statements of the pipeline
      break;
    }
    if (const int e = end_pending(cnx, r.get(), st.reason); e != kDone) return e;
    if (PQstatus(cnx) == CONNECTION_BAD) return -1;
  }
  return cancel_in_flight(conn) < 0 ? kDone : kCancel;
}

// Reads the results of a single statement (typed_execute()'s collect(), or
// the last result for the simple protocol) as far as they have come.
int read_step(PGconn* cnx, State& st) {
  for (;;) {
    if (const int pushed = push(cnx); pushed > 0) return pushed;  // a failure shows in the results
    if (!ready(cnx)) return kRead;
    Result r(PQgetResult(cnx));
    if (!r) {
      st.stage = Stage::done;
      return kDone;
    }
    const ExecStatusType status = PQresultStatus(r.get());
    switch (status) {
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH: {
        if (st.kind == Kind::copy && status != PGRES_COPY_BOTH) {
          st.copy_status = status;  // left going: the caller moves the data
          st.stage = Stage::done;
          return kDone;
        }
        if (st.kind == Kind::copy_end) {  // the end did not take: asking again gives the same
          if (!st.failed) st.failed = std::move(r);
          st.stage = Stage::done;
          return kDone;
        }
        st.copy_refused = true;
        const int e = end_copy_step(cnx, status, kCopyRefused);
        if (e < 0) {
          st.stage = Stage::done;
          return kDone;
        }
        if (e != kDone) return e;
        continue;
      }
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
      case PGRES_FATAL_ERROR:
        if (st.kind == Kind::query) {
          st.last = std::move(r);
        } else if (!st.failed) {  // query_all: the server runs nothing after it
          st.failed = std::move(r);
        }
        break;
      case PGRES_EMPTY_QUERY:  // query_all: kept only to report a text of no statement
        if (st.kind != Kind::copy_end || !st.last) st.last = std::move(r);
        break;
      default:
        if (st.kind == Kind::query_all) {
          st.results.push_back(std::move(r));
        } else if (st.kind != Kind::copy_end || !st.last) {
          st.last = std::move(r);
        }
    }
    if (PQstatus(cnx) == CONNECTION_BAD) {
      st.stage = Stage::done;
      return kDone;
    }
  }
}

// Queues the pipeline's sets while libpq's buffer is empty (`pending` 0),
// and its sync point after the last; the new `pending`, -1 on failure.
int queue_sets(PGconn* cnx, State& st, int pending) {
  // The server skips every set after a failed one up to the sync point.
  if (st.failed && !st.queue.done(st.batch)) {
    st.queue.stop(st.batch);
    return PQpipelineSync(cnx) == 1 ? PQflush(cnx) : -1;
  }
  while (pending == 0 && !st.queue.done(st.batch)) {
    if (!st.queue.queue(cnx, st.sql, st.batch, st.arrays)) {
      st.broken = true;  // what was queued is still synced and read
      st.queue.stop(st.batch);
    }
    if (st.queue.done(st.batch) && PQpipelineSync(cnx) != 1) return -1;
    pending = PQflush(cnx);
  }
  return pending;
}

// Reads the pipeline's results up to its sync point, as far as they have
// come, queueing the sets and pushing them out meanwhile.
int pipeline_step(PGconn* cnx, State& st) {
  auto over = [&] {
    if (st.synced) {
      PQexitPipelineMode(cnx);
    } else {
      st.broken = true;
    }
    st.stage = Stage::done;
    return kDone;
  };
  // Once per step: what the socket holds (the caller waited for it).
  if (!PQconsumeInput(cnx)) return over();
  // Pushed out once per step, and again each time the results that have come
  // are read: a send per result would cost a system call each.
  int pending = queue_sets(cnx, st, PQflush(cnx));
  if (pending < 0) return over();
  for (;;) {
    if (PQisBusy(cnx)) {
      if (pending == 0 && (pending = queue_sets(cnx, st, 0)) < 0) return over();
      if (pending == 1 && (pending = PQflush(cnx)) < 0) return over();
      if (!PQconsumeInput(cnx)) return over();
      if (PQisBusy(cnx)) return kRead | (pending == 1 ? kWrite : 0);
    }
    Result result(PQgetResult(cnx));
    if (!result) {
      if (!st.in_query) {  // nothing more has arrived
        if (pending == 0 && !st.queue.done(st.batch)) {
          if ((pending = queue_sets(cnx, st, 0)) < 0) return over();
          continue;
        }
        return kRead | (pending == 1 ? kWrite : 0);
      }
      st.in_query = false;
      continue;
    }
    switch (PQresultStatus(result.get())) {
      case PGRES_PIPELINE_SYNC:
        st.synced = true;
        return over();
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        st.total += std::strtoll(PQcmdTuples(result.get()), nullptr, 10);
        // A prepare's own result has no command status: only the sets' are kept.
        if (st.keep && PQcmdStatus(result.get())[0] != '\0') st.results.push_back(std::move(result));
        break;
      case PGRES_PIPELINE_ABORTED:  // skipped after the first error
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Refused before sending; a server that starts one all the same
        // leaves it to the next clearing.
        st.copy_refused = true;
        return over();
      default:
        if (!st.failed) st.failed = std::move(result);
        break;
    }
    st.in_query = true;
    if (PQstatus(cnx) == CONNECTION_BAD) return over();
  }
}

// Sends the statement, or the whole pipeline with its sync point; the
// sending itself goes on in the read steps.
void send(PGconn* cnx, State& st) {
  st.stage = Stage::read;
  switch (st.kind) {
    case Kind::execute:
      st.arrays.fill(st.batch, 0);
      if (st.use_prepared || st.prepared) {
        st.sent = PQsendQueryPrepared(cnx, PyBytes_AS_STRING(st.name.get()), st.batch.width(), st.arrays.values(),
                                      st.arrays.lengths(), st.arrays.formats(), st.result_format) == 1;
      } else {
        st.sent = PQsendQueryParams(cnx, st.sql, st.batch.width(), st.arrays.types(), st.arrays.values(),
                                    st.arrays.lengths(), st.arrays.formats(), 0) == 1;
      }
      break;
    case Kind::query:
    case Kind::query_all:
    case Kind::copy:
      st.sent = PQsendQuery(cnx, st.sql) == 1;
      break;
    case Kind::copy_end:
      st.sent = true;  // see advance()
      break;
    case Kind::executemany: {
      if (PQstatus(cnx) != CONNECTION_OK || PQenterPipelineMode(cnx) != 1) {
        st.broken = true;
        break;
      }
      // The sets are queued by the read steps (queue_sets()); what fails
      // shows as broken.
      st.sent = true;
      break;
    }
    case Kind::clear:
      st.stage = Stage::done;
      break;
  }
  if (!st.sent && st.kind != Kind::clear) st.stage = Stage::done;
}

// Keeps the column types of a described statement or of its result.
bool record_columns(State& st, const PGresult* r) {
  if (st.columns_known) return true;
  const int n = PQnfields(r);
  try {
    st.columns.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  for (int j = 0; j < n; ++j) st.columns[static_cast<size_t>(j)] = PQftype(r, j);
  st.columns_known = true;
  return true;
}

// Whether every column of the result can come in binary: a binary loader for
// its type, and no loader of the user's (those read text). Types whose
// binary form needs the session's zone (timestamptz) come in binary only with
// a zone looked up before the connection was taken (st.zone): finding the
// zone runs Python code, which must not run while the connection is held.
// Called with the interpreter lock held; the loaders' keys are ints.
bool binary_loadable(const State& st) {
  if (!st.columns_known || st.columns.empty()) return false;
  PyObject* loaders = st.loaders.get();
  for (const Oid oid : st.columns) {
    if (!has_binary_loader(oid, needs_zone(oid) ? st.zone.get() : nullptr)) return false;
    if (!loaders) continue;
    const Oid element = array_element(oid);
    for (const Oid key : {oid, element}) {
      if (!key) continue;
      Ref k = Ref::steal(PyLong_FromUnsignedLong(key));
      if (!k) {
        PyErr_Clear();
        return false;
      }
      PyObject* func = PyDict_GetItemWithError(loaders, k.get());
      if (func && func != Py_None) return false;
      if (!func && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
    }
  }
  return true;
}

// One step, the connection held. A want, or kDone.
int advance(connObject* conn, State& st) {
  PGconn* cnx = conn->cnx;
  for (;;) {
    switch (st.stage) {
      case Stage::clear: {
        if (st.kind == Kind::copy_end) {
          // No clearing: the COPY in progress is this exchange's to end.
          if (!st.copy_out) {
            const char* reason = st.errormsg ? PyBytes_AS_STRING(st.errormsg.get()) : nullptr;
            const int rc = PQputCopyEnd(cnx, reason);
            if (rc == 0) return push(cnx) < 0 ? kDone : kRead | kWrite;  // libpq's buffer is full
            if (rc < 0) {
              st.stage = Stage::done;
              return kDone;
            }
          }
          conn->copy_queued = 0;
          st.sent = true;
          st.stage = Stage::read;
          continue;
        }
        const int want = clear_step(conn, st);
        if (want > 0) return want;
        st.stage = Stage::send;
        continue;
      }
      case Stage::send:
        if (st.describe && st.use_prepared && !st.columns_known) {
          st.sent = PQsendDescribePrepared(cnx, PyBytes_AS_STRING(st.name.get())) == 1;
          st.describe = false;
          st.stage = st.sent ? Stage::describe : Stage::done;
          continue;
        }
        if (st.prepare && !st.prepared) {
          // One round trip of its own, once per statement text and types.
          st.arrays.fill(st.batch, 0);
          st.sent = PQsendPrepare(cnx, PyBytes_AS_STRING(st.name.get()), st.sql, st.batch.width(),
                                  st.arrays.types()) == 1;
          st.stage = st.sent ? Stage::prepare : Stage::done;
          continue;
        }
        send(cnx, st);
        continue;
      case Stage::prepare: {
        if (const int pushed = push(cnx); pushed > 0) return pushed;
        if (!ready(cnx)) return kRead;
        Result r(PQgetResult(cnx));
        if (r) {
          if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && !st.failed) st.failed = std::move(r);
          continue;
        }
        if (st.failed || PQstatus(cnx) == CONNECTION_BAD) {
          st.stage = Stage::done;
          continue;
        }
        st.prepared = true;
        if (st.describe) {
          st.sent = PQsendDescribePrepared(cnx, PyBytes_AS_STRING(st.name.get())) == 1;
          st.stage = st.sent ? Stage::describe : Stage::done;
          continue;
        }
        st.stage = Stage::send;
        continue;
      }
      case Stage::describe: {
        if (const int pushed = push(cnx); pushed > 0) return pushed;
        if (!ready(cnx)) return kRead;
        Result r(PQgetResult(cnx));
        if (r) {
          if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
            if (!st.failed) st.failed = std::move(r);
          } else if (!record_columns(st, r.get())) {
            st.stage = Stage::done;  // out of memory: the error is set
            return kDone;
          }
          continue;
        }
        if (st.failed || PQstatus(cnx) == CONNECTION_BAD) {
          st.stage = Stage::done;
          continue;
        }
        st.result_format = binary_loadable(st) ? 1 : 0;
        st.stage = Stage::send;
        continue;
      }
      case Stage::read:
        return st.kind == Kind::executemany ? pipeline_step(cnx, st) : read_step(cnx, st);
      case Stage::done:
        return kDone;
    }
  }
}

ExchangeObject* self_of(PyObject* self) { return reinterpret_cast<ExchangeObject*>(self); }

PyObject* exchStep(PyObject* self, PyObject*) {
  ExchangeObject* ex = self_of(self);
  // The wait on the cancel pipe handed out last is over.
  unwatch_cancel(std::exchange(ex->state->watched, nullptr));
  ConnHold hold;
  if (!hold_open(hold, ex->conn)) return nullptr;
  const int want = advance(ex->conn, *ex->state);
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(want);
}

PyObject* exchCancel(PyObject* self, PyObject*) {
  ExchangeObject* ex = self_of(self);
  ConnHold hold;
  if (!hold_open(hold, ex->conn)) return nullptr;
  // The request goes out from a thread of its own; the next clearing waits
  // for it to be over.
  if (ex->state->stage != Stage::done) {
    State& st = *ex->state;
    request_cancel(ex->conn);
    st.reason = kCancelled;
    if (st.kind == Kind::executemany) {  // no more sets go out
      PGconn* started = st.stage == Stage::read ? ex->conn->cnx : nullptr;
      if (!st.queue.cancel(started, st.batch)) st.broken = true;
    }
  }
  Py_RETURN_NONE;
}

PyObject* exchCancelFd(PyObject* self, PyObject*) {
  ExchangeObject* ex = self_of(self);
  ConnHold hold;
  if (!hold_open(hold, ex->conn)) return nullptr;
  // The caller waits on the pipe without the connection: the Exchange owns
  // the request until its next step, so a close() or reset() meanwhile
  // cannot close the pipe under the wait.
  unwatch_cancel(std::exchange(ex->state->watched, nullptr));
  int fd;
  ex->state->watched = watch_cancel(ex->conn, fd);
  return PyLong_FromLong(fd);
}

// The end of an exchange once done, the connection held: result()'s and run()'s.
PyObject* finish(ExchangeObject* ex, ConnHold& hold) {
  State& st = *ex->state;
  if (st.stage != Stage::done) {
    raise_fixed(ProgrammingError, "the exchange is not finished");
    return nullptr;
  }
  if (st.taken) {
    raise_fixed(ProgrammingError, "the result of the exchange was taken already");
    return nullptr;
  }
  st.taken = true;
  connObject* conn = ex->conn;
  PGconn* cnx = conn->cnx;
  switch (st.kind) {
    case Kind::execute:
      if (st.last && !st.failed && PQresultStatus(st.last.get()) == PGRES_TUPLES_OK &&
          !record_columns(st, st.last.get())) {
        return nullptr;
      }
      return finish_execute(hold, st.sent, st.copy_refused, st.failed, st.last, st.encoding);
    case Kind::executemany: {
      Ref total =
          Ref::steal(finish_executemany(conn, st.copy_refused, st.failed, st.broken, st.total, st.encoding));
      if (!total || !st.keep) return total.release();
      hold.release();
      return typed_result_list(conn, st.results, st.encoding);
    }
    case Kind::query_all: {
      if (!st.sent) {
        raise_unusable_connection(cnx, st.encoding);
        return nullptr;
      }
      conn->date_format = settings::date_format;
      if (st.copy_refused) {
        raise_fixed(NotSupportedError, "COPY is not supported by typed_query_all(); use Connection.source()");
        return nullptr;
      }
      const int encoding = client_encoding(cnx);
      if (st.failed) {
        raise_result_error(cnx, st.failed.get(), encoding);
        return nullptr;
      }
      if (st.results.empty()) {
        if (st.last && raise_statement_failure(st.last.get(), "Cannot execute query", cnx)) return nullptr;
        return raise_no_result(cnx);
      }
      hold.release();
      return typed_result_list(conn, st.results, encoding);
    }
    case Kind::query: {
      if (!st.sent) {
        raise_unusable_connection(cnx, st.encoding);
        return nullptr;
      }
      conn->date_format = settings::date_format;
      if (st.copy_refused) {
        raise_fixed(NotSupportedError, "COPY is not supported by typed_query(); use Connection.source()");
        return nullptr;
      }
      if (!st.last) return raise_no_result(cnx);
      if (raise_statement_failure(st.last.get(), "Cannot execute query", cnx)) return nullptr;
      // The result's text is in the encoding in force when it arrived.
      const int encoding = client_encoding(cnx);
      hold.release();
      return new_typed_result(conn, std::move(st.last), encoding);
    }
    case Kind::copy:
      if (!st.sent) {
        raise_unusable_connection(cnx, st.encoding);
        return nullptr;
      }
      if (st.failed) {
        raise_result_error(cnx, st.failed.get(), st.encoding);
        return nullptr;
      }
      if (st.copy_status == PGRES_COPY_IN) Py_RETURN_TRUE;
      if (st.copy_status == PGRES_COPY_OUT) Py_RETURN_FALSE;
      if (PQstatus(cnx) == CONNECTION_BAD) {
        raise_unusable_connection(cnx, st.encoding);
        return nullptr;
      }
      raise_fixed(ProgrammingError, "copy() expects a COPY ... FROM STDIN or TO STDOUT statement");
      return nullptr;
    case Kind::copy_end:
      if (!st.sent) {
        raise_unusable_connection(cnx, st.encoding);
        return nullptr;
      }
      if (st.failed) {
        raise_result_error(cnx, st.failed.get(), st.encoding);
        return nullptr;
      }
      if (!st.last || PQstatus(cnx) == CONNECTION_BAD) {
        raise_unusable_connection(cnx, st.encoding);
        return nullptr;
      }
      hold.release();
      return new_typed_result(conn, std::move(st.last), st.encoding);
    case Kind::clear:
      break;
  }
  return PyLong_FromLong(PQtransactionStatus(cnx));
}

PyObject* exchResult(PyObject* self, PyObject*) {
  ExchangeObject* ex = self_of(self);
  ConnHold hold;
  if (!hold_open(hold, ex->conn)) return nullptr;
  return finish(ex, hold);
}

// The whole exchange for a caller that blocks: the steps of step(), waiting
// between them with the interpreter lock released, as typed_execute() waits.
// A signal handler that raises (Ctrl-C) cancels the statement and drains the
// connection; its exception goes up and the exchange is over.
PyObject* exchRun(PyObject* self, PyObject*) {
  ExchangeObject* ex = self_of(self);
  State& st = *ex->state;
  unwatch_cancel(std::exchange(st.watched, nullptr));
  ConnHold hold;
  if (!hold_open(hold, ex->conn)) return nullptr;
  connObject* conn = ex->conn;
  for (;;) {
    const int want = advance(conn, st);
    if (want == kDone) break;
    if (PyErr_Occurred()) return nullptr;
    Waiting w(&hold);
    bool waited;
    if (want & kCancel) {
      waited = await_cancel(w, conn);
    } else {
      const short events = static_cast<short>(((want & kRead) ? POLLIN : 0) | ((want & kWrite) ? POLLOUT : 0));
      waited = w.wait(PQsocket(conn->cnx), events) >= 0;
    }
    if (!waited || w.interrupted()) {
      cancel_and_drain(w, conn);
      st.stage = Stage::done;
      st.taken = true;
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return finish(ex, hold);
}

// The result's column types, once known (described, or read from the result
// this exchange gave), or None.
PyObject* exchColumns(PyObject* self, PyObject*) {
  const State& st = *self_of(self)->state;
  if (!st.columns_known) Py_RETURN_NONE;
  Ref types = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(st.columns.size())));
  if (!types) return nullptr;
  for (size_t k = 0; k < st.columns.size(); ++k) {
    PyObject* oid = PyLong_FromUnsignedLong(st.columns[k]);
    if (!oid) return nullptr;
    PyTuple_SET_ITEM(types.get(), static_cast<Py_ssize_t>(k), oid);
  }
  return types.release();
}

PyObject* exchBinary(PyObject* self, void*) { return PyBool_FromLong(self_of(self)->state->result_format == 1); }

PyObject* exchNamed(PyObject* self, void*) {
  const State& st = *self_of(self)->state;
  return PyBool_FromLong(st.use_prepared || (st.prepared && !st.unnamed));
}

// The parameter types of the statement this exchange prepared, or None.
PyObject* exchPrepared(PyObject* self, PyObject*) {
  State& st = *self_of(self)->state;
  if (!st.prepared || st.unnamed) Py_RETURN_NONE;
  const int width = st.batch.width();
  Ref types = Ref::steal(PyTuple_New(width));
  if (!types) return nullptr;
  const Dumped* d = st.batch.set(0);
  for (int k = 0; k < width; ++k) {
    PyObject* oid = PyLong_FromUnsignedLong(d[k].oid);
    if (!oid) return nullptr;
    PyTuple_SET_ITEM(types.get(), k, oid);
  }
  return types.release();
}

PyObject* exchDone(PyObject* self, void*) {
  return PyBool_FromLong(self_of(self)->state->stage == Stage::done);
}

void exchDealloc(PyObject* self) {
  ExchangeObject* ex = self_of(self);
  if (ex->state) unwatch_cancel(ex->state->watched);
  delete ex->state;
  Py_XDECREF(reinterpret_cast<PyObject*>(ex->conn));
  PyObject_Free(self);
}

PyMethodDef exchMethods[] = {
    {"step", exchStep, METH_NOARGS,
     "step() -- go on without waiting; 0 when done, else what to wait for (1 read, 2 write, 3 either, "
     "4 the cancel_fd())"},
    {"result", exchResult, METH_NOARGS,
     "result() -- once done: the TypedResult (or affected-row total, or transaction status), or the error"},
    {"cancel", exchCancel, METH_NOARGS,
     "cancel() -- ask the server to cancel the statement, without waiting"},
    {"prepared", exchPrepared, METH_NOARGS,
     "prepared() -- the parameter types of the statement this exchange prepared, or None"},
    {"run", exchRun, METH_NOARGS,
     "run() -- the whole exchange, waiting with the interpreter lock released; its result() or error"},
    {"columns", exchColumns, METH_NOARGS,
     "columns() -- the type OIDs of the result's columns once known (described or read), or None"},
    {"cancel_fd", exchCancelFd, METH_NOARGS,
     "cancel_fd() -- a descriptor readable once the cancel request on its way is over; -1 when none is"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef exchGetSet[] = {
    {"done", exchDone, nullptr, "True once the exchange has ended", nullptr},
    {"binary", exchBinary, nullptr, "True when the statement was sent asking for binary results", nullptr},
    {"named", exchNamed, nullptr, "True when the statement runs (or ran) as a named prepared statement", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject exchangeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "_pg.Exchange",
    .tp_basicsize = sizeof(ExchangeObject),
    .tp_dealloc = exchDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "One statement's exchange with the server, driven a non-blocking step at a time.",
    .tp_methods = exchMethods,
    .tp_getset = exchGetSet,
};

// A new Exchange of `kind` on `conn`; the state filled in by the caller.
Ref new_exchange(connObject* conn, std::unique_ptr<State>& state) {
  ExchangeObject* ex = PyObject_New(ExchangeObject, &exchangeType);
  if (!ex) return Ref();
  ex->conn = reinterpret_cast<connObject*>(Py_NewRef(reinterpret_cast<PyObject*>(conn)));
  ex->state = state.release();
  return Ref::steal(reinterpret_cast<PyObject*>(ex));
}

std::unique_ptr<State> new_state(Kind kind) {
  std::unique_ptr<State> st(new (std::nothrow) State);
  if (!st) {
    PyErr_NoMemory();
    return st;
  }
  st->kind = kind;
  return st;
}

// The named statement of start_execute(): (name, None) to prepare it now, or
// (name, types) for one prepared before with those parameter types; the set
// at hand uses it when it fits the types (as a pipeline's sets do), and the
// unnamed statement otherwise.
// A third item, when given, is the tuple of the result's column types seen
// before (see Exchange.columns()).
bool named_statement(PyObject* arg, State& st) {
  if (!PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) < 2 || PyTuple_GET_SIZE(arg) > 3 ||
      !PyBytes_Check(PyTuple_GET_ITEM(arg, 0))) {
    PyErr_SetString(PyExc_TypeError, "start_execute() expects None or (name, types[, columns]) as statement");
    return false;
  }
  PyObject* name = PyTuple_GET_ITEM(arg, 0);
  if (std::strlen(PyBytes_AS_STRING(name)) != static_cast<size_t>(PyBytes_GET_SIZE(name)) ||
      PyBytes_GET_SIZE(name) == 0) {
    PyErr_SetString(PyExc_ValueError, "the statement name must be non-empty, without NUL");
    return false;
  }
  PyObject* types = PyTuple_GET_ITEM(arg, 1);
  const int width = st.batch.width();
  if (types == Py_None) {
    st.name = Ref::newref(name);
    st.prepare = true;
    return true;
  }
  if (!PyTuple_Check(types)) {
    PyErr_SetString(PyExc_TypeError, "start_execute() expects a tuple of type OIDs");
    return false;
  }
  if (PyTuple_GET_SIZE(types) != width) return true;  // another statement's: unnamed
  const Dumped* d = st.batch.set(0);
  for (int k = 0; k < width; ++k) {
    const unsigned long oid = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(types, k));
    if (oid == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    if (d[k].oid != oid && !d[k].null && !(d[k].oid == kOidInt4 && oid == kOidInt8)) return true;
  }
  for (int k = 0; k < width; ++k) {
    if (PyLong_AsUnsignedLong(PyTuple_GET_ITEM(types, k)) == kOidInt8) st.batch.widen(0, k);
  }
  st.name = Ref::newref(name);
  st.use_prepared = true;
  if (PyTuple_GET_SIZE(arg) == 3 && PyTuple_GET_ITEM(arg, 2) != Py_None) {
    PyObject* columns = PyTuple_GET_ITEM(arg, 2);
    if (!PyTuple_Check(columns)) {
      PyErr_SetString(PyExc_TypeError, "start_execute() expects a tuple of column type OIDs");
      return false;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(columns);
    try {
      st.columns.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
      const unsigned long oid = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(columns, k));
      if (oid == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
      st.columns[static_cast<size_t>(k)] = static_cast<Oid>(oid);
    }
    st.columns_known = true;
  }
  return true;
}

// The result format of start_execute(): binary None (binary where the columns
// are known and all loadable), True (the same, describing the statement first
// when its columns are not known), False (text).
// The session zone, looked up now (the connection taken only to read its
// name), for a statement whose timestamptz columns may come in binary.
bool look_up_zone(connObject* conn, State& st) {
  Ref name;
  {
    ConnHold hold;
    if (!hold_open(hold, conn, HoldMode::shared)) return false;
    const char* text = PQparameterStatus(conn->cnx, "TimeZone");
    if (!text) {
      st.zone = Ref::newref(Py_None);
      return true;
    }
    // Copied out: no Python code runs while the connection is held.
    name = Ref::steal(PyBytes_FromString(text));
    if (!name) return false;
  }
  st.zone = session_zone(PyBytes_AS_STRING(name.get()));
  return static_cast<bool>(st.zone);
}

bool result_format(connObject* conn, PyObject* binary, PyObject* loaders, State& st) {
  if (binary != Py_False && binary != Py_None && binary != Py_True) {
    PyErr_SetString(PyExc_TypeError, "start_execute() expects True, False or None as binary");
    return false;
  }
  if (binary == Py_True && !st.columns_known) {
    if (!look_up_zone(conn, st)) return false;
  } else if (binary != Py_False && st.columns_known) {
    bool needed = false;
    for (const Oid oid : st.columns) needed |= needs_zone(oid);
    if (needed && !look_up_zone(conn, st)) return false;
  }
  if (loaders && loaders != Py_None) {
    if (!PyDict_Check(loaders)) {
      PyErr_SetString(PyExc_TypeError, "start_execute() expects a dict or None as loaders");
      return false;
    }
    if (PyDict_GET_SIZE(loaders)) st.loaders = Ref::newref(loaders);
  }
  if (binary == Py_False) return true;
  if (binary == Py_True && !st.columns_known && st.batch.sets() > 0) {
    st.describe = true;
    if (!st.prepare && !st.use_prepared) {
      // A statement that is not prepared yet: Parse as the unnamed one.
      st.name = Ref::steal(PyBytes_FromStringAndSize("", 0));
      if (!st.name) return false;
      st.prepare = true;
      st.unnamed = true;
      st.use_prepared = false;
    }
    return true;
  }
  st.result_format = binary_loadable(st) ? 1 : 0;
  return true;
}

// The checks and parameter dumping of typed_execute() and typed_query():
// all before anything is sent.
PyObject* start_statement(PyObject* const* args, Py_ssize_t nargs, Kind kind, const char* function) {
  const Py_ssize_t max = kind == Kind::query || kind == Kind::query_all ? 2 : kind == Kind::execute ? 7 : 4;
  if (!positional_count(nargs, 2, max, function)) return nullptr;
  connObject* conn = connection_arg(args[0], function);
  if (!conn) return nullptr;
  Ref adapters;
  if (!adapters_arg(nargs > 3 ? args[3] : nullptr, function, adapters)) return nullptr;
  std::unique_ptr<State> st = new_state(kind);
  if (!st) return nullptr;
  st->encoding = read_client_encoding(conn);
  if (st->encoding < 0) return nullptr;
  if (!sql_arg(args[1], st->encoding, "the SQL must be a string", st->sql_holder, st->sql)) return nullptr;
  DumpContext ctx;
  ctx.adapters = adapters.get();
  ctx.encoding = st->encoding;
  ctx.binary = conn->binary_params;
  if (kind == Kind::execute) {
    if (!st->batch.add(nargs > 2 ? args[2] : Py_None, ctx)) return nullptr;
    if (nargs > 4 && args[4] != Py_None && !named_statement(args[4], *st)) return nullptr;
    if (nargs > 5 && !result_format(conn, args[5], nargs > 6 ? args[6] : nullptr, *st)) return nullptr;
  } else if (kind == Kind::executemany) {
    PyObject* seq = args[2];
    if (PyUnicode_Check(seq) || PyBytes_Check(seq) || PyByteArray_Check(seq)) {
      PyErr_Format(PyExc_TypeError, "%s() expects a sequence of parameter sequences", function);
      return nullptr;
    }
    if (is_copy(st->sql)) {
      raise_fixed(NotSupportedError, "COPY is not supported by typed_executemany(); use Connection.source()");
      return nullptr;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(seq));
    if (!iterator) return nullptr;
    while (Ref params = Ref::steal(PyIter_Next(iterator.get()))) {
      if (!st->batch.add(params.get(), ctx)) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    if (st->batch.sets() == 0) {  // nothing to send: done at once
      st->stage = Stage::done;
      st->sent = true;
      st->synced = true;
    }
  }
  if (st->batch.sets() > 0 && !st->arrays.allocate(st->batch.width())) return nullptr;
  return new_exchange(conn, st).release();
}

PyObject* pgStartExecute(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return start_statement(args, nargs, Kind::execute, "start_execute");
}

PyObject* pgStartExecutemany(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 3) {
    PyErr_SetString(PyExc_TypeError, "start_executemany() takes from 3 to 4 positional arguments");
    return nullptr;
  }
  return start_statement(args, nargs, Kind::executemany, "start_executemany");
}

PyObject* pgStartQuery(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return start_statement(args, nargs, Kind::query, "start_query");
}

PyObject* pgStartQueryAll(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return start_statement(args, nargs, Kind::query_all, "start_query_all");
}

// start_executemany() whose result() is the list of every set's TypedResult.
PyObject* pgStartExecutemanyResults(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 3) {
    PyErr_SetString(PyExc_TypeError, "start_executemany_results() takes from 3 to 4 positional arguments");
    return nullptr;
  }
  Ref ex = Ref::steal(start_statement(args, nargs, Kind::executemany, "start_executemany_results"));
  if (!ex) return nullptr;
  self_of(ex.get())->state->keep = true;
  return ex.release();
}

PyObject* pgStartClear(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "start_clear() takes exactly 1 argument (%zd given)", nargs);
    return nullptr;
  }
  connObject* conn = connection_arg(args[0], "start_clear");
  if (!conn) return nullptr;
  std::unique_ptr<State> st = new_state(Kind::clear);
  if (!st) return nullptr;
  st->reason = kCancelled;
  return new_exchange(conn, st).release();
}

PyObject* pgStartCopy(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "start_copy() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  return start_statement(args, nargs, Kind::copy, "start_copy");
}

// start_copy_end(cnx, errormsg, writing): errormsg None ends a COPY FROM STDIN
// successfully; for a COPY TO STDOUT (writing false, read to its end) only
// its results are read.
PyObject* pgStartCopyEnd(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "start_copy_end() takes exactly 3 arguments (%zd given)", nargs);
    return nullptr;
  }
  connObject* conn = connection_arg(args[0], "start_copy_end");
  if (!conn) return nullptr;
  std::unique_ptr<State> st = new_state(Kind::copy_end);
  if (!st) return nullptr;
  st->encoding = read_client_encoding(conn);
  if (st->encoding < 0) return nullptr;
  if (args[1] != Py_None) {
    if (!PyUnicode_Check(args[1])) {
      PyErr_SetString(PyExc_TypeError, "start_copy_end() expects a str or None as reason");
      return nullptr;
    }
    st->errormsg = get_encoded_string(args[1], st->encoding);
    if (!st->errormsg) return nullptr;
    const char* text = PyBytes_AS_STRING(st->errormsg.get());
    if (std::strlen(text) != static_cast<size_t>(PyBytes_GET_SIZE(st->errormsg.get()))) {
      PyErr_SetString(PyExc_ValueError, "the reason contains a NUL byte");
      return nullptr;
    }
  }
  const int writing = PyObject_IsTrue(args[2]);
  if (writing < 0) return nullptr;
  st->copy_out = !writing;
  return new_exchange(conn, st).release();
}

// The data of copy_put(): bytes as they are, str in the client encoding.
bool copy_data(PyObject* data, int encoding, Ref& holder) {
  if (PyBytes_Check(data)) {
    holder = Ref::newref(data);
  } else if (PyUnicode_Check(data)) {
    holder = get_encoded_string(data, encoding);
    if (!holder) return false;
  } else {
    PyErr_SetString(PyExc_TypeError, "copy_put() expects str or bytes");
    return false;
  }
  if (PyBytes_GET_SIZE(holder.get()) > (1 << 30)) {
    PyErr_SetString(PyExc_ValueError, "copy_put() takes at most 1 GiB at a time");
    return false;
  }
  return true;
}

// copy_put(cnx, data): hands COPY data to libpq without waiting. 0 when done;
// read|write when the data was taken but libpq still holds much of it (wait,
// then copy_flush()); kAgain with read|write when libpq's buffer was full
// and the data was not taken (wait, then put it again).
PyObject* pgCopyPut(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "copy_put() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  connObject* conn = connection_arg(args[0], "copy_put");
  if (!conn) return nullptr;
  const int encoding = read_client_encoding(conn);
  if (encoding < 0) return nullptr;
  Ref holder;
  if (!copy_data(args[1], encoding, holder)) return nullptr;
  ConnHold hold;
  if (!hold_open(hold, conn)) return nullptr;
  PGconn* cnx = conn->cnx;
  const Py_ssize_t length = PyBytes_GET_SIZE(holder.get());
  const int rc = PQputCopyData(cnx, PyBytes_AS_STRING(holder.get()), static_cast<int>(length));
  if (rc < 0) {
    raise_unusable_connection(cnx, encoding);
    return nullptr;
  }
  if (rc == 0) {
    if (push(cnx) < 0) {
      raise_unusable_connection(cnx, encoding);
      return nullptr;
    }
    return PyLong_FromLong(kAgain | kRead | kWrite);
  }
  conn->copy_queued += static_cast<size_t>(length);
  if (conn->copy_queued < kCopyQueued) return PyLong_FromLong(kDone);
  conn->copy_queued = 0;
  const int pushed = push(cnx);
  if (pushed < 0) {
    raise_unusable_connection(cnx, encoding);
    return nullptr;
  }
  return PyLong_FromLong(pushed);
}

// copy_flush(cnx): pushes out what libpq holds; 0 once empty, else what to wait for.
PyObject* pgCopyFlush(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "copy_flush() takes exactly 1 argument (%zd given)", nargs);
    return nullptr;
  }
  connObject* conn = connection_arg(args[0], "copy_flush");
  if (!conn) return nullptr;
  ConnHold hold;
  if (!hold_open(hold, conn)) return nullptr;
  const int pushed = push(conn->cnx);
  if (pushed < 0) {
    raise_unusable_connection(conn->cnx, client_encoding(conn->cnx));
    return nullptr;
  }
  return PyLong_FromLong(pushed);
}

// copy_get(cnx): the next row of a COPY TO STDOUT as bytes without waiting;
// WANT_READ when none has arrived, None at the end.
PyObject* pgCopyGet(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "copy_get() takes exactly 1 argument (%zd given)", nargs);
    return nullptr;
  }
  connObject* conn = connection_arg(args[0], "copy_get");
  if (!conn) return nullptr;
  ConnHold hold;
  if (!hold_open(hold, conn)) return nullptr;
  PGconn* cnx = conn->cnx;
  bool consumed = false;
  for (;;) {
    char* data = nullptr;
    const int n = PQgetCopyData(cnx, &data, 1);
    PqBuffer<char> row(data);
    if (n > 0) return PyBytes_FromStringAndSize(row.get(), n);
    if (n == -1) Py_RETURN_NONE;
    if (n < -1 || (!consumed && !PQconsumeInput(cnx))) {
      raise_unusable_connection(cnx, client_encoding(cnx));
      return nullptr;
    }
    if (consumed) return PyLong_FromLong(kRead);
    consumed = true;
  }
}

#define PG_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL

PyMethodDef step_methods[] = {
    {"start_copy", PG_FASTCALL(pgStartCopy),
     "start_copy(cnx, sql, /) -- an Exchange that runs a COPY statement up to its data\n\n"
     "Its result() is True for COPY FROM STDIN, False for COPY TO STDOUT.\n"},
    {"start_copy_end", PG_FASTCALL(pgStartCopyEnd),
     "start_copy_end(cnx, errormsg, writing, /) -- an Exchange that ends the COPY in progress\n\n"
     "errormsg None ends it successfully; its result() is the COPY's TypedResult.\n"},
    {"copy_put", PG_FASTCALL(pgCopyPut),
     "copy_put(cnx, data, /) -- hand COPY data to libpq without waiting; 0 or what to wait for\n"},
    {"copy_flush", PG_FASTCALL(pgCopyFlush),
     "copy_flush(cnx, /) -- push out the COPY data libpq holds; 0 or what to wait for\n"},
    {"copy_get", PG_FASTCALL(pgCopyGet),
     "copy_get(cnx, /) -- the next row of a COPY TO STDOUT: bytes, WANT_READ, or None at the end\n"},
    {"start_execute", PG_FASTCALL(pgStartExecute),
     "start_execute(cnx, sql, params=None, adapters=None, statement=None, binary=False, loaders=None, /)"
     " -- typed_execute() as an Exchange\n\n"
     "The parameters are dumped now; nothing is sent before the first step(). `statement` is a named\n"
     "statement: (name, None) to prepare it first, (name, types[, columns]) for one prepared before.\n"
     "`binary` None asks for binary results where the columns are known and every one has a binary\n"
     "loader and no entry in `loaders`; True also describes a statement whose columns are not known.\n"},
    {"start_executemany", PG_FASTCALL(pgStartExecutemany),
     "start_executemany(cnx, sql, seq_of_params, adapters=None, /) -- typed_executemany() as an Exchange\n"},
    {"start_query", PG_FASTCALL(pgStartQuery), "start_query(cnx, sql, /) -- typed_query() as an Exchange\n"},
    {"start_query_all", PG_FASTCALL(pgStartQueryAll),
     "start_query_all(cnx, sql, /) -- typed_query_all() as an Exchange\n"},
    {"start_executemany_results", PG_FASTCALL(pgStartExecutemanyResults),
     "start_executemany_results(cnx, sql, seq_of_params, adapters=None, /) -- "
     "typed_executemany_results() as an Exchange\n"},
    {"start_clear", PG_FASTCALL(pgStartClear),
     "start_clear(cnx, /) -- an Exchange that only clears what earlier commands left behind\n\n"
     "Its result() is the transaction status.\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef PG_FASTCALL

}  // namespace

int init_steps(PyObject* module) {
  if (PyType_Ready(&exchangeType) < 0) return -1;
  if (PyModule_AddObjectRef(module, "Exchange", reinterpret_cast<PyObject*>(&exchangeType)) < 0) return -1;
  if (PyModule_AddIntConstant(module, "WANT_READ", kRead) < 0 ||
      PyModule_AddIntConstant(module, "WANT_WRITE", kWrite) < 0 ||
      PyModule_AddIntConstant(module, "WANT_CANCEL", kCancel) < 0 ||
      PyModule_AddIntConstant(module, "WANT_AGAIN", kAgain) < 0) {
    return -1;
  }
  return PyModule_AddFunctions(module, step_methods);
}

}  // namespace pg::adapt
