// The Query record and the functions of the query folder that other folders
// use (the text table of a result).
#pragma once

#include "connection/connection.h"

struct queryObject {
  PyObject_HEAD
  connObject* pgcnx;  // strong reference
  PGresult* result;   // owned, status PGRES_TUPLES_OK, never null
  int encoding;       // client encoding when the result arrived
};

extern PyTypeObject queryType;

namespace pg {

// Renders a result, whose text is in `encoding`, as a plain-text table. New
// str, or null with an exception.
Ref format_result(const PGresult* result, int encoding);

}  // namespace pg

// ---- Query methods (query_type.cpp / rows.cpp) ----
PyObject* queryGetResult(queryObject* self, PyObject* noargs);
PyObject* queryDictResult(queryObject* self, PyObject* noargs);
PyObject* queryNamedResult(queryObject* self, PyObject* noargs);
PyObject* queryTupleResult(queryObject* self, PyObject* cls);
