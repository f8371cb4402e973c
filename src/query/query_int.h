// Shared between the files of the query folder only.
#pragma once

#include "query/query.h"

// Wraps a tuples result in a new Query object; null with MemoryError.
PyObject* new_query(connObject* conn, pg::Result result, int encoding);
