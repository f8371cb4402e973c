// hstore literals: 'key=>value' pairs separated by commas, into a dict.
// Keys and values are quoted or bare, a backslash escapes the next byte, and a
// bare NULL value is null. The text has no enclosing brackets.
#include "parsers/parsers.h"
#include "parsers/text_arg.h"

namespace pg {

namespace {

// A key or value as found in the text: its raw bytes (escapes included) and
// how many escaping backslashes they hold.
struct Token {
  const char* raw;
  size_t size;
  size_t escapes;
};

inline void raise_value(const char* message) { PyErr_SetString(PyExc_ValueError, message); }

inline void skip_spaces(const char* s, size_t length, size_t& pos) {
  while (pos < length && s[pos] == ' ') ++pos;
}

// A quoted token from the byte after the opening quote; `pos` ends past the
// closing quote. False at the end of the input (a final backslash included).
bool scan_quoted(const char* s, size_t length, size_t& pos, Token& token) {
  size_t start = pos;
  size_t escapes = 0;
  while (pos < length) {
    char c = s[pos];
    if (c == '"') {
      token = {s + start, pos - start, escapes};
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (pos + 1 == length) return false;
      ++escapes;
      ++pos;
    }
    ++pos;
  }
  return false;
}

// A bare token up to the first `stop` byte or space that is not escaped, or
// up to the end of the input. A final backslash is kept as a literal one.
void scan_bare(const char* s, size_t length, size_t& pos, char stop, Token& token) {
  size_t start = pos;
  size_t escapes = 0;
  while (pos < length) {
    char c = s[pos];
    if (c == stop || c == ' ') break;
    if (c == '\\' && pos + 1 < length) {
      ++escapes;
      ++pos;
    }
    ++pos;
  }
  token = {s + start, pos - start, escapes};
}

// The token's text with its escaping backslashes removed, decoded.
Ref token_string(const Token& token, int encoding) {
  if (PG_LIKELY(token.escapes == 0)) {
    return decode_or_bytes(token.raw, static_cast<Py_ssize_t>(token.size), encoding);
  }
  size_t size = token.size - token.escapes;
  Scratch<char> copy = scratch_alloc<char>(size);
  if (!copy) {
    PyErr_NoMemory();
    return Ref();
  }
  char* out = copy.get();
  for (size_t i = 0; i < token.size; ++i) {
    // Only escaping backslashes were counted, so one at the very end is
    // literal (the copy has room for it).
    if (token.raw[i] == '\\' && i + 1 < token.size) ++i;
    *out++ = token.raw[i];
  }
  return decode_or_bytes(copy.get(), static_cast<Py_ssize_t>(size), encoding);
}

inline bool is_null(const Token& token) {
  if (token.size != 4) return false;
  const char* r = token.raw;
  return (r[0] | 0x20) == 'n' && (r[1] | 0x20) == 'u' && (r[2] | 0x20) == 'l' && (r[3] | 0x20) == 'l';
}

}  // namespace

Ref cast_hstore(const char* s, size_t length, int encoding) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return Ref();
  size_t pos = 0;
  skip_spaces(s, length, pos);
  if (pos == length) return dict;
  for (;;) {
    Token token;
    if (s[pos] == '"') {
      ++pos;
      if (!scan_quoted(s, length, pos, token)) {
        raise_value("Unterminated quote");
        return Ref();
      }
    } else {
      scan_bare(s, length, pos, '=', token);
      if (token.size == 0) {
        raise_value("Missing key");
        return Ref();
      }
    }
    Ref key = token_string(token, encoding);
    if (!key) return Ref();

    skip_spaces(s, length, pos);
    if (length - pos < 2 || s[pos] != '=' || s[pos + 1] != '>') {
      raise_value("Invalid characters after key");
      return Ref();
    }
    pos += 2;
    skip_spaces(s, length, pos);
    if (pos == length) {
      raise_value("Missing value");
      return Ref();
    }

    Ref value;
    if (s[pos] == '"') {
      ++pos;
      if (!scan_quoted(s, length, pos, token)) {
        raise_value("Unterminated quote");
        return Ref();
      }
      value = token_string(token, encoding);
    } else {
      scan_bare(s, length, pos, ',', token);
      if (token.size == 0) {
        raise_value("Missing value");
        return Ref();
      }
      value = is_null(token) ? Ref::newref(Py_None) : token_string(token, encoding);
    }
    if (!value) return Ref();

    skip_spaces(s, length, pos);
    bool last = pos == length;
    if (!last) {
      if (s[pos] != ',') {
        raise_value("Invalid characters after val");
        return Ref();
      }
      ++pos;
      skip_spaces(s, length, pos);
      if (pos == length) {
        raise_value("Missing entry");
        return Ref();
      }
    }
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return Ref();
    if (last) return dict;
  }
}

}  // namespace pg

PyObject* pgCastHStore(PyObject*, PyObject* arg) {
  pg::TextArg text;
  if (!text.set(arg, "Function cast_hstore() expects a string as first argument")) return nullptr;
  return pg::cast_hstore(text.data, text.length, text.encoding).release();
}
