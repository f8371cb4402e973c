// The floor every subsystem stands on: owners, text encoding between str and
// the server's encodings, raising errors with their SQLSTATE, and the
// process-wide conversion settings. Other folders include only this header.
#pragma once

#include <cstdint>
#include <cstring>

#include "module/owners.h"

namespace pg {

// ---- Exception classes (created at import; live for the whole process) ----
extern PyObject* Error;
extern PyObject* DatabaseError;
extern PyObject* InternalError;
extern PyObject* OperationalError;
extern PyObject* ProgrammingError;
extern PyObject* IntegrityError;
extern PyObject* DataError;
extern PyObject* NotSupportedError;

// ---- Encoding ids of UTF8, LATIN1 and SQL_ASCII, looked up at import ----
extern int pg_encoding_utf8;
extern int pg_encoding_latin1;
extern int pg_encoding_ascii;

// ---- Pure ASCII text, the common case of every text path ----
inline uint64_t load_word(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}
inline uint32_t load_half(const unsigned char* p) {
  uint32_t half;
  std::memcpy(&half, p, 4);
  return half;
}

inline bool all_ascii(const char* data, Py_ssize_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  if (length >= 8) {
    // Whole words, then the last eight bytes, which may overlap the words.
    uint64_t bits = 0;
    for (Py_ssize_t i = 0; i + 8 <= length; i += 8) bits |= load_word(p + i);
    return ((bits | load_word(p + length - 8)) & 0x8080808080808080ULL) == 0;
  }
  if (length >= 4) return ((load_half(p) | load_half(p + length - 4)) & 0x80808080U) == 0;
  uint32_t bits = 0;
  for (Py_ssize_t i = 0; i < length; ++i) bits |= p[i];
  return (bits & 0x80) == 0;
}

// Pure ASCII text straight into a compact str, skipping the general decoder.
inline Ref ascii_string(const char* data, Py_ssize_t length) {
  Ref s = Ref::steal(PyUnicode_New(length, 127));
  if (PG_UNLIKELY(!s)) return s;
  std::memcpy(PyUnicode_DATA(s.get()), data, static_cast<size_t>(length));
  return s;
}

// Decodes `length` bytes in the PostgreSQL encoding `encoding` (strict).
// Returns null with the codec's exception set.
Ref get_decoded_string(const char* data, Py_ssize_t length, int encoding);
// Encodes a str in the PostgreSQL encoding `encoding` into a new bytes object
// (strict). Returns null with the codec's exception set.
Ref get_encoded_string(PyObject* unicode, int encoding);
// Client encodings in which the second byte of a character can look like an
// ASCII byte (a backslash, a quote, a control byte): text in them is escaped
// character by character, never byte by byte.
bool embeds_ascii(int encoding);
// Like get_decoded_string, but undecodable text becomes a bytes object of the
// raw bytes, with no exception left pending. Short ASCII text in UTF-8 is
// made here, in the caller's loop.
Ref decode_or_bytes_general(const char* data, Py_ssize_t length, int encoding);
inline Ref decode_or_bytes(const char* data, Py_ssize_t length, int encoding) {
  if (PG_LIKELY(encoding == pg_encoding_utf8) && length <= 64 && all_ascii(data, length)) {
    return ascii_string(data, length);
  }
  return decode_or_bytes_general(data, length, encoding);
}

// Decodes NUL-terminated text (libpq's own attribute texts) as UTF-8.
Ref utf8_string(const char* text);
// NUL-terminated text from the server (a column name, a message, a
// notification) in `encoding`, like decode_or_bytes: undecodable text
// becomes a bytes object of the raw bytes.
Ref server_text(const char* text, int encoding);

// Raises `cls` with `message` decoded in `encoding` (-1: process locale),
// setting its `sqlstate` attribute (None when `sqlstate` is null). Always
// leaves an exception set.
void set_error_msg_and_state(PyObject* cls, const char* message, int encoding,
                             const char* sqlstate);
// The same, and when `result` (a failed result) is given, also sets the
// attribute `diag`: its diagnostic fields in a types.SimpleNamespace.
void raise_with_result(PyObject* cls, const char* message, int encoding, const char* sqlstate,
                       const PGresult* result);
// Raises the exception for a failed statement: the message of the connection
// if it has one, the class chosen from the result's SQLSTATE, with the
// result's `sqlstate` and `diag`.
void set_error(PyObject* cls, const char* message, PGconn* cnx,
               const PGresult* result);
// For a statement whose result is empty or failed, raises ValueError
// "Empty query" or, through set_error, `message` in ProgrammingError (or the
// class of the SQLSTATE), and returns true; returns false, raising nothing,
// for any other status.
bool raise_statement_failure(const PGresult* result, const char* message, PGconn* cnx);
// Raises ValueError with libpq's message (decoded as UTF-8, bad bytes
// replaced) for a statement that produced no result at all. Returns nullptr.
PyObject* raise_no_result(PGconn* cnx);
// The exception class for a SQLSTATE code (at least two characters).
PyObject* error_class_for_sqlstate(const char* sqlstate);

// ---- Conversion settings (process-wide, guarded by the interpreter lock) ----
namespace settings {
extern PyObject* decimal;      // owned callable or null
extern char decimal_point;     // money decimal mark; NUL: money as text
extern int bool_as_text;
extern int array_as_text;
extern int bytea_escaped;
extern PyObject* namedresult;  // owned callable or null
extern PyObject* jsondecode;   // owned callable or null
extern const char* date_format;  // one of the six constant formats, or null
}  // namespace settings

// Translates a DateStyle text (or null) to one of the six format strings.
const char* date_style_to_format(const char* style);

// Raises `cls` with a fixed ASCII message and no SQLSTATE.
inline void raise_fixed(PyObject* cls, const char* message) {
  set_error_msg_and_state(cls, message, pg_encoding_ascii, nullptr);
}

// Writes the decimal digits of `value` (with '-' when negative) backwards,
// ending just before `end`, which has at least 20 bytes in front of it.
// Returns where the text starts. Used per value by the dumpers and COPY.
inline char* decimal_digits(char* end, long long value) {
  char* p = end;
  unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) *--p = '-';
  return p;
}

// Commonly needed singletons, interned at import.
extern PyObject* str_t;  // "t"
extern PyObject* str_f;  // "f"

}  // namespace pg

// ---- Module functions implemented in src/module/settings.cpp ----
PyObject* pgGetDatestyle(PyObject*, PyObject*);
PyObject* pgSetDatestyle(PyObject*, PyObject*);
PyObject* pgGetDecimalPoint(PyObject*, PyObject*);
PyObject* pgSetDecimalPoint(PyObject*, PyObject*);
PyObject* pgGetDecimal(PyObject*, PyObject*);
PyObject* pgSetDecimal(PyObject*, PyObject*);
PyObject* pgGetBool(PyObject*, PyObject*);
PyObject* pgSetBool(PyObject*, PyObject*);
PyObject* pgGetArray(PyObject*, PyObject*);
PyObject* pgSetArray(PyObject*, PyObject*);
PyObject* pgGetByteaEscaped(PyObject*, PyObject*);
PyObject* pgSetByteaEscaped(PyObject*, PyObject*);
PyObject* pgGetNamedresult(PyObject*, PyObject*);
PyObject* pgSetNamedresult(PyObject*, PyObject*);
PyObject* pgGetJsondecode(PyObject*, PyObject*);
PyObject* pgSetJsondecode(PyObject*, PyObject*);
