// The Connection record, its locks, and the single path into libpq for calls
// that wait on the server. Query, copy and source code include this header.
//
// Locking contract. Two locks guard a connection, always taken in this
// order, and always after the interpreter lock has been released (release
// the interpreter lock first, then take the connection; never the other way
// round):
//  - its use: owned by the thread that runs an operation on the server (a
//    statement, a COPY, a reset) from its start to its end. Python code may
//    run while a thread owns it (str() of values being copied, signal
//    handlers), so another thread that wants to run SQL on the connection
//    waits for the whole operation. A wait that would close a cycle (two
//    such Python calls each running SQL on the other's connection) raises
//    InternalError instead.
//  - its handle: held only around libpq calls on the handle; no Python code
//    runs under it except signal handlers. Reading the connection's
//    attributes takes only this one, so a reader never waits for Python code
//    of another thread, and no cycle of waits can form through attribute
//    reads.
// A thread that already holds the connection may look it up again in shared
// mode (a signal handler reading attributes while the thread's own
// statement runs); exclusive use from inside such a call (running SQL,
// closing, resetting) is refused with an error instead of re-entering libpq.
//
// Notices that libpq reports during an operation are queued, and handed to
// the Python receiver once the operation has released both locks, before
// the method returns (see notice.cpp); the receiver may read the connection
// but not run SQL on it.
#pragma once

#include "module/module.h"

#include <pythread.h>

namespace pg {

struct NoticeQueue;  // notice.cpp
struct CancelJob;    // cancel.cpp
struct ConnectPlan;  // connect.cpp

struct ConnLock {
  PyThread_type_lock use;     // owned for a whole operation (exclusive hold)
  unsigned long use_owner;    // thread ident of its owner, 0 when free
  PyThread_type_lock handle;  // held around libpq calls
  unsigned long owner;        // thread ident of the handle's holder, 0 when free
  int depth;                  // nested holds of the handle by its holder
};

}  // namespace pg

struct connObject {
  PyObject_HEAD
  PGconn* cnx;              // null once closed
  const char* date_format;  // one of the six constant formats, or null
  PyObject* cast_hook;      // owned callable or null
  PyObject* notice_receiver;  // owned callable or null
  pg::ConnLock lock;
  pg::NoticeQueue* notices;  // queued notices; guarded by the handle lock
  size_t copy_queued;        // COPY data handed to libpq since it last flushed
  // Typed parameters go in binary where that form is exact (raza's choice,
  // see adapt/dump.h); text otherwise, as the classic interface sends them.
  bool binary_params;
  // The request to cancel this connection's statement that is still on its
  // way to the server, or null; used by the holder of the connection only.
  pg::CancelJob* cancel;
  // With connect_timeout: the options every attempt of reset() starts from
  // (see connect.cpp); null otherwise.
  pg::ConnectPlan* plan;
};

extern PyTypeObject connType;
extern PyTypeObject noticeType;

namespace pg {

enum class HoldMode {
  exclusive,  // runs SQL or changes the connection: refused when re-entered
  shared,     // only reads the handle: allowed again on the owning thread
};

// Holds a connection for the length of one operation. acquire() returns false
// with a Python exception set when the connection is in use by a call on this
// same thread (exclusive mode), or when a signal handler raised while this
// thread waited for another thread's operation.
class ConnHold {
 public:
  ConnHold() noexcept = default;
  ConnHold(const ConnHold&) = delete;
  ConnHold& operator=(const ConnHold&) = delete;
  ~ConnHold() { release(); }

  [[nodiscard]] bool acquire(connObject* conn, HoldMode mode);
  // Ends the hold; an exclusive hold then hands the queued notices to the
  // receiver.
  void release() noexcept;

  // For an exclusive hold that runs Python code in the middle of its
  // operation: gives the handle up (other threads may read attributes
  // meanwhile) and takes it back. Called with the interpreter lock held.
  void unlock_handle() noexcept;
  void lock_handle() noexcept;

  connObject* conn() const noexcept { return conn_; }

 private:
  connObject* conn_ = nullptr;
  bool exclusive_ = false;
  bool handle_ = false;
};

// Acquires the connection and checks that it is open; otherwise raises
// TypeError "Connection is not valid". The usual first step of a method.
[[nodiscard]] bool hold_open(ConnHold& hold, connObject* conn,
                             HoldMode mode = HoldMode::exclusive);

// Raises TypeError "Connection is not valid" and returns false when closed.
[[nodiscard]] inline bool check_cnx_obj(connObject* conn) {
  if (PG_UNLIKELY(!conn->cnx)) {
    PyErr_SetString(PyExc_TypeError, "Connection is not valid");
    return false;
  }
  return true;
}

// ---- The single path into libpq for calls that wait (wait.cpp) ----
// Each waits on the connection's socket with the interpreter lock released
// and runs the signal handlers about every 100 ms. When a handler raises
// (KeyboardInterrupt for Ctrl-C), the statement is cancelled on the server,
// the connection is drained back to idle, and the call returns false (or the
// value noted) with that exception set. The caller holds the connection
// exclusively through `hold`.

// Runs one statement as PQexec (nparams 0) or PQexecParams with text
// parameters would: what an earlier command left behind is cleared first
// (see discard_pending()), and `result` is the last result of the statement,
// or null when libpq gave none (its message is then in PQerrorMessage).
[[nodiscard]] bool exec_wait(ConnHold& hold, const char* sql, int nparams,
                             const char* const* values, Result& result);

// Sends COPY data (during COPY FROM STDIN) and waits until libpq has passed
// it to the socket, so that a server that stops reading cannot block the
// call for good. Returns 1, -1 on failure (message in PQerrorMessage), or 0
// after an interruption (the COPY is then over).
[[nodiscard]] int put_copy_data(ConnHold& hold, const char* data, size_t length);

// Ends a COPY FROM STDIN (with `errormsg` as the reason it failed, or null
// for success) and collects every result up to the end of the statement.
// `first_error` receives the first failed result (or a result that is still
// in COPY: the end did not take) and `first_ok` the first successful one,
// the COPY's own. Returns 1, -1 when the end could not be sent (message in
// PQerrorMessage), or 0 after an interruption.
[[nodiscard]] int end_copy(ConnHold& hold, const char* errormsg, Result& first_error, Result& first_ok);

// The next row of a COPY TO STDOUT: its length (the row in `row`), -1 at
// the end, -2 on failure (message in
// PQerrorMessage), or -3 after an interruption (the COPY is then over).
[[nodiscard]] int get_copy_data(ConnHold& hold, PqBuffer<char>& row);

// After the end of a COPY TO STDOUT: collects every result up to the end of
// the statement, as end_copy() does. Returns false after an interruption.
[[nodiscard]] bool copy_results(ConnHold& hold, Result& first_error, Result& first_ok);

// ---- The wait itself, for code that drives libpq's asynchronous interface
// on its own (the typed execution's single statement and its pipeline) ----

// Milliseconds of a monotonic clock.
long long now_ms() noexcept;

// The scope of one operation's waits: the interpreter lock is released from
// construction to destruction, except for the moments in which the signal
// handlers run (the handle of `hold` is given up meanwhile, so `hold` may be
// null only for a connection nobody else can see). Nothing inside the scope
// may touch a Python object.
class Waiting {
 public:
  explicit Waiting(ConnHold* hold) noexcept;
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  // Waits until `fd` is ready for `events` (POLLIN, POLLOUT), running the
  // signal handlers about every 100 ms. Returns 1 when it is (or when the
  // socket is in error: libpq reports that itself), 0 when `deadline` (ms of
  // now_ms(), 0 for none) has passed, -1 when a signal handler raised; its
  // exception is then pending for when the scope ends. After a first
  // interruption that exception is kept: a later one is dropped, and only
  // ends the wait it came in.
  [[nodiscard]] int wait(int fd, short events, long long deadline = 0);

  // A signal handler has raised during this scope.
  bool interrupted() const noexcept { return interrupted_; }

  // Runs `f` with the interpreter lock held: for a step that threads which
  // look at the connection under the interpreter lock alone must not see
  // half done (replacing its handle).
  template <class F>
  void locked(F&& f) {
    restore_thread(state_);
    f();
    state_ = PyEval_SaveThread();
  }

 private:
  bool check_signals();

  ConnHold* hold_;
  PyThreadState* state_;
  long long checked_;
  bool interrupted_ = false;
};

// How a step of an operation ended.
enum class Step { ok, failed, interrupted };

// Pushes out what libpq holds in its output buffer, reading the server's
// messages meanwhile so that neither side waits for the other. `failed`
// leaves libpq's message in PQerrorMessage.
[[nodiscard]] Step flush(Waiting& w, PGconn* cnx);

// Ends a COPY FROM STDIN as failed with `reason`, waiting for room in
// libpq's output buffer when it is full, and pushes the end out.
[[nodiscard]] Step fail_copy_in(Waiting& w, PGconn* cnx, const char* reason);
// Reads and drops the rest of a COPY TO STDOUT; `ok` at its end (the COPY's
// own result then follows), `failed` when libpq reports an error.
[[nodiscard]] Step skip_copy_out(Waiting& w, PGconn* cnx);

// The next result into `out`, once libpq has all of it (null after the last
// one, or libpq's own error result for a lost connection). False after an
// interruption.
[[nodiscard]] bool next_result(Waiting& w, PGconn* cnx, Result& out);

// Asks the server to cancel the statement that `conn` runs (nothing happens
// when it runs none), without waiting: the request goes out from a thread of
// its own (see cancel.cpp), so that a server that does not answer cannot
// hold the caller up. While one request of the connection is on its way, no
// other is sent. The caller holds the connection.
void request_cancel(connObject* conn) noexcept;

// Waits until the connection's cancel request that is on its way, if any,
// has reached the server: until then it could cancel the next statement
// instead. False when a signal handler raised first; the request then goes
// on by itself, and the next statement waits for it.
[[nodiscard]] bool await_cancel(Waiting& w, connObject* conn);

// For callers that wait on their own (the non-blocking steps): the read end
// of a pipe that becomes readable once the cancel request on its way is
// over, or -1 when none is (a finished one is let go here). The caller
// holds the connection.
int cancel_in_flight(connObject* conn) noexcept;

// cancel_in_flight() for a caller that waits on the pipe after giving the
// connection up: the request on its way gains an owner, so its pipe stays
// open (and becomes readable) even if the connection is closed or reset
// meanwhile. `fd` is -1 and the result null when none is on its way. The
// owner lets go with unwatch_cancel().
CancelJob* watch_cancel(connObject* conn, int& fd) noexcept;
void unwatch_cancel(CancelJob* job) noexcept;

// Makes the connection ready for a new statement, whatever an earlier one
// left behind: waits for a cancel request still on its way, reads a pipeline
// that was given up on to its sync point and leaves pipeline mode, ends a
// COPY (COPY FROM STDIN as failed, the rest of a COPY TO STDOUT dropped) and
// drops every result still due. Every path that sends a statement calls it
// first. `failed` when the connection is not open (lost, or a reset that
// failed; the statement then fails to send and libpq says why) or could not
// be cleared; `interrupted` after a signal handler raised.
[[nodiscard]] Step discard_pending(Waiting& w, connObject* conn);

// After an interruption: cancels the statement, then clears the connection
// as discard_pending() does, so that it is idle again. A second interruption
// ends the clearing (a server that does not answer); the next statement
// then clears what is left before it runs.
void cancel_and_drain(Waiting& w, connObject* conn);

// The encoding id for text exchanged on `cnx`. libpq reports none (-1) once
// the server is gone; the client encoding the server reported last is taken
// then, so that text still encodes and libpq itself reports the lost
// connection when the text is sent. UTF-8 when nothing is known. The caller
// holds the connection.
int client_encoding(PGconn* cnx);
// The same for a caller that does not hold the connection: takes it shared
// for the read. TypeError "Connection is not valid" when it is closed, or the
// exception of a signal handler that ran while another thread had it; -1
// then.
int read_client_encoding(connObject* conn);

// Registers connect_start() and its Connecting type (connect_start.cpp); -1
// on error.
int init_connect_start(PyObject* module);

}  // namespace pg

// ---- Module functions and methods of this folder ----
PyObject* pgConnect(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pgEscapeString(PyObject* self, PyObject* arg);
PyObject* pgEscapeBytea(PyObject* self, PyObject* arg);
PyObject* pgUnescapeBytea(PyObject* self, PyObject* arg);
PyObject* connEscapeString(connObject* self, PyObject* arg);
PyObject* connEscapeBytea(connObject* self, PyObject* arg);
PyObject* connEscapeIdentifier(connObject* self, PyObject* arg);
PyObject* connEscapeLiteral(connObject* self, PyObject* arg);
PyObject* connGetNoticeReceiver(connObject* self, PyObject* noargs);
PyObject* connSetNoticeReceiver(connObject* self, PyObject* func);
PyObject* connGetNotify(connObject* self, PyObject* noargs);

// ---- Connection methods implemented by the subsystems above this one ----
// (declared here so that the method table can name them without this folder
// including theirs)
PyObject* connQuery(connObject* self, PyObject* args);
PyObject* connInsertTable(connObject* self, PyObject* args);
PyObject* connSource(connObject* self, PyObject* noargs);
