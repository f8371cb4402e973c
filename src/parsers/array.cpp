// Array literals: one forward pass over the bytes of the literal that builds
// nested lists, converting each element by a cast code or a Python callable.
// The parser never reads past the given length; the text need not be
// terminated.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parsers/parsers.h"
#include "parsers/text_arg.h"
#include "query/convert.h"

namespace pg {

namespace {

constexpr int max_depth = 16;

// Bytes that end an unquoted element or need a closer look inside one (the
// delimiter is tested separately, as it varies).
struct StopTable {
  bool v[256];
  constexpr StopTable() : v() {
    for (unsigned char c : {'\\', '"', '{', '}', ' '}) v[c] = true;
  }
};
constexpr StopTable unquoted_stop;

// The same with the usual delimiter ',' among them.
struct CommaStopTable {
  bool v[256];
  constexpr CommaStopTable() : v() {
    for (unsigned char c : {'\\', '"', '{', '}', ' ', ','}) v[c] = true;
  }
};
constexpr CommaStopTable comma_stop;

// The closing double quote of an element whose text starts at `s`, or
// `end`; `*escaped` tells whether a backslash came before it.
inline const char* closing_quote(const char* s, const char* end, bool* escaped) {
  while (s < end && *s != '"') {
    if (*s == '\\') {
      *escaped = true;
      if (++s >= end) break;
    }
    ++s;
  }
  return s;
}

// Reads the run of digits at `p` as scan_digits(p, end, 18, value) does;
// a run shorter than eight digits is read as one word when eight bytes
// remain before `end`.
inline size_t short_digits(const char* p, const char* end, uint64_t* value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    // Digits become 0 to 9; the high bit marks every other byte.
    const uint64_t t = word ^ 0x3030303030303030ULL;
    const uint64_t other = (((t & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | t) & 0x8080808080808080ULL;
    if (other) {
      const unsigned run = static_cast<unsigned>(__builtin_ctzll(other)) >> 3;
      // The run's digits moved to the top of the word, zeros below them.
      uint64_t v = run ? t << (8 * (8 - run)) : 0;
      v = v * 10 + (v >> 8);
      *value = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
                (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
               32;
      return run;
    }
  }
#endif
  return scan_digits(p, end, 18, value);
}

// An unquoted integer element at `s` made of an optional minus and up to 18
// digits, directly followed by `delim` or "}", is converted as it is
// scanned, and `s` moves past it. Returns false, with `s` unchanged, for
// anything else, which the element scan then reads; true with `*value`
// null when the int cannot be made.
inline bool plain_int(const char*& s, const char* end, char delim, Ref* value) {
  const bool negative = *s == '-';
  uint64_t v;
  const size_t digits = short_digits(s + negative, end, &v);
  const char* after = s + negative + digits;
  if (digits == 0 || after >= end || (*after != delim && *after != '}')) return false;
  const long long signed_value = static_cast<long long>(v);
  *value = Ref::steal(PyLong_FromLongLong(negative ? -signed_value : signed_value));
  s = after;
  return true;
}

// An unquoted element spelled NULL, in any case.
inline bool null_word(const char* text, size_t length) {
  return length == 4 && (text[0] | 0x20) == 'n' && (text[1] | 0x20) == 'u' && (text[2] | 0x20) == 'l' &&
         (text[3] | 0x20) == 'l';
}

// The first byte at or after `s` that comma_stop marks, or `end`; sixteen
// bytes at a time while sixteen remain.
inline const char* find_comma_stop(const char* s, const char* end) {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i comma = _mm_set1_epi8(',');
  while (end - s >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close))),
        _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, comma)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask) return s + __builtin_ctz(static_cast<unsigned>(mask));
    s += 16;
  }
#endif
  while (s < end && !comma_stop.v[static_cast<unsigned char>(*s)]) ++s;
  return s;
}

// The elements of the innermost list being filled, gathered until its
// closing brace so that the list is made at its final size in one step.
class Items {
 public:
  Items() = default;
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { clear(); }

  // Takes over `value`; false with MemoryError set when there is no room.
  bool push(Ref value) {
    if (PG_UNLIKELY(size_ == capacity_) && !grow()) return false;
    data_[size_++] = value.release();
    return true;
  }
  // A new list of the gathered elements, which leave the buffer.
  Ref take_list(bool tracked) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(size_)));
    if (PG_UNLIKELY(!list)) return list;
    if (!tracked) PyObject_GC_UnTrack(list.get());
    for (size_t i = 0; i < size_; ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), data_[i]);
    size_ = 0;
    return list;
  }
  // Drops the gathered elements.
  void clear() {
    for (size_t i = 0; i < size_; ++i) Py_DECREF(data_[i]);
    size_ = 0;
  }

 private:
  bool grow() {
    size_t capacity = capacity_ * 2;
    Scratch<PyObject*> bigger = scratch_alloc<PyObject*>(capacity);
    if (!bigger) {
      PyErr_NoMemory();
      return false;
    }
    std::memcpy(bigger.get(), data_, size_ * sizeof(PyObject*));
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
    return true;
  }

  static constexpr size_t kInline = 32;
  PyObject* inline_[kInline];
  PyObject** data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
  Scratch<PyObject*> heap_;
};

// The open lists, one per level of nesting, outermost first; only the levels
// of the array at hand are set up and released.
class Chain {
 public:
  explicit Chain(int depth) : depth_(depth) { std::fill_n(lists_, depth, nullptr); }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain() {
    for (int i = 0; i < depth_; ++i) Py_XDECREF(lists_[i]);
  }
  // Borrowed; null where no list is open.
  PyObject* get(int level) const { return lists_[level]; }
  // Takes over `list`; false (with the error set) when it is null.
  bool set(int level, Ref list) {
    Py_XSETREF(lists_[level], list.release());
    return lists_[level] != nullptr;
  }
  Ref take(int level) {
    PyObject* list = lists_[level];
    lists_[level] = nullptr;
    return Ref::steal(list);
  }

 private:
  int depth_;
  PyObject* lists_[max_depth];
};

struct ArrayParser {
  const char* p;
  const char* end;
  int encoding;
  int32_t code;  // element code, or 0 for decoded text and `cast_func`
  PyObject* cast_func;
  char delim;
  bool tracked;
  const ElementConverter* converter = nullptr;  // when set, decides alone
  Items items;  // of the innermost list being filled

  bool fail(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
  }
  void skip_spaces() {
    while (p < end && *p == ' ') ++p;
  }
  // Steps past the current byte and the spaces after it; false at the end.
  bool advance() {
    ++p;
    skip_spaces();
    return p < end;
  }

  Ref new_list() {
    Ref list = Ref::steal(PyList_New(0));
    if (PG_LIKELY(list) && !tracked) PyObject_GC_UnTrack(list.get());
    return list;
  }
  bool parse_prefix(size_t* ndim);
  bool flat_applies() const;
  bool flat(Ref* list);
  Ref convert(const char* text, size_t length);
  Ref element(const char* text, size_t length, bool escaped);
  Ref run();
};

bool ArrayParser::parse_prefix(size_t* ndim) {
  // At '['. Each dimension is "[", spaces, [sign] digits ":" [sign] digits "]",
  // spaces; the bounds themselves are not used.
  size_t count = 0;
  for (;;) {
    ++p;
    skip_spaces();
    for (int bound = 0; bound < 2; ++bound) {
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p >= end || *p < '0' || *p > '9') return fail("Invalid array dimensions");
      while (p < end && *p >= '0' && *p <= '9') ++p;
      if (p >= end || *p != (bound == 0 ? ':' : ']')) return fail("Invalid array dimensions");
      ++p;
    }
    skip_spaces();
    ++count;
    if (p >= end) return fail("Invalid array dimensions");
    if (*p == '=') break;
    if (*p != '[') return fail("Invalid array dimensions");
  }
  ++p;
  skip_spaces();
  if (p >= end) return fail("Array must start with a left brace");
  *ndim = count;
  return true;
}

Ref ArrayParser::convert(const char* text, size_t length) {
  if (converter) return converter->convert(converter->context, text, length);
  switch (code) {
    case 0: {
      Ref value = encoding == pg_encoding_ascii
                      ? Ref::steal(PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(length)))
                      : decode_or_bytes(text, static_cast<Py_ssize_t>(length), encoding);
      if (!value || !cast_func) return value;
      return Ref::steal(PyObject_CallOneArg(cast_func, value.get()));
    }
    case CAST_INT:
    case CAST_LONG:
      return int_from_span(text, length);
    case CAST_FLOAT:
      return float_from_span(text, length);
    case CAST_DECIMAL:
      return decimal_from_span(text, length);
    case CAST_MONEY: {
      char filtered[number_scratch_size];
      size_t n = money_filter(text, length, filtered);
      return decimal_from_span(filtered, n);
    }
    case CAST_BOOL:
      return bool_from_byte(length ? text[0] : '\0');
    case CAST_TEXT:
      return decode_or_bytes(text, static_cast<Py_ssize_t>(length), encoding);
    default:  // the rest of the text class
      return cast_sized_text(text, static_cast<Py_ssize_t>(length), encoding, code);
  }
}

// Converts an element, first removing its escaping backslashes if it has any.
Ref ArrayParser::element(const char* text, size_t length, bool escaped) {
  if (PG_LIKELY(!escaped)) return convert(text, length);
  // Short elements are unescaped on the stack.
  char small[128];
  Scratch<char> copy;
  char* out = small;
  if (length > sizeof small) {
    copy = scratch_alloc<char>(length);
    if (PG_UNLIKELY(!copy)) {
      PyErr_NoMemory();
      return Ref();
    }
    out = copy.get();
  }
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\\') ++i;  // the element's bounds guarantee a byte follows
    out[n++] = text[i];
  }
  return convert(out, n);
}

// Whether flat() may try the literal: its element conversions call no Python
// code, so that giving up half-way and parsing again from the start by the
// general scan changes nothing but the time taken.
bool ArrayParser::flat_applies() const {
  if (converter || delim != ',') return false;
  switch (code) {
    case CAST_INT:
    case CAST_LONG:
    case CAST_FLOAT:
    case CAST_BOOL:
      return true;
    case 0:
      if (cast_func) return false;
      [[fallthrough]];
    case CAST_TEXT:
      // Decoders of the codec registry are Python code.
      return encoding == pg_encoding_utf8 || encoding == pg_encoding_latin1 || encoding == pg_encoding_ascii;
    default:
      return false;
  }
}

// The one-dimensional literal as the server writes it: "{", elements
// separated by "," with no spaces, each plain or in double quotes, "}" and
// nothing after. Returns true with the list in `*list` (or null with the
// error of a conversion set), or false, with nothing kept, for any other
// literal, which the general scan then reads from the start.
bool ArrayParser::flat(Ref* list) {
  const char* s = p + 1;  // past the opening brace
  if (s >= end || *s == '{' || *s == ' ') return false;
  if (*s == '}') {
    if (s + 1 != end) return false;
    *list = items.take_list(tracked);
    return true;
  }
  const bool ints = code == CAST_INT || code == CAST_LONG;
  for (;;) {
    Ref value;
    if (*s == '"') {
      const char* start = ++s;
      bool escaped = false;
      s = closing_quote(s, end, &escaped);
      // Converted only when followed as it should be, so that a literal
      // cut short gets the general scan's error, not the conversion's.
      if (s + 1 >= end || (s[1] != ',' && s[1] != '}')) break;
      value = element(start, static_cast<size_t>(s - start), escaped);
      ++s;
      if (PG_UNLIKELY(!value)) {
        items.clear();
        return true;
      }
    } else {
      const char* start = s;
      if (!ints || !plain_int(s, end, ',', &value)) {
        s = find_comma_stop(s, end);
        if (s >= end || (*s != ',' && *s != '}')) break;
        const size_t length = static_cast<size_t>(s - start);
        if (length == 0) break;
        value = null_word(start, length) ? Ref::newref(Py_None) : convert(start, length);
      }
      if (PG_UNLIKELY(!value)) {
        items.clear();
        return true;
      }
    }
    if (PG_UNLIKELY(!items.push(std::move(value)))) {
      items.clear();
      return true;
    }
    if (*s == ',') {
      if (++s >= end) break;
      continue;
    }
    if (*s != '}' || s + 1 != end) break;
    *list = items.take_list(tracked);
    return true;
  }
  items.clear();
  return false;
}

Ref ArrayParser::run() {
  if (delim == '\0') delim = ',';
  if (delim == '\\' || delim == '{' || delim == '}') {
    fail("Invalid array delimiter");
    return Ref();
  }
  skip_spaces();
  if (p >= end) {
    fail("Array must start with a left brace");
    return Ref();
  }
  if (*p == '{' && flat_applies()) {
    Ref list;
    if (flat(&list)) return list;
  }
  size_t ndim = 0;
  if (*p == '[' && !parse_prefix(&ndim)) return Ref();

  size_t depth = 0;
  for (const char* q = p; q < end && (*q == '{' || *q == ' '); ++q) depth += *q == '{';
  if (depth == 0) {
    fail("Array must start with a left brace");
    return Ref();
  }
  if (ndim != 0 && ndim != depth) {
    fail("Array dimensions do not match content");
    return Ref();
  }
  if (depth > max_depth) {
    fail("Array is too deeply nested");
    return Ref();
  }
  const int innermost = static_cast<int>(depth) - 1;

  // The chain of open lists, outermost first. A closed sub-list stays here
  // until the byte after it shows it is well placed, then moves to its parent.
  // The innermost lists are made when they close, from `items`.
  Chain chain(innermost + 1);
  int level = 0;
  if (innermost > 0 && !chain.set(0, new_list())) return Ref();
  if (!advance()) {
    fail("Unexpected end of array");
    return Ref();
  }

  for (;;) {
    char c = *p;
    if (c == '}') {
      if (level == innermost) {
        if (!chain.set(level, items.take_list(tracked))) return Ref();
      }
      if (level == 0) {
        ++p;
        skip_spaces();
        if (p < end) {
          fail("Unexpected characters after end of array");
          return Ref();
        }
        return chain.take(0);
      }
      if (!advance()) {
        fail("Unexpected end of array");
        return Ref();
      }
      if (*p == delim) {
        if (!advance()) {
          fail("Unexpected end of array");
          return Ref();
        }
        if (*p != '{') {
          fail("Subarray expected but not found");
          return Ref();
        }
      } else if (*p != '}') {
        fail("Unexpected end of array");
        return Ref();
      }
      if (PyList_Append(chain.get(level - 1), chain.get(level)) < 0) return Ref();
      chain.take(level).reset();  // the parent holds it now
      --level;
      continue;
    }
    if (level < innermost) {
      if (c != '{') {
        fail("Subarray must start with a left brace");
        return Ref();
      }
      ++level;
      if (level < innermost) {
        if (!chain.set(level, new_list())) return Ref();
      }
      if (!advance()) {
        fail("Unexpected end of array");
        return Ref();
      }
      continue;
    }
    if (c == '{') {
      fail("Subarray found where not expected");
      return Ref();
    }

    Ref value;
    if (c == '"') {
      const char* start = ++p;
      bool escaped = false;
      p = closing_quote(p, end, &escaped);
      if (p >= end) {
        fail("Unexpected end of array");
        return Ref();
      }
      const char* stop = p;
      if (!advance()) {
        fail("Unexpected end of array");
        return Ref();
      }
      value = element(start, static_cast<size_t>(stop - start), escaped);
    } else if ((code == CAST_INT || code == CAST_LONG) && delim == ',' && !converter &&
               plain_int(p, end, delim, &value)) {
      if (!value) return Ref();
    } else {
      const char* start = p;
      const char* trimmed = p;  // end of the text without unescaped trailing spaces
      bool escaped = false;
      while (p < end) {
        if (PG_LIKELY(delim == ',')) {
          const char* q = find_comma_stop(p, end);
          if (q != p) {
            p = trimmed = q;
            if (p >= end) break;
          }
        }
        char b = *p;
        if (PG_LIKELY(!unquoted_stop.v[static_cast<unsigned char>(b)] && b != delim)) {
          trimmed = ++p;
          continue;
        }
        if (b == '\\') {
          escaped = true;
          if (++p >= end) break;
          trimmed = ++p;
          continue;
        }
        if (b == delim || b == '"' || b == '{' || b == '}') break;
        ++p;
        if (b != ' ') trimmed = p;
      }
      size_t length = static_cast<size_t>(trimmed - start);
      if (length == 0 || p >= end) {
        fail("Unexpected end of array");
        return Ref();
      }
      value = !escaped && null_word(start, length) ? Ref::newref(Py_None) : element(start, length, escaped);
    }
    if (!value || !items.push(std::move(value))) return Ref();

    if (*p == delim) {
      if (!advance()) {
        fail("Unexpected end of array");
        return Ref();
      }
    } else if (*p != '}') {
      fail("Unexpected end of array");
      return Ref();
    }
  }
}

}  // namespace

Ref cast_array(const char* text, size_t length, int encoding, int32_t cast_code, PyObject* cast_func,
               char delim, bool tracked) {
  int32_t code = 0;
  if (cast_code != 0) {
    code = cast_code & ~CAST_ARRAY;
    if (code == 0) code = CAST_TEXT;
  }
  ArrayParser parser{text, text + length, encoding, code, cast_func, delim, tracked};
  return parser.run();
}

Ref cast_array(const char* text, size_t length, const ElementConverter& converter, char delim, bool tracked) {
  ArrayParser parser{text, text + length, 0, 0, nullptr, delim, tracked, &converter};
  return parser.run();
}

void track_lists(PyObject* value) {
  if (!PyList_CheckExact(value) || PyObject_GC_IsTracked(value)) return;
  PyObject_GC_Track(value);
  // Nesting is at most 16 deep, so the recursion is bounded.
  Py_ssize_t n = PyList_GET_SIZE(value);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(value, i);
    if (PyList_CheckExact(item)) track_lists(item);
  }
}

}  // namespace pg

PyObject* pgCastArray(PyObject*, PyObject* args, PyObject* kwargs) {
  pg::LiteralArgs a;
  if (!a.parse(args, kwargs)) return nullptr;
  pg::TextArg text;
  if (!text.set(a.string, "Function cast_array() expects a string as first argument")) return nullptr;
  PyObject* cast = a.cast;
  if (cast && !PyCallable_Check(cast)) {
    PyErr_SetString(PyExc_TypeError, "Function cast_array() expects a callable as second argument");
    return nullptr;
  }
  return pg::cast_array(text.data, text.length, text.encoding, 0, cast, a.delim).release();
}
