// The Connection record, its lock, and the single path into libpq for calls
// that block. Query, copy and source code include this header.
//
// Locking contract: every libpq call on a connection's handle is made while
// holding that connection through a ConnHold. A thread that finds the
// connection taken waits for it with the interpreter lock released (release
// the interpreter lock first, then take the connection; never the other way
// round). A thread that already holds the connection may look it up again in
// shared mode (a notice receiver reading attributes while the thread's own
// statement runs); exclusive use from inside such a call (running SQL,
// closing, resetting) is refused with an error instead of re-entering libpq.
#pragma once

#include "module/module.h"

#include <pythread.h>

namespace pg {

struct ConnLock {
  PyThread_type_lock mutex;  // taken while a ConnHold holds the connection
  unsigned long owner;       // thread ident of the holder, 0 when free
  int depth;                 // nested holds by the owner
};

}  // namespace pg

struct connObject {
  PyObject_HEAD
  PGconn* cnx;              // null once closed
  const char* date_format;  // one of the six constant formats, or null
  PyObject* cast_hook;      // owned callable or null
  PyObject* notice_receiver;  // owned callable or null
  pg::ConnLock lock;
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
// same thread (exclusive mode) or the lock could not be created.
class ConnHold {
 public:
  ConnHold() noexcept = default;
  ConnHold(const ConnHold&) = delete;
  ConnHold& operator=(const ConnHold&) = delete;
  ~ConnHold() { release(); }

  [[nodiscard]] bool acquire(connObject* conn, HoldMode mode);
  void release() noexcept;

 private:
  connObject* conn_ = nullptr;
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

// PQexec with the interpreter lock released. The caller holds the connection.
Result exec_unlocked(PGconn* cnx, const char* sql);

// The encoding id for text exchanged on `cnx`. libpq reports none (-1) once
// the server is gone; the client encoding the server reported last is taken
// then, so that text still encodes and libpq itself reports the lost
// connection when the text is sent. UTF-8 when nothing is known. The caller
// holds the connection.
int client_encoding(PGconn* cnx);

}  // namespace pg

// ---- Module functions and methods of this folder ----
PyObject* pgConnect(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pgEscapeString(PyObject* self, PyObject* arg);
PyObject* pgEscapeBytea(PyObject* self, PyObject* arg);
PyObject* pgUnescapeBytea(PyObject* self, PyObject* arg);
PyObject* connEscapeString(connObject* self, PyObject* arg);
PyObject* connEscapeBytea(connObject* self, PyObject* arg);
PyObject* connGetNoticeReceiver(connObject* self, PyObject* noargs);
PyObject* connSetNoticeReceiver(connObject* self, PyObject* func);
PyObject* connGetNotify(connObject* self, PyObject* noargs);

// ---- Connection methods implemented by the subsystems above this one ----
// (declared here so that the method table can name them without this folder
// including theirs)
PyObject* connQuery(connObject* self, PyObject* args);
PyObject* connInsertTable(connObject* self, PyObject* args);
PyObject* connSource(connObject* self, PyObject* noargs);
