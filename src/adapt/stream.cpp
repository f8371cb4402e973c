// A statement whose rows come one at a time, in libpq's single-row mode, so
// that a result of any size goes through in bounded memory. A Stream is
// driven either by blocking next() calls (the sync driver; the waits are the
// connection's interruptible ones) or by non-blocking step()/take() (the
// asyncio driver). Ending it early drops the rest of the rows, after asking
// the server to cancel the statement when the caller says so.
#include <poll.h>

#include <memory>
#include <new>
#include <utility>

#include "adapt/exec_int.h"

namespace pg::adapt {

namespace {

constexpr int kDone = 0;
constexpr int kRead = 1;
constexpr int kWrite = 2;

enum class Stage { fresh, read, over };

struct Stream {
  Stage stage = Stage::fresh;
  Ref sql_holder;
  const char* sql = nullptr;
  int encoding = 0;
  ParamBatch batch;
  SendArrays arrays;
  bool sent = false;
  bool dropping = false;  // ended early: the results still due are dropped
  bool reported = false;  // the error or the end was handed out
  Result ready;           // a result for take()
  Result failed;
};

struct StreamObject {
  PyObject_HEAD connObject* conn;  // owned
  Stream* st;                      // owned; changed only by the holder of the connection
};

StreamObject* self_of(PyObject* self) { return reinterpret_cast<StreamObject*>(self); }

#define PG_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL

// Sends the statement and switches to single-row mode (which must follow the
// sending at once). A statement libpq refuses is over at once.
void send(PGconn* cnx, Stream& st) {
  st.arrays.fill(st.batch, 0);
  st.sent = PQsendQueryParams(cnx, st.sql, st.batch.width(), st.arrays.types(), st.arrays.values(),
                              st.arrays.lengths(), st.arrays.formats(), 0) == 1;
  if (st.sent) PQsetSingleRowMode(cnx);
  st.stage = st.sent ? Stage::read : Stage::over;
}

// Reads as far as the socket allows: kDone once a result is ready, or the
// statement is over; otherwise what to wait for. While dropping, the results
// are read and let go until the end.
int advance(PGconn* cnx, Stream& st) {
  if (st.stage == Stage::fresh) send(cnx, st);
  while (st.stage == Stage::read && !st.ready) {
    // The statement may still be partly in libpq's buffer; a failure to send
    // or read shows in the results.
    if (PQflush(cnx) > 0) {
      PQconsumeInput(cnx);
      return kRead | kWrite;
    }
    if (PQisBusy(cnx) && PQconsumeInput(cnx) && PQisBusy(cnx)) return kRead;
    Result r(PQgetResult(cnx));
    if (!r) {
      st.stage = Stage::over;
      break;
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
      case PGRES_FATAL_ERROR:
        if (!st.failed) st.failed = std::move(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Refused before sending; a COPY state left all the same is ended by
        // the next statement's clearing.
        st.stage = Stage::over;
        break;
      default:
        if (!st.dropping) st.ready = std::move(r);
    }
    if (PQstatus(cnx) == CONNECTION_BAD) st.stage = Stage::over;
  }
  return kDone;
}

// What a step ended with, once advance() said done: the next TypedResult, or
// None at the end; the server's error once, when the statement failed.
PyObject* take(ConnHold& hold, Stream& st) {
  connObject* conn = hold.conn();
  PGconn* cnx = conn->cnx;
  if (st.ready) {
    const int encoding = client_encoding(cnx);
    hold.release();
    return new_typed_result(conn, std::move(st.ready), encoding);
  }
  if (st.stage != Stage::over) {
    raise_fixed(ProgrammingError, "the stream has no result ready: step() first");
    return nullptr;
  }
  if (st.reported || st.dropping) Py_RETURN_NONE;
  st.reported = true;
  conn->date_format = settings::date_format;
  if (!st.sent) {
    raise_unusable_connection(cnx, st.encoding);
    return nullptr;
  }
  if (st.failed) {
    raise_result_error(cnx, st.failed.get(), client_encoding(cnx));
    return nullptr;
  }
  if (PQstatus(cnx) == CONNECTION_BAD) {
    raise_unusable_connection(cnx, st.encoding);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Drops the rest, first asking the server to cancel when `cancel` is true.
void start_dropping(connObject* conn, Stream& st, bool cancel) {
  st.ready.reset();
  if (st.stage == Stage::fresh) {
    st.stage = Stage::over;
    st.sent = true;
  }
  if (st.stage == Stage::over) return;
  st.dropping = true;
  if (cancel) request_cancel(conn);
}

PyObject* streamStep(PyObject* self, PyObject*) {
  StreamObject* ob = self_of(self);
  ConnHold hold;
  if (!hold_open(hold, ob->conn)) return nullptr;
  return PyLong_FromLong(advance(ob->conn->cnx, *ob->st));
}

PyObject* streamTake(PyObject* self, PyObject*) {
  StreamObject* ob = self_of(self);
  ConnHold hold;
  if (!hold_open(hold, ob->conn)) return nullptr;
  return take(hold, *ob->st);
}

// Reads up to the next result, waiting on the socket without the interpreter
// lock. A fresh stream clears what earlier commands left first. After an
// interruption the statement is cancelled and the connection drained.
bool wait_ready(ConnHold& hold, connObject* conn, Stream& st) {
  PGconn* cnx = conn->cnx;
  Waiting w(&hold);
  if (st.stage == Stage::fresh && discard_pending(w, conn) == Step::interrupted) {
    st.stage = Stage::over;
    st.sent = true;
    st.reported = true;
    cancel_and_drain(w, conn);
    return false;
  }
  for (;;) {
    const int want = advance(cnx, st);
    if (want == kDone) return true;
    const short events = static_cast<short>(((want & kRead) ? POLLIN : 0) | ((want & kWrite) ? POLLOUT : 0));
    if (w.wait(PQsocket(cnx), events) < 0) {
      st.ready.reset();
      st.stage = Stage::over;
      st.reported = true;
      cancel_and_drain(w, conn);
      return false;
    }
    if (PQstatus(cnx) == CONNECTION_BAD) {
      st.stage = Stage::over;
      return true;
    }
  }
}

PyObject* streamNext(PyObject* self, PyObject*) {
  StreamObject* ob = self_of(self);
  ConnHold hold;
  if (!hold_open(hold, ob->conn)) return nullptr;
  if (!wait_ready(hold, ob->conn, *ob->st)) return nullptr;
  return take(hold, *ob->st);
}

bool cancel_arg(PyObject* const* args, Py_ssize_t nargs, const char* function, bool& cancel) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly 1 argument (%zd given)", function, nargs);
    return false;
  }
  const int truth = PyObject_IsTrue(args[0]);
  if (truth < 0) return false;
  cancel = truth != 0;
  return true;
}

PyObject* streamEnd(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  bool cancel;
  if (!cancel_arg(args, nargs, "end", cancel)) return nullptr;
  StreamObject* ob = self_of(self);
  ConnHold hold;
  if (!hold_open(hold, ob->conn)) return nullptr;
  start_dropping(ob->conn, *ob->st, cancel);
  Py_RETURN_NONE;
}

PyObject* streamClose(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  bool cancel;
  if (!cancel_arg(args, nargs, "close", cancel)) return nullptr;
  StreamObject* ob = self_of(self);
  Stream& st = *ob->st;
  ConnHold hold;
  if (!hold_open(hold, ob->conn)) return nullptr;
  start_dropping(ob->conn, st, cancel);
  if (st.stage == Stage::over) Py_RETURN_NONE;
  if (!wait_ready(hold, ob->conn, st)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* streamDone(PyObject* self, void*) {
  const Stream& st = *self_of(self)->st;
  return PyBool_FromLong(st.stage == Stage::over && !st.ready);
}

void streamDealloc(PyObject* self) {
  StreamObject* ob = self_of(self);
  delete ob->st;
  Py_XDECREF(reinterpret_cast<PyObject*>(ob->conn));
  PyObject_Free(self);
}

PyMethodDef streamMethods[] = {
    {"next", streamNext, METH_NOARGS,
     "next() -- wait for the next result: a TypedResult of one row, the statement's last result, "
     "or None at the end"},
    {"step", streamStep, METH_NOARGS,
     "step() -- go on without waiting; 0 once take() has something, else what to wait for "
     "(1 read, 2 write, 3 either)"},
    {"take", streamTake, METH_NOARGS, "take() -- after step() gave 0: what next() would give"},
    {"end", PG_FASTCALL(streamEnd),
     "end(cancel, /) -- drop the rest without waiting (asking the server to cancel first when cancel is "
     "true); step() until 0"},
    {"close", PG_FASTCALL(streamClose),
     "close(cancel, /) -- end(cancel), waiting until the statement is over"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef streamGetSet[] = {
    {"done", streamDone, nullptr, "True once the statement is over and every result taken", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject streamType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "_pg.Stream",
    .tp_basicsize = sizeof(StreamObject),
    .tp_dealloc = streamDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "A statement whose rows come one at a time (libpq's single-row mode).",
    .tp_methods = streamMethods,
    .tp_getset = streamGetSet,
};

// start_stream(cnx, sql, params=None, adapters=None): the parameters are
// dumped now, before the connection is taken (adapters may use it); nothing
// is sent before the first next() or step().
PyObject* pgStartStream(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!positional_count(nargs, 2, 4, "start_stream")) return nullptr;
  connObject* conn = connection_arg(args[0], "start_stream");
  if (!conn) return nullptr;
  Ref adapters;
  if (!adapters_arg(nargs > 3 ? args[3] : nullptr, "start_stream", adapters)) return nullptr;
  std::unique_ptr<Stream> st(new (std::nothrow) Stream);
  if (!st) return PyErr_NoMemory();
  st->encoding = read_client_encoding(conn);
  if (st->encoding < 0) return nullptr;
  if (!sql_arg(args[1], st->encoding, "start_stream() expects a string as SQL", st->sql_holder, st->sql)) {
    return nullptr;
  }
  if (is_copy(st->sql)) {
    raise_fixed(NotSupportedError, "COPY is not supported by start_stream(); use Connection.source()");
    return nullptr;
  }
  DumpContext ctx;
  ctx.adapters = adapters.get();
  ctx.encoding = st->encoding;
  if (!st->batch.add(nargs > 2 ? args[2] : Py_None, ctx)) return nullptr;
  if (!st->arrays.allocate(st->batch.width())) return nullptr;
  Ref owner = Ref::steal(reinterpret_cast<PyObject*>(PyObject_New(StreamObject, &streamType)));
  if (!owner) return nullptr;
  StreamObject* ob = self_of(owner.get());
  ob->conn = reinterpret_cast<connObject*>(Py_NewRef(reinterpret_cast<PyObject*>(conn)));
  ob->st = st.release();
  return owner.release();
}

PyMethodDef stream_functions[] = {
    {"start_stream", PG_FASTCALL(pgStartStream),
     "start_stream(cnx, sql, params=None, adapters=None, /) -- a Stream of the statement's rows, "
     "one at a time\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef PG_FASTCALL

}  // namespace

int init_stream(PyObject* module) {
  if (PyType_Ready(&streamType) < 0) return -1;
  if (PyModule_AddObjectRef(module, "Stream", reinterpret_cast<PyObject*>(&streamType)) < 0) return -1;
  return PyModule_AddFunctions(module, stream_functions);
}

}  // namespace pg::adapt
