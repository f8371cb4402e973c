// Dumpers by Python type: exact built-in types are recognised by a pointer
// compare, subclasses and the library classes (decimal, uuid, ipaddress,
// datetime) after them. Text is written straight into the caller's buffer.
#include "adapt/dump.h"
#include "copy/copy.h"

#include <climits>
#include <cstdio>

namespace pg::adapt {

bool ByteBuffer::grow(size_t n) {
  size_t want = size_ + n;
  if (PG_UNLIKELY(want < n || want > static_cast<size_t>(PY_SSIZE_T_MAX))) {
    PyErr_NoMemory();
    return false;
  }
  size_t capacity = capacity_ ? capacity_ : 256;
  while (capacity < want) capacity = capacity > static_cast<size_t>(PY_SSIZE_T_MAX) / 2 ? want : capacity * 2;
  char* p = static_cast<char*>(PyMem_Realloc(data_, capacity));
  if (!p) {
    PyErr_NoMemory();
    return false;
  }
  data_ = p;
  capacity_ = capacity;
  return true;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Owns a buffer view for the length of a dump.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  bool get(PyObject* v) {
    if (PyObject_GetBuffer(v, &view_, PyBUF_FULL_RO) < 0) return false;
    held_ = true;
    return true;
  }
  Py_buffer& view() { return view_; }

 private:
  Py_buffer view_;
  bool held_ = false;
};

void raise_cannot_adapt(PyObject* v) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(v)));
  if (!name) return;
  PyErr_Format(ProgrammingError, "cannot adapt type '%U'", name.get());
}

// Writes `n` digits of `value`, zero-padded.
inline char* put_digits(char* p, long value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + n;
}

// The decimal digits of a signed 64-bit value.
inline char* put_integer(char* p, long long value) {
  char digits[24];
  char* end = digits + sizeof digits;
  const char* d = decimal_digits(end, value);
  size_t n = static_cast<size_t>(end - d);
  std::memcpy(p, d, n);
  return p + n;
}

// A str in the client encoding. ASCII text is its own UTF-8 form, read in
// place; other text comes from the str's UTF-8 form or the codec.
bool write_str(PyObject* s, const DumpContext& ctx, ByteBuffer& out) {
  const char* data;
  Py_ssize_t length;
  Ref encoded;
  if (PG_LIKELY(ctx.encoding == pg_encoding_utf8)) {
    if (PG_UNLIKELY(PyUnicode_READY(s) < 0)) return false;
    if (PG_LIKELY(PyUnicode_IS_ASCII(s))) {
      data = static_cast<const char*>(PyUnicode_DATA(s));
      length = PyUnicode_GET_LENGTH(s);
    } else {
      data = PyUnicode_AsUTF8AndSize(s, &length);
      if (!data) return false;
    }
  } else {
    encoded = get_encoded_string(s, ctx.encoding);
    if (!encoded) return false;
    data = PyBytes_AS_STRING(encoded.get());
    length = PyBytes_GET_SIZE(encoded.get());
  }
  if (PG_UNLIKELY(std::memchr(data, 0, static_cast<size_t>(length)) != nullptr)) {
    PyErr_SetString(PyExc_ValueError, "Query parameter contains a NUL byte");
    return false;
  }
  return out.append(data, static_cast<size_t>(length));
}

// str(value) as text: the library classes whose text form is their str().
bool write_str_of(PyObject* v, const DumpContext& ctx, ByteBuffer& out) {
  Ref text = Ref::steal(PyObject_Str(v));
  return text && write_str(text.get(), ctx, out);
}

// An int: int4 when it fits, int8 when that fits, else numeric from its
// decimal digits, the types PostgreSQL gives an integer literal. Functions
// taking an int4 (substr, round, make_date, most users' own) then accept the
// value as they would the literal, and a larger type takes a smaller one.
bool write_int(PyObject* v, const DumpContext& ctx, ByteBuffer& out, Dumped& d) {
  int overflow;
  long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (PG_UNLIKELY(overflow)) {
    // int's own repr: a subclass (an IntEnum) must not send its name.
    Ref text = Ref::steal(PyLong_Type.tp_repr(v));
    d.oid = kOidNumeric;
    return text && write_str(text.get(), ctx, out);
  }
  if (PG_UNLIKELY(value == -1 && PyErr_Occurred())) return false;
  char* p = out.reserve(24);
  if (PG_UNLIKELY(!p)) return false;
  out.commit(put_integer(p, value));
  d.oid = value >= INT32_MIN && value <= INT32_MAX ? kOidInt4 : kOidInt8;
  return true;
}

bool write_float(double value, ByteBuffer& out) {
  char* p = out.reserve(kFloatTextMax);
  if (PG_UNLIKELY(!p)) return false;
  if (PG_UNLIKELY(!std::isfinite(value))) {
    const char* text = std::isnan(value) ? "NaN" : value < 0 ? "-Infinity" : "Infinity";
    size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    out.commit(p + n);
    return true;
  }
  out.commit(p + float_repr(value, p));
  return true;
}

// Any buffer: its bytes as they are (binary bytea) or as bytea hex text.
bool write_bytes(PyObject* v, ByteBuffer& out, bool as_text, Dumped& d) {
  const char* data;
  size_t length;
  BufferView view;
  Scratch<char> contiguous;
  if (PyBytes_Check(v)) {
    data = PyBytes_AS_STRING(v);
    length = static_cast<size_t>(PyBytes_GET_SIZE(v));
  } else {
    if (!view.get(v)) return false;
    Py_buffer& b = view.view();
    length = static_cast<size_t>(b.len);
    if (PyBuffer_IsContiguous(&b, 'C')) {
      data = static_cast<const char*>(b.buf);
    } else {
      contiguous = scratch_alloc<char>(length);
      if (!contiguous) {
        PyErr_NoMemory();
        return false;
      }
      if (PyBuffer_ToContiguous(contiguous.get(), &b, b.len, 'C') < 0) return false;
      data = contiguous.get();
    }
  }
  d.oid = kOidBytea;
  if (!as_text) {
    if (PG_UNLIKELY(length > static_cast<size_t>(INT_MAX))) {
      PyErr_SetString(PyExc_ValueError, "bytes parameter too large");
      return false;
    }
    d.binary = true;
    return out.append(data, length);
  }
  if (PG_UNLIKELY(length > static_cast<size_t>(PY_SSIZE_T_MAX / 2 - 2))) {
    PyErr_NoMemory();
    return false;
  }
  char* p = out.reserve(2 + 2 * length);
  if (PG_UNLIKELY(!p)) return false;
  *p++ = '\\';
  *p++ = 'x';
  const unsigned char* s = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    *p++ = kHex[s[i] >> 4];
    *p++ = kHex[s[i] & 15];
  }
  out.commit(p);
  return true;
}

// The UTC offset of an aware date-time or time in seconds east of UTC;
// `aware` false for a naive one (no tzinfo, or a tzinfo whose utcoffset() is
// None).
bool utc_offset(PyObject* v, PyObject* tzinfo, long& seconds, bool& aware) {
  aware = false;
  seconds = 0;
  if (tzinfo == Py_None) return true;
  if (tzinfo == PyDateTime_TimeZone_UTC) {  // its utcoffset() is always zero
    aware = true;
    return true;
  }
  Ref offset = Ref::steal(PyObject_CallMethodNoArgs(v, imports.str_utcoffset));
  if (!offset) return false;
  if (offset.get() == Py_None) return true;
  if (!PyDelta_Check(offset.get())) {
    PyErr_SetString(PyExc_TypeError, "utcoffset() must return a timedelta or None");
    return false;
  }
  if (PyDateTime_DELTA_GET_MICROSECONDS(offset.get()) != 0) {
    PyErr_SetString(DataError, "cannot adapt a UTC offset with microseconds");
    return false;
  }
  seconds = PyDateTime_DELTA_GET_DAYS(offset.get()) * 86400L + PyDateTime_DELTA_GET_SECONDS(offset.get());
  aware = true;
  return true;
}

// The UTC offset of an aware date-time or time as "+hh:mm[:ss]"; nothing
// for a naive one. `aware` tells which.
bool write_offset(PyObject* v, PyObject* tzinfo, ByteBuffer& out, bool& aware) {
  long seconds;
  if (!utc_offset(v, tzinfo, seconds, aware)) return false;
  if (!aware) return true;
  char* p = out.reserve(16);
  if (PG_UNLIKELY(!p)) return false;
  *p++ = seconds < 0 ? '-' : '+';
  if (seconds < 0) seconds = -seconds;
  p = put_digits(p, seconds / 3600, 2);
  *p++ = ':';
  p = put_digits(p, seconds / 60 % 60, 2);
  if (seconds % 60) {
    *p++ = ':';
    p = put_digits(p, seconds % 60, 2);
  }
  out.commit(p);
  return true;
}

char* put_date(char* p, PyObject* v) {
  p = put_digits(p, PyDateTime_GET_YEAR(v), 4);
  *p++ = '-';
  p = put_digits(p, PyDateTime_GET_MONTH(v), 2);
  *p++ = '-';
  return put_digits(p, PyDateTime_GET_DAY(v), 2);
}

char* put_clock(char* p, int hour, int minute, int second, int microsecond) {
  p = put_digits(p, hour, 2);
  *p++ = ':';
  p = put_digits(p, minute, 2);
  *p++ = ':';
  p = put_digits(p, second, 2);
  if (microsecond) {
    *p++ = '.';
    p = put_digits(p, microsecond, 6);
  }
  return p;
}

bool write_datetime(PyObject* v, ByteBuffer& out, Dumped& d) {
  char* p = out.reserve(32);
  if (PG_UNLIKELY(!p)) return false;
  p = put_date(p, v);
  *p++ = ' ';
  p = put_clock(p, PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
                PyDateTime_DATE_GET_MICROSECOND(v));
  out.commit(p);
  bool aware;
  if (!write_offset(v, PyDateTime_DATE_GET_TZINFO(v), out, aware)) return false;
  d.oid = aware ? kOidTimestamptz : kOidTimestamp;
  return true;
}

bool write_date(PyObject* v, ByteBuffer& out, Dumped& d) {
  char* p = out.reserve(16);
  if (PG_UNLIKELY(!p)) return false;
  out.commit(put_date(p, v));
  d.oid = kOidDate;
  return true;
}

bool write_time(PyObject* v, ByteBuffer& out, Dumped& d) {
  char* p = out.reserve(24);
  if (PG_UNLIKELY(!p)) return false;
  out.commit(put_clock(p, PyDateTime_TIME_GET_HOUR(v), PyDateTime_TIME_GET_MINUTE(v),
                       PyDateTime_TIME_GET_SECOND(v), PyDateTime_TIME_GET_MICROSECOND(v)));
  bool aware;
  if (!write_offset(v, PyDateTime_TIME_GET_TZINFO(v), out, aware)) return false;
  d.oid = aware ? kOidTimetz : kOidTime;
  return true;
}

// A timedelta as days and seconds, each with its own sign: "-1 days
// +86399.5 seconds". Under IntervalStyle sql_standard a leading minus
// applies to every field that has no sign of its own, so the explicit plus
// keeps the value the same under every style (the seconds of a timedelta
// are never negative). Parameters and COPY rows both come here.
bool write_interval(PyObject* v, ByteBuffer& out, Dumped& d) {
  char* p = out.reserve(64);
  if (PG_UNLIKELY(!p)) return false;
  int days = PyDateTime_DELTA_GET_DAYS(v);
  int seconds = PyDateTime_DELTA_GET_SECONDS(v);
  int microseconds = PyDateTime_DELTA_GET_MICROSECONDS(v);
  int n = microseconds ? std::snprintf(p, 64, "%d days +%d.%06d seconds", days, seconds, microseconds)
                       : std::snprintf(p, 64, "%d days +%d seconds", days, seconds);
  out.commit(p + n);
  d.oid = kOidInterval;
  return true;
}

// ---- Binary forms: the server's own send/receive formats, big-endian ----

inline void put_be32(char* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}

inline void put_be64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}

bool put_binary32(ByteBuffer& out, uint32_t v, Oid oid, Dumped& d) {
  char* p = out.reserve(4);
  if (PG_UNLIKELY(!p)) return false;
  put_be32(p, v);
  out.commit(p + 4);
  d.oid = oid;
  d.binary = true;
  return true;
}

bool put_binary64(ByteBuffer& out, uint64_t v, Oid oid, Dumped& d) {
  char* p = out.reserve(8);
  if (PG_UNLIKELY(!p)) return false;
  put_be64(p, v);
  out.commit(p + 8);
  d.oid = oid;
  d.binary = true;
  return true;
}

// An int as write_int() types it. Both widths are written as the eight bytes
// of an int8, an int4 sending only the last four: a set of a pipeline whose
// int4 runs on a statement prepared for an int8 then sends all eight (the
// big-endian int8 of a value in int4 range ends with its int4 form). Beyond
// int8 the value goes as numeric text.
bool write_int_binary(PyObject* v, const DumpContext& ctx, ByteBuffer& out, Dumped& d) {
  int overflow;
  long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (PG_UNLIKELY(overflow)) return write_int(v, ctx, out, d);
  if (PG_UNLIKELY(value == -1 && PyErr_Occurred())) return false;
  const bool int4 = value >= INT32_MIN && value <= INT32_MAX;
  if (!put_binary64(out, static_cast<uint64_t>(value), int4 ? kOidInt4 : kOidInt8, d)) return false;
  if (int4) d.offset += 4;
  return true;
}

// A float8 by its IEEE bits: -0.0, the infinities and NaN as the text gives
// them (the server has one NaN).
bool write_float_binary(double value, ByteBuffer& out, Dumped& d) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return put_binary64(out, bits, kOidFloat8, d);
}

bool write_bool_binary(bool value, ByteBuffer& out, Dumped& d) {
  if (!out.put(value ? 1 : 0)) return false;
  d.oid = kOidBool;
  d.binary = true;
  return true;
}

// The days from 2000-01-01, the server's epoch, to a date of the proleptic
// Gregorian calendar (which both the server and Python use).
long long days_since_2000(int year, int month, int day) {
  const long long y = year - (month <= 2);
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 - 10957;  // from 1970-01-01, then from 2000-01-01
}

constexpr long long kMicros = 1000000;
// The server refuses a UTC offset of 16 hours or more in text; such values
// go as text, so that they fail as they always did.
constexpr long kOffsetLimit = 16 * 3600;

inline bool refused_offset(bool aware, long offset) {
  return aware && (offset >= kOffsetLimit || offset <= -kOffsetLimit);
}

bool write_date_binary(PyObject* v, ByteBuffer& out, Dumped& d) {
  const long long days =
      days_since_2000(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
  return put_binary32(out, static_cast<uint32_t>(days), kOidDate, d);
}

// A timestamp as microseconds from 2000-01-01 00:00: the wall-clock time of
// a naive value, the UTC instant of an aware one (timestamptz).
bool write_datetime_binary(PyObject* v, ByteBuffer& out, Dumped& d) {
  long offset;
  bool aware;
  if (!utc_offset(v, PyDateTime_DATE_GET_TZINFO(v), offset, aware)) return false;
  if (PG_UNLIKELY(refused_offset(aware, offset))) return write_datetime(v, out, d);
  const long long days =
      days_since_2000(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
  const long long seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(v) * 3600LL +
                            PyDateTime_DATE_GET_MINUTE(v) * 60LL + PyDateTime_DATE_GET_SECOND(v) - offset;
  const long long micros = seconds * kMicros + PyDateTime_DATE_GET_MICROSECOND(v);
  return put_binary64(out, static_cast<uint64_t>(micros), aware ? kOidTimestamptz : kOidTimestamp, d);
}

// time: microseconds from midnight; timetz adds the zone as seconds west of
// UTC, as the server keeps it.
bool write_time_binary(PyObject* v, ByteBuffer& out, Dumped& d) {
  long offset;
  bool aware;
  if (!utc_offset(v, PyDateTime_TIME_GET_TZINFO(v), offset, aware)) return false;
  if (PG_UNLIKELY(refused_offset(aware, offset))) return write_time(v, out, d);
  const long long micros = (PyDateTime_TIME_GET_HOUR(v) * 3600LL + PyDateTime_TIME_GET_MINUTE(v) * 60LL +
                            PyDateTime_TIME_GET_SECOND(v)) * kMicros + PyDateTime_TIME_GET_MICROSECOND(v);
  if (!aware) return put_binary64(out, static_cast<uint64_t>(micros), kOidTime, d);
  char* p = out.reserve(12);
  if (PG_UNLIKELY(!p)) return false;
  put_be64(p, static_cast<uint64_t>(micros));
  put_be32(p + 8, static_cast<uint32_t>(-offset));
  out.commit(p + 12);
  d.oid = kOidTimetz;
  d.binary = true;
  return true;
}

// An interval as the text's "D days +S.U seconds" reads: the seconds in the
// time field (not carried into days), the days in the day field, no months.
bool write_interval_binary(PyObject* v, ByteBuffer& out, Dumped& d) {
  char* p = out.reserve(16);
  if (PG_UNLIKELY(!p)) return false;
  const long long micros =
      PyDateTime_DELTA_GET_SECONDS(v) * kMicros + PyDateTime_DELTA_GET_MICROSECONDS(v);
  put_be64(p, static_cast<uint64_t>(micros));
  put_be32(p + 8, static_cast<uint32_t>(PyDateTime_DELTA_GET_DAYS(v)));
  put_be32(p + 12, 0);
  out.commit(p + 16);
  d.oid = kOidInterval;
  d.binary = true;
  return true;
}

// A uuid.UUID by its 128-bit value (its `int`), the sixteen bytes in order.
bool write_uuid_binary(PyObject* v, ByteBuffer& out, Dumped& d) {
  Ref value = Ref::steal(PyObject_GetAttr(v, imports.str_int));
  if (!value) return false;
  if (!PyLong_Check(value.get())) {
    PyErr_SetString(PyExc_TypeError, "UUID.int must be an int");
    return false;
  }
  Ref shift = Ref::steal(PyLong_FromLong(64));
  if (!shift) return false;
  Ref high = Ref::steal(PyNumber_Rshift(value.get(), shift.get()));
  if (!high) return false;
  const unsigned long long hi = PyLong_AsUnsignedLongLong(high.get());
  if (hi == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  const unsigned long long lo = PyLong_AsUnsignedLongLongMask(value.get());
  if (lo == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  char* p = out.reserve(16);
  if (PG_UNLIKELY(!p)) return false;
  put_be64(p, hi);
  put_be64(p + 8, lo);
  out.commit(p + 16);
  d.oid = kOidUuid;
  d.binary = true;
  return true;
}

// A Decimal: its str(), with every NaN as the server's NaN; a signalling NaN
// has no counterpart and is refused.
bool write_decimal(PyObject* v, const DumpContext& ctx, ByteBuffer& out, Dumped& d) {
  Ref text = Ref::steal(PyObject_Str(v));
  if (!text) return false;
  d.oid = kOidNumeric;
  if (!PyUnicode_Check(text.get())) {
    PyErr_SetString(PyExc_TypeError, "__str__ returned non-string");
    return false;
  }
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!s) return false;
  const char* t = (n > 0 && (*s == '-' || *s == '+')) ? s + 1 : s;
  if (*t == 's' || *t == 'S') {
    PyErr_SetString(DataError, "cannot adapt a signalling NaN to numeric");
    return false;
  }
  if (*t == 'N' || *t == 'n') return out.append("NaN", 3);
  return write_str(text.get(), ctx, out);
}

// A Decimal in numeric's binary form, made from the text write_decimal()
// sends: base-10000 digits around the decimal point, the display scale the
// text's fraction has (trailing zeros count, as numeric_in counts them). Only
// the plain form ("-12.340") and NaN go so; exponents, infinities and very
// long values keep their text, and with it the server's own checks.
bool write_decimal_binary(PyObject* v, const DumpContext& ctx, ByteBuffer& out, Dumped& d) {
  Ref text = Ref::steal(PyObject_Str(v));
  if (!text) return false;
  if (!PyUnicode_Check(text.get()) || !PyUnicode_IS_ASCII(text.get())) return write_decimal(v, ctx, out, d);
  const char* s = static_cast<const char*>(PyUnicode_DATA(text.get()));
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text.get()));
  constexpr uint16_t kPos = 0x0000, kNeg = 0x4000, kNaN = 0xC000;
  constexpr size_t kMaxDigits = 1000;
  if (n == 3 && std::memcmp(s, "NaN", 3) == 0) {
    char* p = out.reserve(8);
    if (PG_UNLIKELY(!p)) return false;
    std::memset(p, 0, 8);
    p[4] = static_cast<char>(kNaN >> 8);
    out.commit(p + 8);
    d.oid = kOidNumeric;
    d.binary = true;
    return true;
  }
  size_t i = 0;
  const bool negative = n > 0 && s[0] == '-';
  if (negative) ++i;
  const size_t int_start = i;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  const size_t int_end = i;
  size_t frac_start = i, frac_end = i;
  if (i < n && s[i] == '.') {
    frac_start = ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    frac_end = i;
  }
  const size_t int_digits = int_end - int_start, frac_digits = frac_end - frac_start;
  if (i != n || int_digits == 0 || int_digits > kMaxDigits || frac_digits > kMaxDigits) {
    return write_decimal(v, ctx, out, d);
  }
  // The digits in groups of four: the integer part padded on the left, the
  // fraction on the right. Leading and trailing zero groups are dropped.
  const size_t int_groups = (int_digits + 3) / 4, frac_groups = (frac_digits + 3) / 4;
  uint16_t groups[(kMaxDigits + 3) / 4 * 2];
  size_t count = 0;
  auto digit = [&](long k) -> int {  // the k-th digit from the point (k < 0: integer part)
    if (k < 0) {
      const long at = static_cast<long>(int_end) + k;
      return at >= static_cast<long>(int_start) ? s[at] - '0' : 0;
    }
    return k < static_cast<long>(frac_digits) ? s[frac_start + static_cast<size_t>(k)] - '0' : 0;
  };
  for (long g = -static_cast<long>(int_groups); g < static_cast<long>(frac_groups); ++g) {
    const long first = g * 4;
    const int group = digit(first) * 1000 + digit(first + 1) * 100 + digit(first + 2) * 10 + digit(first + 3);
    groups[count++] = static_cast<uint16_t>(group);
  }
  size_t lead = 0;
  while (lead < count && groups[lead] == 0) ++lead;
  size_t end = count;
  while (end > lead && groups[end - 1] == 0) --end;
  const size_t ndigits = end - lead;
  const long weight = ndigits ? static_cast<long>(int_groups) - 1 - static_cast<long>(lead) : 0;
  char* p = out.reserve(8 + 2 * ndigits);
  if (PG_UNLIKELY(!p)) return false;
  auto put16 = [&p](uint16_t x) {
    *p++ = static_cast<char>(x >> 8);
    *p++ = static_cast<char>(x & 0xff);
  };
  put16(static_cast<uint16_t>(ndigits));
  put16(static_cast<uint16_t>(static_cast<int16_t>(weight)));
  put16(negative && ndigits ? kNeg : kPos);
  put16(static_cast<uint16_t>(frac_digits));
  for (size_t k = lead; k < end; ++k) put16(groups[k]);
  out.commit(p);
  d.oid = kOidNumeric;
  d.binary = true;
  return true;
}

// dict and the Json wrapper: json text as jsonb.
bool write_json(PyObject* obj, PyObject* dumps, const DumpContext& ctx, ByteBuffer& out, Dumped& d) {
  Ref text = Ref::steal(PyObject_CallOneArg(dumps ? dumps : imports.json_dumps, obj));
  if (!text) return false;
  d.oid = kOidJsonb;
  if (PyUnicode_Check(text.get())) return write_str(text.get(), ctx, out);
  if (PyBytes_Check(text.get())) {
    const char* s = PyBytes_AS_STRING(text.get());
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(text.get()));
    if (std::memchr(s, 0, n)) {
      PyErr_SetString(PyExc_ValueError, "Query parameter contains a NUL byte");
      return false;
    }
    return out.append(s, n);
  }
  PyErr_SetString(PyExc_TypeError, "the json dumps function must return str or bytes");
  return false;
}

// An object with `__raza_json__ = True`: dumps its `obj` with its `dumps`
// when it has one. Returns 1 when dumped, 0 when `v` is no such wrapper, -1
// on error.
int write_json_wrapper(PyObject* v, const DumpContext& ctx, ByteBuffer& out, Dumped& d) {
  Ref marker = Ref::steal(PyObject_GetAttr(v, imports.str_raza_json));
  if (!marker) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (marker.get() != Py_True) return 0;
  Ref obj = Ref::steal(PyObject_GetAttr(v, imports.str_obj));
  if (!obj) return -1;
  Ref dumps = Ref::steal(PyObject_GetAttr(v, imports.str_dumps));
  if (!dumps) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
  } else if (dumps.get() == Py_None) {
    dumps.reset();
  }
  return write_json(obj.get(), dumps.get(), ctx, out, d) ? 1 : -1;
}

// The adapter registered for the type of `v` (exact type, then its MRO), or
// an empty owner. False with an exception set when the dict lookup fails.
// Comparing keys can run Python code that changes the dict or the MRO, so
// both the MRO and the adapter found are held.
bool find_adapter(PyObject* adapters, PyObject* v, Ref& found) {
  PyTypeObject* type = Py_TYPE(v);
  PyObject* item = PyDict_GetItemWithError(adapters, reinterpret_cast<PyObject*>(type));
  if (item || PyErr_Occurred()) {
    found = Ref::newref(item);
    return item != nullptr;
  }
  Ref mro = Ref::newref(type->tp_mro);
  if (!mro) return true;
  for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(mro.get()); ++i) {
    item = PyDict_GetItemWithError(adapters, PyTuple_GET_ITEM(mro.get(), i));
    if (item) {
      found = Ref::newref(item);
      return true;
    }
    if (PyErr_Occurred()) return false;
  }
  return true;
}

// The value an adapter makes of `v`, or `v` itself when none applies (held
// in `adapted` either way; `applied` tells which). False with the adapter's
// exception set.
bool adapt(PyObject* v, const DumpContext& ctx, Ref& adapted, bool& applied) {
  Ref adapter;
  if (v != Py_None && ctx.adapters) {
    if (!find_adapter(ctx.adapters, v, adapter)) return false;
  }
  applied = static_cast<bool>(adapter);
  adapted = adapter ? Ref::steal(PyObject_CallOneArg(adapter.get(), v)) : Ref::newref(v);
  return static_cast<bool>(adapted);
}

// The forms a value may take: text only (COPY rows, array elements), text
// with bytes-like values in binary (parameters by default, and any value an
// adapter made), or every exact binary form the dumpers have.
enum class Form { text, bytes, binary };

bool dump_builtin(PyObject* v, DumpContext& ctx, ByteBuffer& out, Dumped& d, Form form);

// Array literals: the element type comes from the first non-None element.
// Later elements must be of that type, or of one the array type can widen
// to without changing any value (int4, int8, numeric); `type` is the Python
// type that set `element`, for the error.
struct ArrayState {
  Oid element = kOidUnknown;
  Ref type;
  bool multibyte = false;  // the encoding embeds ASCII bytes in its characters
};

// The element type that holds values of both types unchanged, or 0.
Oid widen_element(Oid a, Oid b) {
  if (a == b) return a;
  auto rank = [](Oid oid) { return oid == kOidInt4 ? 1 : oid == kOidInt8 ? 2 : oid == kOidNumeric ? 3 : 0; };
  const int ra = rank(a), rb = rank(b);
  if (ra && rb) return ra > rb ? a : b;
  return kOidUnknown;
}

// Takes element type `oid` of a value of Python type `type` into the array;
// DataError when the array cannot hold it unchanged.
bool add_element_type(ArrayState& state, Oid oid, PyTypeObject* type) {
  if (!state.type) {
    state.element = oid;
    state.type = Ref::newref(reinterpret_cast<PyObject*>(type));
    return true;
  }
  const Oid widened = widen_element(state.element, oid);
  if (PG_LIKELY(widened != kOidUnknown)) {
    state.element = widened;
    return true;
  }
  Ref first = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(state.type.get())));
  Ref other = Ref::steal(PyType_GetName(type));
  if (!first || !other) return false;
  PyErr_Format(DataError, "cannot adapt a list of mixed types: '%U' (%s) and '%U' (%s)", first.get(),
               type_name(state.element), other.get(), type_name(oid));
  return false;
}

// Quoting is skipped only for the number and bool forms, which hold no
// character the array syntax gives a meaning to.
bool needs_quotes(Oid oid) {
  return !(oid == kOidInt4 || oid == kOidInt8 || oid == kOidNumeric || oid == kOidFloat8 || oid == kOidBool);
}

bool write_array(PyObject* list, DumpContext& ctx, ByteBuffer& out, ArrayState& state);

bool write_element(PyObject* item, DumpContext& ctx, ByteBuffer& out, ArrayState& state) {
  Ref adapted;
  bool applied;
  if (!adapt(item, ctx, adapted, applied)) return false;
  PyObject* v = adapted.get();
  if (v == Py_None) return out.append("NULL", 4);
  if (PyList_Check(v)) return write_array(v, ctx, out, state);
  ByteBuffer& text = ctx.scratch;
  text.clear();
  Dumped d{0, 0, kOidUnknown, false, false};
  if (!dump_builtin(v, ctx, text, d, Form::text)) return false;
  if (d.null) return out.append("NULL", 4);
  Oid oid = d.oid == kOidUnknown ? kOidText : d.oid;
  if (PG_UNLIKELY(oid != state.element) && !add_element_type(state, oid, Py_TYPE(v))) return false;
  if (!needs_quotes(oid)) return out.append(text.data(), text.size());
  char* p = out.reserve(2 * text.size() + 2);
  if (PG_UNLIKELY(!p)) return false;
  *p++ = '"';
  const char* s = text.data();
  for (size_t i = 0, n = text.size(); i < n; ++i) {
    if (PG_UNLIKELY(state.multibyte) && static_cast<unsigned char>(s[i]) >= 0x80) {
      // A whole character: its second byte may look like a quote or a
      // backslash.
      size_t width = static_cast<size_t>(PQmblen(s + i, ctx.encoding));
      if (width < 1 || width > n - i) width = n - i;
      std::memcpy(p, s + i, width);
      p += width;
      i += width - 1;
      continue;
    }
    if (s[i] == '"' || s[i] == '\\') *p++ = '\\';
    *p++ = s[i];
  }
  *p++ = '"';
  out.commit(p);
  return true;
}

bool write_array_items(PyObject* list, DumpContext& ctx, ByteBuffer& out, ArrayState& state) {
  if (!out.put('{')) return false;
  // Adapters may change the list while it is read: read it by index
  // against its current length, holding each item.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    if (i > 0 && !out.put(',')) return false;
    Ref item = Ref::newref(PyList_GET_ITEM(list, i));
    if (!write_element(item.get(), ctx, out, state)) return false;
  }
  return out.put('}');
}

bool write_array(PyObject* list, DumpContext& ctx, ByteBuffer& out, ArrayState& state) {
  // A list that contains itself ends in RecursionError.
  if (Py_EnterRecursiveCall(" while adapting a list")) return false;
  bool ok = write_array_items(list, ctx, out, state);
  Py_LeaveRecursiveCall();
  return ok;
}

// Elements are always text, bytes as bytea hex.
bool write_list(PyObject* list, DumpContext& ctx, ByteBuffer& out, Dumped& d) {
  ArrayState state;
  state.multibyte = embeds_ascii(ctx.encoding);
  if (!write_array(list, ctx, out, state)) return false;
  d.oid = array_type(state.element);
  return true;
}

// Everything but the exact built-in types: subclasses and library imports.
bool dump_other(PyObject* v, DumpContext& ctx, ByteBuffer& out, Dumped& d, Form form) {
  const bool binary = form == Form::binary;
  if (PyBool_Check(v)) {
    if (binary) return write_bool_binary(v == Py_True, out, d);
    d.oid = kOidBool;
    return out.put(v == Py_True ? 't' : 'f');
  }
  if (PyLong_Check(v)) return binary ? write_int_binary(v, ctx, out, d) : write_int(v, ctx, out, d);
  if (PyFloat_Check(v)) {
    double value = PyFloat_AsDouble(v);
    if (value == -1.0 && PyErr_Occurred()) return false;
    if (binary) return write_float_binary(value, out, d);
    d.oid = kOidFloat8;
    return write_float(value, out);
  }
  if (PyUnicode_Check(v)) {
    d.oid = kOidUnknown;
    return write_str(v, ctx, out);
  }
  if (PyList_Check(v)) return write_list(v, ctx, out, d);
  if (PyDict_Check(v)) return write_json(v, nullptr, ctx, out, d);
  if (PyDateTime_Check(v)) return binary ? write_datetime_binary(v, out, d) : write_datetime(v, out, d);
  if (PyDate_Check(v)) return binary ? write_date_binary(v, out, d) : write_date(v, out, d);
  if (PyTime_Check(v)) return binary ? write_time_binary(v, out, d) : write_time(v, out, d);
  if (PyDelta_Check(v)) return binary ? write_interval_binary(v, out, d) : write_interval(v, out, d);
  auto is = [v](PyObject* cls) { return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(cls)) != 0; };
  if (is(imports.decimal)) return write_decimal(v, ctx, out, d);
  if (is(imports.uuid)) {
    // A subclass may have a text of its own.
    const bool exact = reinterpret_cast<PyObject*>(Py_TYPE(v)) == imports.uuid;
    if (binary && exact) return write_uuid_binary(v, out, d);
    d.oid = kOidUuid;
    return write_str_of(v, ctx, out);
  }
  // Interfaces are addresses too: test them first.
  if (is(imports.ipv4_interface) || is(imports.ipv6_interface) || is(imports.ipv4_address) ||
      is(imports.ipv6_address)) {
    d.oid = kOidInet;
    return write_str_of(v, ctx, out);
  }
  if (is(imports.ipv4_network) || is(imports.ipv6_network)) {
    d.oid = kOidCidr;
    return write_str_of(v, ctx, out);
  }
  // An Enum member with a value type of its own (an IntEnum, a StrEnum) was
  // caught above and goes by its value; a plain one goes by its name, as text
  // of no stated type, so that the server reads it as the column's enum type.
  if (is(imports.enum_type)) {
    Ref name = Ref::steal(PyObject_GetAttr(v, imports.str_name));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
      raise_cannot_adapt(v);
      return false;
    }
    d.oid = kOidUnknown;
    return write_str(name.get(), ctx, out);
  }
  // Integers of other libraries (numpy's, say) also offer their bytes as a
  // buffer; they are numbers first.
  if (PyIndex_Check(v)) {
    Ref number = Ref::steal(PyNumber_Index(v));
    if (!number) return false;
    return binary ? write_int_binary(number.get(), ctx, out, d) : write_int(number.get(), ctx, out, d);
  }
  if (PyObject_CheckBuffer(v)) return write_bytes(v, out, form == Form::text, d);
  int json = write_json_wrapper(v, ctx, out, d);
  if (json != 0) return json > 0;
  raise_cannot_adapt(v);
  return false;
}

// The built-in rules, without adapters.
bool dump_builtin(PyObject* v, DumpContext& ctx, ByteBuffer& out, Dumped& d, Form form) {
  PyTypeObject* type = Py_TYPE(v);
  const bool binary = form == Form::binary;
  if (type == &PyLong_Type) return binary ? write_int_binary(v, ctx, out, d) : write_int(v, ctx, out, d);
  if (type == &PyUnicode_Type) {
    d.oid = kOidUnknown;
    return write_str(v, ctx, out);
  }
  if (type == &PyFloat_Type) {
    if (binary) return write_float_binary(PyFloat_AS_DOUBLE(v), out, d);
    d.oid = kOidFloat8;
    return write_float(PyFloat_AS_DOUBLE(v), out);
  }
  if (type == &PyBool_Type) {
    if (binary) return write_bool_binary(v == Py_True, out, d);
    d.oid = kOidBool;
    return out.put(v == Py_True ? 't' : 'f');
  }
  if (type == &PyBytes_Type) return write_bytes(v, out, form == Form::text, d);
  if (v == Py_None) {
    d.null = true;
    d.oid = kOidUnknown;
    return true;
  }
  if (type == &PyList_Type) return write_list(v, ctx, out, d);
  if (type == &PyDict_Type) return write_json(v, nullptr, ctx, out, d);
  if (type == PyDateTimeAPI->DateTimeType) {
    return binary ? write_datetime_binary(v, out, d) : write_datetime(v, out, d);
  }
  if (type == PyDateTimeAPI->DateType) return binary ? write_date_binary(v, out, d) : write_date(v, out, d);
  if (reinterpret_cast<PyObject*>(type) == imports.decimal) {
    return binary ? write_decimal_binary(v, ctx, out, d) : write_decimal(v, ctx, out, d);
  }
  return dump_other(v, ctx, out, d, form);
}

bool dump_value(PyObject* v, DumpContext& ctx, ByteBuffer& out, Dumped& d, Form form) {
  d = Dumped{out.size(), 0, kOidUnknown, false, false};
  if (v == Py_None) {
    d.null = true;
    return true;
  }
  if (PG_UNLIKELY(ctx.adapters)) {
    Ref adapted;
    bool applied;
    if (!adapt(v, ctx, adapted, applied)) return false;
    // What an adapter made goes as it always did: its maker may count on the
    // text (a str the server casts, say).
    if (applied && form == Form::binary) form = Form::bytes;
    return dump_builtin(adapted.get(), ctx, out, d, form);
  }
  return dump_builtin(v, ctx, out, d, form);
}

}  // namespace

bool dump_param(PyObject* value, DumpContext& ctx, ByteBuffer& out, Dumped& d) {
  if (!dump_value(value, ctx, out, d, ctx.binary ? Form::binary : Form::bytes)) return false;
  if (d.null) return true;
  d.length = out.size() - d.offset;
  return d.binary || out.put('\0');
}

bool dump_text(PyObject* value, DumpContext& ctx, ByteBuffer& out, bool& null) {
  Dumped d;
  if (!dump_value(value, ctx, out, d, Form::text)) return false;
  null = d.null;
  return true;
}

bool adapt_value(PyObject* value, PyObject* adapters, Ref& adapted) {
  DumpContext ctx;
  ctx.adapters = adapters;
  bool applied = false;
  return adapt(value, ctx, adapted, applied);
}

int init_dumpers() {
  if (init_imports() < 0) return -1;
  PyDateTimeAPI = imports.datetime;
  return 0;
}

}  // namespace pg::adapt
