// Connection.inserttable() (placeholder until bulk loading lands).
#include "copy/copy.h"

PyObject* connInsertTable(connObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "inserttable");
  return nullptr;
}
