// The binary loaders and the OID table that picks them. Each reads the
// server's send format (network byte order) and checks the value's length
// before it reads a byte; where the text loaders refuse a value, the server's
// text of that value is written out so the DataError reads the same.
#include "adapt/load_binary.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "module/gc_rows.h"
#include "query/convert.h"
#include "wire/wire.h"

namespace pg::adapt {

namespace {

constexpr const char not_binary[] = "not in the binary format";
constexpr int64_t kUsecsPerDay = int64_t{86400} * 1000000;
constexpr int64_t kEpochDays = 10957;  // 2000-01-01, the server's epoch, from 1970-01-01

using wire::be16;
using wire::be32;
using wire::be64;
using wire::Civil;
using wire::civil_from_days;

// A value whose bytes do not fit its type; the message names the length, as
// the bytes themselves are no text.
Ref refuse_bytes(size_t length, const Column& column) {
  char text[48];
  auto end = std::to_chars(text, text + sizeof text - 8, length).ptr;
  std::memcpy(end, " bytes", 6);
  return refuse_value(text, static_cast<size_t>(end + 6 - text), column, not_binary);
}

Ref ascii_str(const char* text, size_t length) {
  Ref s = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
  if (PG_LIKELY(s)) std::memcpy(PyUnicode_DATA(s.get()), text, length);
  return s;
}

// ---- The server's text of a value the text loaders refuse ----

// Room for the longest date, time and offset text: "-infinity", or
// "5874897-12-31 23:59:59.999999+15:59:59 BC", and the longest interval.
struct Text {
  char buf[128];
  size_t n = 0;

  void put(const char* s) {
    for (; *s && n < sizeof buf; ++s) buf[n++] = *s;
  }
  void put(char c) {
    if (n < sizeof buf) buf[n++] = c;
  }
  // At least `width` digits, zero-padded; `v` not negative.
  void digits(int64_t v, int width) {
    char tmp[24];
    auto end = std::to_chars(tmp, tmp + sizeof tmp, v).ptr;
    for (auto len = end - tmp; len < width; ++len) put('0');
    for (char* q = tmp; q < end; ++q) put(*q);
  }
  void number(int64_t v) {
    char tmp[24];
    auto end = std::to_chars(tmp, tmp + sizeof tmp, v).ptr;
    for (char* q = tmp; q < end; ++q) put(*q);
  }
  // ".ffffff" with the trailing zeros dropped, nothing for zero.
  void fraction(int64_t micro) {
    if (micro == 0) return;
    int width = 6;
    while (micro % 10 == 0) {
      micro /= 10;
      --width;
    }
    put('.');
    digits(micro, width);
  }
};


struct Stamp {
  Civil date;
  int hour, minute, second, micro;
};

// Microseconds from the server's epoch, split into a date and a clock.
Stamp split_stamp(int64_t usecs) {
  int64_t days = usecs / kUsecsPerDay;
  int64_t rest = usecs % kUsecsPerDay;
  if (rest < 0) {
    rest += kUsecsPerDay;
    --days;
  }
  Stamp s;
  s.date = civil_from_days(days + kEpochDays);
  s.micro = static_cast<int>(rest % 1000000);
  rest /= 1000000;
  s.second = static_cast<int>(rest % 60);
  s.minute = static_cast<int>(rest / 60 % 60);
  s.hour = static_cast<int>(rest / 3600);
  return s;
}

inline bool in_python_range(const Civil& d) { return d.year >= 1 && d.year <= 9999; }

void put_date(Text& t, const Civil& d) {
  t.digits(d.year > 0 ? d.year : 1 - d.year, 4);
  t.put('-');
  t.digits(d.month, 2);
  t.put('-');
  t.digits(d.day, 2);
}

void put_clock(Text& t, int64_t hour, int minute, int second, int micro) {
  t.digits(hour, 2);
  t.put(':');
  t.digits(minute, 2);
  t.put(':');
  t.digits(second, 2);
  t.fraction(micro);
}

// +HH[:MM[:SS]], as the server writes an offset east of UTC.
void put_offset(Text& t, int east) {
  t.put(east >= 0 ? '+' : '-');
  int a = east >= 0 ? east : -east;
  t.digits(a / 3600, 2);
  if (a % 60) {
    t.put(':');
    t.digits(a / 60 % 60, 2);
    t.put(':');
    t.digits(a % 60, 2);
  } else if (a / 60 % 60) {
    t.put(':');
    t.digits(a / 60 % 60, 2);
  }
}

Ref refuse_text(const Text& t, const Column& column) {
  return refuse_value(t.buf, t.n, column, out_of_range);
}

// The text of a timestamp: infinity, or the date, the clock, the offset
// (`east` null for timestamp) and " BC".
Ref refuse_stamp(int64_t usecs, const int* east, const Column& column) {
  Text t;
  if (usecs == std::numeric_limits<int64_t>::max()) {
    t.put("infinity");
  } else if (usecs == std::numeric_limits<int64_t>::min()) {
    t.put("-infinity");
  } else {
    Stamp s = split_stamp(usecs);
    put_date(t, s.date);
    t.put(' ');
    put_clock(t, s.hour, s.minute, s.second, s.micro);
    if (east) put_offset(t, *east);
    if (s.date.year <= 0) t.put(" BC");
  }
  return refuse_text(t, column);
}

// ---- Numbers ----

Ref load_int2(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 2)) return refuse_bytes(n, c);
  return Ref::steal(PyLong_FromLong(static_cast<int16_t>(be16(p))));
}

Ref load_int4(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 4)) return refuse_bytes(n, c);
  return Ref::steal(PyLong_FromLong(static_cast<int32_t>(be32(p))));
}

Ref load_int8(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 8)) return refuse_bytes(n, c);
  return Ref::steal(PyLong_FromLongLong(static_cast<int64_t>(be64(p))));
}

Ref load_oid(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 4)) return refuse_bytes(n, c);
  return Ref::steal(PyLong_FromUnsignedLong(be32(p)));
}

// The text of a float4 is its shortest round-trip decimal (the server's
// default, extra_float_digits 1), which the text loader reads as a double:
// 1.1, not the float4's exact 1.100000023841858. The server takes no digits
// that fall exactly halfway to a neighbour (where to_chars() may, as the
// tie rounds back to the even float): those get one digit more.
double float4_text_value(float f) {
  char buf[48];
  auto end = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific).ptr;
  double d = f;
  std::from_chars(buf, end, d);
  const double below = (static_cast<double>(std::nextafter(f, -HUGE_VALF)) + f) / 2;
  const double above = (static_cast<double>(std::nextafter(f, HUGE_VALF)) + f) / 2;
  if (PG_LIKELY(d != below && d != above)) return d;
  // Digits after the point of the shortest form, one more each round.
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
  const char* point = static_cast<const char*>(std::memchr(buf, '.', static_cast<size_t>(end - buf)));
  int precision = e && point && point < e ? static_cast<int>(e - point - 1) : 0;
  for (++precision; precision <= 9; ++precision) {
    end = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, precision).ptr;
    std::from_chars(buf, end, d);
    float back = 0;
    std::from_chars(buf, end, back);
    if (d != below && d != above && back == f) return d;
  }
  return f;
}

Ref load_float4(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 4)) return refuse_bytes(n, c);
  const float f = std::bit_cast<float>(be32(p));
  if (PG_UNLIKELY(!std::isfinite(f))) {
    return Ref::steal(PyFloat_FromDouble(std::isnan(f) ? std::numeric_limits<double>::quiet_NaN() : f));
  }
  return Ref::steal(PyFloat_FromDouble(float4_text_value(f)));
}

Ref load_float8(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 8)) return refuse_bytes(n, c);
  const double d = std::bit_cast<double>(be64(p));
  return Ref::steal(PyFloat_FromDouble(std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d));
}

// ndigits, weight, sign, dscale, then base-10000 digits: written out as the
// server's text (the scale's trailing zeros included) for decimal.Decimal.
Ref load_numeric(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n < 8)) return refuse_bytes(n, c);
  const int ndigits = static_cast<int16_t>(be16(p));
  const int weight = static_cast<int16_t>(be16(p + 2));
  const uint16_t sign = be16(p + 4);
  const int dscale = static_cast<int16_t>(be16(p + 6));
  if (PG_UNLIKELY(ndigits < 0 || dscale < 0 || n != 8 + 2 * static_cast<size_t>(ndigits))) {
    return refuse_bytes(n, c);
  }
  const char* special = sign == 0xC000   ? "NaN"
                        : sign == 0xD000 ? "Infinity"
                        : sign == 0xF000 ? "-Infinity"
                                         : nullptr;
  if (PG_UNLIKELY(special)) {
    Ref s = ascii_str(special, std::strlen(special));
    if (!s) return s;
    return call_one(imports.decimal, std::move(s));
  }
  if (PG_UNLIKELY(sign != 0 && sign != 0x4000)) return refuse_bytes(n, c);
  const char* digits = p + 8;
  // Up to 4 digits per group of the integer part, a sign, a point, the scale.
  const size_t size = 4 * static_cast<size_t>(weight >= 0 ? weight + 1 : 1) + static_cast<size_t>(dscale) + 6;
  char stack[256];
  Scratch<char> heap;
  char* out = stack;
  if (size > sizeof stack) {
    heap = scratch_alloc<char>(size);
    if (!heap) {
      PyErr_NoMemory();
      return Ref();
    }
    out = heap.get();
  }
  char* q = out;
  auto group = [&](int d, unsigned& value) {
    value = d >= 0 && d < ndigits ? be16(digits + 2 * d) : 0;
    return value < 10000;
  };
  if (sign == 0x4000) *q++ = '-';
  int d = 0;
  unsigned g;
  if (weight < 0) {
    d = weight + 1;
    *q++ = '0';
  } else {
    for (; d <= weight; ++d) {
      if (!group(d, g)) return refuse_bytes(n, c);
      // The first group without its leading zeros.
      bool put = d > 0;
      for (unsigned div = 1000; div > 1; div /= 10) {
        unsigned digit = g / div % 10;
        put |= digit > 0;
        if (put) *q++ = static_cast<char>('0' + digit);
      }
      *q++ = static_cast<char>('0' + g % 10);
    }
  }
  if (dscale > 0) {
    *q++ = '.';
    char* end = q + dscale;
    for (int i = 0; i < dscale; ++d, i += 4) {
      if (!group(d, g)) return refuse_bytes(n, c);
      for (unsigned div = 1000; div > 0; div /= 10) {
        if (q < end) *q++ = static_cast<char>('0' + g / div % 10);
      }
    }
  }
  Ref s = ascii_str(out, static_cast<size_t>(q - out));
  if (!s) return s;
  return call_one(imports.decimal, std::move(s));
}

Ref load_bool(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 1)) return refuse_bytes(n, c);
  return Ref::newref(p[0] ? Py_True : Py_False);
}

// ---- Text, bytes and the types sent as their text ----

Ref load_text(const char* p, size_t n, const Column& c) {
  return decode_or_bytes(p, static_cast<Py_ssize_t>(n), c.encoding);
}

// "char" sends its one byte; its text writes a byte with the high bit set
// as \ooo, and NUL as nothing.
Ref load_char(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n > 1)) return refuse_bytes(n, c);
  const unsigned char ch = n ? static_cast<unsigned char>(p[0]) : 0;
  if (ch & 0x80) {
    const char octal[4] = {'\\', static_cast<char>('0' + (ch >> 6)), static_cast<char>('0' + (ch >> 3 & 7)),
                           static_cast<char>('0' + (ch & 7))};
    return ascii_str(octal, 4);
  }
  return ascii_str(p, ch ? 1 : 0);
}

Ref load_bytea(const char* p, size_t n, const Column&) {
  return Ref::steal(PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
}

Ref load_json(const char* p, size_t n, const Column& c) {
  Ref s = get_decoded_string(p, static_cast<Py_ssize_t>(n), c.encoding);
  if (PG_UNLIKELY(!s)) return s;
  return Ref::steal(PyObject_CallOneArg(imports.json_loads, s.get()));
}

// jsonb: a format version byte (1), then the value's text.
Ref load_jsonb(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n < 1 || p[0] != 1)) return refuse_bytes(n, c);
  return load_json(p + 1, n - 1, c);
}

Ref load_uuid(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 16)) return refuse_bytes(n, c);
  static constexpr char hex[] = "0123456789abcdef";
  char text[36];
  char* q = text;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *q++ = '-';
    const unsigned char b = static_cast<unsigned char>(p[i]);
    *q++ = hex[b >> 4];
    *q++ = hex[b & 15];
  }
  Ref s = ascii_str(text, sizeof text);
  if (!s) return s;
  return Ref::steal(PyObject_CallOneArg(imports.uuid, s.get()));
}

// family (2 for IPv4, 3 for IPv6), prefix bits, is_cidr, address length,
// address. inet comes back as an address when the prefix covers it all (its
// text then has no prefix), else as an interface; cidr as a network.
Ref load_net(const char* p, size_t n, const Column& c, bool cidr) {
  if (PG_UNLIKELY(n < 4)) return refuse_bytes(n, c);
  const unsigned char family = static_cast<unsigned char>(p[0]);
  const unsigned bits = static_cast<unsigned char>(p[1]);
  const size_t size = static_cast<unsigned char>(p[3]);
  const bool v4 = family == 2;
  if (PG_UNLIKELY((!v4 && family != 3) || size != (v4 ? 4u : 16u) || n != 4 + size || bits > 8 * size)) {
    return refuse_bytes(n, c);
  }
  Ref address = Ref::steal(PyBytes_FromStringAndSize(p + 4, static_cast<Py_ssize_t>(size)));
  if (!address) return address;
  if (!cidr && bits == 8 * size) {
    return Ref::steal(PyObject_CallOneArg(v4 ? imports.ipv4_address : imports.ipv6_address, address.get()));
  }
  Ref prefix = Ref::steal(PyLong_FromUnsignedLong(bits));
  if (!prefix) return prefix;
  Ref arg = Ref::steal(PyTuple_Pack(2, address.get(), prefix.get()));
  if (!arg) return arg;
  PyObject* cls = cidr ? (v4 ? imports.ipv4_network : imports.ipv6_network)
                       : (v4 ? imports.ipv4_interface : imports.ipv6_interface);
  return Ref::steal(PyObject_CallOneArg(cls, arg.get()));
}

Ref load_inet(const char* p, size_t n, const Column& c) { return load_net(p, n, c, false); }
Ref load_cidr(const char* p, size_t n, const Column& c) { return load_net(p, n, c, true); }

// ---- Dates and times ----

// Days from the server's epoch; INT32_MAX and INT32_MIN are ±infinity.
Ref load_date(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 4)) return refuse_bytes(n, c);
  const int32_t days = static_cast<int32_t>(be32(p));
  const Civil d = civil_from_days(int64_t{days} + kEpochDays);
  if (PG_UNLIKELY(!in_python_range(d) || days == std::numeric_limits<int32_t>::max() ||
                  days == std::numeric_limits<int32_t>::min())) {
    Text t;
    if (days == std::numeric_limits<int32_t>::max()) {
      t.put("infinity");
    } else if (days == std::numeric_limits<int32_t>::min()) {
      t.put("-infinity");
    } else {
      put_date(t, d);
      if (d.year <= 0) t.put(" BC");
    }
    return refuse_text(t, c);
  }
  PyDateTime_CAPI* api = imports.datetime;
  return Ref::steal(api->Date_FromDate(static_cast<int>(d.year), d.month, d.day, api->DateType));
}

// Microseconds since midnight, 24:00:00 included (which Python cannot hold).
bool read_clock(const char* p, int64_t& usecs) {
  usecs = static_cast<int64_t>(be64(p));
  return usecs >= 0 && usecs <= kUsecsPerDay;
}

Ref load_time(const char* p, size_t n, const Column& c) {
  int64_t usecs;
  if (PG_UNLIKELY(n != 8 || !read_clock(p, usecs))) return refuse_bytes(n, c);
  if (PG_UNLIKELY(usecs == kUsecsPerDay)) {
    Text t;
    t.put("24:00:00");
    return refuse_text(t, c);
  }
  const int64_t s = usecs / 1000000;
  PyDateTime_CAPI* api = imports.datetime;
  return Ref::steal(api->Time_FromTime(static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                                       static_cast<int>(s % 60), static_cast<int>(usecs % 1000000), Py_None,
                                       api->TimeType));
}

// The clock, then the zone in seconds west of UTC.
Ref load_timetz(const char* p, size_t n, const Column& c) {
  int64_t usecs;
  if (PG_UNLIKELY(n != 12 || !read_clock(p, usecs))) return refuse_bytes(n, c);
  const int32_t west = static_cast<int32_t>(be32(p + 8));
  // The server keeps offsets within ±15:59:59.
  if (PG_UNLIKELY(west <= -86400 || west >= 86400)) return refuse_bytes(n, c);
  const int east = -west;
  if (PG_UNLIKELY(usecs == kUsecsPerDay)) {
    Text t;
    t.put("24:00:00");
    put_offset(t, east);
    return refuse_text(t, c);
  }
  Ref zone = fixed_zone(east);
  if (!zone) return zone;
  const int64_t s = usecs / 1000000;
  PyDateTime_CAPI* api = imports.datetime;
  return Ref::steal(api->Time_FromTime(static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                                       static_cast<int>(s % 60), static_cast<int>(usecs % 1000000),
                                       zone.get(), api->TimeType));
}

Ref stamp_value(const Stamp& s, PyObject* zone, int fold) {
  PyDateTime_CAPI* api = imports.datetime;
  return Ref::steal(api->DateTime_FromDateAndTimeAndFold(static_cast<int>(s.date.year), s.date.month,
                                                         s.date.day, s.hour, s.minute, s.second, s.micro,
                                                         zone, fold, api->DateTimeType));
}

inline bool is_infinite(int64_t usecs) {
  return usecs == std::numeric_limits<int64_t>::max() || usecs == std::numeric_limits<int64_t>::min();
}

// The server's timestamps run from 4714-11-24 BC to the start of 294277;
// outside, only ±infinity. (Within it, adding an offset cannot overflow.)
inline bool is_timestamp(int64_t usecs) {
  return is_infinite(usecs) || (usecs >= -211813488000000000 && usecs < 9223371331200000000);
}

// Microseconds from the server's epoch; INT64_MAX and INT64_MIN are ±infinity.
Ref load_timestamp(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 8)) return refuse_bytes(n, c);
  const int64_t usecs = static_cast<int64_t>(be64(p));
  if (PG_UNLIKELY(!is_timestamp(usecs))) return refuse_bytes(n, c);
  const Stamp s = split_stamp(usecs);
  if (PG_UNLIKELY(is_infinite(usecs) || !in_python_range(s.date))) return refuse_stamp(usecs, nullptr, c);
  return stamp_value(s, Py_None, 0);
}

// The seconds east of UTC that `zone` gives a naive datetime.
bool zone_offset(PyObject* zone, PyObject* naive, int& east) {
  Ref delta = Ref::steal(PyObject_CallMethodOneArg(zone, imports.str_utcoffset, naive));
  if (!delta) return false;
  if (!PyObject_TypeCheck(delta.get(), imports.datetime->DeltaType)) {
    PyErr_SetString(PyExc_TypeError, "utcoffset() of the session zone is not a timedelta");
    return false;
  }
  east = PyDateTime_DELTA_GET_DAYS(delta.get()) * 86400 + PyDateTime_DELTA_GET_SECONDS(delta.get());
  return true;
}

// An instant, shown in the session zone (a ZoneInfo: choose_binary_loader
// takes no other): the value the text loader makes of the server's local
// time and offset.
Ref load_timestamptz(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 8)) return refuse_bytes(n, c);
  const int64_t usecs = static_cast<int64_t>(be64(p));
  if (PG_UNLIKELY(!is_timestamp(usecs))) return refuse_bytes(n, c);
  if (PG_UNLIKELY(is_infinite(usecs))) return refuse_stamp(usecs, nullptr, c);
  PyObject* zone = c.zone;
  const Stamp utc = split_stamp(usecs);
  if (PG_LIKELY(in_python_range(utc.date))) {
    // The UTC fields with the zone attached are what the zone's fromutc()
    // takes (astimezone() ends in the same call, after more work).
    Ref value = stamp_value(utc, zone, 0);
    if (!value) return value;
    Ref local = Ref::steal(PyObject_CallMethodOneArg(zone, imports.str_fromutc, value.get()));
    if (PG_LIKELY(local) || !PyErr_ExceptionMatches(PyExc_OverflowError)) return local;
    PyErr_Clear();
  }
  // Past the edge of Python's years in UTC or in the zone: the zone's offset
  // at that edge gives the local time the server wrote.
  const bool low = utc.date.year < 5000;
  Stamp edge{{low ? 1 : 9999, low ? 1 : 12, low ? 1 : 31}, low ? 0 : 23, low ? 0 : 59, low ? 0 : 59, 0};
  Ref naive = stamp_value(edge, Py_None, 0);
  if (!naive) return naive;
  int east;
  if (!zone_offset(zone, naive.get(), east)) return Ref();
  const int64_t local_usecs = usecs + int64_t{east} * 1000000;
  const Stamp local = split_stamp(local_usecs);
  if (in_python_range(local.date)) return stamp_value(local, zone, 0);
  return refuse_stamp(local_usecs, &east, c);
}

// The server's postgres-style text of an interval, for the message of one
// that timedelta cannot hold.
Ref refuse_interval(int64_t usecs, int32_t days, int32_t months, const Column& c) {
  Text t;
  bool is_zero = true;
  bool is_before = false;
  auto part = [&](int64_t value, const char* unit) {
    if (value == 0) return;
    if (!is_zero) t.put(' ');
    if (is_before && value > 0) t.put('+');
    if (value < 0) t.put('-');
    t.number(value < 0 ? -value : value);
    t.put(' ');
    t.put(unit);
    if (value != 1) t.put('s');
    is_before = value < 0;
    is_zero = false;
  };
  part(months / 12, "year");
  part(months % 12, "mon");
  part(days, "day");
  const int64_t hour = usecs / 3600000000;
  const int64_t rest = usecs % 3600000000;
  const int minute = static_cast<int>(rest / 60000000);
  const int second = static_cast<int>(rest / 1000000 % 60);
  const int micro = static_cast<int>(rest % 1000000);
  if (is_zero || usecs != 0) {
    if (!is_zero) t.put(' ');
    if (usecs < 0) {
      t.put('-');
    } else if (is_before) {
      t.put('+');
    }
    put_clock(t, hour < 0 ? -hour : hour, minute < 0 ? -minute : minute, second < 0 ? -second : second,
              micro < 0 ? -micro : micro);
  }
  return refuse_text(t, c);
}

// Microseconds, days, months: as the text loader counts them, a year (twelve
// months) is 365 days and each further month 30.
Ref load_interval(const char* p, size_t n, const Column& c) {
  if (PG_UNLIKELY(n != 16)) return refuse_bytes(n, c);
  const int64_t usecs = static_cast<int64_t>(be64(p));
  const int32_t day_count = static_cast<int32_t>(be32(p + 8));
  const int32_t months = static_cast<int32_t>(be32(p + 12));
  int64_t days = int64_t{months / 12} * 365 + int64_t{months % 12} * 30 + day_count;
  int64_t extra = usecs / kUsecsPerDay;
  int64_t rest = usecs % kUsecsPerDay;
  if (rest < 0) {
    rest += kUsecsPerDay;
    --extra;
  }
  days += extra;
  if (PG_UNLIKELY(days > 999999999 || days < -999999999)) return refuse_interval(usecs, day_count, months, c);
  PyDateTime_CAPI* api = imports.datetime;
  return Ref::steal(api->Delta_FromDelta(static_cast<int>(days), static_cast<int>(rest / 1000000),
                                         static_cast<int>(rest % 1000000), 1, api->DeltaType));
}

// ---- Arrays ----

// After the header, what is left of the value.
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

constexpr int kMaxDims = 6;

// One level of nested lists, built untracked as the text loader builds them
// (the fetch tracks them once the rows are filled). False with an exception
// set, or with `bad` for bytes that do not fit.
bool build_level(Reader& r, const int32_t* dims, int level, int ndim, const Column& c, Ref& out, bool& bad) {
  Ref list = Ref::steal(PyList_New(dims[level]));
  if (!list) return false;
  hide(list.get());
  for (int32_t i = 0; i < dims[level]; ++i) {
    Ref item;
    if (level + 1 < ndim) {
      if (!build_level(r, dims, level + 1, ndim, c, item, bad)) return false;
    } else {
      int32_t length;
      if (!r.read32(length) || length < -1 || length > r.end - r.p) {
        bad = true;
        return false;
      }
      if (length == -1) {
        item = Ref::newref(Py_None);
      } else {
        item = c.element(r.p, static_cast<size_t>(length), c);
        if (!item) return false;
        r.p += length;
      }
    }
    PyList_SET_ITEM(list.get(), i, item.release());
  }
  out = std::move(list);
  return true;
}

// Dimensions, a has-nulls flag, the element type, a size and lower bound per
// dimension, then each element as a length (-1 for NULL) and its bytes. The
// lower bounds are dropped, as the text loader drops them.
Ref load_array(const char* p, size_t n, const Column& c) {
  Reader r{p, p + n};
  int32_t ndim, flags, element;
  if (!r.read32(ndim) || !r.read32(flags) || !r.read32(element) || ndim < 0 || ndim > kMaxDims ||
      (flags & ~1) || static_cast<Oid>(element) != c.element_oid) {
    return refuse_bytes(n, c);
  }
  int32_t dims[kMaxDims];
  int64_t total = 1;
  for (int k = 0; k < ndim; ++k) {
    int32_t lower;
    if (!r.read32(dims[k]) || !r.read32(lower) || dims[k] < 0) return refuse_bytes(n, c);
    total *= dims[k];
    // Every element takes at least its four length bytes.
    if (total > (r.end - r.p) / 4 + 1) return refuse_bytes(n, c);
  }
  if (ndim == 0) {
    if (r.p != r.end) return refuse_bytes(n, c);
    Ref empty = Ref::steal(PyList_New(0));
    if (empty) hide(empty.get());
    return empty;
  }
  Ref out;
  bool bad = false;
  if (!build_level(r, dims, 0, ndim, c, out, bad)) return bad ? refuse_bytes(n, c) : Ref();
  if (r.p != r.end) return refuse_bytes(n, c);
  return out;
}

// clang-format off
Loader scalar_loader(Oid oid, PyObject* zone) {
  switch (oid) {
    case kOidInt2: return load_int2;
    case kOidInt4: return load_int4;
    case kOidInt8: return load_int8;
    case kOidOid: return load_oid;
    case kOidFloat4: return load_float4;
    case kOidFloat8: return load_float8;
    case kOidNumeric: return load_numeric;
    case kOidBool: return load_bool;
    case kOidText: case kOidVarchar: case kOidBpchar: case kOidName: case kOidUnknownLiteral: return load_text;
    case kOidChar: return load_char;
    case kOidBytea: return load_bytea;
    case kOidJson: return load_json;
    case kOidJsonb: return load_jsonb;
    case kOidUuid: return load_uuid;
    case kOidInet: return load_inet;
    case kOidCidr: return load_cidr;
    case kOidDate: return load_date;
    case kOidTime: return load_time;
    case kOidTimetz: return load_timetz;
    case kOidTimestamp: return load_timestamp;
    case kOidTimestamptz:
      return zone && zone != Py_None ? load_timestamptz : nullptr;
    case kOidInterval: return load_interval;
    default: return nullptr;
  }
}
// clang-format on

}  // namespace

bool choose_binary_loader(Column& column, Oid oid, PyObject* zone) {
  column.oid = oid;
  column.func = nullptr;
  column.element = nullptr;
  column.element_oid = 0;
  column.zone = zone;
  column.delim = ',';
  const Oid element = array_element(oid);
  if (!element) {
    column.load = scalar_loader(oid, zone);
    return column.load != nullptr;
  }
  column.element = scalar_loader(element, zone);
  column.element_oid = element;
  column.load = load_array;
  return column.element != nullptr;
}

bool has_binary_loader(Oid oid, PyObject* zone) {
  const Oid element = array_element(oid);
  return scalar_loader(element ? element : oid, zone) != nullptr;
}

}  // namespace pg::adapt
