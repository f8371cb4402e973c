// The escaping of the COPY text format, shared by inserttable() and by the
// typed adaptation's row formatter: values are copied with a backslash before
// each byte the format gives a meaning to.
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstring>

#include "module/owners.h"

namespace pg {

// The byte that follows the backslash for each byte the COPY text format
// must escape; 0 for bytes copied as they are. NUL is marked so it can be
// refused: the server cannot store it in text.
struct CopyEscapeTable {
  char code[256] = {};
  constexpr CopyEscapeTable() {
    code[0] = '0';
    code[static_cast<unsigned char>('\t')] = '\t';
    code[static_cast<unsigned char>('\n')] = '\n';
    // A bare carriage return would end the line for the server.
    code[static_cast<unsigned char>('\r')] = 'r';
    code[static_cast<unsigned char>('\\')] = '\\';
  }
};
inline constexpr CopyEscapeTable kCopyEscape;

inline constexpr char kCopyNulMessage[] = "Inserted value contains a NUL byte";

// True when any byte of the word may need escaping: a byte below 14 (NUL,
// tab, newline, carriage return and harmless neighbours) or a backslash.
inline bool copy_maybe_special(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  uint64_t below14 = (w - ones * 14) & ~w & highs;
  uint64_t b = w ^ (ones * '\\');
  uint64_t backslash = (b - ones) & ~b & highs;
  return (below14 | backslash) != 0;
}

// Writes the `n` bytes at `src` with COPY escaping to `dst`, which has room
// for 2 * n bytes; returns the end of what was written. A NUL byte raises
// ValueError and returns null. For encodings whose multibyte characters
// never contain bytes below 128 (UTF-8, the single-byte ones).
inline char* copy_escape(const char* s, size_t n, char* dst) {
  const unsigned char* src = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* end = src + n;
  while (src < end) {
    if (end - src >= 8) {
      uint64_t w;
      std::memcpy(&w, src, 8);
      if (PG_LIKELY(!copy_maybe_special(w))) {
        std::memcpy(dst, src, 8);
        dst += 8;
        src += 8;
        continue;
      }
    }
    const unsigned char* stop = end - src >= 8 ? src + 8 : end;
    for (; src < stop; ++src) {
      char code = kCopyEscape.code[*src];
      if (PG_LIKELY(!code)) {
        *dst++ = static_cast<char>(*src);
        continue;
      }
      if (PG_UNLIKELY(*src == 0)) {
        PyErr_SetString(PyExc_ValueError, kCopyNulMessage);
        return nullptr;
      }
      *dst++ = '\\';
      *dst++ = code;
    }
  }
  return dst;
}

// copy_escape for the encodings that embed ASCII bytes in their characters
// (embeds_ascii()): each multibyte character is copied whole, so that its
// second byte is never escaped as if it were a backslash.
inline char* copy_escape_multibyte(const char* s, size_t n, char* dst, int encoding) {
  const char* end = s + n;
  while (s < end) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c >= 0x80) {
      size_t width = static_cast<size_t>(PQmblen(s, encoding));
      if (width < 1 || width > static_cast<size_t>(end - s)) width = static_cast<size_t>(end - s);
      if (std::memchr(s, 0, width)) {
        PyErr_SetString(PyExc_ValueError, kCopyNulMessage);
        return nullptr;
      }
      std::memcpy(dst, s, width);
      dst += width;
      s += width;
      continue;
    }
    const char code = kCopyEscape.code[c];
    if (!code) {
      *dst++ = *s++;
      continue;
    }
    if (c == 0) {
      PyErr_SetString(PyExc_ValueError, kCopyNulMessage);
      return nullptr;
    }
    *dst++ = '\\';
    *dst++ = code;
    ++s;
  }
  return dst;
}

}  // namespace pg
