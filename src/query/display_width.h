// How many terminal columns UTF-8 text takes, as psql counts them: one per
// character, two for East Asian wide and fullwidth characters, none for
// combining marks and format characters. ASCII bytes, control bytes
// included, take one column each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/owners.h"
#include "query/width_table.h"

namespace pg {

template <size_t N>
inline bool in_ranges(const CodeRange (&ranges)[N], uint32_t cp) {
  const CodeRange* end = ranges + N;
  const CodeRange* r = std::upper_bound(ranges, end, cp, [](uint32_t c, const CodeRange& range) {
    return c < range.first;
  });
  return r != ranges && cp <= (r - 1)->last;
}

// Columns of one code point of 128 or more.
inline int char_width(uint32_t cp) {
  if (cp < 0x300) return cp == 0xAD ? 0 : 1;  // Latin-1 and Latin Extended; U+00AD is a format character
  if (in_ranges(zero_width_ranges, cp)) return 0;
  if (cp >= 0x1100 && in_ranges(wide_ranges, cp)) return 2;
  return 1;
}

// Columns of `n` bytes of UTF-8. A byte that does not start a valid
// sequence counts as one column (such text does not decode anyway).
inline size_t utf8_width(const char* text, size_t n) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  // ASCII runs, eight bytes at a time: one column per byte.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  if (PG_LIKELY(i == n)) return n;
  size_t width = i;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++width;
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      ++width;
      ++i;
      continue;
    }
    bool valid = i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (!valid) {
      ++width;
      ++i;
      continue;
    }
    width += static_cast<size_t>(char_width(cp));
    i += len;
  }
  return width;
}

}  // namespace pg
