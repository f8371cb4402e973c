// Cancel requests that cannot hold their caller up. libpq's PQcancel (the
// only cancel libpq 15 and 16 offer) opens a connection of its own to the
// server, sends the request and then waits, with no time limit and deaf to
// signals, until the server closes that connection. Against a server that
// has stopped answering it would never return, and a Ctrl-C that comes
// meanwhile would never be seen. So each request is made by a thread of its
// own, and whoever needs it to be over waits for it like for the socket:
// interruptibly (see Waiting). A request given up on goes on in its thread
// and ends by itself when the server (or the network) finally answers.
#include "connection/connection.h"
#include "connection/connection_int.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace pg {

// One request on its way. The thread and the requester own a reference
// each; the last one to let go frees it.
struct CancelJob {
  std::atomic<int> refs{2};
  std::atomic<int> sent{-1};  // PQcancel's outcome (1 or 0); -1 while on its way
  PGcancel* request = nullptr;
  int done[2] = {-1, -1};     // a pipe: readable once the request is over
};

namespace {

void release(CancelJob* job) noexcept {
  if (job->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (job->request) PQfreeCancel(job->request);
  for (int fd : job->done) {
    if (fd >= 0) close(fd);
  }
  delete job;
}

// The thread: touches nothing but the job. Signals are left to the other
// threads (the main thread's wait sees a Ctrl-C at once).
void send_request(void* arg) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  CancelJob* job = static_cast<CancelJob*>(arg);
  char errbuf[256];
  const int sent = PQcancel(job->request, errbuf, sizeof errbuf);
  job->sent.store(sent, std::memory_order_release);
  const char byte = 1;
  while (write(job->done[1], &byte, 1) < 0 && errno == EINTR) {
  }
  release(job);
}

bool make_pipe(int fds[2]) {
  if (pipe(fds) != 0) {
    fds[0] = fds[1] = -1;
    return false;
  }
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
}

// A request for `cnx` on its way in a thread of its own, or null when libpq
// gives no cancel object (there is no connection) or no thread could be
// started; `request` then holds the cancel object, if any, for the caller
// to use as it is (blocking) and free.
CancelJob* start(PGconn* cnx, PGcancel*& request) noexcept {
  request = PQgetCancel(cnx);
  if (!request) return nullptr;
  CancelJob* job = new (std::nothrow) CancelJob;
  if (!job) return nullptr;
  if (!make_pipe(job->done)) {
    job->refs = 1;
    release(job);
    return nullptr;
  }
  job->request = request;
  if (PyThread_start_new_thread(send_request, job) == PYTHREAD_INVALID_THREAD_ID) {
    job->request = nullptr;
    job->refs = 1;
    release(job);
    return nullptr;
  }
  request = nullptr;
  return job;
}

// PQcancel on the caller's thread, for when no thread could be started.
int cancel_here(PGcancel* request) noexcept {
  char errbuf[256];
  const int sent = PQcancel(request, errbuf, sizeof errbuf);
  PQfreeCancel(request);
  return sent;
}

bool over(const CancelJob* job) noexcept { return job->sent.load(std::memory_order_acquire) >= 0; }

// Waits until `job` is over; false when a signal handler raised first.
bool wait_for(Waiting& w, CancelJob* job) {
  while (!over(job)) {
    if (w.wait(job->done[0], POLLIN) < 0) return false;
  }
  return true;
}

}  // namespace

void request_cancel(connObject* conn) noexcept {
  if (CancelJob* job = conn->cancel) {
    if (!over(job)) return;  // the server has not taken the last one yet
    conn->cancel = nullptr;
    release(job);
  }
  PGcancel* request;
  conn->cancel = start(conn->cnx, request);
  // No thread could be started: the blocking PQcancel would hold the caller
  // (an event loop, or a wait that must stay interruptible) for as long as
  // the server takes to answer, so the request is dropped; the callers ask
  // again while the statement runs on.
  if (request) PQfreeCancel(request);
}

bool await_cancel(Waiting& w, connObject* conn) {
  CancelJob* job = conn->cancel;
  if (!job) return true;
  if (!wait_for(w, job)) return false;
  conn->cancel = nullptr;
  release(job);
  return true;
}

int cancel_in_flight(connObject* conn) noexcept {
  CancelJob* job = conn->cancel;
  if (!job) return -1;
  if (!over(job)) return job->done[0];
  conn->cancel = nullptr;
  release(job);
  return -1;
}

CancelJob* watch_cancel(connObject* conn, int& fd) noexcept {
  fd = cancel_in_flight(conn);
  if (fd < 0) return nullptr;
  CancelJob* job = conn->cancel;
  job->refs.fetch_add(1, std::memory_order_relaxed);
  return job;
}

void unwatch_cancel(CancelJob* job) noexcept {
  if (job) release(job);
}

void drop_cancel(connObject* conn) noexcept {
  if (CancelJob* job = conn->cancel) {
    conn->cancel = nullptr;
    release(job);
  }
}

int cancel_now(connObject* conn) {
  PGcancel* request;
  CancelJob* job = start(conn->cnx, request);
  if (!job) {
    if (!request) return 0;
    GilRelease unlocked;
    return cancel_here(request);
  }
  bool interrupted;
  {
    Waiting w(nullptr);
    interrupted = !wait_for(w, job);
  }
  const int sent = job->sent.load(std::memory_order_acquire);
  release(job);
  return interrupted ? -1 : sent;
}

}  // namespace pg
