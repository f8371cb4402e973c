// copy_format_binary(): rows of Python values as COPY ... FROM STDIN (FORMAT
// BINARY) data, each field in the binary send format of the type the caller
// declared for its column. One writer is chosen per column, then applied per
// value; text goes out in the connection's client encoding.
#include <cfloat>
#include <climits>
#include <cmath>

#include "adapt/exec_int.h"
#include "adapt/load.h"
#include "adapt/numeric_binary.h"
#include "copy/copy.h"

namespace pg::adapt {

namespace {

// "PGCOPY\n\377\r\n\0", no flags, no header extension.
constexpr char kHeader[19] = {'P',  'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n',
                              '\0', 0,   0,   0,   0,   0,   0,    0,      0};
constexpr Py_ssize_t kMaxFields = 1664;  // the most columns a table can have
constexpr int kMaxDims = 6;              // the server's MAXDIM
// Days from 0001-01-01 to 2000-01-01, PostgreSQL's epoch.
constexpr long long kEpochOrdinal = 730119;
constexpr long long kMicrosPerDay = 86400LL * 1000000;

struct Field;
struct Context;

// Appends the value's bytes (without their length); false with an exception set.
using Put = bool (*)(PyObject* v, const Field& f, Context& ctx, ByteBuffer& out);

// How one column is written: the scalar writer (the element's for an array).
struct Field {
  Oid oid;
  Oid element;  // arrays: the element type, else 0
  Put put;
  int number;  // 1-based, for messages
};

struct Context {
  connObject* conn;
  int encoding;
  PyObject* adapters;  // BORROWED: a non-empty dict, or null
  Ref zone;            // the session zone, looked up on first need (None when unknown)
  bool zone_read = false;
};

// ---- Raising, with the column named ----

// clang-format off
const char* name_of(Oid oid) {
  switch (oid) {
    case kOidName: return "name";
    case kOidVarchar: return "varchar";
    case kOidBpchar: return "bpchar";
    default: {
      const char* name = type_name(oid);
      return name ? name : "?";
    }
  }
}
// clang-format on

void raise_value(const Field& f, PyObject* cls, const char* what) {
  PyErr_Format(cls, "column %d (%s%s): %s", f.number, name_of(f.element ? f.element : f.oid),
               f.element ? "[]" : "", what);
}

// A Python value of a type the column's writer does not take.
bool wrong_type(PyObject* v, const Field& f) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(v)));
  if (!name) return false;
  PyErr_Format(ProgrammingError, "column %d (%s%s): cannot write a value of type '%U'", f.number,
               name_of(f.element ? f.element : f.oid), f.element ? "[]" : "", name.get());
  return false;
}

bool bad_value(const Field& f, const char* what) {
  raise_value(f, DataError, what);
  return false;
}

// An exception from Python code a writer called (str(), json dumps, a
// tzinfo): kept as the cause of a ProgrammingError naming the column.
bool name_column(const Field& f) {
  // Our own errors name the column already; an interrupt or a lack of memory
  // is no fault of the value.
  if (PyErr_ExceptionMatches(Error) || !PyErr_ExceptionMatches(PyExc_Exception) ||
      PyErr_ExceptionMatches(PyExc_MemoryError)) {
    return false;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref cause_type = Ref::steal(type), cause = Ref::steal(value), cause_tb = Ref::steal(traceback);
  if (!cause) {
    raise_value(f, ProgrammingError, "the value could not be written");
    return false;
  }
  if (cause_tb) PyException_SetTraceback(cause.get(), cause_tb.get());
  Ref text = Ref::steal(PyObject_Str(cause.get()));
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(cause.get())));
  if (!text || !name) return false;
  Ref message = Ref::steal(PyUnicode_FromFormat("column %d (%s%s): %U: %U", f.number,
                                                name_of(f.element ? f.element : f.oid), f.element ? "[]" : "",
                                                name.get(), text.get()));
  if (!message) return false;
  Ref error = Ref::steal(PyObject_CallOneArg(ProgrammingError, message.get()));
  if (!error) return false;
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return false;
}

// ---- Big-endian output ----

inline bool put_u16(ByteBuffer& out, uint16_t v) {
  char* p = out.reserve(2);
  if (PG_UNLIKELY(!p)) return false;
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
  out.commit(p + 2);
  return true;
}
inline bool put_u32(ByteBuffer& out, uint32_t v) {
  char* p = out.reserve(4);
  if (PG_UNLIKELY(!p)) return false;
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
  out.commit(p + 4);
  return true;
}
inline bool put_u64(ByteBuffer& out, uint64_t v) {
  char* p = out.reserve(8);
  if (PG_UNLIKELY(!p)) return false;
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
  out.commit(p + 8);
  return true;
}
inline void patch_u32(ByteBuffer& out, size_t at, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(out.data() + at, &v, 4);
}

// ---- Numbers ----

// An int that is not a bool (the text path writes a bool as 't', which no
// integer column reads). Integers of other libraries go by __index__.
bool integer_of(PyObject* v, const Field& f, long long& value) {
  Ref number;
  if (PG_UNLIKELY(!PyLong_Check(v))) {
    if (PyFloat_Check(v) || !PyIndex_Check(v)) return wrong_type(v, f);
    number = Ref::steal(PyNumber_Index(v));
    if (!number) return name_column(f);
    v = number.get();
  } else if (PG_UNLIKELY(PyBool_Check(v))) {
    return wrong_type(v, f);
  }
  int overflow;
  value = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (PG_UNLIKELY(overflow)) return bad_value(f, "integer out of range");
  return !(value == -1 && PyErr_Occurred());
}

bool put_int2(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  long long value;
  if (!integer_of(v, f, value)) return false;
  if (PG_UNLIKELY(value < INT16_MIN || value > INT16_MAX)) return bad_value(f, "integer out of range");
  return put_u16(out, static_cast<uint16_t>(value));
}

bool put_int4(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  long long value;
  if (!integer_of(v, f, value)) return false;
  if (PG_UNLIKELY(value < INT32_MIN || value > INT32_MAX)) return bad_value(f, "integer out of range");
  return put_u32(out, static_cast<uint32_t>(value));
}

bool put_int8(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  long long value;
  if (!integer_of(v, f, value)) return false;
  return put_u64(out, static_cast<uint64_t>(value));
}

bool put_oid(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  long long value;
  if (!integer_of(v, f, value)) return false;
  if (PG_UNLIKELY(value < 0 || value > 0xffffffffLL)) return bad_value(f, "OID out of range");
  return put_u32(out, static_cast<uint32_t>(value));
}

// float, int and Decimal (the text path's forms of a number the server
// reads as a float); bools and text are refused.
bool double_of(PyObject* v, const Field& f, double& value) {
  if (PG_LIKELY(PyFloat_CheckExact(v))) {
    value = PyFloat_AS_DOUBLE(v);
    return true;
  }
  const bool decimal = PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(imports.decimal));
  if (PyBool_Check(v) || !(PyFloat_Check(v) || PyLong_Check(v) || decimal)) return wrong_type(v, f);
  value = PyLong_Check(v) ? PyLong_AsDouble(v) : PyFloat_AsDouble(v);
  if (value == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return bad_value(f, "value out of range for a float");
    }
    if (decimal && PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();  // a signalling NaN
      return bad_value(f, "a signalling NaN has no float value");
    }
    return name_column(f);
  }
  // A Decimal's float() gives infinity or zero for what the server's reading
  // of its text refuses as out of range.
  if (PG_UNLIKELY(decimal && (std::isinf(value) || value == 0))) {
    Ref same = Ref::steal(PyObject_CallMethod(v, std::isinf(value) ? "is_infinite" : "is_zero", nullptr));
    if (!same) return name_column(f);
    if (same.get() != Py_True) return bad_value(f, "value out of range for a float");
  }
  return true;
}

bool put_float8(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  double value;
  if (!double_of(v, f, value)) return false;
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  return put_u64(out, bits);
}

bool put_float4(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  double value;
  if (!double_of(v, f, value)) return false;
  // As the server reads the text of the value: a number that rounds to
  // infinity or to zero is out of range, one just above the largest float
  // rounds down to it (and the cast itself never sees a value out of range).
  float narrow;
  if (PG_UNLIKELY(std::isfinite(value) && std::fabs(value) > FLT_MAX)) {
    if (std::fabs(value) >= static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103)) {
      return bad_value(f, "value out of range for float4");
    }
    narrow = value > 0 ? FLT_MAX : -FLT_MAX;
  } else {
    narrow = static_cast<float>(value);
  }
  if (PG_UNLIKELY(narrow == 0 && value != 0)) return bad_value(f, "value out of range for float4");
  uint32_t bits;
  std::memcpy(&bits, &narrow, 4);
  return put_u32(out, bits);
}

bool put_numeric_text(const char* text, size_t n, const Field& f, ByteBuffer& out) {
  char* p = out.reserve(numeric_binary_room(n));
  if (PG_UNLIKELY(!p)) return false;
  size_t written;
  switch (numeric_from_text(text, n, reinterpret_cast<unsigned char*>(p), written)) {
    case NumericText::ok:
      out.commit(p + written);
      return true;
    case NumericText::signalling_nan:
      return bad_value(f, "a signalling NaN has no numeric value");
    case NumericText::out_of_range:
      return bad_value(f, "value out of range for numeric");
    case NumericText::syntax:
      break;
  }
  return bad_value(f, "the number's text is not a decimal number");
}

// Decimal (its str()), int, float (its repr, NaN and the infinities too).
bool put_numeric(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  if (PyFloat_Check(v)) {
    const double value = PyFloat_AS_DOUBLE(v);
    char text[kFloatTextMax];
    size_t n;
    if (std::isnan(value)) {
      return put_numeric_text("NaN", 3, f, out);
    } else if (std::isinf(value)) {
      return value > 0 ? put_numeric_text("Infinity", 8, f, out) : put_numeric_text("-Infinity", 9, f, out);
    }
    n = float_repr(value, text);
    return put_numeric_text(text, n, f, out);
  }
  Ref text;
  if (PyLong_Check(v) && !PyBool_Check(v)) {
    int overflow;
    const long long small = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) {
      if (small == -1 && PyErr_Occurred()) return false;
      char digits[24];
      char* end = digits + sizeof digits;
      const char* d = decimal_digits(end, small);
      return put_numeric_text(d, static_cast<size_t>(end - d), f, out);
    }
    text = Ref::steal(PyLong_Type.tp_repr(v));  // int's own: an IntEnum's name is no number
  } else if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(imports.decimal))) {
    text = Ref::steal(PyObject_Str(v));
  } else {
    return wrong_type(v, f);
  }
  if (!text) return name_column(f);
  Py_ssize_t n;
  const char* s = PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  if (!s) return PyErr_Occurred() ? name_column(f) : bad_value(f, "the number has no text");
  return put_numeric_text(s, static_cast<size_t>(n), f, out);
}

bool put_bool(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  if (PG_UNLIKELY(!PyBool_Check(v))) return wrong_type(v, f);
  return out.put(v == Py_True ? 1 : 0);
}

// ---- Text and bytes ----

// A str in the client encoding; ASCII is read in place.
bool put_str(PyObject* s, const Field& f, Context& ctx, ByteBuffer& out) {
  const char* data;
  Py_ssize_t length;
  Ref encoded;
  if (PG_UNLIKELY(PyUnicode_READY(s) < 0)) return false;
  // ASCII is the same bytes in every client encoding the server offers.
  if (PG_LIKELY(ctx.encoding == pg_encoding_utf8) || PyUnicode_IS_ASCII(s)) {
    if (PG_LIKELY(PyUnicode_IS_ASCII(s))) {
      data = static_cast<const char*>(PyUnicode_DATA(s));
      length = PyUnicode_GET_LENGTH(s);
    } else {
      data = PyUnicode_AsUTF8AndSize(s, &length);
      if (!data) return name_column(f);
    }
  } else {
    encoded = get_encoded_string(s, ctx.encoding);
    if (!encoded) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return name_column(f);
      PyErr_Clear();
      return bad_value(f, "the text has characters the client encoding cannot hold");
    }
    data = PyBytes_AS_STRING(encoded.get());
    length = PyBytes_GET_SIZE(encoded.get());
  }
  if (PG_UNLIKELY(std::memchr(data, 0, static_cast<size_t>(length)) != nullptr)) {
    return bad_value(f, "text cannot contain a NUL character");
  }
  return out.append(data, static_cast<size_t>(length));
}

bool put_text(PyObject* v, const Field& f, Context& ctx, ByteBuffer& out) {
  if (PG_UNLIKELY(!PyUnicode_Check(v))) return wrong_type(v, f);
  return put_str(v, f, ctx, out);
}

bool put_bytea(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  if (PG_LIKELY(PyBytes_CheckExact(v))) {
    return out.append(PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v)));
  }
  if (PyUnicode_Check(v) || !PyObject_CheckBuffer(v)) return wrong_type(v, f);
  Py_buffer view;
  if (PyObject_GetBuffer(v, &view, PyBUF_FULL_RO) < 0) return name_column(f);
  std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> hold(&view, PyBuffer_Release);
  char* p = out.reserve(static_cast<size_t>(view.len));
  if (!p) return false;
  if (PyBuffer_ToContiguous(p, &view, view.len, 'C') < 0) return name_column(f);
  out.commit(p + view.len);
  return true;
}

// json text: a str is taken as the json text it is (as the text path sends
// it); every other value goes through json dumps, the Json wrapper through
// its own.
bool put_json_text(PyObject* v, const Field& f, Context& ctx, ByteBuffer& out) {
  if (PyUnicode_Check(v)) return put_str(v, f, ctx, out);
  PyObject* obj = v;
  Ref inner, dumps;
  Ref marker = Ref::steal(PyObject_GetAttr(v, imports.str_raza_json));
  if (!marker) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return name_column(f);
    PyErr_Clear();
  } else if (marker.get() == Py_True) {
    inner = Ref::steal(PyObject_GetAttr(v, imports.str_obj));
    if (!inner) return name_column(f);
    obj = inner.get();
    dumps = Ref::steal(PyObject_GetAttr(v, imports.str_dumps));
    if (!dumps) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return name_column(f);
      PyErr_Clear();
    } else if (dumps.get() == Py_None) {
      dumps.reset();
    }
  }
  Ref text = Ref::steal(PyObject_CallOneArg(dumps ? dumps.get() : imports.json_dumps, obj));
  if (!text) return name_column(f);
  if (PyUnicode_Check(text.get())) return put_str(text.get(), f, ctx, out);
  if (PyBytes_Check(text.get())) {
    return out.append(PyBytes_AS_STRING(text.get()), static_cast<size_t>(PyBytes_GET_SIZE(text.get())));
  }
  return bad_value(f, "the json dumps function must return str or bytes");
}

bool put_json(PyObject* v, const Field& f, Context& ctx, ByteBuffer& out) {
  return put_json_text(v, f, ctx, out);
}

bool put_jsonb(PyObject* v, const Field& f, Context& ctx, ByteBuffer& out) {
  return out.put(1) && put_json_text(v, f, ctx, out);  // jsonb's format version
}

bool put_uuid(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  if (!PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(imports.uuid))) return wrong_type(v, f);
  Ref bytes = Ref::steal(PyObject_GetAttrString(v, "bytes"));
  if (!bytes) return name_column(f);
  if (!PyBytes_Check(bytes.get()) || PyBytes_GET_SIZE(bytes.get()) != 16) {
    return bad_value(f, "a UUID has 16 bytes");
  }
  return out.append(PyBytes_AS_STRING(bytes.get()), 16);
}

// inet and cidr from the ipaddress classes: family, prefix length, the cidr
// flag, the address length, the address.
bool put_net(PyObject* v, const Field& f, ByteBuffer& out, bool cidr) {
  auto is = [v](PyObject* cls) { return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(cls)) != 0; };
  const bool interface = is(imports.ipv4_interface) || is(imports.ipv6_interface);
  const bool network = is(imports.ipv4_network) || is(imports.ipv6_network);
  if (!interface && !network && !is(imports.ipv4_address) && !is(imports.ipv6_address)) {
    return wrong_type(v, f);
  }
  Ref address = network ? Ref::steal(PyObject_GetAttrString(v, "network_address")) : Ref::newref(v);
  if (!address) return name_column(f);
  Ref packed = Ref::steal(PyObject_GetAttrString(address.get(), "packed"));
  if (!packed) return name_column(f);
  if (!PyBytes_Check(packed.get()) ||
      (PyBytes_GET_SIZE(packed.get()) != 4 && PyBytes_GET_SIZE(packed.get()) != 16)) {
    return bad_value(f, "an IP address has 4 or 16 bytes");
  }
  const Py_ssize_t n = PyBytes_GET_SIZE(packed.get());
  long bits = n * 8;
  if (interface || network) {
    Ref net = interface ? Ref::steal(PyObject_GetAttrString(v, "network")) : Ref::newref(v);
    if (!net) return name_column(f);
    Ref prefix = Ref::steal(PyObject_GetAttrString(net.get(), "prefixlen"));
    if (!prefix) return name_column(f);
    bits = PyLong_AsLong(prefix.get());
    if (bits == -1 && PyErr_Occurred()) return name_column(f);
    if (bits < 0 || bits > n * 8) return bad_value(f, "prefix length out of range");
  }
  char* p = out.reserve(4 + static_cast<size_t>(n));
  if (!p) return false;
  p[0] = n == 4 ? 2 : 3;  // the server's PGSQL_AF_INET and PGSQL_AF_INET6
  p[1] = static_cast<char>(bits);
  p[2] = cidr ? 1 : 0;
  p[3] = static_cast<char>(n);
  std::memcpy(p + 4, PyBytes_AS_STRING(packed.get()), static_cast<size_t>(n));
  out.commit(p + 4 + n);
  return true;
}

bool put_inet(PyObject* v, const Field& f, Context&, ByteBuffer& out) { return put_net(v, f, out, false); }
bool put_cidr(PyObject* v, const Field& f, Context&, ByteBuffer& out) { return put_net(v, f, out, true); }

// ---- Dates and times ----

// Days from 0001-01-01 (day 0) for a proleptic Gregorian date.
long long ordinal_of(int year, int month, int day) {
  static constexpr int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const long long y = year - 1;
  long long days = y * 365 + y / 4 - y / 100 + y / 400 + before[month - 1] + day - 1;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (leap && month > 2) ++days;
  return days;
}

long long days_of(PyObject* d) {
  return ordinal_of(PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d)) - kEpochOrdinal;
}

long long clock_of(int hour, int minute, int second, int micro) {
  return ((hour * 60LL + minute) * 60 + second) * 1000000 + micro;
}

// The UTC offset in seconds of an aware value; `aware` false for a naive one.
bool offset_of(PyObject* v, PyObject* tzinfo, const Field& f, bool& aware, long long& seconds) {
  aware = false;
  if (tzinfo == Py_None) return true;
  Ref offset = Ref::steal(PyObject_CallMethodNoArgs(v, imports.str_utcoffset));
  if (!offset) return name_column(f);
  if (offset.get() == Py_None) return true;
  if (!PyDelta_Check(offset.get())) return bad_value(f, "utcoffset() must return a timedelta or None");
  if (PyDateTime_DELTA_GET_MICROSECONDS(offset.get()) != 0) {
    return bad_value(f, "a UTC offset with microseconds");
  }
  seconds = PyDateTime_DELTA_GET_DAYS(offset.get()) * 86400LL + PyDateTime_DELTA_GET_SECONDS(offset.get());
  aware = true;
  return true;
}

// A date-time (a date alone for timestamp: its midnight) as local
// microseconds from the epoch.
long long local_micros(PyObject* v) {
  long long micros = days_of(v) * kMicrosPerDay;
  if (PyDateTime_Check(v)) {
    micros += clock_of(PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v),
                       PyDateTime_DATE_GET_SECOND(v), PyDateTime_DATE_GET_MICROSECOND(v));
  }
  return micros;
}

bool put_date(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  if (!PyDate_Check(v)) return wrong_type(v, f);
  return put_u32(out, static_cast<uint32_t>(static_cast<int32_t>(days_of(v))));
}

long long time_micros(PyObject* v) {
  return clock_of(PyDateTime_TIME_GET_HOUR(v), PyDateTime_TIME_GET_MINUTE(v), PyDateTime_TIME_GET_SECOND(v),
                  PyDateTime_TIME_GET_MICROSECOND(v));
}

// The wall-clock time; an offset is left out, as the server does with the
// text of an aware time for a time column.
bool put_time(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  if (!PyTime_Check(v)) return wrong_type(v, f);
  return put_u64(out, static_cast<uint64_t>(time_micros(v)));
}

// timetz needs the offset: a naive time has none to give (the server would
// take its session zone's offset of the day it runs, which changes).
bool put_timetz(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  if (!PyTime_Check(v)) return wrong_type(v, f);
  bool aware;
  long long seconds = 0;
  if (!offset_of(v, PyDateTime_TIME_GET_TZINFO(v), f, aware, seconds)) return false;
  if (!aware) return bad_value(f, "a time without a UTC offset cannot be written as timetz");
  // The server keeps the zone as seconds west of UTC.
  return put_u64(out, static_cast<uint64_t>(time_micros(v))) &&
         put_u32(out, static_cast<uint32_t>(static_cast<int32_t>(-seconds)));
}

// The wall-clock date-time; an offset is left out, as the server does with
// the text of an aware value for a timestamp column.
bool put_timestamp(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  if (!PyDate_Check(v)) return wrong_type(v, f);
  return put_u64(out, static_cast<uint64_t>(local_micros(v)));
}

// The session zone, as a ZoneInfo or None; read once per call.
PyObject* zone_of(Context& ctx) {
  if (ctx.zone_read) return ctx.zone.get();
  Ref name;
  {
    ConnHold hold;
    if (!hold_open(hold, ctx.conn, HoldMode::shared)) return nullptr;
    const char* text = PQparameterStatus(ctx.conn->cnx, "TimeZone");
    // Copied out: no Python code runs while the connection is held.
    name = text ? Ref::steal(PyBytes_FromString(text)) : Ref::newref(Py_None);
    if (!name) return nullptr;
  }
  ctx.zone = name.get() == Py_None ? std::move(name) : session_zone(PyBytes_AS_STRING(name.get()));
  if (!ctx.zone) return nullptr;
  ctx.zone_read = true;
  return ctx.zone.get();
}

// An aware datetime is written at its instant; a naive one is read in the
// session zone, as the server reads its text.
bool put_timestamptz(PyObject* v, const Field& f, Context& ctx, ByteBuffer& out) {
  if (!PyDateTime_Check(v)) return wrong_type(v, f);
  bool aware;
  long long seconds = 0;
  if (!offset_of(v, PyDateTime_DATE_GET_TZINFO(v), f, aware, seconds)) return false;
  if (!aware) {
    PyObject* zone = zone_of(ctx);
    if (!zone) return false;
    if (zone == Py_None) return bad_value(f, "a naive datetime needs a session zone that zoneinfo knows");
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "tzinfo", zone));
    if (!kwargs) return false;
    Ref replace = Ref::steal(PyObject_GetAttrString(v, "replace"));
    if (!replace) return name_column(f);
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return false;
    Ref local = Ref::steal(PyObject_Call(replace.get(), empty.get(), kwargs.get()));
    if (!local) return name_column(f);
    if (!PyDateTime_Check(local.get())) return bad_value(f, "replace() did not give a datetime");
    if (!offset_of(local.get(), zone, f, aware, seconds)) return false;
  }
  return put_u64(out, static_cast<uint64_t>(local_micros(v) - seconds * 1000000));
}

// Days and seconds of a timedelta as the interval's days and microseconds
// (no months), the fields the text path's "D days +S seconds" gives.
bool put_interval(PyObject* v, const Field& f, Context&, ByteBuffer& out) {
  if (!PyDelta_Check(v)) return wrong_type(v, f);
  const long long micros = PyDateTime_DELTA_GET_SECONDS(v) * 1000000LL + PyDateTime_DELTA_GET_MICROSECONDS(v);
  return put_u64(out, static_cast<uint64_t>(micros)) &&
         put_u32(out, static_cast<uint32_t>(PyDateTime_DELTA_GET_DAYS(v))) && put_u32(out, 0);
}

// ---- The writer of a type ----

// clang-format off
Put writer_of(Oid oid) {
  switch (oid) {
    case kOidBool: return put_bool;
    case kOidInt2: return put_int2;
    case kOidInt4: return put_int4;
    case kOidInt8: return put_int8;
    case kOidOid: return put_oid;
    case kOidFloat4: return put_float4;
    case kOidFloat8: return put_float8;
    case kOidNumeric: return put_numeric;
    case kOidText: case kOidVarchar: case kOidBpchar: case kOidName: return put_text;
    case kOidBytea: return put_bytea;
    case kOidJson: return put_json;
    case kOidJsonb: return put_jsonb;
    case kOidUuid: return put_uuid;
    case kOidInet: return put_inet;
    case kOidCidr: return put_cidr;
    case kOidDate: return put_date;
    case kOidTime: return put_time;
    case kOidTimetz: return put_timetz;
    case kOidTimestamp: return put_timestamp;
    case kOidTimestamptz: return put_timestamptz;
    case kOidInterval: return put_interval;
    default: return nullptr;
  }
}
// clang-format on

// Fills in the length of the field whose bytes start at `at`.
bool close_field(const Field& f, ByteBuffer& out, size_t at) {
  const size_t length = out.size() - at;
  if (PG_UNLIKELY(length > static_cast<size_t>(INT32_MAX))) {
    return bad_value(f, "the value is too long for COPY");
  }
  patch_u32(out, at - 4, static_cast<uint32_t>(length));
  return true;
}

// One value with its length (-1 for None), through the user's adapter for
// its type when one is registered.
// `null` tells when NULL was written.
bool put_scalar(PyObject* v, const Field& f, Context& ctx, ByteBuffer& out, bool& null) {
  Ref adapted;
  if (PG_UNLIKELY(ctx.adapters) && v != Py_None) {
    if (!adapt_value(v, ctx.adapters, adapted)) return name_column(f);
    v = adapted.get();
  }
  null = v == Py_None;
  if (null) return put_u32(out, 0xffffffffu);
  if (!put_u32(out, 0)) return false;
  const size_t at = out.size();
  if (!f.put(v, f, ctx, out)) return false;
  return close_field(f, out, at);
}

// ---- Arrays: nested lists, rectangular, with None for NULL elements ----

struct Shape {
  int ndim = 0;
  Py_ssize_t dims[kMaxDims] = {};
  bool has_null = false;
};

// The elements of one sub-list at depth `d`: sub-lists of the next length,
// or values at the last depth.
bool put_elements(PyObject* list, int d, Shape& shape, const Field& f, Context& ctx, ByteBuffer& out) {
  // The length is checked before each item: a json dumps or an adapter may
  // change the list, and the header holds the length already written.
  for (Py_ssize_t i = 0; i < shape.dims[d]; ++i) {
    if (PyList_GET_SIZE(list) != shape.dims[d]) {
      return bad_value(f, "the lists of an array must have one length at each depth");
    }
    Ref item = Ref::newref(PyList_GET_ITEM(list, i));
    if (d + 1 < shape.ndim) {
      if (!PyList_Check(item.get())) return bad_value(f, "the lists of an array must have one depth");
      if (!put_elements(item.get(), d + 1, shape, f, ctx, out)) return false;
      continue;
    }
    if (PyList_Check(item.get())) return bad_value(f, "the lists of an array must have one depth");
    bool null;
    if (!put_scalar(item.get(), f, ctx, out, null)) return false;
    shape.has_null |= null;
  }
  return true;
}

bool put_array_body(PyObject* v, const Field& f, Context& ctx, ByteBuffer& out) {
  if (!PyList_Check(v)) return wrong_type(v, f);
  Shape shape;
  // The shape from the first element at each depth; every other sub-list is
  // checked against it while it is written.
  PyObject* level = v;
  bool empty = false;
  while (true) {
    if (shape.ndim == kMaxDims) return bad_value(f, "an array has at most 6 dimensions");
    const Py_ssize_t n = PyList_GET_SIZE(level);
    if (n > INT32_MAX) return bad_value(f, "an array dimension is too long");
    shape.dims[shape.ndim++] = n;
    if (n == 0) {
      empty = true;
      break;
    }
    PyObject* first = PyList_GET_ITEM(level, 0);
    if (!PyList_Check(first)) break;
    level = first;
  }
  const uint32_t element = static_cast<uint32_t>(f.element);
  if (empty) {
    // PostgreSQL's empty array has no dimensions: only [] is one (the
    // server refuses the text of [[], []] too).
    if (shape.ndim > 1) return bad_value(f, "an empty list inside a list has no array form");
    return put_u32(out, 0) && put_u32(out, 0) && put_u32(out, element);
  }
  if (!put_u32(out, static_cast<uint32_t>(shape.ndim))) return false;
  const size_t flags = out.size();
  if (!put_u32(out, 0) || !put_u32(out, element)) return false;
  for (int d = 0; d < shape.ndim; ++d) {
    if (!put_u32(out, static_cast<uint32_t>(shape.dims[d])) || !put_u32(out, 1)) return false;
  }
  if (!put_elements(v, 0, shape, f, ctx, out)) return false;
  if (shape.has_null) patch_u32(out, flags, 1);
  return true;
}

bool put_array(PyObject* v, const Field& f, Context& ctx, ByteBuffer& out) {
  Ref adapted;
  if (PG_UNLIKELY(ctx.adapters) && v != Py_None) {
    if (!adapt_value(v, ctx.adapters, adapted)) return name_column(f);
    v = adapted.get();
  }
  if (v == Py_None) return put_u32(out, 0xffffffffu);
  if (!put_u32(out, 0)) return false;
  const size_t at = out.size();
  if (!put_array_body(v, f, ctx, out)) return false;
  return close_field(f, out, at);
}

// ---- Arguments ----

bool fields_arg(PyObject* arg, Scratch<Field>& fields, int& n) {
  Ref seq = Ref::steal(PySequence_Fast(arg, "copy_format_binary() expects a sequence of type OIDs"));
  if (!seq) return false;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(seq.get());
  if (size > kMaxFields) {
    PyErr_SetString(PyExc_ValueError, "copy_format_binary() expects at most 1664 types");
    return false;
  }
  n = static_cast<int>(size);
  fields = scratch_alloc<Field>(static_cast<size_t>(n ? n : 1));
  if (!fields) {
    PyErr_NoMemory();
    return false;
  }
  for (int j = 0; j < n; ++j) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), j);
    if (!PyLong_Check(item)) {
      PyErr_SetString(PyExc_TypeError, "copy_format_binary() expects a sequence of type OIDs");
      return false;
    }
    const unsigned long oid = PyLong_AsUnsignedLong(item);
    if (oid == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    if (oid > 0xffffffffUL) {
      PyErr_SetString(PyExc_OverflowError, "a type OID is at most 4294967295");
      return false;
    }
    Field& f = fields.get()[j];
    f = Field{static_cast<Oid>(oid), array_element(static_cast<Oid>(oid)), nullptr, j + 1};
    f.put = writer_of(f.element ? f.element : f.oid);
    if (!f.put) {
      PyErr_Format(NotSupportedError, "type OID %u of column %d has no binary COPY writer", f.oid, j + 1);
      return false;
    }
  }
  return true;
}

// Puts the row's number in front of the message of one of our errors, so
// that a refusal in a long COPY says where it is ("row 1025, column 2
// (int4): integer out of range"). The error stays as it is when that fails.
void name_row(long long number) {
  if (!PyErr_ExceptionMatches(Error)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref error_type = Ref::steal(type), error = Ref::steal(value), error_tb = Ref::steal(traceback);
  if (error) {
    Ref args = Ref::steal(PyObject_GetAttrString(error.get(), "args"));
    if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1 &&
        PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0))) {
      Ref message = Ref::steal(PyUnicode_FromFormat("row %lld, %U", number, PyTuple_GET_ITEM(args.get(), 0)));
      Ref named = message ? Ref::steal(PyTuple_Pack(1, message.get())) : Ref();
      if (named) PyObject_SetAttrString(error.get(), "args", named.get());
    }
    PyErr_Clear();  // a failure above only leaves the message unchanged
  }
  PyErr_Restore(error_type.release(), error.release(), error_tb.release());
}

// One row: the field count, then each field.
bool put_row(PyObject* row, const Field* fields, int n, Context& ctx, ByteBuffer& out) {
  Ref held;
  PyObject* seq = row;
  if (PG_UNLIKELY(!PyTuple_Check(row) && !PyList_Check(row))) {
    if (PyUnicode_Check(row) || PyBytes_Check(row) || PyByteArray_Check(row) || !PySequence_Check(row)) {
      PyErr_Format(PyExc_TypeError, "copy_format_binary() expects rows that are sequences, not %.200s",
                   Py_TYPE(row)->tp_name);
      return false;
    }
    held = Ref::steal(PySequence_Tuple(row));
    if (!held) return false;
    seq = held.get();
  } else {
    held = Ref::newref(row);
  }
  if (PG_UNLIKELY(Py_SIZE(seq) != n)) {
    PyErr_Format(ProgrammingError, "a row has %zd values, but %d types were set", Py_SIZE(seq), n);
    return false;
  }
  if (!put_u16(out, static_cast<uint16_t>(n))) return false;
  // Read by index against the current length: a json dumps may change a list.
  for (Py_ssize_t j = 0; j < n; ++j) {
    if (PG_UNLIKELY(Py_SIZE(seq) != n)) {
      PyErr_SetString(ProgrammingError, "a row changed its length while it was written");
      return false;
    }
    Ref item = Ref::newref(PyTuple_Check(seq) ? PyTuple_GET_ITEM(seq, j) : PyList_GET_ITEM(seq, j));
    const Field& f = fields[j];
    bool null;
    if (PG_UNLIKELY(f.element) ? !put_array(item.get(), f, ctx, out)
                               : !put_scalar(item.get(), f, ctx, out, null)) {
      return false;
    }
  }
  return true;
}

}  // namespace

PyObject* pgCopyFormatBinary(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!positional_count(nargs, 4, 6, "copy_format_binary")) return nullptr;
  connObject* conn = connection_arg(args[2], "copy_format_binary");
  if (!conn) return nullptr;
  const int header = PyObject_IsTrue(args[3]);
  if (header < 0) return nullptr;
  Ref adapters;
  if (!adapters_arg(nargs > 4 ? args[4] : nullptr, "copy_format_binary", adapters)) return nullptr;
  long long first_row = 1;
  if (nargs > 5) {
    first_row = PyLong_AsLongLong(args[5]);
    if (first_row == -1 && PyErr_Occurred()) return nullptr;
  }
  Scratch<Field> fields;
  int n = 0;
  if (!fields_arg(args[1], fields, n)) return nullptr;
  Context ctx{conn, read_client_encoding(conn), adapters.get(), Ref()};
  if (ctx.encoding < 0) return nullptr;
  Ref iterator = Ref::steal(PyObject_GetIter(args[0]));
  if (!iterator) return nullptr;
  ByteBuffer out;
  if (header && !out.append(kHeader, sizeof kHeader)) return nullptr;
  long long number = first_row;
  while (Ref row = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!put_row(row.get(), fields.get(), n, ctx, out)) {
      name_row(number);
      return nullptr;
    }
    ++number;
  }
  if (PyErr_Occurred()) return nullptr;
  return PyBytes_FromStringAndSize(out.data() ? out.data() : "", static_cast<Py_ssize_t>(out.size()));
}

namespace {

PyMethodDef copy_binary_methods[] = {
    {"copy_format_binary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pgCopyFormatBinary)),
     METH_FASTCALL,
     "copy_format_binary(rows, oids, cnx, header, adapters=None, first_row=1, /) -- format rows as COPY\n"
     "BINARY data\n\n"
     "Each value (after its adapter from `adapters`, {type: callable}, if any) is written in the\n"
     "binary format of the type OID declared for its column, text in the client encoding of `cnx`;\n"
     "the file header first when `header` is true, never the trailer. A refusal names the row,\n"
     "counted from `first_row`, and the column.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int init_copy_binary(PyObject* module) {
  // The datetime macros read this file's own pointer to the interface.
  if (init_imports() < 0) return -1;
  PyDateTimeAPI = imports.datetime;
  return PyModule_AddFunctions(module, copy_binary_methods);
}

}  // namespace pg::adapt
