// Escaping text and binary data for SQL, with and without a connection, and
// quoting identifiers and string constants with the connection's rules.
#include "connection/connection.h"

#include <climits>
#include <cstring>

using namespace pg;

namespace {

// The argument's bytes: a bytes object as it is, a str encoded in `encoding`.
// `holder` keeps an encoded copy alive; `is_str` tells which it was.
bool text_argument(PyObject* arg, int encoding, const char* message, Ref& holder, const char*& data,
                   Py_ssize_t& length, bool& is_str) {
  // No copy is made here: `data` points into `arg` itself and `holder` stays empty, so the pointer
  // is good only while the caller keeps `arg`.
  if (PyBytes_Check(arg)) {
    is_str = false;
    data = PyBytes_AS_STRING(arg);
    length = PyBytes_GET_SIZE(arg);
    return true;
  }
  if (PyUnicode_Check(arg)) {
    is_str = true;
    holder = get_encoded_string(arg, encoding);
    // The wrong-type `message` is not used for a str that fails to encode; it is set only when the
    // argument is neither bytes nor str.
    if (!holder) return false;
    data = PyBytes_AS_STRING(holder.get());
    length = PyBytes_GET_SIZE(holder.get());
    return true;
  }
  PyErr_SetString(PyExc_TypeError, message);
  return false;
}

// Gives the caller back the type it passed in. A str is decoded with the same encoding that
// `text_argument` encoded it with, so both directions must get the same `encoding`.
Ref make_result(const char* data, Py_ssize_t length, bool is_str, int encoding) {
  if (is_str) return get_decoded_string(data, length, encoding);
  return Ref::steal(PyBytes_FromStringAndSize(data, length));
}

// Shared by both escape_string versions; `cnx` null means the module version.
PyObject* escape_string(PGconn* cnx, PyObject* arg, int encoding) {
  Ref holder;
  const char* data;
  Py_ssize_t length;
  bool is_str;
  if (!text_argument(arg, encoding, "Method escape_string() expects a string as argument", holder, data,
                     length, is_str)) {
    return nullptr;
  }
  // libpq stops at a NUL byte and would return the text before it; text
  // cannot hold one anyway.
  if (PG_UNLIKELY(std::memchr(data, 0, static_cast<size_t>(length)) != nullptr)) {
    PyErr_SetString(PyExc_ValueError, "String contains a NUL byte");
    return nullptr;
  }
  size_t size;
  if (length > (PY_SSIZE_T_MAX - 1) / 2) {
    size = static_cast<size_t>(length);
    length = (length - 1) / 2;
  } else {
    // Worst case: each byte is doubled, plus the closing NUL that libpq writes. Three quotes need
    // 3 * 2 + 1 = 7 bytes.
    size = static_cast<size_t>(length) * 2 + 1;
  }
  Scratch<char> buffer = scratch_alloc<char>(size);
  if (!buffer) return PyErr_NoMemory();
  size_t written = cnx ? PQescapeStringConn(cnx, buffer.get(), data, static_cast<size_t>(length), nullptr)
                       : PQescapeString(buffer.get(), data, static_cast<size_t>(length));
  // libpq's count leaves out the closing NUL, so `written` is the text length as it stands.
  return make_result(buffer.get(), static_cast<Py_ssize_t>(written), is_str, encoding).release();
}

// Unlike `escape_string`, this takes zero bytes: libpq gets the length and writes a zero byte in
// escaped form. libpq also allocates the output, so no size is worked out here.
PyObject* escape_bytea(PGconn* cnx, PyObject* arg, int encoding) {
  Ref holder;
  const char* data;
  Py_ssize_t length;
  bool is_str;
  if (!text_argument(arg, encoding, "Method escape_bytea() expects a string as argument", holder, data,
                     length, is_str)) {
    return nullptr;
  }
  size_t size = 0;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  PqBuffer<unsigned char> escaped(cnx ? PQescapeByteaConn(cnx, in, static_cast<size_t>(length), &size)
                                      : PQescapeBytea(in, static_cast<size_t>(length), &size));
  if (!escaped) return PyErr_NoMemory();
  // Here libpq's size does count the closing NUL: empty input gives size 1 and so a result of
  // length 0. The test for zero keeps the length from going negative.
  return make_result(reinterpret_cast<const char*>(escaped.get()), static_cast<Py_ssize_t>(size ? size - 1 : 0),
                     is_str, encoding)
      .release();
}

// Shared by escape_identifier and escape_literal: libpq quotes the text by
// the connection's encoding and standard_conforming_strings and returns it in
// a buffer of its own.
PyObject* escape_quoted(PGconn* cnx, PyObject* arg, int encoding, bool identifier, const char* message) {
  Ref holder;
  const char* data;
  Py_ssize_t length;
  bool is_str;
  if (!text_argument(arg, encoding, message, holder, data, length, is_str)) return nullptr;
  // libpq would silently quote only the text before a NUL byte.
  if (PG_UNLIKELY(std::memchr(data, 0, static_cast<size_t>(length)) != nullptr)) {
    PyErr_SetString(PyExc_ValueError, "String contains a NUL byte");
    return nullptr;
  }
  PqBuffer<char> quoted(identifier ? PQescapeIdentifier(cnx, data, static_cast<size_t>(length))
                                   : PQescapeLiteral(cnx, data, static_cast<size_t>(length)));
  if (!quoted) {
    // A byte sequence that is not valid in the client encoding, or no memory:
    // libpq says which in its error message.
    if (*PQerrorMessage(cnx)) return raise_no_result(cnx);
    return PyErr_NoMemory();
  }
  return make_result(quoted.get(), static_cast<Py_ssize_t>(std::strlen(quoted.get())), is_str, encoding)
      .release();
}

}  // namespace

PyObject* pgEscapeString(PyObject*, PyObject* arg) { return escape_string(nullptr, arg, pg_encoding_ascii); }

PyObject* pgEscapeBytea(PyObject*, PyObject* arg) { return escape_bytea(nullptr, arg, pg_encoding_ascii); }

// The result is bytes whichever type came in, because the decoded value is binary: the text \x4142
// gives b"AB".
PyObject* pgUnescapeBytea(PyObject*, PyObject* arg) {
  Ref holder;
  const char* data;
  Py_ssize_t length;
  bool is_str;
  if (!text_argument(arg, pg_encoding_ascii, "Method unescape_bytea() expects a string as argument", holder,
                     data, length, is_str)) {
    return nullptr;
  }
  size_t size = 0;
  // No length is passed: libpq reads up to the NUL that CPython keeps after the data of a bytes
  // object. The size it returns leaves out its own closing NUL, so nothing is subtracted below.
  PqBuffer<unsigned char> raw(PQunescapeBytea(reinterpret_cast<const unsigned char*>(data), &size));
  if (!raw) return PyErr_NoMemory();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw.get()), static_cast<Py_ssize_t>(size));
}

// `hold` lasts until the return, so reading the client encoding and escaping happen under one
// hold. The encoding is asked for on each call, so a str reaches libpq in the encoding the
// connection uses at that time.
PyObject* connEscapeString(connObject* self, PyObject* arg) {
  ConnHold hold;
  if (!hold_open(hold, self, HoldMode::shared)) return nullptr;
  return escape_string(self->cnx, arg, client_encoding(self->cnx));
}

PyObject* connEscapeBytea(connObject* self, PyObject* arg) {
  ConnHold hold;
  if (!hold_open(hold, self, HoldMode::shared)) return nullptr;
  return escape_bytea(self->cnx, arg, client_encoding(self->cnx));
}

PyObject* connEscapeIdentifier(connObject* self, PyObject* arg) {
  ConnHold hold;
  if (!hold_open(hold, self, HoldMode::shared)) return nullptr;
  return escape_quoted(self->cnx, arg, client_encoding(self->cnx), true,
                       "Method escape_identifier() expects a string as argument");
}

PyObject* connEscapeLiteral(connObject* self, PyObject* arg) {
  ConnHold hold;
  if (!hold_open(hold, self, HoldMode::shared)) return nullptr;
  return escape_quoted(self->cnx, arg, client_encoding(self->cnx), false,
                       "Method escape_literal() expects a string as argument");
}
