// The single path into libpq for calls that wait on the server: statements,
// COPY data and the end of a COPY (connecting and resetting are in
// connect.cpp, cancel requests in cancel.cpp). Each drives libpq's
// asynchronous interface (the connection is in libpq's nonblocking mode)
// and waits on the socket with poll(), the interpreter lock released,
// taking the lock back about every 100 ms to run the signal handlers. When a
// handler raises, the server is asked to cancel the statement and the
// connection is drained back to idle before the exception goes up, so the
// statement has no effect and the connection stays usable.
#include "connection/connection.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pg {

namespace {

constexpr long long kCheckEvery = 100;  // ms between looks at pending signals
// PQputCopyData takes an int length, and smaller messages keep libpq's
// output buffer small.
constexpr size_t kCopyPiece = 1 << 20;
// COPY data queued in libpq beyond this is pushed out before the call
// returns; smaller pieces are left to libpq, which sends in 8 KiB units.
constexpr size_t kCopyQueued = 64 * 1024;
constexpr const char kCopyInEnded[] = "COPY terminated by new PQexec";
constexpr const char kCancelled[] = "canceling statement due to user request";

// PQexec's way with the results of a statement: the last one is kept, and
// the loop stops at the start of a COPY or when the connection is lost.
bool collect_last(Waiting& w, PGconn* cnx, Result& last) {
  for (;;) {
    Result r;
    if (!next_result(w, cnx, r)) return false;
    if (!r) return true;
    const ExecStatusType status = PQresultStatus(r.get());
    last = std::move(r);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
        PQstatus(cnx) == CONNECTION_BAD) {
      return true;
    }
  }
}

// Every result after the end of a COPY, up to the end of the statement.
bool collect_all(Waiting& w, PGconn* cnx, Result& first_error, Result& first_ok) {
  for (;;) {
    Result r;
    if (!next_result(w, cnx, r)) return false;
    if (!r) return true;
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      // Still in COPY: ending it failed and the connection is broken;
      // asking again would return the same result for ever.
      if (!first_error) first_error = std::move(r);
      return true;
    }
    if (status == PGRES_COMMAND_OK) {
      if (!first_ok) first_ok = std::move(r);
    } else if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
      if (!first_error) first_error = std::move(r);
    }
  }
}

}  // namespace

// Pushes out what libpq holds in its output buffer, reading the server's
// messages meanwhile so that neither side waits for the other.
Step flush(Waiting& w, PGconn* cnx) {
  for (;;) {
    const int rc = PQflush(cnx);
    if (rc == 0) return Step::ok;
    if (rc < 0) return Step::failed;
    if (w.wait(PQsocket(cnx), POLLIN | POLLOUT) < 0) return Step::interrupted;
    if (!PQconsumeInput(cnx)) return Step::failed;
  }
}

Step fail_copy_in(Waiting& w, PGconn* cnx, const char* reason) {
  int rc;
  // 0: libpq's buffer is full (nonblocking mode); make room first.
  while ((rc = PQputCopyEnd(cnx, reason)) == 0) {
    if (Step s = flush(w, cnx); s != Step::ok) return s;
  }
  return rc < 0 ? Step::failed : flush(w, cnx);
}

Step skip_copy_out(Waiting& w, PGconn* cnx) {
  for (;;) {
    char* data = nullptr;
    const int n = PQgetCopyData(cnx, &data, 1);
    PqBuffer<char> row(data);
    if (n > 0) continue;
    if (n == -1) return Step::ok;
    if (n < -1) return Step::failed;
    if (w.wait(PQsocket(cnx), POLLIN) < 0) return Step::interrupted;
    if (!PQconsumeInput(cnx)) return Step::failed;
  }
}

bool next_result(Waiting& w, PGconn* cnx, Result& out) {
  while (PQisBusy(cnx)) {
    if (w.wait(PQsocket(cnx), POLLIN) < 0) return false;
    if (!PQconsumeInput(cnx)) break;  // PQgetResult reports the failure
  }
  out.reset(PQgetResult(cnx));
  return true;
}

long long now_ms() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Waiting::Waiting(ConnHold* hold) noexcept : hold_(hold), state_(PyEval_SaveThread()), checked_(now_ms()) {}

Waiting::~Waiting() { restore_thread(state_); }

int Waiting::wait(int fd, short events, long long deadline) {
  if (fd < 0) return 1;
  pollfd p{fd, events, 0};
  for (;;) {
    const long long now = now_ms();
    if (deadline && now >= deadline) return 0;
    long long left = kCheckEvery - (now - checked_);
    if (deadline) left = std::min(left, deadline - now);
    if (left > 0) {
      const int rc = poll(&p, 1, static_cast<int>(left));
      if (rc > 0 || (rc < 0 && errno != EINTR)) return 1;
      // A timeout, or a signal came to this thread (EINTR): look now.
      if (rc == 0 && now_ms() - checked_ < kCheckEvery) continue;
    }
    if (!check_signals()) return -1;
  }
}

// The handle is given up while the handlers run: a handler is Python code.
// After a first interruption its exception stays pending and a second one
// only ends the draining that follows.
bool Waiting::check_signals() {
  restore_thread(state_);
  if (hold_) hold_->unlock_handle();
  bool raised;
  if (interrupted_) {
    PendingError first;
    raised = PyErr_CheckSignals() < 0;
  } else {
    raised = PyErr_CheckSignals() < 0;
  }
  if (hold_) hold_->lock_handle();
  state_ = PyEval_SaveThread();
  checked_ = now_ms();
  if (raised) interrupted_ = true;
  return !raised;
}

namespace {

// Ends what the result `r`, still due from an earlier command, leaves going:
// a COPY FROM STDIN is failed with `reason`, a COPY TO STDOUT read to its end.
Step end_pending_copy(Waiting& w, PGconn* cnx, const PGresult* r, const char* reason) {
  switch (PQresultStatus(r)) {
    case PGRES_COPY_IN:
      return fail_copy_in(w, cnx, reason);
    case PGRES_COPY_OUT:
      return skip_copy_out(w, cnx);
    case PGRES_COPY_BOTH:  // replication: nothing of ours starts one
      return Step::failed;
    default:
      return Step::ok;
  }
}

// Reads a pipeline left in pipeline mode to its end and leaves the mode. Its
// sync point may be missing (a send that failed before it); one more costs
// no more than a second sync result.
Step finish_pipeline(Waiting& w, PGconn* cnx, const char* reason) {
  if (PQpipelineSync(cnx) != 1) return Step::failed;
  while (PQexitPipelineMode(cnx) != 1) {
    if (PQstatus(cnx) == CONNECTION_BAD) return Step::failed;
    if (Step s = flush(w, cnx); s != Step::ok) return s;
    Result r;
    if (!next_result(w, cnx, r)) return Step::interrupted;
    if (r) {
      if (Step s = end_pending_copy(w, cnx, r.get(), reason); s != Step::ok) return s;
    }
  }
  return Step::ok;
}

// discard_pending(), with `reason` for a COPY FROM STDIN it ends. The cancel
// request on its way is waited for last, so that what it cancels is read
// meanwhile.
Step clear(Waiting& w, connObject* conn, const char* reason) {
  PGconn* cnx = conn->cnx;
  // Not open: nothing is due, and a handle in the middle of connecting must
  // not be written to (a failed reset() leaves none such).
  if (PQstatus(cnx) != CONNECTION_OK) return Step::failed;
  if (PQpipelineStatus(cnx) != PQ_PIPELINE_OFF) {
    if (Step s = finish_pipeline(w, cnx, reason); s != Step::ok) return s;
  }
  for (;;) {
    Result r;
    if (!next_result(w, cnx, r)) return Step::interrupted;
    if (!r) return await_cancel(w, conn) ? Step::ok : Step::interrupted;
    if (Step s = end_pending_copy(w, cnx, r.get(), reason); s != Step::ok) return s;
    if (PQstatus(cnx) == CONNECTION_BAD) return Step::failed;
  }
}

}  // namespace

Step discard_pending(Waiting& w, connObject* conn) { return clear(w, conn, kCopyInEnded); }

// A second interruption while clearing leaves the rest to the next
// statement, which clears it before it runs.
void cancel_and_drain(Waiting& w, connObject* conn) {
  request_cancel(conn);
  (void)clear(w, conn, kCancelled);
}

bool exec_wait(ConnHold& hold, const char* sql, int nparams, const char* const* values, Result& result) {
  connObject* conn = hold.conn();
  PGconn* cnx = conn->cnx;
  Waiting w(&hold);
  // A connection that could not be cleared is sent to all the same: libpq
  // then says why it cannot run the statement.
  Step step = discard_pending(w, conn);
  if (step != Step::interrupted) {
    const int sent = nparams > 0
                         ? PQsendQueryParams(cnx, sql, nparams, nullptr, values, nullptr, nullptr, 0)
                         : PQsendQuery(cnx, sql);
    if (sent) {
      // A failure to send shows in the results.
      if (flush(w, cnx) != Step::interrupted && !collect_last(w, cnx, result)) step = Step::interrupted;
      if (w.interrupted()) step = Step::interrupted;
    }
  }
  if (step != Step::interrupted) return true;
  result.reset();
  cancel_and_drain(w, conn);
  return false;
}

int put_copy_data(ConnHold& hold, const char* data, size_t length) {
  connObject* conn = hold.conn();
  PGconn* cnx = conn->cnx;
  Waiting w(&hold);
  Step step = Step::ok;
  while (length > 0 && step == Step::ok) {
    const size_t piece = std::min(length, kCopyPiece);
    const int rc = PQputCopyData(cnx, data, static_cast<int>(piece));
    if (rc < 0) {
      step = Step::failed;
      break;
    }
    if (rc == 0) {  // libpq's buffer is full: make room first
      step = flush(w, cnx);
      continue;
    }
    data += piece;
    length -= piece;
    conn->copy_queued += piece;
    if (conn->copy_queued >= kCopyQueued) {
      conn->copy_queued = 0;
      step = flush(w, cnx);
    }
  }
  if (step == Step::ok) return 1;
  if (step == Step::failed) return -1;
  cancel_and_drain(w, conn);
  return 0;
}

int end_copy(ConnHold& hold, const char* errormsg, Result& first_error, Result& first_ok) {
  connObject* conn = hold.conn();
  PGconn* cnx = conn->cnx;
  conn->copy_queued = 0;
  Waiting w(&hold);
  int rc;
  Step step = Step::ok;
  while ((rc = PQputCopyEnd(cnx, errormsg)) == 0 && step == Step::ok) step = flush(w, cnx);
  if (rc > 0) step = flush(w, cnx);
  // The results are collected even when the end could not be sent, so that
  // a connection that has failed is left without a statement in progress.
  if (step == Step::interrupted || !collect_all(w, cnx, first_error, first_ok)) {
    first_error.reset();
    first_ok.reset();
    cancel_and_drain(w, conn);
    return 0;
  }
  return rc > 0 ? 1 : -1;
}

int get_copy_data(ConnHold& hold, PqBuffer<char>& row) {
  PGconn* cnx = hold.conn()->cnx;
  auto take = [&] {
    char* data = nullptr;
    const int n = PQgetCopyData(cnx, &data, 1);
    row.reset(data);
    return n;
  };
  // A row that libpq has read already is taken without waiting.
  int n = take();
  if (n != 0) return n;
  Waiting w(&hold);
  for (;;) {
    if (w.wait(PQsocket(cnx), POLLIN) < 0) {
      cancel_and_drain(w, hold.conn());
      return -3;
    }
    const bool read = PQconsumeInput(cnx) != 0;
    n = take();
    if (n != 0) return n;
    if (!read) return -2;
  }
}

bool copy_results(ConnHold& hold, Result& first_error, Result& first_ok) {
  PGconn* cnx = hold.conn()->cnx;
  Waiting w(&hold);
  if (collect_all(w, cnx, first_error, first_ok)) return true;
  first_error.reset();
  first_ok.reset();
  cancel_and_drain(w, hold.conn());
  return false;
}

}  // namespace pg
