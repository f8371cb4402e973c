// Connection.inserttable(): Python rows written as COPY text lines straight
// into one large buffer, sent to the server in big CopyData messages.
#include "copy/copy_int.h"
#include "copy/float_text.h"

#include <cstdint>
#include <cstring>
#include <string>

using namespace pg;

namespace {

// The server reads a whole CopyData message before it parses any of it, so
// messages of a few tens of KiB keep it busy while the next one is built;
// much larger ones made loads measurably slower.
constexpr size_t kCapacity = 64 * 1024;  // the line buffer
constexpr size_t kFlushAt = kCapacity / 2;  // sent once a finished row passes this
constexpr size_t kPiece = kCapacity / 2;  // text escaped per reservation (worst case doubles)

// A copy of a libpq text, taken while the handle is held so that another
// thread cannot change it before it is raised; empty when memory runs out
// (the error is then raised without its message) so that no C++ exception
// leaves the call.
std::string copy_text(const char* text) noexcept {
  try {
    return text;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

constexpr const char kArgsMessage[] = "Method inserttable() expects a string and a list as arguments";
constexpr const char kDataMessage[] = "Method inserttable() expects some kind of array as second argument";
constexpr const char kRowMessage[] = "Second arg must contain some kind of arrays";
constexpr const char kSizeMessage[] = "Arrays contained in second arg must have same size";
constexpr const char kEmptyMessage[] = "Arrays contained in second arg must not be empty";
// Sent to the server as the reason when a rejected row ends the COPY.
constexpr const char kAbortMessage[] = "inserttable() rejected a row";

PyObject* raise_io_error(const char* message, int encoding, const PGresult* result) {
  const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  raise_with_result(PyExc_OSError, message, encoding, sqlstate, result);
  return nullptr;
}

// The COPY in progress: the line buffer and the connection it goes to. The
// caller holds the connection's use for the whole COPY, but its handle only
// while the COPY talks to libpq: converting the rows runs Python code (str(),
// repr(), codecs), during which other threads may read the connection's
// attributes, so no wait can cycle through this connection.
class CopyIn {
 public:
  CopyIn(ConnHold& hold, int encoding) : hold_(hold), encoding_(encoding), multibyte_(embeds_ascii(encoding)) {}

  bool init() {
    buf_ = scratch_alloc<char>(kCapacity);
    if (!buf_) {
      PyErr_NoMemory();
      return false;
    }
    return true;
  }

  // `columns`: the number of columns the COPY fills, as the server said.
  bool put_rows(PyObject* data, int columns);

  // Sends what is left and ends the COPY; raises IOError when the server
  // refuses the data.
  PyObject* finish();
  // Ends the COPY as failed, keeping the exception that is set.
  void abort();

 private:
  // Room for `n` more bytes (n <= kCapacity), sending the buffer first when
  // it is too full. Null with IOError set when the send fails.
  char* reserve(size_t n) {
    if (PG_UNLIKELY(len_ + n > kCapacity) && !flush()) return nullptr;
    return buf_.get() + len_;
  }
  void commit(char* end) { len_ = static_cast<size_t>(end - buf_.get()); }

  bool put_byte(char c) {
    char* p = reserve(1);
    if (PG_UNLIKELY(!p)) return false;
    *p = c;
    commit(p + 1);
    return true;
  }
  bool put_raw(const char* s, size_t n);
  bool put_text(const char* s, size_t n);
  bool put_text_multibyte(const char* s, size_t n);
  template <class Unit>
  int put_utf8_units(const Unit* units, size_t n);
  bool put_str(PyObject* s);
  bool put_int(PyObject* v);
  bool put_value(PyObject* v);

  bool flush();

  ConnHold& hold_;
  bool ended_ = false;  // the COPY is over (ended, or cancelled by an interruption)
  int encoding_;
  bool multibyte_;
  Scratch<char> buf_;
  size_t len_ = 0;
};

bool CopyIn::flush() {
  if (len_ == 0) return true;
  hold_.lock_handle();
  const int rc = put_copy_data(hold_, buf_.get(), len_);
  std::string message;
  if (PG_UNLIKELY(rc < 0)) message = copy_text(PQerrorMessage(hold_.conn()->cnx));
  hold_.unlock_handle();
  len_ = 0;
  if (PG_UNLIKELY(rc != 1)) {
    if (rc == 0) {  // interrupted: the COPY has been cancelled and drained
      ended_ = true;
      return false;
    }
    raise_io_error(message.c_str(), encoding_, nullptr);
    return false;
  }
  return true;
}

inline bool CopyIn::put_raw(const char* s, size_t n) {
  char* p = reserve(n);
  if (PG_UNLIKELY(!p)) return false;
  std::memcpy(p, s, n);
  commit(p + n);
  return true;
}

bool CopyIn::put_text(const char* s, size_t n) {
  if (PG_UNLIKELY(multibyte_)) return put_text_multibyte(s, n);
  while (n > 0) {
    size_t piece = n < kPiece ? n : kPiece;
    char* dst = reserve(2 * piece);
    if (PG_UNLIKELY(!dst)) return false;
    dst = copy_escape(s, piece, dst);
    if (PG_UNLIKELY(!dst)) return false;
    commit(dst);
    s += piece;
    n -= piece;
  }
  return true;
}

// The escaping of put_text, character by character, for the encodings whose
// multibyte characters contain bytes below 128.
bool CopyIn::put_text_multibyte(const char* s, size_t n) {
  const char* end = s + n;
  while (s < end) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c >= 0x80) {
      size_t width = static_cast<size_t>(PQmblen(s, encoding_));
      if (width < 1 || width > static_cast<size_t>(end - s)) width = static_cast<size_t>(end - s);
      if (std::memchr(s, 0, width)) {
        PyErr_SetString(PyExc_ValueError, kCopyNulMessage);
        return false;
      }
      if (!put_raw(s, width)) return false;
      s += width;
      continue;
    }
    char code = kCopyEscape.code[c];
    if (!code) {
      if (!put_byte(*s)) return false;
    } else {
      if (c == 0) {
        PyErr_SetString(PyExc_ValueError, kCopyNulMessage);
        return false;
      }
      char pair[2] = {'\\', code};
      if (!put_raw(pair, 2)) return false;
    }
    ++s;
  }
  return true;
}

// Writes one code point below 128 with COPY escaping; false for NUL.
inline bool put_ascii_escaped(char*& dst, Py_UCS4 c) {
  char code = kCopyEscape.code[c];
  if (PG_LIKELY(!code)) {
    *dst++ = static_cast<char>(c);
    return true;
  }
  if (PG_UNLIKELY(c == 0)) {
    PyErr_SetString(PyExc_ValueError, kCopyNulMessage);
    return false;
  }
  *dst++ = '\\';
  *dst++ = code;
  return true;
}

// Encodes the code points of a str of one storage kind as UTF-8 straight
// into the buffer, with COPY escaping. Returns 0 when done, -1 with an
// exception set, 1 when a surrogate was found (no UTF-8 form; the caller
// raises the codec's own error).
template <class Unit>
int CopyIn::put_utf8_units(const Unit* units, size_t n) {
  // Each code point becomes at most four bytes.
  constexpr size_t kChars = kCapacity / 4;
  while (n > 0) {
    size_t piece = n < kChars ? n : kChars;
    char* dst = reserve(4 * piece);
    if (PG_UNLIKELY(!dst)) return -1;
    for (const Unit* end = units + piece; units < end; ++units) {
      Py_UCS4 c = *units;
      if (c < 0x80) {
        if (PG_UNLIKELY(!put_ascii_escaped(dst, c))) return -1;
      } else if (c < 0x800) {
        *dst++ = static_cast<char>(0xC0 | (c >> 6));
        *dst++ = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        if (PG_UNLIKELY(c >= 0xD800 && c <= 0xDFFF)) return 1;
        *dst++ = static_cast<char>(0xE0 | (c >> 12));
        *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *dst++ = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        *dst++ = static_cast<char>(0xF0 | (c >> 18));
        *dst++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *dst++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    commit(dst);
    n -= piece;
  }
  return 0;
}

// A str in the client encoding. For UTF-8 an ASCII str is its own UTF-8
// text, and any other is encoded straight into the buffer: no temporary
// object, and no UTF-8 copy left cached on the caller's str.
bool CopyIn::put_str(PyObject* s) {
  if (PG_LIKELY(encoding_ == pg_encoding_utf8)) {
    if (PG_UNLIKELY(PyUnicode_READY(s) < 0)) return false;
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    if (PG_LIKELY(PyUnicode_IS_ASCII(s))) return put_text(static_cast<const char*>(PyUnicode_DATA(s)), n);
    int rc;
    switch (PyUnicode_KIND(s)) {
      case PyUnicode_1BYTE_KIND:
        rc = put_utf8_units(PyUnicode_1BYTE_DATA(s), n);
        break;
      case PyUnicode_2BYTE_KIND:
        rc = put_utf8_units(PyUnicode_2BYTE_DATA(s), n);
        break;
      default:
        rc = put_utf8_units(PyUnicode_4BYTE_DATA(s), n);
        break;
    }
    if (PG_LIKELY(rc == 0)) return true;
    if (rc == 1) {
      // A lone surrogate: the codec raises its own error. The row is
      // rejected, so what was written of it does not matter.
      Py_ssize_t size;
      if (PyUnicode_AsUTF8AndSize(s, &size)) PyErr_SetString(PyExc_UnicodeError, "surrogates not allowed");
    }
    return false;
  }
  Ref bytes = get_encoded_string(s, encoding_);
  if (!bytes) return false;
  return put_text(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// An exact int: its decimal digits, the same text as str(); very large ones
// go through str().
bool CopyIn::put_int(PyObject* v) {
  int overflow;
  long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (PG_UNLIKELY(overflow)) {
    Ref text = Ref::steal(PyObject_Str(v));
    return text && put_str(text.get());
  }
  char digits[24];
  char* end = digits + sizeof digits;
  const char* p = decimal_digits(end, value);
  return put_raw(p, static_cast<size_t>(end - p));
}

// One value, by its Python type: None, bytes, str, int, an object with the
// buffer protocol as its bytes, then anything else by its repr(). Exact
// ints, bools and floats take fast paths whose text equals str() or repr().
// All text is escaped, the text of str() and repr() too: a tab or newline
// there must not split the row.
bool CopyIn::put_value(PyObject* v) {
  if (v == Py_None) return put_raw("\\N", 2);
  if (PyBytes_Check(v)) return put_text(PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v)));
  if (PyUnicode_Check(v)) return put_str(v);
  if (PyLong_CheckExact(v)) return put_int(v);
  if (PyFloat_CheckExact(v)) {
    char* p = reserve(kFloatTextMax);
    if (PG_UNLIKELY(!p)) return false;
    commit(p + float_repr(PyFloat_AS_DOUBLE(v), p));
    return true;
  }
  if (PyBool_Check(v)) return v == Py_True ? put_raw("True", 4) : put_raw("False", 5);
  if (PyObject_CheckBuffer(v)) {
    // bytearray, memoryview and the like are taken as the bytes they hold,
    // copied first: sending the buffer releases the interpreter lock, and
    // another thread could change or resize the object meanwhile.
    Ref bytes = Ref::steal(PyBytes_FromObject(v));
    if (!bytes) return false;
    return put_text(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  }
  Ref text = Ref::steal(PyLong_Check(v) ? PyObject_Str(v) : PyObject_Repr(v));
  return text && put_str(text.get());
}

// Every row of `data` as one line. Rows and values are held by a strong
// reference while they are written: str() and repr() of a value, and other
// threads while the buffer is being sent, may change the sequences, which
// are therefore read by index against their current length.
bool CopyIn::put_rows(PyObject* data, int columns) {
  const bool data_is_tuple = PyTuple_Check(data);
  const Py_ssize_t count = Py_SIZE(data);
  Py_ssize_t width = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (PG_UNLIKELY(i >= Py_SIZE(data))) break;  // shortened meanwhile
    Ref row = Ref::newref(data_is_tuple ? PyTuple_GET_ITEM(data, i) : PyList_GET_ITEM(data, i));
    PyObject* r = row.get();
    bool row_is_tuple = PyTuple_Check(r);
    if (PG_UNLIKELY(!row_is_tuple && !PyList_Check(r))) {
      PyErr_SetString(PyExc_TypeError, kRowMessage);
      return false;
    }
    if (i == 0) {
      width = Py_SIZE(r);
      // An empty line is one empty string to the server, unless the table
      // has no columns at all: a row without values is refused.
      if (PG_UNLIKELY(width == 0 && columns != 0)) {
        PyErr_SetString(PyExc_ValueError, kEmptyMessage);
        return false;
      }
    } else if (PG_UNLIKELY(Py_SIZE(r) != width)) {
      PyErr_SetString(PyExc_TypeError, kSizeMessage);
      return false;
    }
    for (Py_ssize_t j = 0; j < width; ++j) {
      if (PG_UNLIKELY(j >= Py_SIZE(r))) {
        PyErr_SetString(PyExc_TypeError, kSizeMessage);
        return false;
      }
      if (j > 0 && PG_UNLIKELY(!put_byte('\t'))) return false;
      Ref value = Ref::newref(row_is_tuple ? PyTuple_GET_ITEM(r, j) : PyList_GET_ITEM(r, j));
      if (PG_UNLIKELY(!put_value(value.get()))) return false;
    }
    if (PG_UNLIKELY(!put_byte('\n'))) return false;
    if (len_ >= kFlushAt) {
      if (!flush()) return false;
      // A long load can still be interrupted.
      if (PyErr_CheckSignals() < 0) return false;
    }
  }
  return true;
}

PyObject* CopyIn::finish() {
  if (!flush()) {
    abort();
    return nullptr;
  }
  Result first_error, first_ok;
  hold_.lock_handle();
  const int rc = end_copy(hold_, nullptr, first_error, first_ok);
  ended_ = true;
  std::string message, sqlstate;
  if (rc < 0 || (rc > 0 && first_error)) {
    if (first_error) message = copy_text(PQresultErrorMessage(first_error.get()));
    if (message.empty()) message = copy_text(PQerrorMessage(hold_.conn()->cnx));
    const char* state = first_error ? PQresultErrorField(first_error.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (state) sqlstate = copy_text(state);
  }
  hold_.unlock_handle();
  if (rc == 0) return nullptr;  // interrupted
  if (rc < 0 || first_error) {
    // The failed result is ours: its fields stay readable without the handle.
    raise_with_result(PyExc_OSError, message.c_str(), encoding_, sqlstate.empty() ? nullptr : sqlstate.c_str(),
                      first_error.get());
    return nullptr;
  }
  Py_RETURN_NONE;
}

void CopyIn::abort() {
  if (ended_) return;
  PendingError saved;
  Result first_error, first_ok;
  // After a failed send the connection is usually gone; ending the COPY is
  // still tried so that a live one is left idle.
  hold_.lock_handle();
  (void)end_copy(hold_, kAbortMessage, first_error, first_ok);
  hold_.unlock_handle();
  ended_ = true;
}

// Starts the COPY; `columns` receives the number of columns it fills.
bool start_copy(ConnHold& hold, const char* statement, int& columns) {
  PGconn* cnx = hold.conn()->cnx;
  Result result;
  if (!exec_wait(hold, statement, 0, nullptr, result)) return false;
  if (!result) {
    raise_no_result(cnx);
    return false;
  }
  switch (PQresultStatus(result.get())) {
    case PGRES_COPY_IN:
      columns = PQnfields(result.get());
      return true;
    case PGRES_BAD_RESPONSE:
    case PGRES_NONFATAL_ERROR:
    case PGRES_FATAL_ERROR:
      set_error(ProgrammingError, "Cannot start COPY", cnx, result.get());
      return false;
    default:
      raise_fixed(InternalError, "Unknown result status");
      return false;
  }
}

}  // namespace

PyObject* connInsertTable(connObject* self, PyObject* args) {
  if (!check_cnx_obj(self)) return nullptr;
  PyObject* table;
  PyObject* data;
  const char* name = nullptr;
  Py_ssize_t name_length = 0;
  if (PyTuple_GET_SIZE(args) == 2) {
    table = PyTuple_GET_ITEM(args, 0);
    data = PyTuple_GET_ITEM(args, 1);
    if (PyUnicode_Check(table)) name = PyUnicode_AsUTF8AndSize(table, &name_length);
  }
  if (!name || std::memchr(name, 0, static_cast<size_t>(name_length))) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, kArgsMessage);
    return nullptr;
  }
  if (!PyTuple_Check(data) && !PyList_Check(data)) {
    PyErr_SetString(PyExc_TypeError, kDataMessage);
    return nullptr;
  }
  Scratch<char> statement = copy_statement(name, name_length);
  if (!statement) return nullptr;

  ConnHold hold;
  if (!hold_open(hold, self)) return nullptr;
  PGconn* cnx = self->cnx;
  int encoding = PQclientEncoding(cnx);

  // The statement goes out in the client encoding like any other SQL text.
  // A lost connection reports no encoding (-1); PQexec then gives libpq's
  // error for it.
  Ref encoded;
  const char* sql = statement.get();
  if (encoding != pg_encoding_utf8 && encoding >= 0) {
    // A codec may be Python code: it runs without the handle.
    hold.unlock_handle();
    Ref text = Ref::steal(PyUnicode_FromString(sql));
    if (!text) return nullptr;
    encoded = get_encoded_string(text.get(), encoding);
    if (!encoded) return nullptr;
    sql = PyBytes_AS_STRING(encoded.get());
    hold.lock_handle();
  }

  CopyIn copy(hold, encoding);
  if (!copy.init()) return nullptr;
  int columns = 0;
  if (!start_copy(hold, sql, columns)) return nullptr;
  hold.unlock_handle();
  if (!copy.put_rows(data, columns)) {
    copy.abort();
    return nullptr;
  }
  return copy.finish();
}
