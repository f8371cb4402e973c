// Server notices and asynchronous notifications: the pg.Notice type, the
// libpq notice callback that hands each notice to the connection's Python
// receiver, the receiver accessors and getnotify().
#include "connection/connection.h"
#include "connection/connection_int.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

using namespace pg;

namespace pg {

// What a Notice shows of one notice from the server, copied out of libpq's
// result (which libpq frees as soon as its callback returns) so that the
// notice can be handed to Python code after the libpq call has ended.
struct QueuedNotice {
  // The first five are the classic Notice's; the rest are the other
  // diagnostic fields, named as the server's error fields are.
  enum Field {
    message, severity, primary, detail, hint,
    sqlstate, severity_nonlocalized, statement_position, internal_position, internal_query, context,
    schema_name, table_name, column_name, datatype_name, constraint_name, source_file, source_line,
    source_function, count
  };
  std::string text[count];
  bool present[count] = {};
  int encoding = -1;  // the connection's client encoding when it arrived
};

struct NoticeQueue {
  std::vector<QueuedNotice> items;
};

}  // namespace pg

// A Notice refers to its connection and to its queued text only while the
// receiver call it was made for runs; both are cleared (detached) when the
// receiver returns. Neither pointer is owned.
struct noticeObject {
  PyObject_HEAD
  connObject* pgcnx;
  const QueuedNotice* notice;
};

namespace {

constexpr const char* notice_names[] = {"pgcnx", "severity", "message", "primary", "detail", "hint"};

// The further fields: attribute name, slot and libpq's field code.
struct DiagField {
  const char* name;
  QueuedNotice::Field field;
  int code;
};

constexpr DiagField diag_fields[] = {
    {"sqlstate", QueuedNotice::sqlstate, PG_DIAG_SQLSTATE},
    {"severity_nonlocalized", QueuedNotice::severity_nonlocalized, PG_DIAG_SEVERITY_NONLOCALIZED},
    {"statement_position", QueuedNotice::statement_position, PG_DIAG_STATEMENT_POSITION},
    {"internal_position", QueuedNotice::internal_position, PG_DIAG_INTERNAL_POSITION},
    {"internal_query", QueuedNotice::internal_query, PG_DIAG_INTERNAL_QUERY},
    {"context", QueuedNotice::context, PG_DIAG_CONTEXT},
    {"schema_name", QueuedNotice::schema_name, PG_DIAG_SCHEMA_NAME},
    {"table_name", QueuedNotice::table_name, PG_DIAG_TABLE_NAME},
    {"column_name", QueuedNotice::column_name, PG_DIAG_COLUMN_NAME},
    {"datatype_name", QueuedNotice::datatype_name, PG_DIAG_DATATYPE_NAME},
    {"constraint_name", QueuedNotice::constraint_name, PG_DIAG_CONSTRAINT_NAME},
    {"source_file", QueuedNotice::source_file, PG_DIAG_SOURCE_FILE},
    {"source_line", QueuedNotice::source_line, PG_DIAG_SOURCE_LINE},
    {"source_function", QueuedNotice::source_function, PG_DIAG_SOURCE_FUNCTION},
};

bool check_attached(noticeObject* self) {
  if (PG_UNLIKELY(!self->notice)) {
    PyErr_SetString(PyExc_TypeError, "Cannot get current notice");
    return false;
  }
  return true;
}

// A diagnostic field of the notice, or None when the server sent none.
PyObject* notice_field(const QueuedNotice* notice, QueuedNotice::Field field) {
  if (!notice->present[field]) Py_RETURN_NONE;
  return server_text(notice->text[field].c_str(), notice->encoding).release();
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
  if (!std::strcmp(name, "message")) return notice_field(self->notice, QueuedNotice::message);
  if (!std::strcmp(name, "severity")) return notice_field(self->notice, QueuedNotice::severity);
  if (!std::strcmp(name, "primary")) return notice_field(self->notice, QueuedNotice::primary);
  if (!std::strcmp(name, "detail")) return notice_field(self->notice, QueuedNotice::detail);
  if (!std::strcmp(name, "hint")) return notice_field(self->notice, QueuedNotice::hint);
  for (const DiagField& f : diag_fields) {
    if (!std::strcmp(name, f.name)) return notice_field(self->notice, f.field);
  }
  return PyObject_GenericGetAttr(reinterpret_cast<PyObject*>(self), nameobj);
}

PyObject* noticeStr(noticeObject* self) {
  if (!check_attached(self)) return nullptr;
  const std::string& message = self->notice->text[QueuedNotice::message];
  Ref text = server_text(message.c_str(), self->notice->encoding);
  if (!text || PyUnicode_Check(text.get())) return text.release();
  // str() must give a str: bytes that do not decode are shown escaped.
  return PyUnicode_DecodeASCII(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
}

PyObject* noticeDir(noticeObject* self, PyObject*) {
  Ref names = Ref::steal(PyObject_Dir(reinterpret_cast<PyObject*>(Py_TYPE(self))));
  if (!names) return nullptr;
  for (const char* attr : notice_names) {
    Ref s = Ref::steal(PyUnicode_FromString(attr));
    if (!s || PyList_Append(names.get(), s.get()) < 0) return nullptr;
  }
  for (const DiagField& f : diag_fields) {
    Ref s = Ref::steal(PyUnicode_FromString(f.name));
    if (!s || PyList_Append(names.get(), s.get()) < 0) return nullptr;
  }
  return names.release();
}

void noticeDealloc(noticeObject* self) { PyObject_Free(self); }

void copy_field(QueuedNotice& notice, QueuedNotice::Field field, const char* text) {
  if (!text) return;
  notice.text[field] = text;
  notice.present[field] = true;
}

// libpq's notice callback, registered with the connection record as `arg`.
// It runs inside a libpq call on the connection, on the thread that holds
// the connection's handle and mostly without the interpreter lock, so it
// touches no Python object: it queues a copy of the notice, which the
// connection's hold hands to the receiver once the call has given the
// handle up (see ConnHold::release).
void notice_receiver(void* arg, const PGresult* res) {
  connObject* conn = static_cast<connObject*>(arg);
  try {
    if (!conn->notices) conn->notices = new NoticeQueue;
    QueuedNotice& notice = conn->notices->items.emplace_back();
    copy_field(notice, QueuedNotice::message, PQresultErrorMessage(res));
    copy_field(notice, QueuedNotice::severity, PQresultErrorField(res, PG_DIAG_SEVERITY));
    copy_field(notice, QueuedNotice::primary, PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));
    copy_field(notice, QueuedNotice::detail, PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL));
    copy_field(notice, QueuedNotice::hint, PQresultErrorField(res, PG_DIAG_MESSAGE_HINT));
    for (const DiagField& f : diag_fields) copy_field(notice, f.field, PQresultErrorField(res, f.code));
    // libpq calls back from inside a call on the connection, after it has
    // taken in any change of the client encoding that came before.
    notice.encoding = client_encoding(conn->cnx);
  } catch (const std::bad_alloc&) {
    // Out of memory: this notice is lost, the statement goes on.
  }
}

#define PG_METH(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef noticeMethods[] = {
    {"__dir__", PG_METH(noticeDir), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace pg {

NoticeQueue* take_notices(connObject* conn) noexcept {
  NoticeQueue* queue = conn->notices;
  conn->notices = nullptr;
  return queue;
}

void free_notices(connObject* conn) noexcept {
  delete conn->notices;
  conn->notices = nullptr;
}

// An exception raised by the receiver is reported as unraisable and
// cleared, so that the call during which the notice arrived returns its own
// outcome.
void deliver_notices(connObject* conn, NoticeQueue* queue) noexcept {
  std::unique_ptr<NoticeQueue> owned(queue);
  PendingError saved;
  // The receiver may drop the last other reference to the connection.
  Ref keep = Ref::newref(reinterpret_cast<PyObject*>(conn));
  for (const QueuedNotice& item : owned->items) {
    // Notices that arrive while no receiver is set are dropped.
    if (!conn->notice_receiver) continue;
    // The receiver may replace itself while it runs; keep it alive meanwhile.
    Ref receiver = Ref::newref(conn->notice_receiver);
    noticeObject* attached = PyObject_New(noticeObject, &noticeType);
    Ref notice;
    if (attached) {
      attached->pgcnx = conn;
      attached->notice = &item;
      notice = Ref::steal(reinterpret_cast<PyObject*>(attached));
    } else {
      PyErr_Clear();  // the receiver learns of the failure by getting None
      notice = Ref::newref(Py_None);
    }
    Ref outcome = Ref::steal(PyObject_CallOneArg(receiver.get(), notice.get()));
    if (!outcome) PyErr_WriteUnraisable(receiver.get());
    if (attached) {
      attached->notice = nullptr;
      attached->pgcnx = nullptr;
    }
  }
}

}  // namespace pg

PyObject* connGetNoticeReceiver(connObject* self, PyObject*) {
  return Py_NewRef(self->notice_receiver ? self->notice_receiver : Py_None);
}

PQnoticeReceiver pg::notice_callback() noexcept { return notice_receiver; }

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
