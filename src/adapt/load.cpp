// The scalar and array loaders, the OID table that picks them, and the
// constructors they call, imported once. Numbers, text and bytea go through
// the core's scalar converters; the rest build their Python objects directly
// from the text.
#include "adapt/load.h"

#include <cstring>

#include "parsers/parsers.h"
#include "query/convert.h"

namespace pg::adapt {

// Turns the text of one server value into a Python object. choose_loader runs once per column and
// stores function pointers in the Column; after that column.load handles a whole value, and for
// arrays load_array goes through cast_array and convert_element back to column.element with the
// same Column. init_loaders has to succeed before any value is loaded, because the loaders and
// session_zone use the shared constructors without a null check. Failures travel as a null Ref
// with a Python exception set, and refuse_value builds the DataError that names the column.
Constructors constructors;

namespace {

// A str of ASCII text without the general decoder; other text is decoded in
// the column's encoding (undecodable text stays bytes).
Ref ascii_text(const char* text, size_t length, int encoding) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative and never reach
  // 0x80. The first such byte hands over the whole text, not just the remainder.
  for (size_t i = 0; i < length; ++i) {
    if (PG_UNLIKELY(static_cast<unsigned char>(text[i]) >= 0x80)) {
      return decode_or_bytes(text, static_cast<Py_ssize_t>(length), encoding);
    }
  }
  // A maximum character of 127 gives the compact ASCII layout, one byte per character, so a plain
  // memcpy of the text fills it.
  Ref s = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
  if (PG_LIKELY(s)) std::memcpy(PyUnicode_DATA(s.get()), text, length);
  return s;
}

// func may receive bytes instead of str, since ascii_text falls back to bytes for undecodable
// text. An exception raised by func reaches the caller unchanged.
Ref call_on_ascii(PyObject* func, const char* text, size_t length, int encoding) {
  Ref s = ascii_text(text, length, encoding);
  if (PG_UNLIKELY(!s)) return s;
  return Ref::steal(PyObject_CallOneArg(func, s.get()));
}

Ref load_int(const char* text, size_t length, const Column&) { return int_from_span(text, length); }

Ref load_float(const char* text, size_t length, const Column&) { return float_from_span(text, length); }

// Going through str rather than float keeps every digit and the scale: '1.10' becomes
// Decimal('1.10').
Ref load_numeric(const char* text, size_t length, const Column& column) {
  Ref s = ascii_text(text, length, column.encoding);
  if (PG_UNLIKELY(!s)) return s;
  return call_one(constructors.decimal, std::move(s));
}

Ref load_bool(const char* text, size_t length, const Column&) {
  // The length test comes first so that empty text gives False without reading text[0].
  return Ref::newref(length && text[0] == 't' ? Py_True : Py_False);
}

Ref load_text(const char* text, size_t length, const Column& column) {
  return decode_or_bytes(text, static_cast<Py_ssize_t>(length), column.encoding);
}

Ref load_bytea(const char* text, size_t length, const Column& column) {
  // Hex form straight into the bytes; escape form through libpq.
  return cast_sized_text(text, static_cast<Py_ssize_t>(length), column.encoding, CAST_BYTEA);
}

Ref load_json(const char* text, size_t length, const Column& column) {
  // Unlike load_text there is no fallback to bytes here: text that cannot be decoded fails the
  // load.
  Ref s = get_decoded_string(text, static_cast<Py_ssize_t>(length), column.encoding);
  if (PG_UNLIKELY(!s)) return s;
  return Ref::steal(PyObject_CallOneArg(constructors.json_loads, s.get()));
}

Ref load_uuid(const char* text, size_t length, const Column& column) {
  return call_on_ascii(constructors.uuid, text, length, column.encoding);
}

Ref load_inet(const char* text, size_t length, const Column& column) {
  // The server writes the prefix only when it is shorter than the address.
  PyObject* func =
      std::memchr(text, '/', length) ? constructors.ip_interface : constructors.ip_address;
  return call_on_ascii(func, text, length, column.encoding);
}

Ref load_cidr(const char* text, size_t length, const Column& column) {
  return call_on_ascii(constructors.ip_network, text, length, column.encoding);
}

Ref load_user(const char* text, size_t length, const Column& column) {
  Ref value = decode_or_bytes(text, static_cast<Py_ssize_t>(length), column.encoding);
  if (PG_UNLIKELY(!value)) return value;
  return Ref::steal(PyObject_CallOneArg(column.func, value.get()));
}

// The array parser carries its context as an untyped pointer, so this must only be paired with the
// Column pointer that load_array stores. Passing that Column on gives elements the same encoding,
// zone and user function as a whole value.
Ref convert_element(const void* context, const char* text, size_t length) {
  const Column& column = *static_cast<const Column*>(context);
  return column.element(text, length, column);
}

// The lists stay untracked until the whole fetch is built (see fetch()).
Ref load_array(const char* text, size_t length, const Column& column) {
  ElementConverter converter{convert_element, &column};
  return cast_array(text, length, converter, column.delim, false);
}

constexpr Oid box_oid = 603;

Loader scalar_loader(Oid oid) {
  // The OID table reads best one type group per line.
  // clang-format off
  switch (oid) {
    case 20: case 21: case 23: case 26: return load_int;
    case 700: case 701: return load_float;
    case 1700: return load_numeric;
    case 16: return load_bool;
    case 17: return load_bytea;
    case 114: case 3802: return load_json;
    case 1082: return load_date;
    case 1083: return load_time;
    case 1266: return load_timetz;
    case 1114: return load_timestamp;
    case 1184: return load_timestamptz;
    case 1186: return load_interval;
    case 2950: return load_uuid;
    case 869: return load_inet;
    case 650: return load_cidr;
    // An OID without a case, 603 for example, still loads, as its plain text.
    default: return load_text;
  }
  // clang-format on
}

}  // namespace

// Array types outside this table, such as those of user-defined types, give 0 and so load as one
// undivided text like '{a,b}'.
Oid array_element(Oid oid) {
  // clang-format off
  switch (oid) {
    case 1000: return 16;    case 1001: return 17;    case 1002: return 18;    case 1003: return 19;
    case 1016: return 20;    case 1005: return 21;    case 1007: return 23;    case 1009: return 25;
    case 1028: return 26;    case 199: return 114;    case 3807: return 3802;  case 1021: return 700;
    case 1022: return 701;   case 1231: return 1700;  case 1182: return 1082;  case 1183: return 1083;
    case 1270: return 1266;  case 1115: return 1114;  case 1185: return 1184;  case 1187: return 1186;
    case 2951: return 2950;  case 1041: return 869;   case 651: return 650;    case 1014: return 1042;
    case 1015: return 1043;  case 1020: return 603;   case 1017: return 600;   case 1018: return 601;
    case 1019: return 602;   case 1027: return 604;   case 719: return 718;    case 629: return 628;
    case 1040: return 829;   case 775: return 774;    case 1561: return 1560;  case 1563: return 1562;
    case 791: return 790;    case 1008: return 24;    case 2211: return 2206;  case 1010: return 27;
    case 1011: return 28;    case 1012: return 29;    case 271: return 5069;   case 3643: return 3614;
    case 3645: return 3615;  case 143: return 142;    case 1263: return 2275;  case 4073: return 4072;
    case 3905: return 3904;  case 3907: return 3906;  case 3909: return 3908;  case 3911: return 3910;
    case 3913: return 3912;  case 3927: return 3926;  case 1034: return 1033;  case 3221: return 3220;
    case 2949: return 2970;  case 5039: return 5038;  case 1006: return 22;    case 1013: return 30;
    case 2287: return 2249;
    default: return 0;
  }
  // clang-format on
}

// The array OID counts too, because its elements are loaded with the array's own Column and read
// the zone from there.
bool needs_zone(Oid oid) { return oid == 1184 || oid == 1185; }

// Sets only oid, func, element, delim and load; the zone, result, index and encoding stay as the
// caller left them. With no user functions, OID 1007 gets load_array, with load_int for its
// elements (OID 23).
void choose_loader(Column& column, Oid oid, PyObject* func, PyObject* element_func) {
  column.oid = oid;
  column.func = nullptr;
  column.element = nullptr;
  column.delim = ',';
  // A function for the column's own OID wins over everything else: an array then reaches it as
  // unsplit text, and element_func is ignored.
  if (func) {
    column.load = load_user;
    column.func = func;
    return;
  }
  Oid element = array_element(oid);
  if (!element) {
    column.load = scalar_loader(oid);
    return;
  }
  column.load = load_array;
  // A box contains commas itself, so its arrays are separated by semicolons:
  // '{(1,1),(0,0);(3,3),(2,2)}' holds two elements.
  if (element == box_oid) column.delim = ';';
  if (element_func) {
    column.element = load_user;
    column.func = element_func;
  } else {
    column.element = scalar_loader(element);
  }
}

Ref session_zone(const char* name) {
  Ref key = Ref::steal(PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(std::strlen(name)), "replace"));
  if (!key) return key;
  PyObject* cached = PyDict_GetItemWithError(constructors.zones, key.get());  // borrowed
  if (cached) return Ref::newref(cached);
  // A null from the lookup means either a missing key or an error; only the exception state tells
  // them apart.
  if (PyErr_Occurred()) return Ref();
  Ref zone = Ref::steal(PyObject_CallOneArg(constructors.zoneinfo, key.get()));
  if (!zone) {
    // Names zoneinfo cannot read ('+05:30', POSIX rules, 'localtime') keep
    // the fixed offsets of the text.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return zone;
    // KeyboardInterrupt and SystemExit are not Exception subclasses and have already returned
    // above. The lookup failure must be cleared before the None is stored and returned as a
    // success.
    PyErr_Clear();
    zone = Ref::newref(Py_None);
  }
  // None is cached as well, so an unreadable name is tried only once.
  if (PyDict_SetItem(constructors.zones, key.get(), zone.get()) < 0) return Ref();
  return zone;
}

namespace {

// A failing array element is reported under the array's name, since column.oid is the array's.
// Null makes refuse_value print the number instead.
const char* type_name(Oid oid) {
  switch (oid) {
    case 1082: return "date";
    case 1083: return "time";
    case 1266: return "timetz";
    case 1114: return "timestamp";
    case 1184: return "timestamptz";
    case 1186: return "interval";
    case 1182: return "date[]";
    case 1183: return "time[]";
    case 1270: return "timetz[]";
    case 1115: return "timestamp[]";
    case 1185: return "timestamptz[]";
    case 1187: return "interval[]";
    default: return nullptr;
  }
}

// Text for a message: decoded in `encoding` where it can be, else as UTF-8
// with replacement characters.
Ref message_text(const char* text, size_t length, int encoding) {
  Ref s = get_decoded_string(text, static_cast<Py_ssize_t>(length), encoding);
  if (s) return s;
  // Without this the decoding error would stay set while the message is being built.
  PyErr_Clear();
  return Ref::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace"));
}

}  // namespace

// The result is null on every path, so a loader can return this call directly. If building the
// message fails, that exception stands in place of the DataError.
Ref refuse_value(const char* text, size_t length, const Column& column, const char* reason) {
  Ref value = message_text(text, length, column.encoding);
  if (!value) return value;
  // column.index must be a valid field of column.result: PQfname gives null for one out of range,
  // and strlen cannot take that.
  const char* name_text = PQfname(column.result, column.index);
  Ref name = message_text(name_text, std::strlen(name_text), column.encoding);
  if (!name) return name;
  const char* type = type_name(column.oid);
  Ref message = type ? Ref::steal(PyUnicode_FromFormat("cannot load value '%U' of column '%U' (%s): %s",
                                                       value.get(), name.get(), type, reason))
                     : Ref::steal(PyUnicode_FromFormat("cannot load value '%U' of column '%U' (oid %u): %s",
                                                       value.get(), name.get(), column.oid, reason));
  if (!message) return message;
  // The UTF-8 buffer belongs to message, which therefore has to stay alive until the error is set.
  const char* utf8 = PyUnicode_AsUTF8(message.get());
  if (!utf8) return Ref();
  set_error_msg_and_state(DataError, utf8, pg_encoding_utf8, nullptr);
  return Ref();
}

namespace {

// The attribute keeps its own reference, so dropping the module reference on return is harmless.
bool import_attr(const char* module, const char* name, PyObject** slot) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return false;
  *slot = PyObject_GetAttrString(mod.get(), name);  // owned for the life of the process
  return *slot != nullptr;
}

}  // namespace

int init_loaders() {
  Constructors& c = constructors;
  c.datetime = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  if (!c.datetime) return -1;
  // The chain stops at the first failed import, leaving that exception set for the caller.
  if (!import_attr("decimal", "Decimal", &c.decimal) || !import_attr("uuid", "UUID", &c.uuid) ||
      !import_attr("json", "loads", &c.json_loads) ||
      !import_attr("ipaddress", "ip_address", &c.ip_address) ||
      !import_attr("ipaddress", "ip_interface", &c.ip_interface) ||
      !import_attr("ipaddress", "ip_network", &c.ip_network) ||
      !import_attr("zoneinfo", "ZoneInfo", &c.zoneinfo)) {
    return -1;
  }
  c.zones = PyDict_New();
  c.offsets = PyDict_New();
  c.utcoffset = PyUnicode_InternFromString("utcoffset");
  c.astimezone = PyUnicode_InternFromString("astimezone");
  if (!c.zones || !c.offsets || !c.utcoffset || !c.astimezone) return -1;
  return 0;
}

}  // namespace pg::adapt
