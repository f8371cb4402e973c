// Operations on the Connection record: the connection lock, opening and
// finishing the libpq connection, and the blocking-call helpers.
#include "connection/connection.h"
#include "connection/connection_int.h"

#include <cstdio>
#include <new>
#include <string>
#include <unordered_map>

namespace pg {

namespace {

// Takes `lock` for this thread. When another thread has it, waits without
// the interpreter lock; an interruptible wait runs the signal handlers about
// every 100 ms and gives up with their exception.
bool take(PyThread_type_lock lock, bool interruptible) {
  if (PyThread_acquire_lock(lock, NOWAIT_LOCK)) return true;
  for (;;) {
    PyLockStatus got;
    {
      GilRelease unlocked;
      got = PyThread_acquire_lock_timed(lock, interruptible ? 100000 : -1, 0);
    }
    if (got == PY_LOCK_ACQUIRED) return true;
    if (PyErr_CheckSignals() < 0) return false;
  }
}

// The connection whose notices this thread hands to the receiver, if any.
thread_local connObject* delivering = nullptr;

// The connection each thread waits to use, for the threads that wait; read
// and changed only under the interpreter lock.
std::unordered_map<unsigned long, connObject*> waiting_to_use;

// True when this thread, waiting for `conn`, would close a cycle of threads
// each of which owns a connection the next one waits for: Python code run
// during an operation (str() of a value being copied) that runs SQL on a
// connection whose owner runs SQL on this thread's connection.
bool closes_cycle(connObject* conn, unsigned long me) {
  for (int step = 0; conn && step < 1000; ++step) {
    const unsigned long owner = conn->lock.use_owner;
    if (owner == 0) return false;
    if (owner == me) return true;
    auto next = waiting_to_use.find(owner);
    conn = next == waiting_to_use.end() ? nullptr : next->second;
  }
  return false;
}

// Takes the use of `conn` for this thread, waiting as take() does.
bool take_use(connObject* conn, unsigned long me) {
  if (PyThread_acquire_lock(conn->lock.use, NOWAIT_LOCK)) return true;
  if (closes_cycle(conn, me)) {
    raise_fixed(InternalError, "Connection is in use by a thread that waits for this one");
    return false;
  }
  try {
    waiting_to_use[me] = conn;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  const bool got = take(conn->lock.use, true);
  waiting_to_use.erase(me);
  return got;
}

}  // namespace

bool ConnHold::acquire(connObject* conn, HoldMode mode) {
  ConnLock& lock = conn->lock;
  const unsigned long me = PyThread_get_thread_ident();
  if (mode == HoldMode::shared) {
    if (lock.owner == me) {
      // This thread reads the handle already (a signal handler, or a
      // finaliser run by the collector): reading again is fine.
      ++lock.depth;
    } else {
      if (!take(lock.handle, true)) return false;
      lock.owner = me;
      lock.depth = 1;
    }
    conn_ = conn;
    handle_ = true;
    return true;
  }
  if (lock.use_owner == me || lock.owner == me || delivering == conn) {
    // This thread is inside a call on the connection already (a notice
    // receiver, str() of a value being copied): re-entering is refused.
    raise_fixed(InternalError, "Connection is in use by a call on this thread");
    return false;
  }
  if (!take_use(conn, me)) return false;
  lock.use_owner = me;
  conn_ = conn;
  exclusive_ = true;
  lock_handle();
  return true;
}

void ConnHold::lock_handle() noexcept {
  if (handle_) return;
  ConnLock& lock = conn_->lock;
  // Only readers can have it, and only for a moment.
  take(lock.handle, false);
  lock.owner = PyThread_get_thread_ident();
  lock.depth = 1;
  handle_ = true;
}

void ConnHold::unlock_handle() noexcept {
  if (!handle_) return;
  ConnLock& lock = conn_->lock;
  if (--lock.depth == 0) {
    lock.owner = 0;
    PyThread_release_lock(lock.handle);
  }
  handle_ = false;
}

void ConnHold::release() noexcept {
  if (!conn_) return;
  if (!exclusive_) {
    unlock_handle();
    conn_ = nullptr;
    return;
  }
  connObject* conn = conn_;
  lock_handle();
  NoticeQueue* notices = take_notices(conn);
  unlock_handle();
  conn->lock.use_owner = 0;
  PyThread_release_lock(conn->lock.use);
  conn_ = nullptr;
  exclusive_ = false;
  if (!notices) return;
  // The receiver runs with no lock of the connection held, so that whatever
  // it waits for cannot wait for this thread; it may read the connection,
  // but running SQL on it from there is refused as before.
  connObject* outer = delivering;
  delivering = conn;
  deliver_notices(conn, notices);
  delivering = outer;
}

bool hold_open(ConnHold& hold, connObject* conn, HoldMode mode) {
  if (!check_cnx_obj(conn)) return false;
  if (!hold.acquire(conn, mode)) return false;
  // Another thread may have closed it while this one waited.
  if (!check_cnx_obj(conn)) {
    hold.release();
    return false;
  }
  return true;
}

int client_encoding(PGconn* cnx) {
  int encoding = PQclientEncoding(cnx);
  if (PG_LIKELY(encoding >= 0)) return encoding;
  // libpq keeps the server's parameter reports of a lost connection until
  // it is reset or finished.
  const char* name = PQparameterStatus(cnx, "client_encoding");
  if (name) encoding = pg_char_to_encoding(name);
  return encoding >= 0 ? encoding : pg_encoding_utf8;
}

int read_client_encoding(connObject* conn) {
  ConnHold hold;
  if (!hold_open(hold, conn, HoldMode::shared)) return -1;
  return client_encoding(conn->cnx);
}

connObject* new_connection() {
  connObject* conn = PyObject_GC_New(connObject, &connType);
  if (!conn) return nullptr;
  conn->cnx = nullptr;
  conn->date_format = settings::date_format;
  conn->cast_hook = nullptr;
  conn->notice_receiver = nullptr;
  conn->notices = nullptr;
  conn->copy_queued = 0;
  conn->binary_params = false;
  conn->cancel = nullptr;
  conn->plan = nullptr;
  conn->lock.use_owner = 0;
  conn->lock.owner = 0;
  conn->lock.depth = 0;
  conn->lock.use = PyThread_allocate_lock();
  conn->lock.handle = PyThread_allocate_lock();
  if (!conn->lock.use || !conn->lock.handle) {
    Py_DECREF(conn);
    PyErr_NoMemory();
    return nullptr;
  }
  PyObject_GC_Track(conn);
  return conn;
}

void finish_unlocked(PGconn* cnx) {
  GilRelease unlocked;
  PQfinish(cnx);
}

}  // namespace pg

using namespace pg;

PyObject* pgConnect(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"dbname", "host", "port", "opt", "user", "passwd", nullptr};
  const char* dbname = nullptr;
  const char* host = nullptr;
  const char* opt = nullptr;
  const char* user = nullptr;
  const char* passwd = nullptr;
  int port = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|zzizzz", const_cast<char**>(keywords), &dbname,
                                   &host, &port, &opt, &user, &passwd)) {
    return nullptr;
  }
  Ref owner = Ref::steal(reinterpret_cast<PyObject*>(new_connection()));
  if (!owner) {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
    PyErr_Clear();
    raise_fixed(InternalError, "Can't create new connection object");
    return nullptr;
  }
  connObject* conn = reinterpret_cast<connObject*>(owner.get());
  char port_text[20] = {};
  if (port != -1) std::snprintf(port_text, sizeof port_text, "%d", port);
  // The parameters as PQsetdbLogin takes them: dbname may be a connection
  // string or URI, which the others override; empty values are not used.
  const char* keys[] = {"dbname", "host", "port", "options", "user", "password", nullptr};
  const char* values[] = {dbname, host, port != -1 ? port_text : nullptr, opt, user, passwd, nullptr};
  std::string message;
  PGconn* cnx;
  const Opened opened = open_connection(keys, values, cnx, conn->plan, message);
  if (opened == Opened::done) {
    conn->cnx = cnx;
    return owner.release();
  }
  if (opened == Opened::failed) raise_cannot_connect(cnx, message);
  if (cnx) finish_unlocked(cnx);
  return nullptr;
}
