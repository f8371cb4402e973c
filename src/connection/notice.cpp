// Notices and notifications (placeholder until the notice work lands).
#include "connection/connection.h"

using namespace pg;

PyObject* connGetNoticeReceiver(connObject* self, PyObject*) {
  return Py_NewRef(self->notice_receiver ? self->notice_receiver : Py_None);
}

PyObject* connSetNoticeReceiver(connObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "set_notice_receiver");
  return nullptr;
}

PyObject* connGetNotify(connObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "getnotify");
  return nullptr;
}

PyTypeObject noticeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "pg.Notice",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
};
