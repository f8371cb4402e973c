// _pg.typed_executemany(): one statement for many parameter sets in libpq's
// pipeline mode. Every set is dumped first; then the statement is prepared,
// all sets go out behind one sync point and the results are read back, in
// one network round trip. The sets run in one implicit transaction, so an
// error leaves none of them done. An interruption (a signal handler that
// raises) cancels the statement on the server, and the pipeline is read to
// its sync point before the exception goes up. COPY cannot run in a
// pipeline and is refused before anything is sent.
#include "adapt/exec_int.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace pg::adapt {

namespace {

// The server ignores a cancel request that reaches it between two
// statements of a pipeline (it is then reading the next one); the request is
// repeated this often (ms) until the sync point arrives.
constexpr long long kCancelAgain = 500;
// Queued after an interruption that came before every set was sent: the sets
// already sent cannot then commit, even when the server ignored the cancel.
constexpr const char kFailPipeline[] =
    "do $$ begin raise exception using errcode = 'query_canceled',"
    " message = 'canceling statement due to user request'; end $$";

}  // namespace

// Whether `sql` is a COPY statement: its first word, after blanks, comments
// and empty statements (which the server drops), is COPY. The server takes
// the messages of the next set as a broken COPY FROM STDIN and ends the
// session, so a COPY is refused before anything is sent; only the COPY
// statement itself starts the COPY protocol (functions cannot). The bytes
// looked at are ASCII in every client encoding, and the second bytes of the
// multibyte ones (SJIS, BIG5, GBK, UHC, GB18030) are none of them.
bool is_copy(const char* sql) {
  const char* p = sql;
  for (;;) {
    switch (*p) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case '\f':
      case '\v':
      case ';':
        ++p;
        continue;
      case '-':
        if (p[1] != '-') break;
        while (*p && *p != '\n' && *p != '\r') ++p;
        continue;
      case '/':
        if (p[1] != '*') break;
        p += 2;
        for (int depth = 1; *p && depth;) {  // the server's comments nest
          if (p[0] == '/' && p[1] == '*') {
            ++depth;
            p += 2;
          } else if (p[0] == '*' && p[1] == '/') {
            --depth;
            p += 2;
          } else {
            ++p;
          }
        }
        continue;
      default:
        break;
    }
    break;
  }
  for (int i = 0; i < 4; ++i) {
    if ((p[i] | 0x20) != "copy"[i]) return false;
  }
  const unsigned char next = static_cast<unsigned char>(p[4]);
  return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
           next == '_' || next == '$' || next >= 0x80);
}

namespace {

// One run of the pipeline, made without the interpreter lock (within `w`):
// it touches only libpq and the batch's own memory.
class Pipeline {
 public:
  Pipeline(Waiting& w, connObject* conn, const char* sql, const ParamBatch& batch, SendArrays& arrays)
      : w_(w), conn_(conn), cnx_(conn->cnx), sql_(sql), batch_(batch), arrays_(arrays) {}

  void run();

  long long total() const { return total_; }
  // The first failed result, if any.
  Result& failed() { return failed_; }
  // libpq refused to send or the connection broke: its error message says why.
  bool broken() const { return broken_; }
  // The statement started a COPY after all.
  bool copy() const { return copy_; }
  // Keeps each set's own result in `results`, in order.
  void keep(std::vector<Result>* results) { kept_ = results; }

 private:
  bool send_all();
  bool flush();
  void read_ready();
  void drain();

  Waiting& w_;
  connObject* conn_;
  PGconn* cnx_;
  const char* sql_;
  const ParamBatch& batch_;
  SendArrays& arrays_;
  long long total_ = 0;
  Result failed_;
  bool broken_ = false;
  bool copy_ = false;
  bool synced_ = false;
  bool in_query_ = false;  // a result of the current statement has been read
  std::vector<Result>* kept_ = nullptr;
};

}  // namespace

// True when set `i` can run on the statement prepared for set `prepared`:
// the same types, a NULL fitting any of them, and an int4 fitting an int8
// (its text is an int8's, and int8 arithmetic is int4's with a wider range),
// so that ints on both sides of the int4 range do not prepare for every set.
bool fits(const ParamBatch& batch, Py_ssize_t prepared, Py_ssize_t i) {
  const Dumped* p = batch.set(prepared);
  const Dumped* d = batch.set(i);
  for (int k = 0, n = batch.width(); k < n; ++k) {
    if (d[k].oid != p[k].oid && !d[k].null && !(d[k].oid == kOidInt4 && p[k].oid == kOidInt8)) return false;
  }
  return true;
}

namespace {

// libpq's own sending unit, and the messages of one set beside its values:
// Bind (with a format per value), Describe and Execute; Parse beside its
// text and types. Only estimates: a wrong one costs a send more, no more.
constexpr size_t kSendAt = 8 * 1024;
constexpr size_t kSetBytes = 32;
constexpr size_t kPrepareBytes = 16;

}  // namespace

bool SetQueue::cancel(PGconn* cnx, const ParamBatch& batch) {
  if (done(batch)) return true;
  cancelled_ = true;
  if (!cnx) return true;
  stop(batch);
  return PQsendQueryParams(cnx, kFailPipeline, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
         PQpipelineSync(cnx) == 1;
}

bool SetQueue::queue(PGconn* cnx, const char* sql, const ParamBatch& batch, SendArrays& arrays) {
  if (PG_UNLIKELY(cancelled_)) {
    stop(batch);
    return PQsendQueryParams(cnx, kFailPipeline, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  }
  const int width = batch.width();
  if (prepared_ < 0) sql_length_ = std::strlen(sql);
  size_t queued = 0;
  for (const Py_ssize_t n = batch.sets(); next_ < n; ++next_) {
    const bool prepare = prepared_ < 0 || !fits(batch, prepared_, next_);
    const Dumped* d = batch.set(next_);
    size_t size = kSetBytes + 6 * static_cast<size_t>(width);
    for (int k = 0; k < width; ++k) size += d[k].length;
    if (prepare) size += kPrepareBytes + sql_length_ + 4 * static_cast<size_t>(width);
    if (queued > 0 && queued + size > kSendAt) return true;
    arrays.fill(batch, next_, prepare ? nullptr : batch.set(prepared_));
    if (prepare) {
      if (PQsendPrepare(cnx, "", sql, width, arrays.types()) != 1) return false;
      prepared_ = next_;
    }
    if (PQsendQueryPrepared(cnx, "", width, arrays.values(), arrays.lengths(), arrays.formats(), 0) != 1) {
      return false;
    }
    queued += size;
  }
  return true;
}

namespace {

// Queues every set, a piece at a time, each pushed out before the next (see
// SetQueue). In non-blocking mode libpq buffers what the socket cannot take
// at once; the server's replies are read while the socket is full, so the
// sending cannot deadlock against a server that waits for us to read.
bool Pipeline::send_all() {
  SetQueue queue;
  while (!queue.done(batch_)) {
    if (!queue.queue(cnx_, sql_, batch_, arrays_) || !flush()) return false;
    // The replies that came meanwhile are read between the pieces: the
    // server never waits to send them, and reading them overlaps its work.
    if (!PQconsumeInput(cnx_)) return false;
    read_ready();
    if (broken_) return false;
    if (failed_) return true;  // the server skips every set after a failed one up to the sync point
  }
  return true;
}

// Sends everything libpq buffers, waiting while the socket is full (and
// reading what the server sends meanwhile, so that it never waits for us).
// False when that failed or was interrupted.
bool Pipeline::flush() { return pg::flush(w_, cnx_) == Step::ok; }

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
        // A prepare's own result has no command status: only the sets' are kept.
        if (kept_ && PQcmdStatus(result.get())[0] != '\0') kept_->push_back(std::move(result));
        break;
      case PGRES_PIPELINE_ABORTED:  // skipped after the first error
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Refused before sending (is_copy()); should one come all the same,
        // asking again in COPY state would give the same result for ever.
        copy_ = true;
        if (end_stray_copy(w_, cnx_, PQresultStatus(result.get())) != Step::ok) {
          broken_ = true;
          return;
        }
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
// Once interrupted, the server is asked to cancel (again and again, see
// kCancelAgain) and the reading goes on to the sync point. A second
// interruption gives up (a server that does not answer): the connection is
// left in pipeline mode, and the next statement, of whichever kind,
// finishes the pipeline before it runs (see discard_pending()).
void Pipeline::drain() {
  long long again = 0;  // when to ask for the cancel again; 0 before any interruption
  while (!synced_ && !broken_) {
    if (w_.interrupted() && (!again || now_ms() >= again)) {
      request_cancel(conn_);  // nothing new while the last one is on its way
      again = now_ms() + kCancelAgain;
    }
    int pending = PQflush(cnx_);
    if (pending < 0) break;
    read_ready();
    if (synced_ || broken_) return;
    const short events = static_cast<short>(POLLIN | (pending == 1 ? POLLOUT : 0));
    const bool cancelled = w_.interrupted();
    const int ready = w_.wait(PQsocket(cnx_), events, again);
    if (ready < 0 && cancelled) break;
    if (ready > 0 && !PQconsumeInput(cnx_)) break;
  }
  if (!synced_) broken_ = true;
}

void Pipeline::run() {
  switch (discard_pending(w_, conn_)) {
    case Step::ok:
      break;
    case Step::failed:
      broken_ = true;
      return;
    case Step::interrupted:
      cancel_and_drain(w_, conn_);
      return;
  }
  if (PQenterPipelineMode(cnx_) != 1) {
    broken_ = true;
    return;
  }
  // Nonblocking while the pipeline runs, as the connection was afterwards.
  int was_nonblocking = PQisnonblocking(cnx_);
  PQsetnonblocking(cnx_, 1);
  bool sent = send_all();
  if (w_.interrupted()) {
    // Skipped by the server when the cancel takes effect first.
    PQsendQueryParams(cnx_, kFailPipeline, 0, nullptr, nullptr, nullptr, nullptr, 0);
  }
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

PyObject* finish_executemany(connObject* conn, bool copy, Result& failed, bool broken, long long total,
                             int encoding) {
  PGconn* cnx = conn->cnx;
  conn->date_format = settings::date_format;
  if (copy) {
    raise_fixed(NotSupportedError, "COPY is not supported by typed_executemany(); use Connection.source()");
    return nullptr;
  }
  if (failed) {
    raise_result_error(cnx, failed.get(), encoding);
    return nullptr;
  }
  if (broken) {
    raise_unusable_connection(cnx, encoding);
    return nullptr;
  }
  return PyLong_FromLongLong(total);
}

}  // namespace pg::adapt

using namespace pg;
using namespace pg::adapt;

namespace {

// typed_executemany() and typed_executemany_results(): with `keep`, the list
// of every set's TypedResult instead of the total.
PyObject* run_executemany(PyObject* const* args, Py_ssize_t nargs, const char* function, bool keep) {
  if (!positional_count(nargs, 3, 4, function)) return nullptr;
  connObject* conn = connection_arg(args[0], function);
  if (!conn) return nullptr;
  Ref adapters;
  if (!adapters_arg(nargs > 3 ? args[3] : nullptr, function, adapters)) return nullptr;
  PyObject* seq = args[2];
  if (PyUnicode_Check(seq) || PyBytes_Check(seq) || PyByteArray_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "%s() expects a sequence of parameter sequences", function);
    return nullptr;
  }
  int encoding = read_client_encoding(conn);
  if (encoding < 0) return nullptr;
  Ref sql_holder;
  const char* sql;
  if (!sql_arg(args[1], encoding, "typed_executemany() expects a string as SQL", sql_holder, sql)) return nullptr;
  if (is_copy(sql)) {
    raise_fixed(NotSupportedError, "COPY is not supported by typed_executemany(); use Connection.source()");
    return nullptr;
  }

  // Every set is dumped before anything is sent, and before the connection
  // is taken (adapters may use it).
  DumpContext ctx;
  ctx.adapters = adapters.get();
  ctx.encoding = encoding;
  ctx.binary = conn->binary_params;
  ParamBatch batch;
  {
    Ref iterator = Ref::steal(PyObject_GetIter(seq));
    if (!iterator) return nullptr;
    while (Ref params = Ref::steal(PyIter_Next(iterator.get()))) {
      if (!batch.add(params.get(), ctx)) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (batch.sets() == 0) return keep ? PyList_New(0) : PyLong_FromLong(0);
  SendArrays arrays;
  if (!arrays.allocate(batch.width())) return nullptr;

  ConnHold hold;
  if (!hold_open(hold, conn)) return nullptr;
  PGconn* cnx = conn->cnx;
  // A pipeline waits for its sync point, which a connection that is not open
  // (lost, or a reset that failed) would never send.
  if (PQstatus(cnx) != CONNECTION_OK) {
    raise_fixed(OperationalError, "no connection to the server");
    return nullptr;
  }
  long long total;
  Result failed;
  bool broken;
  bool copy;
  std::vector<Result> results;
  {
    Waiting w(&hold);
    Pipeline pipeline(w, conn, sql, batch, arrays);
    if (keep) pipeline.keep(&results);
    pipeline.run();
    // The exception of the signal handler goes up once the wait ends.
    if (w.interrupted()) return nullptr;
    total = pipeline.total();
    failed = std::move(pipeline.failed());
    broken = pipeline.broken();
    copy = pipeline.copy();
  }
  Ref count = Ref::steal(finish_executemany(conn, copy, failed, broken, total, encoding));
  if (!count || !keep) return count.release();
  hold.release();
  return typed_result_list(conn, results, encoding);
}

}  // namespace

PyObject* pgTypedExecutemany(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return run_executemany(args, nargs, "typed_executemany", false);
}

PyObject* pgTypedExecutemanyResults(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return run_executemany(args, nargs, "typed_executemany_results", true);
}
