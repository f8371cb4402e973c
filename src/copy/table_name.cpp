// The table reference of inserttable(): parsed, case-folded and re-quoted
// identifier by identifier, so that whatever the caller passes can only ever
// name a table and its columns.
#include "copy/copy_int.h"

#include <cstring>

namespace pg {

namespace {

inline bool is_ident_start(unsigned char c) {
  // Bytes of 128 and above are parts of non-ASCII characters, which the
  // server's lexer accepts in unquoted identifiers.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

inline bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }

inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the text of a table reference and writes the quoted form. The output
// never needs more than three bytes per input byte (a one-letter unquoted
// identifier becomes three) plus the fixed words around it.
class NameParser {
 public:
  NameParser(const char* text, Py_ssize_t length, char* out)
      : p_(reinterpret_cast<const unsigned char*>(text)), end_(p_ + length), out_(out) {}

  bool parse() {
    put("copy ");
    if (!identifier()) return false;
    while (p_ < end_ && *p_ == '.') {
      ++p_;
      *out_++ = '.';
      if (!identifier()) return false;
    }
    const unsigned char* before = p_;
    skip_space();
    if (p_ < end_ && *p_ == '(') {
      ++p_;
      put(" (");
      for (bool first = true;; first = false) {
        skip_space();
        if (!first) put(", ");
        if (!identifier()) return false;
        skip_space();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ < end_ && *p_ == ')') {
          ++p_;
          break;
        }
        return false;
      }
      *out_++ = ')';
    } else {
      p_ = before;  // spaces are allowed only in front of a column list
    }
    if (p_ != end_) return false;
    put(" from stdin");
    *out_ = '\0';
    return true;
  }

 private:
  void put(const char* s) {
    size_t n = std::strlen(s);
    std::memcpy(out_, s, n);
    out_ += n;
  }

  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  // One identifier, written double-quoted: an unquoted one folded to lower
  // case (ASCII letters only, as the server folds them), a quoted one kept as
  // it is with its doubled quotes.
  bool identifier() {
    *out_++ = '"';
    if (p_ < end_ && *p_ == '"') {
      ++p_;
      const unsigned char* start = p_;
      for (;;) {
        if (p_ == end_) return false;  // no closing quote
        unsigned char c = *p_++;
        if (c == '"') {
          if (p_ < end_ && *p_ == '"') {
            ++p_;
            *out_++ = '"';
            *out_++ = '"';
            continue;
          }
          break;
        }
        *out_++ = static_cast<char>(c);
      }
      if (p_ - start == 1) return false;  // "" names nothing
    } else {
      if (p_ == end_ || !is_ident_start(*p_)) return false;
      while (p_ < end_ && is_ident_char(*p_)) {
        unsigned char c = *p_++;
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
        *out_++ = static_cast<char>(c);
      }
    }
    *out_++ = '"';
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  char* out_;
};

}  // namespace

Scratch<char> copy_statement(const char* name, Py_ssize_t length) {
  if (length > PY_SSIZE_T_MAX / 4 - 64) {
    PyErr_NoMemory();
    return nullptr;
  }
  Scratch<char> statement = scratch_alloc<char>(static_cast<size_t>(3 * length + 64));
  if (!statement) {
    PyErr_NoMemory();
    return statement;
  }
  NameParser parser(name, length, statement.get());
  if (!parser.parse()) {
    PyErr_Format(PyExc_ValueError,
                 "Method inserttable() expects a table name, optionally schema-qualified "
                 "and followed by a column list, not '%.200s'",
                 name);
    statement.reset();
  }
  return statement;
}

}  // namespace pg
