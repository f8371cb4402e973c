// The TypedResult type and the loaders by OID (placeholder until built).
#include "adapt/adapt.h"

namespace pg::adapt {

PyObject* new_typed_result(connObject*, Result, int) {
  PyErr_SetString(PyExc_NotImplementedError, "typed results are not built yet");
  return nullptr;
}

int init_result(PyObject*) { return 0; }

}  // namespace pg::adapt
