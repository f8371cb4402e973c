// _pg.typed_executemany(): one statement for many parameter sets in libpq's
// pipeline mode. Every set is dumped first; then the statement is prepared,
// all sets go out behind one sync point and the results are read back, in
// one network round trip. The sets run in one implicit transaction, so an
// error leaves none of them done.
#include "adapt/exec_int.h"

#include <cstdlib>
#include <cstring>

namespace pg::adapt {

namespace {

// One run of the pipeline, made without the interpreter lock: it touches
// only libpq and the batch's own memory.
class Pipeline {
 public:
  Pipeline(PGconn* cnx, const char* sql, const ParamBatch& batch, SendArrays& arrays)
      : cnx_(cnx), sql_(sql), batch_(batch), arrays_(arrays) {}

  void run();

  long long total() const { return total_; }
  // The first failed result, if any.
  Result& failed() { return failed_; }
  // libpq refused to send or the connection broke: its error message says why.
  bool broken() const { return broken_; }

 private:
  bool send_all();
  bool flush();
  void read_ready();
  void drain();

  PGconn* cnx_;
  const char* sql_;
  const ParamBatch& batch_;
  SendArrays& arrays_;
  long long total_ = 0;
  Result failed_;
  bool broken_ = false;
  bool synced_ = false;
  bool in_query_ = false;  // a result of the current statement has been read
};

// True when set `i` can run on the statement prepared for set `prepared`:
// the same types, a NULL fitting any of them.
bool fits(const ParamBatch& batch, Py_ssize_t prepared, Py_ssize_t i) {
  const Dumped* p = batch.set(prepared);
  const Dumped* d = batch.set(i);
  for (int k = 0, n = batch.width(); k < n; ++k) {
    if (d[k].oid != p[k].oid && !d[k].null) return false;
  }
  return true;
}

// What the messages of one set cost at most beside its values, and how much
// is sent at a time. libpq itself tries to send at the end of every message
// once its buffer holds 8 KiB; with a server slower than the client the
// socket is full by then, and each of those tries is a failed send and a
// failed read. Sending in smaller steps, and waiting on the socket when it is
// full, keeps libpq from trying.
constexpr size_t kMessageBytes = 48;
constexpr size_t kSendAt = 4 * 1024;

// Queues every set. The statement is parsed once, as the unnamed prepared
// statement, and prepared again only when a set's types differ: parsing and
// planning the same text for every set would cost the server more than the
// inserts themselves. In non-blocking mode libpq buffers what the socket
// cannot take at once; the sets go out in steps, reading the server's
// replies meanwhile, so the sending cannot deadlock against a server that
// waits for us to read.
bool Pipeline::send_all() {
  const int width = batch_.width();
  const size_t sql_length = std::strlen(sql_);
  Py_ssize_t prepared = -1;
  size_t queued = 0;
  for (Py_ssize_t i = 0, n = batch_.sets(); i < n; ++i) {
    arrays_.fill(batch_, i);
    if (prepared < 0 || !fits(batch_, prepared, i)) {
      if (PQsendPrepare(cnx_, "", sql_, width, arrays_.types()) != 1) return false;
      prepared = i;
      queued += sql_length + kMessageBytes;
    }
    if (PQsendQueryPrepared(cnx_, "", width, arrays_.values(), arrays_.lengths(), arrays_.formats(), 0) != 1) {
      return false;
    }
    queued += kMessageBytes + 8 * static_cast<size_t>(width);
    for (int k = 0; k < width; ++k) queued += static_cast<size_t>(arrays_.lengths()[k]);
    if (queued >= kSendAt) {
      if (!flush()) return false;
      queued = 0;
    }
  }
  return true;
}

// Sends everything libpq buffers, waiting while the socket is full (and
// reading what the server sends meanwhile, so that it never waits for us).
bool Pipeline::flush() {
  for (;;) {
    int pending = PQflush(cnx_);
    if (pending == 0) return true;
    if (pending < 0 || !wait_socket(cnx_, true) || !PQconsumeInput(cnx_)) return false;
  }
}

// Takes every result that has fully arrived. Each prepare and each set gives
// one result and then null; the sync point gives PGRES_PIPELINE_SYNC alone.
void Pipeline::read_ready() {
  while (!synced_ && !PQisBusy(cnx_)) {
    Result result(PQgetResult(cnx_));
    if (!result) {
      if (!in_query_) return;  // nothing more has arrived
      in_query_ = false;
      continue;
    }
    switch (PQresultStatus(result.get())) {
      case PGRES_PIPELINE_SYNC:
        synced_ = true;
        return;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        total_ += std::strtoll(PQcmdTuples(result.get()), nullptr, 10);
        break;
      case PGRES_PIPELINE_ABORTED:  // skipped after the first error
        break;
      default:
        if (!failed_) failed_ = std::move(result);
        break;
    }
    in_query_ = true;
    if (PQstatus(cnx_) == CONNECTION_BAD) {
      broken_ = true;
      return;
    }
  }
}

// Sends what libpq still buffers and reads every result up to the sync point.
void Pipeline::drain() {
  while (!synced_ && !broken_) {
    int pending = PQflush(cnx_);
    if (pending < 0) break;
    read_ready();
    if (synced_ || broken_) return;
    if (!wait_socket(cnx_, pending == 1) || !PQconsumeInput(cnx_)) break;
  }
  if (!synced_) broken_ = true;
}

void Pipeline::run() {
  discard_pending(cnx_);
  if (PQenterPipelineMode(cnx_) != 1) {
    broken_ = true;
    return;
  }
  // Nonblocking while the pipeline runs, as the connection was afterwards.
  int was_nonblocking = PQisnonblocking(cnx_);
  PQsetnonblocking(cnx_, 1);
  bool sent = send_all();
  // What was queued before a refused send still has to be synced and read.
  if (PQpipelineSync(cnx_) == 1) {
    drain();
  } else {
    broken_ = true;
  }
  if (!sent) broken_ = true;
  PQsetnonblocking(cnx_, was_nonblocking);
  if (synced_) PQexitPipelineMode(cnx_);
}

}  // namespace

}  // namespace pg::adapt

using namespace pg;
using namespace pg::adapt;

PyObject* pgTypedExecutemany(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 3 || nargs > 4) {
    PyErr_SetString(PyExc_TypeError, "typed_executemany() takes from 3 to 4 positional arguments");
    return nullptr;
  }
  connObject* conn = connection_arg(args[0], "typed_executemany");
  if (!conn) return nullptr;
  Ref adapters;
  if (!adapters_arg(nargs > 3 ? args[3] : nullptr, "typed_executemany", adapters)) return nullptr;
  PyObject* seq = args[2];
  if (PyUnicode_Check(seq) || PyBytes_Check(seq) || PyByteArray_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "typed_executemany() expects a sequence of parameter sequences");
    return nullptr;
  }
  int encoding = client_encoding(conn);
  if (encoding < 0) return nullptr;
  Ref sql_holder;
  const char* sql;
  if (!sql_arg(args[1], encoding, "typed_executemany", sql_holder, sql)) return nullptr;

  // Every set is dumped before anything is sent, and before the connection
  // is taken (adapters may use it).
  DumpContext ctx;
  ctx.adapters = adapters.get();
  ctx.encoding = encoding;
  ParamBatch batch;
  {
    Ref iterator = Ref::steal(PyObject_GetIter(seq));
    if (!iterator) return nullptr;
    while (Ref params = Ref::steal(PyIter_Next(iterator.get()))) {
      if (!batch.add(params.get(), ctx)) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (batch.sets() == 0) return PyLong_FromLong(0);
  SendArrays arrays;
  if (!arrays.allocate(batch.width())) return nullptr;

  ConnHold hold;
  if (!hold_open(hold, conn)) return nullptr;
  PGconn* cnx = conn->cnx;
  Pipeline pipeline(cnx, sql, batch, arrays);
  {
    GilRelease unlocked;
    pipeline.run();
  }
  conn->date_format = settings::date_format;
  if (pipeline.failed()) {
    raise_result_error(cnx, pipeline.failed().get(), encoding);
    return nullptr;
  }
  if (pipeline.broken()) {
    raise_connection_error(cnx, encoding);
    return nullptr;
  }
  return PyLong_FromLongLong(pipeline.total());
}
