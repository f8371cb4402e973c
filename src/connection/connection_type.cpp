// The pg.Connection type: its method table, attribute lookup with the
// closed-connection rule, and the housekeeping methods.
#include "connection/connection.h"
#include "connection/connection_int.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace pg;

namespace {

constexpr const char* computed_names[] = {
    "host", "port", "db", "options", "error", "status", "user", "protocol_version", "server_version",
    "backend_pid",
};

enum class Computed {
  none, host, port, db, options, error, status, user, protocol_version, server_version, backend_pid
};

Computed computed_kind(const char* name) {
  for (size_t i = 0; i < sizeof computed_names / sizeof *computed_names; ++i) {
    if (!std::strcmp(name, computed_names[i])) return static_cast<Computed>(i + 1);
  }
  return Computed::none;
}

Ref computed_attribute(PGconn* cnx, Computed kind) {
  switch (kind) {
    case Computed::host: {
      const char* host = PQhost(cnx);
      return utf8_string(host ? host : "localhost");
    }
    case Computed::port: {
      const char* port = PQport(cnx);
      return Ref::steal(PyLong_FromLong(port ? std::strtol(port, nullptr, 10) : 0));
    }
    case Computed::db: return utf8_string(PQdb(cnx));
    case Computed::options: return utf8_string(PQoptions(cnx));
    // The server's part of the message is in the client encoding.
    case Computed::error: return server_text(PQerrorMessage(cnx), client_encoding(cnx));
    case Computed::status: return Ref::steal(PyLong_FromLong(PQstatus(cnx) == CONNECTION_OK ? 1 : 0));
    case Computed::user: return utf8_string(PQuser(cnx));
    case Computed::protocol_version: return Ref::steal(PyLong_FromLong(PQprotocolVersion(cnx)));
    case Computed::server_version: return Ref::steal(PyLong_FromLong(PQserverVersion(cnx)));
    case Computed::backend_pid: return Ref::steal(PyLong_FromLong(PQbackendPID(cnx)));
    case Computed::none: break;
  }
  return Ref();
}

PyObject* connGetAttr(connObject* self, PyObject* nameobj) {
  const char* name = PyUnicode_AsUTF8(nameobj);
  if (!name) return nullptr;
  // type(), isinstance() and the tools that walk objects read __class__;
  // every other name of a closed connection fails.
  if (!self->cnx && std::strcmp(name, "close") != 0 && std::strcmp(name, "__class__") != 0) {
    PyErr_SetString(PyExc_TypeError, "Connection is not valid");
    return nullptr;
  }
  Computed kind = computed_kind(name);
  if (kind != Computed::none) {
    // Only the computed attributes touch libpq; methods are found without
    // waiting for a statement that another thread runs (cancel() needs that).
    ConnHold hold;
    if (!hold_open(hold, self, HoldMode::shared)) return nullptr;
    return computed_attribute(self->cnx, kind).release();
  }
  return PyObject_GenericGetAttr(reinterpret_cast<PyObject*>(self), nameobj);
}

PyObject* connDir(connObject* self, PyObject*) {
  Ref names = Ref::steal(PyObject_Dir(reinterpret_cast<PyObject*>(Py_TYPE(self))));
  if (!names) return nullptr;
  for (const char* attr : computed_names) {
    Ref s = Ref::steal(PyUnicode_FromString(attr));
    if (!s || PyList_Append(names.get(), s.get()) < 0) return nullptr;
  }
  return names.release();
}

PyObject* connClose(connObject* self, PyObject*) {
  if (!self->cnx) {
    raise_fixed(InternalError, "Connection already closed");
    return nullptr;
  }
  ConnHold hold;
  if (!hold.acquire(self, HoldMode::exclusive)) return nullptr;
  PGconn* cnx = self->cnx;
  if (!cnx) {  // closed by another thread while this one waited
    raise_fixed(InternalError, "Connection already closed");
    return nullptr;
  }
  // Cleared before the lock is released so that no thread can reach the
  // handle that is being finished.
  self->cnx = nullptr;
  drop_cancel(self);
  free_plan(self->plan);
  self->plan = nullptr;
  finish_unlocked(cnx);
  Py_RETURN_NONE;
}

PyObject* connReset(connObject* self, PyObject*) {
  ConnHold hold;
  if (!hold_open(hold, self)) return nullptr;
  std::string message;
  switch (reset_connection(hold, message)) {
    case Opened::done:
      Py_RETURN_NONE;
    case Opened::failed:
      // The connection stays open in the module's sense; a later reset() may
      // reach the server again.
      raise_cannot_connect(self->cnx, message);
      return nullptr;
    case Opened::interrupted:
      break;
  }
  return nullptr;
}

PyObject* connCancel(connObject* self, PyObject*) {
  // Cancelling is meant for a statement running in another thread, which
  // holds the connection; so this does not wait for it. The cancel object is
  // made under the interpreter lock (close() and reset() replace cnx under
  // it too), and the request goes out from a thread of its own, waited for
  // interruptibly (see cancel.cpp).
  if (!check_cnx_obj(self)) return nullptr;
  const int sent = cancel_now(self);
  if (sent < 0) return nullptr;
  return PyLong_FromLong(sent);
}

PyObject* connFileno(connObject* self, PyObject*) {
  ConnHold hold;
  if (!hold_open(hold, self, HoldMode::shared)) return nullptr;
  return PyLong_FromLong(PQsocket(self->cnx));
}

PyObject* connTransaction(connObject* self, PyObject*) {
  ConnHold hold;
  if (!hold_open(hold, self, HoldMode::shared)) return nullptr;
  return PyLong_FromLong(PQtransactionStatus(self->cnx));
}

PyObject* connParameter(connObject* self, PyObject* args) {
  if (!check_cnx_obj(self)) return nullptr;
  const char* name;
  if (!PyArg_ParseTuple(args, "s", &name)) {
    PyErr_SetString(PyExc_TypeError, "Method parameter() takes a string as argument");
    return nullptr;
  }
  ConnHold hold;
  if (!hold_open(hold, self, HoldMode::shared)) return nullptr;
  const char* value = PQparameterStatus(self->cnx, name);
  if (!value) Py_RETURN_NONE;
  return utf8_string(value).release();
}

PyObject* connDateFormat(connObject* self, PyObject*) {
  ConnHold hold;
  if (!hold_open(hold, self, HoldMode::shared)) return nullptr;
  if (!self->date_format) {
    self->date_format = date_style_to_format(PQparameterStatus(self->cnx, "DateStyle"));
  }
  return PyUnicode_FromString(self->date_format);
}

PyObject* connGetCastHook(connObject* self, PyObject*) {
  return Py_NewRef(self->cast_hook ? self->cast_hook : Py_None);
}

PyObject* connSetCastHook(connObject* self, PyObject* func) {
  if (func == Py_None) {
    Py_CLEAR(self->cast_hook);
  } else if (PyCallable_Check(func)) {
    Py_INCREF(func);
    Py_XSETREF(self->cast_hook, func);
  } else {
    PyErr_SetString(PyExc_TypeError, "Method set_cast_hook() expects a callable or None as argument");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The hook and the receiver are what a cycle through a connection passes
// through (a hook or receiver that refers to its connection, or to a Query
// or Source made from it).
int connTraverse(connObject* self, visitproc visit, void* arg) {
  Py_VISIT(self->cast_hook);
  Py_VISIT(self->notice_receiver);
  return 0;
}

// Breaks such a cycle; the deallocation that follows finishes the libpq
// connection. Only the collector calls this, and only on a connection that
// nothing outside the garbage refers to: every call on a connection (and so
// every run of its notice receiver) holds a reference to it, so none is
// running here. The callback stays registered with libpq and finds no
// receiver.
int connClear(connObject* self) {
  Py_CLEAR(self->cast_hook);
  Py_CLEAR(self->notice_receiver);
  return 0;
}

void connDealloc(connObject* self) {
  // Untracked first: PQfinish runs with the interpreter lock released, and a
  // collection that another thread starts meanwhile must not find the record.
  PyObject_GC_UnTrack(self);
  // No other reference exists, so no other thread can hold the connection.
  if (self->cnx) finish_unlocked(self->cnx);
  Py_CLEAR(self->cast_hook);
  Py_CLEAR(self->notice_receiver);
  free_notices(self);
  drop_cancel(self);
  free_plan(self->plan);
  if (self->lock.use) PyThread_free_lock(self->lock.use);
  if (self->lock.handle) PyThread_free_lock(self->lock.handle);
  PyObject_GC_Del(self);
}

#define PG_METH(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef connMethods[] = {
    {"__dir__", PG_METH(connDir), METH_NOARGS, nullptr},
    {"source", PG_METH(connSource), METH_NOARGS, "source() -- create a new source object for this connection"},
    {"query", PG_METH(connQuery), METH_VARARGS,
     "query(sql, [arg]) -- create a new query object for this connection\n\n"
     "You must pass the SQL (string) request and you can optionally pass\n"
     "a tuple with positional parameters.\n"},
    {"reset", PG_METH(connReset), METH_NOARGS,
     "reset() -- reset connection with current parameters\n\n"
     "All derived queries and large objects derived from this connection\n"
     "will not be usable after this call.\n"},
    {"cancel", PG_METH(connCancel), METH_NOARGS, "cancel() -- abandon processing of the current command"},
    {"close", PG_METH(connClose), METH_NOARGS,
     "close() -- close connection\n\n"
     "All instances of the connection object and derived objects\n"
     "(queries and large objects) can no longer be used after this call.\n"},
    {"fileno", PG_METH(connFileno), METH_NOARGS, "fileno() -- return database connection socket file handle"},
    {"get_cast_hook", PG_METH(connGetCastHook), METH_NOARGS, "get_cast_hook() -- get the fallback typecast function"},
    {"set_cast_hook", PG_METH(connSetCastHook), METH_O, "set_cast_hook(func) -- set a fallback typecast function"},
    {"get_notice_receiver", PG_METH(connGetNoticeReceiver), METH_NOARGS,
     "get_notice_receiver() -- get the current notice receiver"},
    {"set_notice_receiver", PG_METH(connSetNoticeReceiver), METH_O,
     "set_notice_receiver(func) -- set the current notice receiver"},
    {"getnotify", PG_METH(connGetNotify), METH_NOARGS, "getnotify() -- get database notify for this connection"},
    {"inserttable", PG_METH(connInsertTable), METH_VARARGS,
     "inserttable(table, data) -- insert list into table\n\n"
     "The fields in the list must be in the same order as in the table.\n"},
    {"transaction", PG_METH(connTransaction), METH_NOARGS, "transaction() -- return the current transaction status"},
    {"parameter", PG_METH(connParameter), METH_VARARGS, "parameter(name) -- look up a current parameter setting"},
    {"date_format", PG_METH(connDateFormat), METH_NOARGS, "date_format() -- return the current date format"},
    {"escape_string", PG_METH(connEscapeString), METH_O, "escape_string(str) -- escape a string for use within SQL"},
    {"escape_bytea", PG_METH(connEscapeBytea), METH_O,
     "escape_bytea(data) -- escape binary data for use within SQL as type bytea"},
    {"escape_identifier", PG_METH(connEscapeIdentifier), METH_O,
     "escape_identifier(str) -- quote a string for use within SQL as an identifier"},
    {"escape_literal", PG_METH(connEscapeLiteral), METH_O,
     "escape_literal(str) -- quote a string for use within SQL as a string constant"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject connType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "pg.Connection",
    .tp_basicsize = sizeof(connObject),
    .tp_dealloc = reinterpret_cast<destructor>(connDealloc),
    .tp_getattro = reinterpret_cast<getattrofunc>(connGetAttr),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = reinterpret_cast<traverseproc>(connTraverse),
    .tp_clear = reinterpret_cast<inquiry>(connClear),
    .tp_methods = connMethods,
};
