// Column classification and scalar conversion (placeholder until result
// conversion lands).
#include "query/convert.h"

namespace pg {
Scratch<int32_t> get_col_types(const PGresult*, int) {
  PyErr_SetString(PyExc_NotImplementedError, "get_col_types");
  return Scratch<int32_t>();
}
Ref cast_unsized_simple(const char*, int32_t) {
  PyErr_SetString(PyExc_NotImplementedError, "cast_unsized_simple");
  return Ref();
}
Ref cast_sized_text(const char*, Py_ssize_t, int, int32_t) {
  PyErr_SetString(PyExc_NotImplementedError, "cast_sized_text");
  return Ref();
}
}  // namespace pg
