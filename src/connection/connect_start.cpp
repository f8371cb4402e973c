// Connecting without waiting, for callers that wait on the socket themselves
// (the asyncio driver): connect_start() begins libpq's asynchronous connect
// and returns a Connecting whose poll() says what to wait for next; once it
// is done, connection() hands over a Connection like connect()'s. Host names
// are not resolved here (PQconnectStart would resolve them synchronously):
// the caller passes hostaddr. connect_timeout is the caller's to apply.
#include "connection/connection.h"
#include "connection/connection_int.h"

#include <new>

namespace pg {

namespace {

struct ConnectingObject {
  PyObject_HEAD PGconn* cnx;  // owned; null once handed over or failed
  bool done;
};

ConnectingObject* self_of(PyObject* self) { return reinterpret_cast<ConnectingObject*>(self); }

bool check_attempt(ConnectingObject* c) {
  if (!c->cnx) {
    raise_fixed(ProgrammingError, "the connection attempt is over");
    return false;
  }
  return true;
}

// Ends the attempt as failed with libpq's message.
PyObject* fail(ConnectingObject* c) {
  try {
    raise_cannot_connect(c->cnx, PQerrorMessage(c->cnx));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  PGconn* cnx = c->cnx;
  c->cnx = nullptr;
  finish_unlocked(cnx);
  return nullptr;
}

// The interpreter lock stays held: each call only does what the socket
// allows without waiting, and it serialises threads that share the object.
PyObject* connectingPoll(PyObject* self, PyObject*) {
  ConnectingObject* c = self_of(self);
  if (c->done) return PyLong_FromLong(0);
  if (!check_attempt(c)) return nullptr;
  switch (PQconnectPoll(c->cnx)) {
    case PGRES_POLLING_READING:
      return PyLong_FromLong(1);
    case PGRES_POLLING_WRITING:
      return PyLong_FromLong(2);
    case PGRES_POLLING_OK:
      PQsetnonblocking(c->cnx, 1);
      c->done = true;
      return PyLong_FromLong(0);
    default:
      return fail(c);
  }
}

PyObject* connectingFileno(PyObject* self, PyObject*) {
  ConnectingObject* c = self_of(self);
  if (!check_attempt(c)) return nullptr;
  return PyLong_FromLong(PQsocket(c->cnx));
}

PyObject* connectingConnection(PyObject* self, PyObject*) {
  ConnectingObject* c = self_of(self);
  if (!check_attempt(c)) return nullptr;
  if (!c->done) {
    raise_fixed(ProgrammingError, "the connection attempt has not finished");
    return nullptr;
  }
  connObject* conn = new_connection();
  if (!conn) return nullptr;
  conn->cnx = c->cnx;
  c->cnx = nullptr;
  return reinterpret_cast<PyObject*>(conn);
}

PyObject* connectingClose(PyObject* self, PyObject*) {
  ConnectingObject* c = self_of(self);
  if (PGconn* cnx = c->cnx) {
    c->cnx = nullptr;
    finish_unlocked(cnx);
  }
  Py_RETURN_NONE;
}

void connectingDealloc(PyObject* self) {
  if (PGconn* cnx = self_of(self)->cnx) finish_unlocked(cnx);
  PyObject_Free(self);
}

PyMethodDef connectingMethods[] = {
    {"poll", connectingPoll, METH_NOARGS,
     "poll() -- go on without waiting; 0 when connected, else 1 (wait to read) or 2 (wait to write)"},
    {"fileno", connectingFileno, METH_NOARGS,
     "fileno() -- the socket to wait on (it may change between polls)"},
    {"connection", connectingConnection, METH_NOARGS, "connection() -- the Connection, once poll() gave 0"},
    {"close", connectingClose, METH_NOARGS, "close() -- give the attempt up"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject connectingType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "_pg.Connecting",
    .tp_basicsize = sizeof(ConnectingObject),
    .tp_dealloc = connectingDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "A connection attempt, driven a non-blocking poll() at a time.",
    .tp_methods = connectingMethods,
};

PyObject* pgConnectStart(PyObject*, PyObject* arg) {
  if (!PyUnicode_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "connect_start() expects a conninfo string");
    return nullptr;
  }
  const char* conninfo = PyUnicode_AsUTF8(arg);
  if (!conninfo) return nullptr;
  const char* keys[] = {"dbname", nullptr};
  const char* values[] = {conninfo, nullptr};
  PGconn* cnx = PQconnectStartParams(keys, values, 1);
  if (!cnx) return PyErr_NoMemory();
  ConnectingObject* c = PyObject_New(ConnectingObject, &connectingType);
  if (!c) {
    finish_unlocked(cnx);
    return nullptr;
  }
  c->cnx = cnx;
  c->done = false;
  Ref owner = Ref::steal(reinterpret_cast<PyObject*>(c));
  if (PQstatus(cnx) == CONNECTION_BAD) return fail(c);
  return owner.release();
}

PyMethodDef connectStartMethods[] = {
    {"connect_start", pgConnectStart, METH_O,
     "connect_start(conninfo, /) -- begin a connection without waiting; a Connecting\n\n"
     "Host names are not resolved here: give hostaddr for them.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int init_connect_start(PyObject* module) {
  if (PyType_Ready(&connectingType) < 0) return -1;
  if (PyModule_AddObjectRef(module, "Connecting", reinterpret_cast<PyObject*>(&connectingType)) < 0)
    return -1;
  return PyModule_AddFunctions(module, connectStartMethods);
}

}  // namespace pg
