// Row retrieval (placeholder until result conversion lands).
#include "query/convert.h"
#include "query/query.h"

PyObject* queryGetResult(queryObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "getresult");
  return nullptr;
}
PyObject* queryDictResult(queryObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "dictresult");
  return nullptr;
}
PyObject* queryNamedResult(queryObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "namedresult");
  return nullptr;
}
