// repr() of a float without the interpreter's dtoa: std::to_chars gives the
// same shortest round-trip digits several times faster, and the layout below
// is the one repr() uses (positional from 1e-4 up to 1e16, else exponent
// with at least two digits; ".0" after a whole number).
#pragma once

#include <charconv>
#include <cmath>
#include <cstring>

namespace pg {

constexpr size_t kFloatTextMax = 32;

// Writes repr(value) into `out` (room for kFloatTextMax bytes); returns the
// length.
inline size_t float_repr(double value, char* out) {
  if (!std::isfinite(value)) {
    const char* text = std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return n;
  }
  char sci[kFloatTextMax];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  // sci holds [-]d[.ddd]e(+|-)dd[d]
  const char* p = sci;
  char* o = out;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[20];
  int count = 0;
  digits[count++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[count++] = *p++;
  }
  ++p;  // the 'e'
  bool negative = *p++ == '-';
  int exponent = 0;
  while (p < end) exponent = exponent * 10 + (*p++ - '0');
  if (negative) exponent = -exponent;
  int point = exponent + 1;  // digits before the decimal point
  if (point <= -4 || point > 16) {
    *o++ = digits[0];
    if (count > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<size_t>(count - 1));
      o += count - 1;
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) {
      *o++ = static_cast<char>('0' + magnitude / 100);
      magnitude %= 100;
    }
    *o++ = static_cast<char>('0' + magnitude / 10);
    *o++ = static_cast<char>('0' + magnitude % 10);
  } else if (point <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = point; i < 0; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<size_t>(count));
    o += count;
  } else if (point < count) {
    std::memcpy(o, digits, static_cast<size_t>(point));
    o += point;
    *o++ = '.';
    std::memcpy(o, digits + point, static_cast<size_t>(count - point));
    o += count - point;
  } else {
    std::memcpy(o, digits, static_cast<size_t>(count));
    o += count;
    for (int i = count; i < point; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  }
  return static_cast<size_t>(o - out);
}

}  // namespace pg
