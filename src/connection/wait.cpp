// The single path into libpq for calls that wait on the server: statements,
// COPY data and the end of a COPY, connecting and resetting. Each drives
// libpq's asynchronous interface (the connection is in libpq's nonblocking
// mode) and waits on the socket with poll(), the interpreter lock released,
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

// Discards every result still due from an earlier statement, ending a COPY
// FROM STDIN with `copy_in_reason` and dropping the data of a COPY TO
// STDOUT, as PQexec does before it sends a statement.
Step discard_pending(Waiting& w, PGconn* cnx, const char* copy_in_reason) {
  for (;;) {
    Result r;
    if (!next_result(w, cnx, r)) return Step::interrupted;
    if (!r) return Step::ok;
    switch (PQresultStatus(r.get())) {
      case PGRES_COPY_IN:
        if (Step s = fail_copy_in(w, cnx, copy_in_reason); s != Step::ok) return s;
        break;
      case PGRES_COPY_OUT:
        if (Step s = skip_copy_out(w, cnx); s != Step::ok) return s;
        break;
      case PGRES_COPY_BOTH:
        return Step::failed;
      default:
        break;
    }
    if (PQstatus(cnx) == CONNECTION_BAD) return Step::failed;
  }
}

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

// The connect_timeout of a connection being opened, in seconds (0: none),
// with libpq's own floor of two seconds.
int connect_timeout(PGconn* cnx) {
  PQconninfoOption* options = PQconninfo(cnx);
  if (!options) return 0;
  int seconds = 0;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val && !std::strcmp(o->keyword, "connect_timeout")) seconds = std::atoi(o->val);
  }
  PQconninfoFree(options);
  if (seconds <= 0) return 0;
  return seconds < 2 ? 2 : seconds;
}

// Drives PQconnectPoll or PQresetPoll to the end. Returns 1 when done
// (PQstatus tells how), 0 after an interruption, -1 when connect_timeout
// passed while waiting for one server address.
int poll_connection(Waiting& w, PGconn* cnx, PostgresPollingStatusType (*step)(PGconn*)) {
  const int timeout = connect_timeout(cnx);
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  int attempt_fd = -2;
  long long deadline = 0;
  for (;;) {
    if (status == PGRES_POLLING_OK || status == PGRES_POLLING_FAILED) return 1;
    const int fd = PQsocket(cnx);
    if (timeout && fd != attempt_fd) {  // a new address: its own time limit
      attempt_fd = fd;
      deadline = now_ms() + timeout * 1000LL;
    }
    const int ready = w.wait(fd, status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (ready < 0) return 0;
    if (ready == 0) return -1;
    status = step(cnx);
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

// The next result, once libpq has all of it (null after the last one).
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

void cancel_statement(PGconn* cnx) noexcept {
  if (PGcancel* cancel = PQgetCancel(cnx)) {
    char errbuf[256];
    PQcancel(cancel, errbuf, sizeof errbuf);
    PQfreeCancel(cancel);
  }
}

// A second interruption while draining leaves the rest to the next
// statement, which discards it before it runs.
void cancel_and_drain(Waiting& w, PGconn* cnx) {
  cancel_statement(cnx);
  discard_pending(w, cnx, kCancelled);
}

bool exec_wait(ConnHold& hold, const char* sql, int nparams, const char* const* values, Result& result) {
  PGconn* cnx = hold.conn()->cnx;
  Waiting w(&hold);
  Step step = discard_pending(w, cnx, kCopyInEnded);
  if (step == Step::ok) {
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
  cancel_and_drain(w, cnx);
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
  cancel_and_drain(w, cnx);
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
    cancel_and_drain(w, cnx);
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
      cancel_and_drain(w, cnx);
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
  cancel_and_drain(w, cnx);
  return false;
}

int reset_wait(ConnHold& hold) {
  PGconn* cnx = hold.conn()->cnx;
  hold.conn()->copy_queued = 0;
  int outcome = 1;
  {
    Waiting w(&hold);
    if (PQresetStart(cnx)) outcome = poll_connection(w, cnx, PQresetPoll);
  }
  if (outcome == 1 && PQstatus(cnx) == CONNECTION_OK) PQsetnonblocking(cnx, 1);
  return outcome;
}

int connect_wait(PGconn* cnx) {
  int outcome = 1;
  {
    Waiting w(nullptr);
    if (PQstatus(cnx) != CONNECTION_BAD) outcome = poll_connection(w, cnx, PQconnectPoll);
  }
  if (outcome == 1 && PQstatus(cnx) == CONNECTION_OK) PQsetnonblocking(cnx, 1);
  return outcome;
}

}  // namespace pg
