// Column classification and the scalar value converters, shared by row
// retrieval and the array parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/module.h"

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

// ---- Building blocks, also used by the array parser ----

// Size of the fixed number scratch: at most 63 characters and a NUL.
inline constexpr size_t number_scratch_size = 64;

// Reads the run of ASCII digits at `p`, at most `max` (19 or fewer) of them
// and nothing at or past `end`, into `*value`; returns how many it read.
inline size_t scan_digits(const char* p, const char* end, size_t max, uint64_t* value) {
  uint64_t v = 0;
  size_t n = 0;
  const size_t limit = static_cast<size_t>(end - p) < max ? static_cast<size_t>(end - p) : max;
  for (; n < limit; ++n) {
    const unsigned digit = static_cast<unsigned char>(p[n]) - static_cast<unsigned>('0');
    if (digit > 9) break;
    v = v * 10 + digit;
  }
  *value = v;
  return n;
}

// The int that PyLong_FromString(text, nullptr, 10) gives for NUL-terminated
// text (plain decimal integers are parsed without it).
Ref int_from_text(const char* text);
// As int_from_text over at most the first 63 bytes of the span.
Ref int_from_span(const char* text, size_t length);
// The float that PyFloat_FromString gives for the span decoded as UTF-8.
Ref float_from_span(const char* text, size_t length);
// func(arg), for converters that call a class per value (decimal.Decimal):
// a class that needs nothing but its __new__ is called through tp_new with a
// kept argument tuple, which gives the same object for less. `func` must be
// held by the caller.
Ref call_one(PyObject* func, Ref arg);
// The `decimal` callable applied to the span as a str, else a float.
Ref decimal_from_span(const char* text, size_t length);
// Filters money text into `out` (digits, the decimal mark as '.', '(' and '-'
// as '-'); stops after 63 stored bytes. Returns the stored length; `out` is
// NUL-terminated.
size_t money_filter(const char* text, size_t length, char (&out)[number_scratch_size]);
// bool, or the "t"/"f" singletons when bool_as_text is on.
Ref bool_from_byte(char first);
// Unescapes bytea text in hex or escape form. `text[length]` must be NUL.
Ref bytea_from_text(const char* text, size_t length);

}  // namespace pg
