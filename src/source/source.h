// The Source cursor record and type.
#pragma once

#include "connection/connection.h"

#include <cstdint>

namespace pg {
struct SharedResult;
}

struct sourceObject {
  PyObject_HEAD
  int valid;            // 1 while open, 0 after close()
  connObject* pgcnx;    // strong reference
  PGresult* result;     // owned (through `shared` once that is set), or null
  int encoding;         // client encoding when the last result arrived
  int result_type;      // RESULT_EMPTY .. RESULT_DQL
  int64_t arraysize;    // default row count of fetch()
  int current_row;      // cursor, 0 .. max_row
  int max_row;          // rows of the last tuples result
  int num_fields;       // fields of the last tuples result
  // Bumped whenever `result` is replaced or released. Code that reads the
  // result across a call that may run Python code (a codec, a finaliser
  // started by the garbage collector) compares it afterwards, so it never
  // reads a result that was released under it.
  uint64_t generation;
  // Set once a call that runs Python code while it reads `result` has
  // shared it; from then on the result is released with its last holder.
  pg::SharedResult* shared;
};

extern PyTypeObject sourceType;

namespace pg {
enum ResultType { RESULT_EMPTY = 1, RESULT_DML = 2, RESULT_DDL = 3, RESULT_DQL = 4 };
}
