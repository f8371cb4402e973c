// Record literals (placeholder until the record parser lands).
#include "parsers/parsers.h"

PyObject* pgCastRecord(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "cast_record");
  return nullptr;
}
