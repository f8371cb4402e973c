// Arrow columns straight from a libpq text result: one parser per kind of
// column over the value's bytes (never past them), appending into nanoarrow
// builders. No Python object is made per value; this runs without the
// interpreter lock.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

#include "arrow/arrow_int.h"

namespace pg::arrow {

namespace {

// ---- Parsers over one value's text (ISO DateStyle, postgres IntervalStyle) ----

inline bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Reads at least `min` and at most `max` digits.
inline bool read_digits(const char*& p, const char* end, size_t min, size_t max, int64_t& out) {
  // Digits beyond `max` stay unread at p, so the caller's next separator or end test rejects an
  // overlong field. No caller passes more than 18 for `max`, which keeps v within int64 without an
  // overflow test.
  const char* start = p;
  int64_t v = 0;
  while (p < end && digit(*p) && static_cast<size_t>(p - start) < max) v = v * 10 + (*p++ - '0');
  out = v;
  return static_cast<size_t>(p - start) >= min;
}

// Takes an optional sign and then digits up to the end of the value; an empty value or a lone sign
// is refused. For "12" v goes 0, -1, -12 and is negated at the end.
bool parse_int(const char* p, size_t n, int64_t& out) {
  const char* end = p + n;
  bool neg = false;
  if (p < end && (*p == '-' || *p == '+')) neg = *p++ == '-';
  if (p == end) return false;
  // Accumulated negative, so that INT64_MIN fits.
  int64_t v = 0;
  for (; p < end; ++p) {
    if (!digit(*p)) return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, *p - '0', &v)) return false;
  }
  // 9223372036854775808 without a minus accumulates to INT64_MIN, which has no positive
  // counterpart, so it has to be refused before the negation below.
  if (!neg && v == INT64_MIN) return false;
  out = neg ? v : -v;
  return true;
}

// from_chars ignores the locale and does not accept a leading plus, hence the skip. It reads NaN
// and Infinity in any letter case and reports an error for a number outside double's range, such
// as 1e400. The r.ptr test refuses trailing text.
bool parse_double(const char* p, size_t n, double& out) {
  const char* end = p + n;
  if (p < end && *p == '+') ++p;
  auto r = std::from_chars(p, end, out);
  return r.ec == std::errc() && r.ptr == end;
}

// numeric text of a column declared numeric(p,s): digits with at most
// `scale` of them after the point, as the unscaled 128-bit integer.
bool parse_decimal(const char* p, size_t n, int precision, int scale, __int128& out) {
  const char* end = p + n;
  bool neg = false;
  if (p < end && (*p == '-' || *p == '+')) neg = *p++ == '-';
  __int128 v = 0;
  // `digits` counts from the first nonzero digit, so leading zeros use up no precision: 0.005
  // counts as one digit. `fraction` is -1 until the point is seen and then counts the digits after
  // it, which also makes a second point fail the digit test.
  int digits = 0, fraction = -1;
  for (; p < end; ++p) {
    if (*p == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    if (!digit(*p)) return false;
    // Checked before the multiplication, which would overflow past 38 digits.
    if (v != 0 && digits >= precision) return false;
    v = v * 10 + (*p - '0');
    if (v != 0) ++digits;
    if (fraction >= 0) ++fraction;
  }
  if (fraction < 0) fraction = 0;
  if (fraction > scale) return false;
  // Pads with zeros up to the declared scale, under the same precision limit as the digits read.
  // For numeric(5,2), "12.5" arrives as 125 with one fraction digit and leaves as 1250; "1234.5"
  // would need six digits and is refused.
  for (; fraction < scale; ++fraction) {
    if (v != 0 && digits >= precision) return false;
    v *= 10;
    if (v != 0) ++digits;
  }
  out = neg ? -v : v;
  return true;
}

// Days from 1970-01-01 to the proleptic Gregorian date (astronomical year).
inline int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at the very end. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down. Year -1
  // gives era -1 and yoe 399, which keeps yoe within 0 to 399 for the formulas below.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "YYYY-MM-DD" (four or more year digits); the " BC" suffix is read by the caller.
bool read_date(const char*& p, const char* end, int64_t& days) {
  int64_t y, m, d;
  // The p >= end test must come before *p++, as the value may stop right after the digits. On
  // success p is left just behind the day, where the caller goes on with a time, an era or the
  // end.
  if (!read_digits(p, end, 4, 9, y) || p >= end || *p++ != '-') return false;
  if (!read_digits(p, end, 2, 2, m) || p >= end || *p++ != '-') return false;
  if (!read_digits(p, end, 2, 2, d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  days = days_from_civil(y, m, d);
  return true;
}

// Applies a trailing " BC" (year Y BC is astronomical year 1 - Y).
bool read_era(const char*& p, const char* end, const char* date_start, int64_t& days) {
  // The suffix counts only if it is all that is left. The days have to be computed again from the
  // fields, since leap years fall differently once the year is renumbered: 0044-03-15 BC is year
  // -43. read_date has already accepted these same bytes, so the results of the second reading
  // need no test.
  if (end - p == 3 && std::memcmp(p, " BC", 3) == 0) {
    const char* q = date_start;
    int64_t y, m, d;
    read_digits(q, end, 4, 9, y);
    ++q;
    read_digits(q, end, 2, 2, m);
    ++q;
    read_digits(q, end, 2, 2, d);
    days = days_from_civil(1 - y, m, d);
    p = end;
  }
  // Doubles as the end-of-value test for dates and timestamps: any leftover text that was not the
  // era makes the value fail.
  return p == end;
}

// "HH:MM:SS[.ffffff]" as microseconds.
bool read_time(const char*& p, const char* end, int64_t& micros) {
  int64_t h, m, s;
  if (!read_digits(p, end, 2, 2, h) || p >= end || *p++ != ':') return false;
  if (!read_digits(p, end, 2, 2, m) || p >= end || *p++ != ':') return false;
  if (!read_digits(p, end, 2, 2, s)) return false;
  int64_t frac = 0;
  if (p < end && *p == '.') {
    ++p;
    const char* start = p;
    if (!read_digits(p, end, 1, 6, frac)) return false;
    // Scales a short fraction to six digits: ".5" is read as 5 and becomes 500000, while ".000005"
    // stays 5.
    for (auto k = p - start; k < 6; ++k) frac *= 10;
  }
  micros = ((h * 60 + m) * 60 + s) * 1000000 + frac;
  return true;
}

// "+HH[:MM[:SS]]" as seconds east of UTC.
bool read_offset(const char*& p, const char* end, int64_t& seconds) {
  if (p >= end || (*p != '+' && *p != '-')) return false;
  const bool neg = *p++ == '-';
  int64_t h, m = 0, s = 0;
  if (!read_digits(p, end, 2, 2, h)) return false;
  if (p < end && *p == ':') {
    ++p;
    if (!read_digits(p, end, 2, 2, m)) return false;
    if (p < end && *p == ':') {
      ++p;
      if (!read_digits(p, end, 2, 2, s)) return false;
    }
  }
  // The sign covers minutes and seconds as well as hours: "-03:30" is -(3 * 3600 + 30 * 60) =
  // -12600.
  seconds = (h * 3600 + m * 60 + s) * (neg ? -1 : 1);
  return true;
}

// The start is kept because read_era has to go back to the date's fields once it meets the suffix.
bool parse_date(const char* p, size_t n, int64_t& days) {
  const char* end = p + n;
  const char* start = p;
  return read_date(p, end, days) && read_era(p, end, start, days);
}

bool parse_time(const char* p, size_t n, int64_t& micros) {
  const char* end = p + n;
  return read_time(p, end, micros) && p == end;
}

// Reads the parts in the order the server writes them, with the era last, after the time and
// offset: "0044-03-15 12:00:00+00 BC". Text such as "infinity" has no leading digits, so read_date
// refuses it. An offset in a column that is not zoned is left over and refused by read_era.
bool parse_timestamp(const char* p, size_t n, bool zoned, int64_t& micros) {
  const char* end = p + n;
  const char* start = p;
  int64_t days, t, offset = 0;
  if (!read_date(p, end, days) || p >= end || *p++ != ' ' || !read_time(p, end, t)) return false;
  if (zoned && !read_offset(p, end, offset)) return false;
  if (!read_era(p, end, start, days)) return false;
  // The server's last years (294247 to 294276) lie beyond int64 microseconds from 1970.
  if (__builtin_mul_overflow(days, 86400000000LL, &micros)) return false;
  if (__builtin_add_overflow(micros, t, &micros)) return false;
  // An offset east of UTC is ahead of it, so it is subtracted: 12:00:00+02 is stored as 10:00 UTC.
  return !__builtin_sub_overflow(micros, offset * 1000000, &micros);
}

// postgres IntervalStyle: "1 year 2 mons -3 days +04:05:06.789".
bool parse_interval(const char* p, size_t n, ArrowInterval& out) {
  const char* end = p + n;
  // The three sums stay apart, as in the Arrow type, because a month has no fixed number of days.
  // "1 year 2 mons -3 days +04:05:06.789" gives 14 months, -3 days and 14706789000000 nanoseconds.
  int64_t months = 0, days = 0, nanos = 0;
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    if (p == end) break;
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    const char* num = p;
    int64_t v;
    if (!read_digits(p, end, 1, 18, v)) return false;
    if (p < end && *p == ':') {
      // The number just read turned out to be the hours, so reading restarts at its first digit.
      // The sign lies before `num` and is already held in `neg`, where it applies to the whole
      // time and not to the hours alone.
      p = num;
      int64_t h, m, s, frac = 0;
      if (!read_digits(p, end, 1, 12, h) || p >= end || *p++ != ':') return false;
      if (!read_digits(p, end, 2, 2, m) || p >= end || *p++ != ':') return false;
      if (!read_digits(p, end, 2, 2, s)) return false;
      if (p < end && *p == '.') {
        ++p;
        const char* f = p;
        if (!read_digits(p, end, 1, 6, frac)) return false;
        for (auto k = p - f; k < 6; ++k) frac *= 10;
      }
      int64_t t;
      if (__builtin_mul_overflow((h * 3600 + m * 60 + s), 1000000000LL, &t) ||
          __builtin_add_overflow(t, frac * 1000, &t)) {
        return false;
      }
      nanos += neg ? -t : t;
      continue;
    }
    if (neg) v = -v;
    if (p >= end || *p++ != ' ') return false;
    const char* unit = p;
    while (p < end && *p != ' ') ++p;
    const size_t len = static_cast<size_t>(p - unit);
    // The lengths are compared first, so memcmp stays within the unit's own bytes.
    auto is = [&](const char* word) { return len == std::strlen(word) && std::memcmp(unit, word, len) == 0; };
    if (is("year") || is("years")) {
      months += v * 12;
    } else if (is("mon") || is("mons")) {
      months += v;
    } else if (is("day") || is("days")) {
      days += v;
    } else {
      return false;
    }
  }
  // The sums are int64 but Arrow's month and day fields are int32, so the range is tested before
  // the casts below.
  if (months < INT32_MIN || months > INT32_MAX || days < INT32_MIN || days > INT32_MAX) return false;
  ArrowIntervalInit(&out, NANOARROW_TYPE_INTERVAL_MONTH_DAY_NANO);
  out.months = static_cast<int32_t>(months);
  out.days = static_cast<int32_t>(days);
  out.ns = nanos;
  return true;
}

// Hex digit values by byte, -1 for anything else: one load per digit on the
// bytea path, which decodes every byte of a column.
constexpr auto kHex = [] {
  struct Table {
    int8_t v[256];
  } t{};
  for (int c = 0; c < 256; ++c) {
    t.v[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
             : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
             : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                    : int8_t{-1};
  }
  return t;
}();

// The cast matters where char is signed: a byte of 0x80 or above would otherwise index before the
// table.
inline int hex_value(char c) { return kHex.v[static_cast<unsigned char>(c)]; }

bool parse_uuid(const char* p, size_t n, uint8_t out[16]) {
  const char* end = p + n;
  int k = 0;
  // Hyphens are skipped between byte pairs wherever they stand, so both the hyphenated and the
  // plain 32-digit form are read. A hyphen inside a pair fails as a hex digit. The loop ends at
  // the sixteenth byte, and anything after that fails the final test.
  while (p < end && k < 16) {
    if (*p == '-') {
      ++p;
      continue;
    }
    if (end - p < 2) return false;
    const int hi = hex_value(p[0]), lo = hex_value(p[1]);
    if (hi < 0 || lo < 0) return false;
    out[k++] = static_cast<uint8_t>(hi << 4 | lo);
    p += 2;
  }
  return k == 16 && p == end;
}

// ---- Appending one value ----

// The scratch space of one batch: unescaped array elements, decoded bytea.
struct Scratch {
  std::string bytes;
};

// bytea output: hex ("\x0a1b") or escape (octal escapes and doubled backslashes).
bool decode_bytea(const char* p, size_t n, std::string& out) {
  out.clear();
  if (n >= 2 && p[0] == '\\' && p[1] == 'x') {
    if ((n - 2) % 2) return false;
    out.resize((n - 2) / 2);
    for (size_t i = 2, k = 0; i < n; i += 2, ++k) {
      const int hi = hex_value(p[i]), lo = hex_value(p[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out[k] = static_cast<char>(hi << 4 | lo);
    }
    return true;
  }
  // Escape format: bytes other than a backslash stand for themselves, a doubled backslash is one,
  // and a backslash with three digits is one byte, so \101 gives 1 * 64 + 0 * 8 + 1 = 65.
  for (size_t i = 0; i < n;) {
    if (p[i] != '\\') {
      out.push_back(p[i++]);
    } else if (i + 1 < n && p[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
    } else if (i + 3 < n + 0 && digit(p[i + 1]) && digit(p[i + 2]) && digit(p[i + 3])) {
      out.push_back(static_cast<char>((p[i + 1] - '0') * 64 + (p[i + 2] - '0') * 8 + (p[i + 3] - '0')));
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// bytea's hex output decoded straight into the binary column's data buffer.
Status append_hex(ArrowArray* a, const char* hex, size_t n) {
  // In Arrow's binary layout buffer 0 is the validity bitmap, buffer 1 holds int32 end offsets and
  // buffer 2 the bytes of all values run together. This function must keep all three and the
  // length in step itself, as it goes around nanoarrow's append call.
  ArrowBuffer* offsets = ArrowArrayBuffer(a, 1);
  ArrowBuffer* data = ArrowArrayBuffer(a, 2);
  const size_t m = n / 2;
  const int64_t end = static_cast<int64_t>(data->size_bytes) + static_cast<int64_t>(m);
  // Offsets are int32, so the data of one column in one batch cannot grow past INT32_MAX bytes.
  if (end > INT32_MAX) return Status::too_large;
  if (ArrowBufferReserve(data, static_cast<int64_t>(m)) != NANOARROW_OK ||
      ArrowBufferReserve(offsets, sizeof(int32_t)) != NANOARROW_OK) {
    return Status::no_memory;
  }
  // Taken only after the reservation, which may move the buffer.
  uint8_t* out = data->data + data->size_bytes;
  for (size_t i = 0; i < m; ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    // A bad digit is -1, whose sign bit survives the OR, so one test covers both digits. The
    // buffer's size is raised only after the loop, so a value that fails here leaves the column as
    // it was.
    if (PG_UNLIKELY((hi | lo) < 0)) return Status::bad_value;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  data->size_bytes = end;
  const int32_t offset = static_cast<int32_t>(end);
  ArrowBufferAppendUnsafe(offsets, &offset, sizeof offset);
  ArrowBitmap* validity = ArrowArrayValidityBitmap(a);
  // nanoarrow creates the validity bitmap with the first null. Until then there is none to extend,
  // and absence means that all values are valid; afterwards each value needs its bit.
  if (validity->buffer.data && ArrowBitmapAppend(validity, 1, 1) != NANOARROW_OK) return Status::no_memory;
  a->length++;
  return Status::ok;
}

// Appends one non-null value of `kind` to `a`. HOT: called for every value.
Status append_value(ArrowArray* a, const ColumnPlan& c, const char* text, size_t n, Scratch& scratch) {
  switch (c.kind) {
    case Kind::boolean:
      if (n != 1 || (text[0] != 't' && text[0] != 'f')) return Status::bad_value;
      return check(ArrowArrayAppendInt(a, text[0] == 't'));
    case Kind::int16:
    case Kind::int32:
    case Kind::int64: {
      int64_t v;
      if (!parse_int(text, n, v)) return Status::bad_value;
      const ArrowErrorCode code = ArrowArrayAppendInt(a, v);
      // nanoarrow answers EINVAL when the number does not fit the column's width, for example
      // 40000 in an int16. That is the value's fault and is reported as such, not as lack of
      // memory.
      return code == EINVAL ? Status::bad_value : check(code);
    }
    case Kind::uint32: {
      int64_t v;
      // Parsed as int64 so that the whole unsigned range fits; the sign is tested before the cast,
      // which would turn -1 into a huge number.
      if (!parse_int(text, n, v) || v < 0 || v > UINT32_MAX) return Status::bad_value;
      return check(ArrowArrayAppendUInt(a, static_cast<uint64_t>(v)));
    }
    case Kind::float32:  // the double of the text, rounded once more: what a float32 of the row value is
    case Kind::float64: {
      double v;
      if (!parse_double(text, n, v)) return Status::bad_value;
      return check(ArrowArrayAppendDouble(a, v));
    }
    case Kind::decimal: {
      __int128 v;
      if (!parse_decimal(text, n, c.precision, c.scale, v)) return Status::bad_value;
      ArrowDecimal d;
      ArrowDecimalInit(&d, 128, c.precision, c.scale);
      uint8_t bytes[16];
      std::memcpy(bytes, &v, 16);  // little-endian, as Arrow stores it
      ArrowDecimalSetBytes(&d, bytes);
      return check(ArrowArrayAppendDecimal(a, &d));
    }
    case Kind::text: {
      ArrowStringView s{text, static_cast<int64_t>(n)};
      return check(ArrowArrayAppendString(a, s));
    }
    case Kind::binary: {
      // The usual hex output skips the scratch buffer and is decoded in place. Hex of odd length
      // and the escape format go to decode_bytea, which refuses the former.
      if (PG_LIKELY(n >= 2 && text[0] == '\\' && text[1] == 'x' && n % 2 == 0))
        return append_hex(a, text + 2, n - 2);
      if (!decode_bytea(text, n, scratch.bytes)) return Status::bad_value;
      ArrowBufferView v;
      v.data.data = scratch.bytes.data();
      v.size_bytes = static_cast<int64_t>(scratch.bytes.size());
      return check(ArrowArrayAppendBytes(a, v));
    }
    case Kind::date: {
      int64_t days;
      // The parser takes years of up to nine digits, which can give more days than date32's int32
      // holds.
      if (!parse_date(text, n, days) || days < INT32_MIN || days > INT32_MAX) return Status::bad_value;
      return check(ArrowArrayAppendInt(a, days));
    }
    case Kind::time: {
      int64_t micros;
      if (!parse_time(text, n, micros)) return Status::bad_value;
      return check(ArrowArrayAppendInt(a, micros));
    }
    case Kind::timestamp:
    case Kind::timestamptz: {
      int64_t micros;
      if (!parse_timestamp(text, n, c.kind == Kind::timestamptz, micros)) return Status::bad_value;
      return check(ArrowArrayAppendInt(a, micros));
    }
    case Kind::interval: {
      ArrowInterval v;
      if (!parse_interval(text, n, v)) return Status::bad_value;
      return check(ArrowArrayAppendInterval(a, &v));
    }
    case Kind::uuid: {
      uint8_t bytes[16];
      if (!parse_uuid(text, n, bytes)) return Status::bad_value;
      ArrowBufferView v;
      v.data.data = bytes;
      v.size_bytes = 16;
      return check(ArrowArrayAppendBytes(a, v));
    }
  }
  return Status::bad_value;
}

// ---- Array literals: {1,2,NULL}, {{"a","b\"c"},{...}}, [0:1]={...} ----

class ArrayParser {
 public:
  // levels_[0] is the column's outer list and levels_[ndims] the leaf that receives the values.
  // With ndims 0 only the first slot is set, so build_column can construct a parser for scalar
  // columns too and leave it unused.
  ArrayParser(const ColumnPlan& c, ArrowArray* top, Scratch& scratch) : c_(c), scratch_(scratch) {
    levels_[0] = top;
    for (int d = 1; d <= c.ndims; ++d) levels_[d] = levels_[d - 1]->children[0];
  }

  // Appends one non-null array value (the list at the top level).
  Status parse(const char* text, size_t n, std::string& bad_element) {
    p_ = text;
    end_ = text + n;
    if (p_ < end_ && *p_ == '[') {  // explicit bounds: the elements matter, not where they start
      while (p_ < end_ && *p_ != '=') ++p_;
      if (p_ < end_) ++p_;
    }
    Status s = level(0, bad_element);
    if (s != Status::ok) return s;
    if (p_ != end_) return Status::bad_value;
    // Closes the row's list once its elements are in the child. An empty {} appends nothing and is
    // closed the same way, which gives a list of length zero, not a null.
    return check(ArrowArrayFinishElement(levels_[0]));
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // One {...} at depth d, appended into levels_[d + 1] (the child of the list at d).
  Status level(int d, std::string& bad_element) {
    skip_space();
    // The depth must match the column's: with ndims 2, "{1,2}" fails here at depth 1, while a bare
    // "{}" is accepted at depth 0 before any inner level is entered.
    if (p_ >= end_ || *p_ != '{') return Status::bad_value;
    ++p_;
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return Status::ok;
    }
    ArrowArray* child = levels_[d + 1];
    while (true) {
      skip_space();
      if (d + 1 < c_.ndims) {
        Status s = level(d + 1, bad_element);
        if (s != Status::ok) return s;
        // The inner list is closed here by its parent, as level() itself only adds elements. For
        // {{1,2},{3,4}} the order is 1, 2, close, 3, 4, close, and then parse() closes the outer
        // list.
        if (ArrowArrayFinishElement(child) != NANOARROW_OK) return Status::no_memory;
      } else {
        Status s = element(child, bad_element);
        if (s != Status::ok) return s;
      }
      skip_space();
      if (p_ >= end_) return Status::bad_value;
      if (*p_ == '}') {
        ++p_;
        return Status::ok;
      }
      if (*p_ != c_.delim) return Status::bad_value;
      ++p_;
    }
  }

  // Appends one leaf element. Quoted text is unescaped as it is read and is never taken for a
  // null, so "NULL" in quotes is a four-letter string.
  Status element(ArrowArray* leaf, std::string& bad_element) {
    if (p_ < end_ && *p_ == '{') return Status::bad_value;  // deeper than the column's dimensions
    std::string& buf = element_;
    buf.clear();
    if (p_ < end_ && *p_ == '"') {
      ++p_;
      while (p_ < end_ && *p_ != '"') {
        if (*p_ == '\\' && p_ + 1 < end_) ++p_;
        buf.push_back(*p_++);
      }
      if (p_ >= end_) return Status::bad_value;
      ++p_;
    } else {
      const char* start = p_;
      while (p_ < end_ && *p_ != c_.delim && *p_ != '}') {
        // Steps over an escaped character so that it cannot end the element. This first pass only
        // finds the end; unescaping waits until the NULL test below has seen the raw text, so an
        // escaped spelling is not a null.
        if (*p_ == '\\' && p_ + 1 < end_) ++p_;
        ++p_;
      }
      const char* stop = p_;
      while (stop > start && stop[-1] == ' ') --stop;
      if (stop - start == 4 && strncasecmp(start, "NULL", 4) == 0) {
        return check(ArrowArrayAppendNull(leaf, 1));
      }
      for (const char* q = start; q < stop; ++q) {
        if (*q == '\\' && q + 1 < stop) ++q;
        buf.push_back(*q);
      }
    }
    Status s = append_value(leaf, c_, buf.data(), buf.size(), scratch_);
    // Handed back so that the error names the one element at fault. When the literal itself is
    // malformed it stays empty, and fail() shows the whole array instead.
    if (s == Status::bad_value) bad_element = buf;
    return s;
  }

  const ColumnPlan& c_;
  Scratch& scratch_;
  // Needs ndims + 1 slots. array_dims returns at most 6 for text columns, which uses slots 0 to 6.
  ArrowArray* levels_[8]{};
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  // Kept as a member so its capacity is reused from element to element. It must stay separate from
  // the scratch bytes: decode_bytea clears those while it still reads the element from here.
  std::string element_;
};

const char* kind_name(const ColumnPlan& c) {
  switch (c.kind) {
    case Kind::boolean:
      return "bool";
    case Kind::int16:
      return "int16";
    case Kind::int32:
      return "int32";
    case Kind::int64:
      return "int64";
    case Kind::uint32:
      return "uint32";
    case Kind::float32:
      return "float32";
    case Kind::float64:
      return "float64";
    case Kind::decimal:
      return "decimal128";
    case Kind::text:
      return "utf8";
    case Kind::binary:
      return "binary";
    case Kind::date:
      return "date32";
    case Kind::time:
      return "time64[us]";
    case Kind::timestamp:
      return "timestamp[us]";
    case Kind::timestamptz:
      return "timestamp[us, tz=UTC]";
    case Kind::interval:
      return "month_day_nano_interval";
    case Kind::uuid:
      return "fixed_size_binary[16]";
  }
  return "?";
}

}  // namespace

void value_message(std::string& err, const ColumnPlan& c, const char* text, size_t n) {
  // Long values are cut: the message names the value, it need not carry it whole.
  const size_t shown = n > 60 ? 60 : n;
  err = "cannot convert value '";
  err.append(text, shown);
  if (shown < n) err += "...";
  err += "' of column '" + c.name + "' (" + c.type + ") to Arrow ";
  if (c.ndims) err += "list of ";
  err += kind_name(c);
  if (c.kind == Kind::decimal) {
    err += "(" + std::to_string(c.precision) + ", " + std::to_string(c.scale) + ")";
  }
}

namespace {

// Sets the Arrow type of a (scalar) schema node.
ArrowErrorCode set_type(ArrowSchema* s, const ColumnPlan& c) {
  // The types must agree with what append_value appends: times and timestamps are in microseconds,
  // and zoned timestamps are labelled UTC because parse_timestamp has already subtracted the
  // offset.
  switch (c.kind) {
    case Kind::boolean:
      return ArrowSchemaSetType(s, NANOARROW_TYPE_BOOL);
    case Kind::int16:
      return ArrowSchemaSetType(s, NANOARROW_TYPE_INT16);
    case Kind::int32:
      return ArrowSchemaSetType(s, NANOARROW_TYPE_INT32);
    case Kind::int64:
      return ArrowSchemaSetType(s, NANOARROW_TYPE_INT64);
    case Kind::uint32:
      return ArrowSchemaSetType(s, NANOARROW_TYPE_UINT32);
    case Kind::float32:
      return ArrowSchemaSetType(s, NANOARROW_TYPE_FLOAT);
    case Kind::float64:
      return ArrowSchemaSetType(s, NANOARROW_TYPE_DOUBLE);
    case Kind::decimal:
      return ArrowSchemaSetTypeDecimal(s, NANOARROW_TYPE_DECIMAL128, c.precision, c.scale);
    case Kind::text:
      return ArrowSchemaSetType(s, NANOARROW_TYPE_STRING);
    case Kind::binary:
      return ArrowSchemaSetType(s, NANOARROW_TYPE_BINARY);
    case Kind::date:
      return ArrowSchemaSetType(s, NANOARROW_TYPE_DATE32);
    case Kind::time:
      return ArrowSchemaSetTypeDateTime(s, NANOARROW_TYPE_TIME64, NANOARROW_TIME_UNIT_MICRO, nullptr);
    case Kind::timestamp:
      return ArrowSchemaSetTypeDateTime(s, NANOARROW_TYPE_TIMESTAMP, NANOARROW_TIME_UNIT_MICRO, nullptr);
    case Kind::timestamptz:
      return ArrowSchemaSetTypeDateTime(s, NANOARROW_TYPE_TIMESTAMP, NANOARROW_TIME_UNIT_MICRO, "UTC");
    case Kind::interval:
      return ArrowSchemaSetType(s, NANOARROW_TYPE_INTERVAL_MONTH_DAY_NANO);
    case Kind::uuid:
      return ArrowSchemaSetTypeFixedSize(s, NANOARROW_TYPE_FIXED_SIZE_BINARY, 16);
  }
  return EINVAL;
}

}  // namespace

bool make_schema(const std::vector<ColumnPlan>& plan, ArrowSchema* schema, std::string& err) {
  ArrowSchemaInit(schema);
  if (ArrowSchemaSetTypeStruct(schema, static_cast<int64_t>(plan.size())) != NANOARROW_OK) {
    err = "out of memory";
    return false;
  }
  // Children follow the plan's order, and build_batch relies on it: index j is the plan entry, the
  // result column and the child array alike.
  for (size_t j = 0; j < plan.size(); ++j) {
    const ColumnPlan& c = plan[j];
    ArrowSchema* s = schema->children[j];
    if (ArrowSchemaSetName(s, c.name.c_str()) != NANOARROW_OK) {
      err = "out of memory";
      return false;
    }
    // Wraps the type in one list per dimension and steps into the child each time, so that
    // set_type lands on the innermost node. An int4 column with ndims 2 becomes a list of lists of
    // int32.
    for (int d = 0; d < c.ndims; ++d) {
      if (ArrowSchemaSetType(s, NANOARROW_TYPE_LIST) != NANOARROW_OK) {
        err = "out of memory";
        return false;
      }
      s = s->children[0];
    }
    if (set_type(s, c) != NANOARROW_OK) {
      err = "out of memory";
      return false;
    }
  }
  return true;
}

int array_dims(const PGresult* res, int col, int start, int stop) {
  if (PQfformat(res, col) == 1) return binary_array_dims(res, col, start, stop);
  // Starts at one, so a range with only nulls or empty arrays still yields a list column.
  int dims = 1;
  for (int i = start; i < stop; ++i) {
    if (PQgetisnull(res, i, col)) continue;
    const char* p = PQgetvalue(res, i, col);
    if (*p == '[') {
      while (*p && *p != '=') ++p;
      if (*p) ++p;
    }
    int d = 0;
    // The opening braces before the first element give the depth: {{1,2},{3,4}} counts 2. A brace
    // within a quoted element comes after the quote and is not counted. The deepest value in the
    // range decides for the column.
    while (*p == '{') {
      ++d;
      ++p;
    }
    if (d > dims) dims = d;
  }
  // PostgreSQL allows 6 dimensions at most.
  return dims > 6 ? 6 : dims;
}

namespace {

// The outcome of one column's build.
struct Outcome {
  // Each column has its own outcome, written by the one thread that builds it. An empty err with a
  // failed status is reported by build_batch as out of memory.
  Status status = Status::ok;
  std::string err;
};

void fail(Outcome& o, Status s, const ColumnPlan& c, const char* text, size_t n, const std::string& element) {
  o.status = s;
  if (s == Status::bad_value) {
    if (!element.empty()) {
      value_message(o.err, c, element.data(), element.size());
    } else {
      value_message(o.err, c, text, n);
    }
  } else if (s == Status::too_large) {
    o.err =
        "column '" + c.name + "' holds more than 2 GiB in one batch: fetch it with a smaller rows_per_batch";
  } else {
    o.err = "out of memory";
  }
}

// Builds rows start..stop of column `col` into `a`. HOT: the loop over values.
void build_column(const ColumnPlan& c, ArrowArray* a, const PGresult* res, int col, int start, int stop,
                  Outcome& o) noexcept {
  // The function also runs on pool threads, where an escaping exception would end the process, so
  // a failed allocation is turned into a status here.
  try {
    if (PQfformat(res, col) == 1) {
      o.status = build_binary_column(c, a, res, col, start, stop, o.err);
      if (o.status == Status::no_memory) o.err.clear();
      return;
    }
    Scratch scratch;
    std::string element;
    // Only scalar columns have a known number of values, one per row. The element count of a list
    // column is not known until its text is parsed.
    if (!c.ndims && ArrowArrayReserve(a, stop - start) != NANOARROW_OK) {
      fail(o, Status::no_memory, c, "", 0, element);
      return;
    }
    ArrayParser parser(c, a, scratch);
    for (int i = start; i < stop; ++i) {
      const char* text = PQgetvalue(res, i, col);
      const size_t n = static_cast<size_t>(PQgetlength(res, i, col));
      Status s;
      // libpq gives a null as empty text: only empty values need the null test.
      if (!n && PQgetisnull(res, i, col)) {
        s = check(ArrowArrayAppendNull(a, 1));
      } else if (c.ndims) {
        s = parser.parse(text, n, element);
      } else {
        s = append_value(a, c, text, n, scratch);
      }
      if (PG_UNLIKELY(s != Status::ok)) {
        fail(o, s, c, text, n, element);
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    o.status = Status::no_memory;
  }
}

// Columns are built on several threads when the batch is large enough to pay
// for them: each column's builder is its own, and libpq's result is only read.
constexpr int64_t kValuesPerThread = 100000;
constexpr unsigned kMaxThreads = 8;

}  // namespace

bool build_batch(const std::vector<ColumnPlan>& plan, const ArrowSchema* schema, const PGresult* res,
                 int start, int stop, ArrowArray* out, std::string& err, bool& value_error) {
  value_error = false;
  ArrowError error;
  OwnedArray array;
  if (ArrowArrayInitFromSchema(&array.a, schema, &error) != NANOARROW_OK ||
      ArrowArrayStartAppending(&array.a) != NANOARROW_OK) {
    err = "out of memory";
    return false;
  }
  const int64_t rows = stop - start;
  const size_t ncols = plan.size();
  std::vector<Outcome> outcomes(ncols);
  // The smallest of four limits. With 50000 rows and 10 columns there are 500000 values, hence at
  // most 5 threads. A small batch gives 0, which like 1 means that the calling thread works alone.
  // hardware_concurrency may return 0 when it is unknown, so it is raised to 1.
  unsigned threads = static_cast<unsigned>(
      std::min<int64_t>({static_cast<int64_t>(ncols), rows * static_cast<int64_t>(ncols) / kValuesPerThread,
                         kMaxThreads, std::max<int64_t>(1, std::thread::hardware_concurrency())}));
  std::atomic<size_t> next{0};
  auto work = [&]() noexcept {
    // fetch_add gives each column index to exactly one thread, so outcomes and child arrays need
    // no lock. A thread that gets a light column simply takes the next one.
    for (size_t j; (j = next.fetch_add(1)) < ncols;) {
      build_column(plan[j], array.a.children[j], res, static_cast<int>(j), start, stop, outcomes[j]);
    }
  };
  std::vector<std::thread> pool;
  if (threads > 1) {
    pool.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the threads there are (and this one) build the rest
      }
    }
  }
  // The calling thread takes columns as well, which is why the pool holds one thread fewer than
  // counted.
  work();
  // Outcomes and child arrays may be read only after all threads have ended.
  for (std::thread& t : pool) t.join();
  for (const Outcome& o : outcomes) {
    if (o.status != Status::ok) {
      // Tells the caller whether the data was at fault or memory ran out. With several failed
      // columns the first in plan order is reported, whichever thread failed first.
      value_error = o.status == Status::bad_value || o.status == Status::too_large;
      err = o.err.empty() ? "out of memory" : o.err;
      return false;
    }
  }
  // The children were filled directly and not through the struct's own append calls, so its length
  // has to be set by hand before finishing.
  array.a.length = rows;
  if (ArrowArrayFinishBuildingDefault(&array.a, &error) != NANOARROW_OK) {
    err = error.message;
    return false;
  }
  // `out` is written only here, so a false return leaves it untouched.
  ArrowArrayMove(&array.a, out);
  return true;
}

}  // namespace pg::arrow
