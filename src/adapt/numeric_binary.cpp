// The decimal text to binary numeric encoder (see numeric_binary.h).
#include "adapt/numeric_binary.h"

#include <cstring>

namespace pg::adapt {

namespace {

// The server's limits on what numeric_recv accepts.
constexpr int kMaxDisplayScale = 0x3FFF;
constexpr long kMaxGroups = 3000;  // NUMERIC_MAX_PRECISION + NUMERIC_MAX_RESULT_SCALE
constexpr uint16_t kPositive = 0x0000, kNegative = 0x4000, kNaN = 0xC000, kPlusInf = 0xD000,
                   kMinusInf = 0xF000;

unsigned char* put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
  return p + 2;
}

bool same_word(const char* s, size_t n, const char* word) {
  if (std::strlen(word) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

size_t special(unsigned char* out, uint16_t sign) {
  unsigned char* p = put16(out, 0);
  p = put16(p, 0);
  p = put16(p, sign);
  p = put16(p, 0);
  return static_cast<size_t>(p - out);
}

long floor_div4(long a) { return a >= 0 ? a / 4 : -((-a + 3) / 4); }

}  // namespace

NumericText numeric_from_text(const char* s, size_t n, unsigned char* out, size_t& written) {
  written = 0;
  size_t i = 0;
  bool negative = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  const char* word = s + i;
  const size_t word_length = n - i;
  if (same_word(word, word_length, "nan")) {
    written = special(out, kNaN);
    return NumericText::ok;
  }
  if (same_word(word, word_length, "snan")) return NumericText::signalling_nan;
  if (same_word(word, word_length, "infinity") || same_word(word, word_length, "inf")) {
    written = special(out, negative ? kMinusInf : kPlusInf);
    return NumericText::ok;
  }

  // The digits, without the point: value = digits * 10^exponent.
  const size_t first = i;
  long fraction = 0;
  bool point = false, any = false;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (point) ++fraction;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  const size_t last = i;
  if (!any) return NumericText::syntax;
  long exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '-' || s[i] == '+')) exp_negative = s[i++] == '-';
    if (i == n) return NumericText::syntax;
    for (; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return NumericText::syntax;
      // Far past any value numeric can hold; kept from overflowing.
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return NumericText::syntax;
  exponent -= fraction;
  const long display_scale = exponent < 0 ? -exponent : 0;
  if (display_scale > kMaxDisplayScale) return NumericText::out_of_range;

  // Significant digits only: leading zeros (and the point) skipped.
  auto digit = [&](size_t k) { return s[k] - '0'; };
  size_t lead = first;
  while (lead < last && (s[lead] == '0' || s[lead] == '.')) ++lead;
  long count = 0;
  for (size_t k = lead; k < last; ++k) count += s[k] != '.';
  unsigned char* p = out;
  if (count == 0) {
    p = put16(p, 0);
    p = put16(p, 0);
    p = put16(p, kPositive);
    p = put16(p, static_cast<uint16_t>(display_scale));
    written = static_cast<size_t>(p - out);
    return NumericText::ok;
  }
  // The digit at text position k has power exponent + (digits after it).
  const long top = exponent + count - 1;
  const long weight = floor_div4(top);
  const long low = floor_div4(exponent);
  if (weight > INT16_MAX || weight < INT16_MIN) return NumericText::out_of_range;
  if (weight - low + 1 > kMaxGroups) return NumericText::out_of_range;
  unsigned char* header = p;
  p += 8;
  // Walk the digits from the most significant, filling one group at a time.
  int value = 0;
  long written_groups = 0, nonzero_end = 0;
  int in_group = static_cast<int>(top - 4 * weight);  // position of the first digit in its group, 0..3
  for (size_t k = lead; k < last; ++k) {
    if (s[k] == '.') continue;
    value = value * 10 + digit(k);
    if (in_group == 0) {
      p = put16(p, static_cast<uint16_t>(value));
      ++written_groups;
      if (value) nonzero_end = written_groups;
      value = 0;
      in_group = 3;
    } else {
      --in_group;
    }
  }
  if (in_group != 3) {
    // The last group is completed with zeros below the exponent.
    for (int z = in_group; z >= 0; --z) value *= 10;
    p = put16(p, static_cast<uint16_t>(value));
    ++written_groups;
    if (value) nonzero_end = written_groups;
  }
  // Zero groups at the end are implied by the weight.
  p = header + 8 + 2 * nonzero_end;
  put16(header, static_cast<uint16_t>(nonzero_end));
  put16(header + 2, static_cast<uint16_t>(static_cast<int16_t>(weight)));
  put16(header + 4, negative ? kNegative : kPositive);
  put16(header + 6, static_cast<uint16_t>(display_scale));
  written = static_cast<size_t>(p - out);
  return NumericText::ok;
}

}  // namespace pg::adapt
