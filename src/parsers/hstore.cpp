// hstore literals (placeholder until the hstore parser lands).
#include "parsers/parsers.h"

PyObject* pgCastHStore(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "cast_hstore");
  return nullptr;
}
