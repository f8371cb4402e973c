// The scalar and array loaders, the OID table that picks them, and the
// caches they keep. Numbers, text and bytea go through
// the core's scalar converters; the rest build their Python objects directly
// from the text.
#include "adapt/load.h"

#include <cstring>

#include "parsers/parsers.h"
#include "query/convert.h"

namespace pg::adapt {

LoaderCaches caches;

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

Ref load_numeric(const char* text, size_t length, const Column& column) {
  Ref s = ascii_text(text, length, column.encoding);
  if (PG_UNLIKELY(!s)) return s;
  return call_one(imports.decimal, std::move(s));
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
  Ref s = get_decoded_string(text, static_cast<Py_ssize_t>(length), column.encoding);
  if (PG_UNLIKELY(!s)) return s;
  return Ref::steal(PyObject_CallOneArg(imports.json_loads, s.get()));
}

Ref load_uuid(const char* text, size_t length, const Column& column) {
  return call_on_ascii(imports.uuid, text, length, column.encoding);
}

Ref load_inet(const char* text, size_t length, const Column& column) {
  // The server writes the prefix only when it is shorter than the address.
  PyObject* func =
      std::memchr(text, '/', length) ? imports.ip_interface : imports.ip_address;
  return call_on_ascii(func, text, length, column.encoding);
}

Ref load_cidr(const char* text, size_t length, const Column& column) {
  return call_on_ascii(imports.ip_network, text, length, column.encoding);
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

Loader scalar_loader(Oid oid) {
  // The OID table reads best one type group per line.
  // clang-format off
  switch (oid) {
    case kOidInt8: case kOidInt2: case kOidInt4: case kOidOid: return load_int;
    case kOidFloat4: case kOidFloat8: return load_float;
    case kOidNumeric: return load_numeric;
    case kOidBool: return load_bool;
    case kOidBytea: return load_bytea;
    case kOidJson: case kOidJsonb: return load_json;
    case kOidDate: return load_date;
    case kOidTime: return load_time;
    case kOidTimetz: return load_timetz;
    case kOidTimestamp: return load_timestamp;
    case kOidTimestamptz: return load_timestamptz;
    case kOidInterval: return load_interval;
    case kOidUuid: return load_uuid;
    case kOidInet: return load_inet;
    case kOidCidr: return load_cidr;
    default: return load_text;
  }
  // clang-format on
}

}  // namespace

bool needs_zone(Oid oid) { return oid == kOidTimestamptz || oid == kOidTimestamptzArray; }

void choose_loader(Column& column, Oid oid, PyObject* func, PyObject* element_func) {
  column.oid = oid;
  column.func = nullptr;
  column.element = nullptr;
  column.delim = ',';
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
  if (element == kOidBox) column.delim = ';';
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
  PyObject* cached = PyDict_GetItemWithError(caches.zones, key.get());  // borrowed
  if (cached) return Ref::newref(cached);
  if (PyErr_Occurred()) return Ref();
  Ref zone = Ref::steal(PyObject_CallOneArg(imports.zoneinfo, key.get()));
  if (!zone) {
    // Names zoneinfo cannot read ('+05:30', POSIX rules, paths) keep the
    // fixed offsets of the text; any other error is the caller's.
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OSError)) {
      return zone;
    }
    PyErr_Clear();
    zone = Ref::newref(Py_None);
  }
  if (PyDict_SetItem(caches.zones, key.get(), zone.get()) < 0) return Ref();
  return zone;
}

namespace {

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

int init_loaders() {
  if (init_imports() < 0) return -1;
  if (!caches.zones) caches.zones = PyDict_New();
  if (!caches.offsets) caches.offsets = PyDict_New();
  return caches.zones && caches.offsets ? 0 : -1;
}

}  // namespace pg::adapt
