// Text table of a result (placeholder until rendering lands).
#include "query/query.h"

namespace pg {
Ref format_result(const PGresult*) {
  PyErr_SetString(PyExc_NotImplementedError, "format_result");
  return Ref();
}
}  // namespace pg
