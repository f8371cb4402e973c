// Operations on the Connection record: the connection lock, opening and
// finishing the libpq connection, and the blocking-call helpers.
#include "connection/connection.h"
#include "connection/connection_int.h"

#include <cstdio>

namespace pg {

bool ConnHold::acquire(connObject* conn, HoldMode mode) {
  ConnLock& lock = conn->lock;
  unsigned long me = PyThread_get_thread_ident();
  if (lock.owner == me) {
    // This thread is inside a call on the connection already (a notice
    // receiver): reading is fine, re-entering libpq is not.
    if (mode == HoldMode::exclusive) {
      raise_fixed(InternalError, "Connection is in use by a call on this thread");
      return false;
    }
    ++lock.depth;
    conn_ = conn;
    return true;
  }
  if (!PyThread_acquire_lock(lock.mutex, NOWAIT_LOCK)) {
    // Another thread holds it; wait without the interpreter lock so that the
    // holder can take the interpreter lock back and finish.
    GilRelease unlocked;
    PyThread_acquire_lock(lock.mutex, WAIT_LOCK);
  }
  lock.owner = me;
  lock.depth = 1;
  conn_ = conn;
  return true;
}

void ConnHold::release() noexcept {
  if (!conn_) return;
  ConnLock& lock = conn_->lock;
  if (--lock.depth == 0) {
    lock.owner = 0;
    PyThread_release_lock(lock.mutex);
  }
  conn_ = nullptr;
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

Result exec_unlocked(PGconn* cnx, const char* sql) {
  PGresult* result;
  {
    GilRelease unlocked;
    result = PQexec(cnx, sql);
  }
  return Result(result);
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

connObject* new_connection() {
  connObject* conn = PyObject_GC_New(connObject, &connType);
  if (!conn) return nullptr;
  conn->cnx = nullptr;
  conn->date_format = settings::date_format;
  conn->cast_hook = nullptr;
  conn->notice_receiver = nullptr;
  conn->lock.owner = 0;
  conn->lock.depth = 0;
  conn->lock.mutex = PyThread_allocate_lock();
  if (!conn->lock.mutex) {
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
  {
    GilRelease unlocked;
    conn->cnx = PQsetdbLogin(host, port != -1 ? port_text : nullptr, opt, nullptr, dbname, user, passwd);
  }
  if (PQstatus(conn->cnx) == CONNECTION_BAD) {
    const char* message = conn->cnx ? PQerrorMessage(conn->cnx) : nullptr;
    if (message && *message) {
      set_error_msg_and_state(InternalError, message, PQclientEncoding(conn->cnx), nullptr);
    } else {
      raise_fixed(InternalError, "Cannot connect");
    }
    return nullptr;  // the owner's release finishes the libpq connection
  }
  return owner.release();
}
