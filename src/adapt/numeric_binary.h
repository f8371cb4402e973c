// numeric's binary send format from the decimal text Python gives a number
// (str of a Decimal or an int, repr of a float): base-10000 digit groups
// around the decimal point. Touches no Python object, so it is fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pg::adapt {

// Bytes numeric_from_text() may write for `length` bytes of text.
constexpr size_t numeric_binary_room(size_t length) { return 8 + 2 * (length / 4 + 3); }

enum class NumericText { ok, syntax, signalling_nan, out_of_range };

// Writes the binary numeric for `text` (e.g. "-12.50", "1E+3", "NaN",
// "-Infinity") into `out`, which has numeric_binary_room(length) bytes; sets
// `written`. The display scale is the number of digits after the point once
// the exponent is applied, as the server's own input function counts it.
// Reads nothing outside text[0, length).
NumericText numeric_from_text(const char* text, size_t length, unsigned char* out, size_t& written);

}  // namespace pg::adapt
