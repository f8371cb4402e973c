// Column classification and the scalar value converters, shared by row
// retrieval and the array parser.
#pragma once

#include "module/module.h"

#include <cstdint>

namespace pg {

// How a result column is converted. 8 is also a bit: codes 8 to 11 form the
// text class. CAST_ARRAY is added to an element code.
enum ColumnCast : int32_t {
  CAST_INT = 1,
  CAST_LONG = 2,
  CAST_FLOAT = 3,
  CAST_DECIMAL = 4,
  CAST_MONEY = 5,
  CAST_BOOL = 6,
  CAST_TEXT = 8,
  CAST_BYTEA = 9,
  CAST_JSON = 10,
  CAST_OTHER = 11,
  CAST_ARRAY = 16,
};

// One code per column, read from the settings at the moment of the call.
// Null with MemoryError set when the array cannot be had.
Scratch<int32_t> get_col_types(const PGresult* result, int nfields);

// Codes 1 to 6, from NUL-terminated text.
Ref cast_unsized_simple(const char* text, int32_t code);
// Codes 8 to 11, from text with an explicit length in `encoding`.
Ref cast_sized_text(const char* text, Py_ssize_t length, int encoding, int32_t code);

}  // namespace pg
