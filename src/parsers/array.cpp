// Array literals (placeholder until the array parser lands).
#include "parsers/parsers.h"

namespace pg {
Ref cast_array(const char*, size_t, int, int32_t, PyObject*, char) {
  PyErr_SetString(PyExc_NotImplementedError, "cast_array");
  return Ref();
}
}  // namespace pg

PyObject* pgCastArray(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "cast_array");
  return nullptr;
}
