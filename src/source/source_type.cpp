// The raza.Source type (placeholder until the Source work lands).
#include "source/source.h"

PyObject* connSource(connObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "source");
  return nullptr;
}

PyTypeObject sourceType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "raza.Source",
    .tp_basicsize = sizeof(sourceObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Kestrune source object",
};
