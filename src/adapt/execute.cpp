// Typed execution: dumpers by Python type, execute, executemany (placeholder
// until built).
#include "adapt/adapt.h"

namespace pg::adapt {

int init_execute(PyObject*) { return 0; }

}  // namespace pg::adapt
