// Server notices and asynchronous notifications: the pg.Notice type, the
// libpq notice callback that hands each notice to the connection's Python
// receiver, the receiver accessors and getnotify().
#include "connection/connection.h"

#include <cstring>

using namespace pg;

// A Notice refers to its connection and to libpq's result only while the
// receiver call it was made for runs; libpq frees the result as soon as the
// callback returns, so both are cleared (detached) before that. Neither
// pointer is owned.
struct noticeObject {
  PyObject_HEAD
  connObject* pgcnx;
  const PGresult* res;
  int encoding;  // the client encoding when the notice arrived: its texts are in it
};

namespace {

constexpr const char* notice_names[] = {"pgcnx", "severity", "message", "primary", "detail", "hint"};

bool check_attached(noticeObject* self) {
  if (PG_UNLIKELY(!self->res)) {
    PyErr_SetString(PyExc_TypeError, "Cannot get current notice");
    return false;
  }
  return true;
}

// A diagnostic field of the notice, or None when the server sent none.
PyObject* error_field(noticeObject* self, int code) {
  const char* text = PQresultErrorField(self->res, code);
  if (!text) Py_RETURN_NONE;
  return server_text(text, self->encoding).release();
}

PyObject* noticeGetAttr(noticeObject* self, PyObject* nameobj) {
  if (!check_attached(self)) return nullptr;
  const char* name = PyUnicode_AsUTF8(nameobj);
  if (!name) return nullptr;
  if (!std::strcmp(name, "pgcnx")) {
    if (!self->pgcnx->cnx) {
      raise_fixed(OperationalError, "Connection has been closed");
      return nullptr;
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(self->pgcnx));
  }
  if (!std::strcmp(name, "message")) {
    return server_text(PQresultErrorMessage(self->res), self->encoding).release();
  }
  if (!std::strcmp(name, "severity")) return error_field(self, PG_DIAG_SEVERITY);
  if (!std::strcmp(name, "primary")) return error_field(self, PG_DIAG_MESSAGE_PRIMARY);
  if (!std::strcmp(name, "detail")) return error_field(self, PG_DIAG_MESSAGE_DETAIL);
  if (!std::strcmp(name, "hint")) return error_field(self, PG_DIAG_MESSAGE_HINT);
  return PyObject_GenericGetAttr(reinterpret_cast<PyObject*>(self), nameobj);
}

PyObject* noticeStr(noticeObject* self) {
  if (!check_attached(self)) return nullptr;
  const char* message = PQresultErrorMessage(self->res);
  Ref text = server_text(message, self->encoding);
  if (!text || PyUnicode_Check(text.get())) return text.release();
  // str() must give a str: bytes that do not decode are shown escaped.
  return PyUnicode_DecodeASCII(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace");
}

PyObject* noticeDir(noticeObject* self, PyObject*) {
  Ref names = Ref::steal(PyObject_Dir(reinterpret_cast<PyObject*>(Py_TYPE(self))));
  if (!names) return nullptr;
  for (const char* attr : notice_names) {
    Ref s = Ref::steal(PyUnicode_FromString(attr));
    if (!s || PyList_Append(names.get(), s.get()) < 0) return nullptr;
  }
  return names.release();
}

void noticeDealloc(noticeObject* self) { PyObject_Free(self); }

// The exception pending in the thread when libpq called back (the callback
// can run inside a call made with the interpreter lock held), set aside so
// the receiver runs with a clean error indicator, and put back afterwards.
class SavedError {
 public:
  SavedError() noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
  }
  ~SavedError() {
    if (type_) PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;

 private:
  Ref type_, value_, traceback_;
};

// libpq's notice callback, registered with the connection record as `arg`.
// It runs on the thread inside a libpq call on the connection, with or
// without the interpreter lock. An exception raised by the receiver is
// reported as unraisable and cleared, so that the statement during which the
// notice arrived completes and returns its result.
void notice_receiver(void* arg, const PGresult* res) {
  GilEnsure gil;
  connObject* conn = static_cast<connObject*>(arg);
  // A connection being deallocated is never handed to Python code.
  if (!conn->notice_receiver || Py_REFCNT(conn) == 0) return;
  SavedError saved;
  // The receiver may replace itself while it runs; keep it alive meanwhile.
  Ref receiver = Ref::newref(conn->notice_receiver);
  noticeObject* attached = PyObject_New(noticeObject, &noticeType);
  Ref notice;
  if (attached) {
    attached->pgcnx = conn;
    attached->res = res;
    // libpq calls back from inside a call on the connection, after it has
    // taken in any change of the client encoding that came before.
    attached->encoding = conn->cnx ? client_encoding(conn->cnx) : pg_encoding_utf8;
    notice = Ref::steal(reinterpret_cast<PyObject*>(attached));
  } else {
    PyErr_Clear();  // the receiver learns of the failure by getting None
    notice = Ref::newref(Py_None);
  }
  Ref outcome = Ref::steal(PyObject_CallOneArg(receiver.get(), notice.get()));
  if (!outcome) PyErr_WriteUnraisable(receiver.get());
  if (attached) {
    attached->res = nullptr;
    attached->pgcnx = nullptr;
  }
}

#define PG_METH(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef noticeMethods[] = {
    {"__dir__", PG_METH(noticeDir), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* connGetNoticeReceiver(connObject* self, PyObject*) {
  return Py_NewRef(self->notice_receiver ? self->notice_receiver : Py_None);
}

PyObject* connSetNoticeReceiver(connObject* self, PyObject* func) {
  if (func == Py_None) {
    // The callback stays registered and drops notices while no receiver is set.
    Py_CLEAR(self->notice_receiver);
    Py_RETURN_NONE;
  }
  if (!PyCallable_Check(func)) {
    PyErr_SetString(PyExc_TypeError, "Method set_notice_receiver() expects a callable or None as argument");
    return nullptr;
  }
  Py_XSETREF(self->notice_receiver, Py_NewRef(func));
  // Releasing the old receiver may have run Python code that closed the
  // connection; a closed connection keeps the receiver but registers nothing.
  // The shared hold waits for a statement running in another thread, whose
  // libpq call reads the registration.
  ConnHold hold;
  if (!hold.acquire(self, HoldMode::shared)) return nullptr;
  if (self->cnx) PQsetNoticeReceiver(self->cnx, notice_receiver, self);
  Py_RETURN_NONE;
}

PyObject* connGetNotify(connObject* self, PyObject*) {
  ConnHold hold;
  if (!hold_open(hold, self)) return nullptr;
  PGconn* cnx = self->cnx;
  // A failure to read shows later through libpq; pending notifications are
  // still handed out.
  PQconsumeInput(cnx);
  PqBuffer<PGnotify> notify(PQnotifies(cnx));
  if (!notify) Py_RETURN_NONE;
  // The notification is ours now: text that does not decode in the client
  // encoding comes as bytes rather than be lost with an exception.
  const int encoding = client_encoding(cnx);
  Ref channel = server_text(notify->relname, encoding);
  if (!channel) return nullptr;
  Ref pid = Ref::steal(PyLong_FromLong(notify->be_pid));
  if (!pid) return nullptr;
  Ref payload = server_text(notify->extra, encoding);
  if (!payload) return nullptr;
  Ref tuple = Ref::steal(PyTuple_New(3));
  if (!tuple) return nullptr;
  PyTuple_SET_ITEM(tuple.get(), 0, channel.release());
  PyTuple_SET_ITEM(tuple.get(), 1, pid.release());
  PyTuple_SET_ITEM(tuple.get(), 2, payload.release());
  return tuple.release();
}

PyTypeObject noticeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "pg.Notice",
    .tp_basicsize = sizeof(noticeObject),
    .tp_dealloc = reinterpret_cast<destructor>(noticeDealloc),
    .tp_str = reinterpret_cast<reprfunc>(noticeStr),
    .tp_getattro = reinterpret_cast<getattrofunc>(noticeGetAttr),
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = noticeMethods,
};
