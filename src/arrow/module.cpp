// Registration of the Arrow names on the module.
#include "arrow/arrow.h"
#include "arrow/arrow_int.h"

namespace pg::arrow {

int init(PyObject* module) {
  if (init_reader(module) < 0) return -1;
  return init_writer(module);
}

}  // namespace pg::arrow
