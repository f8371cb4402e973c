// Arrow columns from values in the binary format (the server's send
// functions, network byte order): the same columns the text parsers build
// from the same rows. Every read is checked against the value's length; a
// value Arrow cannot hold is named by the text the server would have sent,
// so that the error reads as on the text path.
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "arrow/arrow_int.h"
#include "wire/wire.h"

namespace pg::arrow {

namespace {

constexpr int64_t kUsecsPerDay = int64_t{86400} * 1000000;
constexpr int64_t kEpochDays = 10957;  // 2000-01-01, the server's epoch, from 1970-01-01
constexpr int64_t kEpochUsecs = kEpochDays * kUsecsPerDay;
constexpr int kMaxDims = 6;

// Type OIDs of the text columns with a binary form we read.
enum : Oid {
  kChar = 18,
  kName = 19,
  kText = 25,
  kJson = 114,
  kCidr = 650,
  kUnknown = 705,
  kInet = 869,
  kBpchar = 1042,
  kVarchar = 1043,
  kTimetz = 1266,
  kNumeric = 1700,
  kJsonb = 3802,
};

using wire::be16;
using wire::be32;
using wire::be64;
using wire::Civil;
using wire::civil_from_days;

// ---- The server's text of a value ----

void put_digits(std::string& out, int64_t v, int width) {
  char tmp[24];
  auto end = std::to_chars(tmp, tmp + sizeof tmp, v).ptr;
  for (auto len = end - tmp; len < width; ++len) out.push_back('0');
  out.append(tmp, end);
}

// "HH:MM:SS[.ffffff]", the fraction's trailing zeros dropped; `usecs` >= 0.
void put_clock(std::string& out, int64_t usecs) {
  const int64_t s = usecs / 1000000;
  int64_t micro = usecs % 1000000;
  put_digits(out, s / 3600, 2);
  out.push_back(':');
  put_digits(out, s / 60 % 60, 2);
  out.push_back(':');
  put_digits(out, s % 60, 2);
  if (micro) {
    int width = 6;
    while (micro % 10 == 0) {
      micro /= 10;
      --width;
    }
    out.push_back('.');
    put_digits(out, micro, width);
  }
}

// +HH[:MM[:SS]], east of UTC.
void put_offset(std::string& out, int64_t east) {
  out.push_back(east >= 0 ? '+' : '-');
  const int64_t a = east >= 0 ? east : -east;
  put_digits(out, a / 3600, 2);
  if (a % 3600) {
    out.push_back(':');
    put_digits(out, a / 60 % 60, 2);
    if (a % 60) {
      out.push_back(':');
      put_digits(out, a % 60, 2);
    }
  }
}


void put_date(std::string& out, const Civil& d) {
  put_digits(out, d.year > 0 ? d.year : 1 - d.year, 4);
  out.push_back('-');
  put_digits(out, d.month, 2);
  out.push_back('-');
  put_digits(out, d.day, 2);
}

// Days from 1970-01-01.
void date_text(std::string& out, int64_t days) {
  const Civil d = civil_from_days(days);
  put_date(out, d);
  if (d.year <= 0) out += " BC";
}

// Microseconds from 2000-01-01; a timestamptz in UTC (the session's offset is
// not in the binary value).
void stamp_text(std::string& out, int64_t usecs, bool zoned) {
  if (usecs == std::numeric_limits<int64_t>::max()) {
    out += "infinity";
    return;
  }
  if (usecs == std::numeric_limits<int64_t>::min()) {
    out += "-infinity";
    return;
  }
  int64_t days = usecs / kUsecsPerDay, rest = usecs % kUsecsPerDay;
  if (rest < 0) {
    rest += kUsecsPerDay;
    --days;
  }
  const Civil d = civil_from_days(days + kEpochDays);
  put_date(out, d);
  out.push_back(' ');
  put_clock(out, rest);
  if (zoned) out += "+00";
  if (d.year <= 0) out += " BC";
}

// postgres IntervalStyle: "1 year 2 mons -3 days +04:05:06.789".
void interval_text(std::string& out, int64_t usecs, int32_t days, int32_t months) {
  if (usecs == std::numeric_limits<int64_t>::max() && days == INT32_MAX && months == INT32_MAX) {
    out += "infinity";
    return;
  }
  if (usecs == std::numeric_limits<int64_t>::min() && days == INT32_MIN && months == INT32_MIN) {
    out += "-infinity";
    return;
  }
  bool is_zero = true, is_before = false;
  auto part = [&](int64_t value, const char* unit) {
    if (value == 0) return;
    if (!is_zero) out.push_back(' ');
    if (is_before && value > 0) out.push_back('+');
    if (value < 0) out.push_back('-');
    put_digits(out, value < 0 ? -value : value, 1);
    out.push_back(' ');
    out += unit;
    if (value != 1) out.push_back('s');
    is_before = value < 0;
    is_zero = false;
  };
  part(months / 12, "year");
  part(months % 12, "mon");
  part(days, "day");
  if (is_zero || usecs != 0) {
    if (!is_zero) out.push_back(' ');
    if (usecs < 0) {
      out.push_back('-');
    } else if (is_before) {
      out.push_back('+');
    }
    // -INT64_MIN does not exist: its magnitude as unsigned.
    const uint64_t mag = usecs < 0 ? 0 - static_cast<uint64_t>(usecs) : static_cast<uint64_t>(usecs);
    put_digits(out, static_cast<int64_t>(mag / 3600000000), 2);
    std::string clock;
    put_clock(clock, static_cast<int64_t>(mag % 3600000000));
    out.append(clock, 2, std::string::npos);  // the hours are written above, unbounded
  }
}

// A numeric: ndigits, weight, sign, dscale, then base-10000 digits. Null when
// the bytes are no numeric.
struct Numeric {
  int ndigits, weight, dscale;
  uint16_t sign;
  const char* digits;

  unsigned group(int i) const { return i >= 0 && i < ndigits ? be16(digits + 2 * i) : 0; }
};

constexpr uint16_t kPositive = 0, kNegative = 0x4000, kNaN = 0xC000, kPinf = 0xD000, kNinf = 0xF000;

bool read_numeric(const char* p, size_t n, Numeric& v) {
  if (n < 8) return false;
  v.ndigits = static_cast<int16_t>(be16(p));
  v.weight = static_cast<int16_t>(be16(p + 2));
  v.sign = be16(p + 4);
  v.dscale = static_cast<int16_t>(be16(p + 6));
  v.digits = p + 8;
  if (v.ndigits < 0 || v.dscale < 0 || n != 8 + 2 * static_cast<size_t>(v.ndigits)) return false;
  if (v.sign != kPositive && v.sign != kNegative && v.sign != kNaN && v.sign != kPinf && v.sign != kNinf) {
    return false;
  }
  for (int i = 0; i < v.ndigits; ++i) {
    if (v.group(i) >= 10000) return false;
  }
  return true;
}

// As the server writes it: every digit of the integer part, then dscale digits.
void numeric_text(std::string& out, const Numeric& v) {
  if (v.sign == kNaN) {
    out += "NaN";
    return;
  }
  if (v.sign == kPinf || v.sign == kNinf) {
    out += v.sign == kPinf ? "Infinity" : "-Infinity";
    return;
  }
  if (v.sign == kNegative) out.push_back('-');
  int d = 0;
  if (v.weight < 0) {
    d = v.weight + 1;
    out.push_back('0');
  } else {
    for (; d <= v.weight; ++d) {
      const unsigned g = v.group(d);
      bool put = d > 0;  // the first group without its leading zeros
      for (unsigned div = 1000; div > 1; div /= 10) {
        const unsigned digit = g / div % 10;
        put |= digit > 0;
        if (put) out.push_back(static_cast<char>('0' + digit));
      }
      out.push_back(static_cast<char>('0' + g % 10));
    }
  }
  if (v.dscale > 0) {
    out.push_back('.');
    int left = v.dscale;
    for (; left > 0; ++d) {
      const unsigned g = v.group(d);
      for (unsigned div = 1000; div > 0 && left > 0; div /= 10, --left) {
        out.push_back(static_cast<char>('0' + g / div % 10));
      }
    }
  }
}

// Powers of ten up to 10^38, the largest decimal128 precision.
constexpr auto kPow10 = [] {
  struct Table {
    __int128 v[39];
  } t{};
  t.v[0] = 1;
  for (int k = 1; k < 39; ++k) t.v[k] = t.v[k - 1] * 10;
  return t;
}();

// The numeric as an unscaled integer of `scale`, within `precision` digits.
// Whole groups while they lie above the scale, the one that straddles it
// digit by digit (the groups of a value of 38 digits may hold 41).
bool numeric_decimal(const Numeric& v, int precision, int scale, __int128& out) {
  if (v.sign != kPositive && v.sign != kNegative) return false;
  __int128 acc = 0;
  int last = 0;  // the decimal exponent of the last digit taken
  for (int i = 0; i < v.ndigits; ++i) {
    const unsigned g = v.group(i);
    const int low = 4 * (v.weight - i);  // the exponent of the group's last digit
    if (PG_LIKELY(low >= -scale)) {
      if (__builtin_mul_overflow(acc, 10000, &acc) || __builtin_add_overflow(acc, g, &acc)) return false;
      last = low;
      continue;
    }
    unsigned div = 1000;
    for (int e = low + 3; e >= low; --e, div /= 10) {
      const unsigned digit = g / div % 10;
      if (e < -scale) {
        if (digit) return false;  // more fraction digits than the scale
        continue;
      }
      if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_add_overflow(acc, digit, &acc)) return false;
      last = e;
    }
  }
  if (acc != 0 && last + scale > 0) {
    if (last + scale > 38 || __builtin_mul_overflow(acc, kPow10.v[last + scale], &acc)) return false;
  }
  if (acc >= kPow10.v[precision]) return false;
  out = v.sign == kNegative ? -acc : acc;
  return true;
}

// The server's text of inet and cidr: IPv6 with its longest run of zero
// groups as "::", and the IPv4 address inside ::a.b.c.d and ::ffff:a.b.c.d.
bool net_text(std::string& out, const char* p, size_t n, bool cidr) {
  if (n < 4) return false;
  const unsigned family = static_cast<unsigned char>(p[0]);
  const unsigned bits = static_cast<unsigned char>(p[1]);
  const size_t size = static_cast<unsigned char>(p[3]);
  const bool v4 = family == 2;
  if ((!v4 && family != 3) || size != (v4 ? 4u : 16u) || n != 4 + size || bits > 8 * size) return false;
  const unsigned char* a = reinterpret_cast<const unsigned char*>(p + 4);
  auto dotted = [&](const unsigned char* q) {
    for (int i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      put_digits(out, q[i], 1);
    }
  };
  if (v4) {
    dotted(a);
  } else {
    unsigned words[8];
    for (int i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(a[2 * i] << 8 | a[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (words[i]) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && !words[j]) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    if (best_len < 2) best = -1;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (i && i != best + best_len) out.push_back(':');
      if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
        dotted(a + 12);
        break;
      }
      char tmp[4];
      int k = 0;
      for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned nib = words[i] >> shift & 15;
        if (k || nib || shift == 0) tmp[k++] = hex[nib];
      }
      out.append(tmp, static_cast<size_t>(k));
    }
  }
  if (cidr || bits != 8 * size) {
    out.push_back('/');
    put_digits(out, bits, 1);
  }
  return true;
}

// ---- Appending one value ----

// Why a value failed: bytes that are not of its type, or a value Arrow
// cannot hold (named by its text).
struct Failure {
  std::string text;
  size_t bytes = 0;
  bool malformed = false;
  int dims = 0;  // an array of other dimensions than the column's
};

inline Status malformed(Failure& f, size_t n) {
  f.malformed = true;
  f.bytes = n;
  return Status::bad_value;
}

inline Status append_text(ArrowArray* a, const char* p, size_t n) {
  return check(ArrowArrayAppendString(a, ArrowStringView{p, static_cast<int64_t>(n)}));
}

// A text column's value. HOT for the string types.
Status append_text_form(ArrowArray* a, const ColumnPlan& c, const char* p, size_t n, std::string& scratch,
                        Failure& f) {
  switch (c.oid) {
    case kChar: {
      // One byte; the text writes a byte with the high bit set as \ooo, NUL as nothing.
      if (n > 1) return malformed(f, n);
      const unsigned char ch = n ? static_cast<unsigned char>(p[0]) : 0;
      if (ch & 0x80) {
        const char octal[4] = {'\\', static_cast<char>('0' + (ch >> 6)),
                               static_cast<char>('0' + (ch >> 3 & 7)), static_cast<char>('0' + (ch & 7))};
        return append_text(a, octal, 4);
      }
      return append_text(a, p, ch ? 1 : 0);
    }
    case kJsonb:
      if (n < 1 || p[0] != 1) return malformed(f, n);
      return append_text(a, p + 1, n - 1);
    case kNumeric: {
      Numeric v;
      if (!read_numeric(p, n, v)) return malformed(f, n);
      scratch.clear();
      numeric_text(scratch, v);
      return append_text(a, scratch.data(), scratch.size());
    }
    case kInet:
    case kCidr:
      scratch.clear();
      if (!net_text(scratch, p, n, c.oid == kCidr)) return malformed(f, n);
      return append_text(a, scratch.data(), scratch.size());
    case kTimetz: {
      if (n != 12) return malformed(f, n);
      const int64_t usecs = static_cast<int64_t>(be64(p));
      const int32_t west = static_cast<int32_t>(be32(p + 8));
      if (usecs < 0 || usecs > kUsecsPerDay || west <= -86400 || west >= 86400) return malformed(f, n);
      scratch.clear();
      put_clock(scratch, usecs);
      put_offset(scratch, -int64_t{west});
      return append_text(a, scratch.data(), scratch.size());
    }
    default:  // the string types, json and enums: the text itself
      return append_text(a, p, n);
  }
}

// Appends one non-null value of the column's scalar type. HOT: called for
// every value.
Status append_value(ArrowArray* a, const ColumnPlan& c, const char* p, size_t n, std::string& scratch,
                    Failure& f) {
  switch (c.kind) {
    case Kind::boolean:
      if (PG_UNLIKELY(n != 1)) return malformed(f, n);
      return check(ArrowArrayAppendInt(a, p[0] != 0));
    case Kind::int16:
      if (PG_UNLIKELY(n != 2)) return malformed(f, n);
      return check(ArrowArrayAppendInt(a, static_cast<int16_t>(be16(p))));
    case Kind::int32:
      if (PG_UNLIKELY(n != 4)) return malformed(f, n);
      return check(ArrowArrayAppendInt(a, static_cast<int32_t>(be32(p))));
    case Kind::int64:
      if (PG_UNLIKELY(n != 8)) return malformed(f, n);
      return check(ArrowArrayAppendInt(a, static_cast<int64_t>(be64(p))));
    case Kind::uint32:
      if (PG_UNLIKELY(n != 4)) return malformed(f, n);
      return check(ArrowArrayAppendUInt(a, be32(p)));
    case Kind::float32:
      if (PG_UNLIKELY(n != 4)) return malformed(f, n);
      return check(ArrowArrayAppendDouble(a, std::bit_cast<float>(be32(p))));
    case Kind::float64:
      if (PG_UNLIKELY(n != 8)) return malformed(f, n);
      return check(ArrowArrayAppendDouble(a, std::bit_cast<double>(be64(p))));
    case Kind::decimal: {
      Numeric v;
      if (PG_UNLIKELY(!read_numeric(p, n, v))) return malformed(f, n);
      __int128 unscaled;
      if (PG_UNLIKELY(!numeric_decimal(v, c.precision, c.scale, unscaled))) {
        numeric_text(f.text, v);
        return Status::bad_value;
      }
      ArrowDecimal d;
      ArrowDecimalInit(&d, 128, c.precision, c.scale);
      uint8_t bytes[16];
      std::memcpy(bytes, &unscaled, 16);  // little-endian, as Arrow stores it
      ArrowDecimalSetBytes(&d, bytes);
      return check(ArrowArrayAppendDecimal(a, &d));
    }
    case Kind::text:
      return append_text_form(a, c, p, n, scratch, f);
    case Kind::binary: {
      ArrowBufferView v;
      v.data.data = p;
      v.size_bytes = static_cast<int64_t>(n);
      return check(ArrowArrayAppendBytes(a, v));
    }
    case Kind::date: {
      if (PG_UNLIKELY(n != 4)) return malformed(f, n);
      const int32_t raw = static_cast<int32_t>(be32(p));
      const int64_t days = int64_t{raw} + kEpochDays;
      if (PG_UNLIKELY(raw == INT32_MAX || raw == INT32_MIN || days > INT32_MAX)) {
        if (raw == INT32_MAX || raw == INT32_MIN) {
          f.text = raw == INT32_MAX ? "infinity" : "-infinity";
        } else {
          date_text(f.text, days);
        }
        return Status::bad_value;
      }
      return check(ArrowArrayAppendInt(a, days));
    }
    case Kind::time: {
      if (PG_UNLIKELY(n != 8)) return malformed(f, n);
      const int64_t usecs = static_cast<int64_t>(be64(p));
      if (PG_UNLIKELY(usecs < 0 || usecs > kUsecsPerDay)) return malformed(f, n);
      return check(ArrowArrayAppendInt(a, usecs));
    }
    case Kind::timestamp:
    case Kind::timestamptz: {
      if (PG_UNLIKELY(n != 8)) return malformed(f, n);
      const int64_t usecs = static_cast<int64_t>(be64(p));
      int64_t unix_usecs;
      // ±infinity are INT64_MAX and INT64_MIN, which overflow here too.
      if (PG_UNLIKELY(__builtin_add_overflow(usecs, kEpochUsecs, &unix_usecs) ||
                      usecs == std::numeric_limits<int64_t>::min())) {
        stamp_text(f.text, usecs, c.kind == Kind::timestamptz);
        return Status::bad_value;
      }
      return check(ArrowArrayAppendInt(a, unix_usecs));
    }
    case Kind::interval: {
      if (PG_UNLIKELY(n != 16)) return malformed(f, n);
      const int64_t usecs = static_cast<int64_t>(be64(p));
      const int32_t days = static_cast<int32_t>(be32(p + 8));
      const int32_t months = static_cast<int32_t>(be32(p + 12));
      ArrowInterval v;
      ArrowIntervalInit(&v, NANOARROW_TYPE_INTERVAL_MONTH_DAY_NANO);
      const bool infinite = (usecs == std::numeric_limits<int64_t>::max() && days == INT32_MAX &&
                             months == INT32_MAX) ||
                            (usecs == std::numeric_limits<int64_t>::min() && days == INT32_MIN &&
                             months == INT32_MIN);
      if (PG_UNLIKELY(infinite || __builtin_mul_overflow(usecs, int64_t{1000}, &v.ns))) {
        interval_text(f.text, usecs, days, months);
        return Status::bad_value;
      }
      v.months = months;
      v.days = days;
      return check(ArrowArrayAppendInterval(a, &v));
    }
    case Kind::uuid: {
      if (PG_UNLIKELY(n != 16)) return malformed(f, n);
      ArrowBufferView v;
      v.data.data = p;
      v.size_bytes = 16;
      return check(ArrowArrayAppendBytes(a, v));
    }
  }
  return malformed(f, n);
}

// ---- Arrays: ndim, flags, element type, (size, lower bound) per dimension,
// then each element as a length (-1 for NULL) and its bytes ----

struct Reader {
  const char* p;
  const char* end;
  bool read32(int32_t& out) {
    if (end - p < 4) return false;
    out = static_cast<int32_t>(be32(p));
    p += 4;
    return true;
  }
};

struct ArrayHeader {
  int32_t ndim = 0;
  int32_t dims[kMaxDims]{};
};

// Reads the header up to the first element; false when it does not fit.
bool read_header(Reader& r, const ColumnPlan& c, ArrayHeader& h) {
  int32_t flags, element;
  if (!r.read32(h.ndim) || !r.read32(flags) || !r.read32(element) || h.ndim < 0 || h.ndim > kMaxDims ||
      (flags & ~1)) {
    return false;
  }
  if (c.element_oid && static_cast<Oid>(element) != c.element_oid) return false;
  int64_t total = 1;
  for (int k = 0; k < h.ndim; ++k) {
    int32_t lower;
    if (!r.read32(h.dims[k]) || !r.read32(lower) || h.dims[k] < 0) return false;
    total *= h.dims[k];
    // Every element takes at least its four length bytes.
    if (total > (r.end - r.p) / 4 + 1) return false;
  }
  return true;
}

class ArrayBuilder {
 public:
  ArrayBuilder(const ColumnPlan& c, ArrowArray* top, std::string& scratch, Failure& f)
      : c_(c), scratch_(scratch), f_(f) {
    levels_[0] = top;
    for (int d = 1; d <= c.ndims; ++d) levels_[d] = levels_[d - 1]->children[0];
  }

  // Appends one non-null array value (the list at the top level).
  Status append(const char* p, size_t n) {
    Reader r{p, p + n};
    ArrayHeader h;
    if (!read_header(r, c_, h)) return malformed(f_, n);
    if (h.ndim == 0) {
      if (r.p != r.end) return malformed(f_, n);
      return check(ArrowArrayFinishElement(levels_[0]));
    }
    if (h.ndim != c_.ndims) {
      f_.dims = h.ndim;
      return Status::bad_value;
    }
    Status s = level(r, h, 0);
    if (s == Status::bad_value && f_.malformed) f_.bytes = n;
    if (s != Status::ok) return s;
    if (r.p != r.end) return malformed(f_, n);
    return check(ArrowArrayFinishElement(levels_[0]));
  }

 private:
  // The elements of one dimension, appended into levels_[d + 1].
  Status level(Reader& r, const ArrayHeader& h, int d) {
    ArrowArray* child = levels_[d + 1];
    for (int32_t i = 0; i < h.dims[d]; ++i) {
      if (d + 1 < h.ndim) {
        Status s = level(r, h, d + 1);
        if (s != Status::ok) return s;
        if (ArrowArrayFinishElement(child) != NANOARROW_OK) return Status::no_memory;
        continue;
      }
      int32_t length;
      if (!r.read32(length) || length < -1 || length > r.end - r.p) return malformed(f_, 0);
      Status s;
      if (length == -1) {
        s = check(ArrowArrayAppendNull(child, 1));
      } else {
        s = append_value(child, c_, r.p, static_cast<size_t>(length), scratch_, f_);
        r.p += length;
      }
      if (s != Status::ok) return s;
    }
    return Status::ok;
  }

  const ColumnPlan& c_;
  std::string& scratch_;
  Failure& f_;
  ArrowArray* levels_[kMaxDims + 2]{};
};

void failure_message(std::string& err, const ColumnPlan& c, const Failure& f) {
  if (f.malformed) {
    err = "a binary value of " + std::to_string(f.bytes) + " bytes of column '" + c.name + "' (" + c.type +
          ") is not in the binary format of its type";
  } else if (f.dims) {
    err = "cannot convert a " + std::to_string(f.dims) + "-dimensional array of column '" + c.name + "' (" +
          c.type + ") to Arrow lists of " + std::to_string(c.ndims) +
          " levels (the column's first batch has arrays of that many dimensions)";
  } else {
    value_message(err, c, f.text.data(), f.text.size());
  }
}

}  // namespace

bool binary_buildable(const ColumnPlan& c) {
  if (c.kind != Kind::text) return true;
  switch (c.oid) {
    case kChar:
    case kName:
    case kText:
    case kJson:
    case kCidr:
    case kUnknown:
    case kInet:
    case kBpchar:
    case kVarchar:
    case kTimetz:
    case kNumeric:
    case kJsonb:
      return true;
    default:
      return false;
  }
}

int binary_array_dims(const PGresult* res, int col, int start, int stop) {
  int dims = 1;
  for (int i = start; i < stop; ++i) {
    if (PQgetisnull(res, i, col) || PQgetlength(res, i, col) < 4) continue;
    const int32_t d = static_cast<int32_t>(be32(PQgetvalue(res, i, col)));
    if (d > dims) dims = d;
  }
  return dims > kMaxDims ? kMaxDims : dims;
}

Status build_binary_column(const ColumnPlan& c, ArrowArray* a, const PGresult* res, int col, int start,
                           int stop, std::string& err) {
  std::string scratch;
  Failure f;
  if (!c.ndims && ArrowArrayReserve(a, stop - start) != NANOARROW_OK) return Status::no_memory;
  ArrayBuilder arrays(c, a, scratch, f);
  for (int i = start; i < stop; ++i) {
    const char* p = PQgetvalue(res, i, col);
    const size_t n = static_cast<size_t>(PQgetlength(res, i, col));
    Status s;
    // libpq gives a null as an empty value: only empty values need the null test.
    if (!n && PQgetisnull(res, i, col)) {
      s = check(ArrowArrayAppendNull(a, 1));
    } else if (c.ndims) {
      s = arrays.append(p, n);
    } else {
      s = append_value(a, c, p, n, scratch, f);
    }
    if (PG_UNLIKELY(s != Status::ok)) {
      if (s == Status::bad_value) {
        failure_message(err, c, f);
      } else if (s == Status::too_large) {
        err = "column '" + c.name +
              "' holds more than 2 GiB in one batch: fetch it with a smaller rows_per_batch";
      }
      return s;
    }
  }
  return Status::ok;
}

}  // namespace pg::arrow
