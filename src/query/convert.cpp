// Column classification and scalar conversion: the per-column cast codes and
// the functions that turn one value's text into a Python object. Plain
// integers, floats and hex bytea take fast paths that give exactly what the
// interpreter's general parsers (or libpq) would give; anything unusual goes
// to those parsers.
#include "query/convert.h"

#include <charconv>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pg {

namespace {

inline int32_t array_code(int32_t element) {
  return settings::array_as_text ? CAST_TEXT : CAST_ARRAY + element;
}

int32_t classify(Oid oid) {
  const bool json = settings::jsondecode != nullptr;
  const bool money = settings::decimal_point != '\0';
  const bool escaped = settings::bytea_escaped != 0;
  // The OID table reads best one type group per line.
  // clang-format off
  switch (oid) {
    case 16: return CAST_BOOL;
    case 17: return escaped ? CAST_TEXT : CAST_BYTEA;
    case 18: case 19: case 25: case 1042: case 1043: case 2206: return CAST_TEXT;
    case 20: return CAST_LONG;
    case 21: case 23: case 26: case 28: case 29: return CAST_INT;
    case 114: case 3802: return json ? CAST_JSON : CAST_TEXT;
    case 199: case 3807: return array_code(json ? CAST_JSON : CAST_TEXT);
    case 700: case 701: return CAST_FLOAT;
    case 790: return money ? CAST_MONEY : CAST_TEXT;
    case 791: return array_code(money ? CAST_MONEY : CAST_TEXT);
    case 1000: return array_code(CAST_BOOL);
    case 1001: return array_code(escaped ? CAST_TEXT : CAST_BYTEA);
    case 1002: case 1003: case 1009: case 1014: case 1015: case 2211: return array_code(CAST_TEXT);
    case 1005: case 1007: case 1011: case 1012: case 1028: return array_code(CAST_INT);
    case 1016: return array_code(CAST_LONG);
    case 1021: case 1022: return array_code(CAST_FLOAT);
    case 1231: return array_code(CAST_DECIMAL);
    case 1700: return CAST_DECIMAL;
    default: return CAST_OTHER;
  }
  // clang-format on
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The int for a sign and up to 19 digits' value; false when it lies outside
// int64 on the negative side (the general parser takes those).
inline bool make_int(bool negative, uint64_t value, Ref* out) {
  // 19 digits stay below 2^64; only the edges of int64 need care.
  if (negative) {
    if (value <= static_cast<uint64_t>(INT64_MAX)) {
      *out = Ref::steal(PyLong_FromLongLong(-static_cast<long long>(value)));
    } else if (value == static_cast<uint64_t>(INT64_MAX) + 1) {
      *out = Ref::steal(PyLong_FromLongLong(INT64_MIN));
    } else {
      return false;
    }
  } else if (value <= static_cast<uint64_t>(INT64_MAX)) {
    *out = Ref::steal(PyLong_FromLongLong(static_cast<long long>(value)));
  } else {
    *out = Ref::steal(PyLong_FromUnsignedLongLong(value));
  }
  return true;
}

// Plain decimal integer: an optional sign and 1 to 19 digits, nothing else.
// Sets `*out` and returns true, or returns false for anything else.
inline bool plain_int(const char* s, size_t n, Ref* out) {
  size_t i = 0;
  bool negative = false;
  if (n && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    i = 1;
  }
  size_t digits = n - i;
  if (PG_UNLIKELY(digits == 0 || digits > 19)) return false;
  uint64_t value;
  if (PG_UNLIKELY(scan_digits(s + i, s + n, 19, &value) != digits)) return false;
  return make_int(negative, value, out);
}

// Bytes that PyFloat_FromString passes to its number parser unchanged: ASCII
// letters, digits, sign and point. Spaces, underscores and non-ASCII digits
// get rewritten first, so such text takes the general path.
inline bool plain_float_byte(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+';
}

constexpr signed char hex_value(unsigned char c) {
  return c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
         : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                : -1;
}

struct HexTable {
  signed char v[256];
  constexpr HexTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = hex_value(static_cast<unsigned char>(i));
  }
};
constexpr HexTable hex_table;

// Hex-form bytea made only of pairs of hex digits, decoded straight into the
// bytes object; libpq would give the same bytes. Returns false for anything
// else (escape form, stray bytes), leaving `*out` alone.
inline bool plain_hex_bytea(const char* s, size_t n, Ref* out) {
  if (n < 2 || s[0] != '\\' || s[1] != 'x' || (n & 1)) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s) + 2;
  size_t size = (n - 2) / 2;
  Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (PG_UNLIKELY(!bytes)) {
    *out = std::move(bytes);
    return true;
  }
  // Decodes and checks in one pass; a stray byte drops the object again.
  unsigned char* dst = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes.get()));
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen hex digits at a time: checked, turned into nibbles and paired.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= size; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
    // Signed comparisons: bytes from 0x80 up are negative and fail both tests.
    __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                   _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    if (PG_UNLIKELY(_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF)) return false;
    // '0'-'9' have 0-9 in their low nibble, 'a'-'f' and 'A'-'F' 1-6.
    __m128i nibble =
        _mm_add_epi8(_mm_and_si128(v, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each 16-bit lane holds a pair, the first digit in its low byte.
    __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibble, _mm_set1_epi16(0x00FF)), 4),
                                 _mm_srli_epi16(nibble, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(pairs, zero));
  }
#endif
  for (; i < size; ++i) {
    signed char hi = hex_table.v[p[2 * i]];
    signed char lo = hex_table.v[p[2 * i + 1]];
    if (PG_UNLIKELY((hi | lo) < 0)) return false;
    dst[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  *out = std::move(bytes);
  return true;
}

Ref float_general(const char* text, size_t length) {
  Ref str = Ref::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "strict"));
  if (!str) return str;
  return Ref::steal(PyFloat_FromString(str.get()));
}

}  // namespace

Scratch<int32_t> get_col_types(const PGresult* result, int nfields) {
  Scratch<int32_t> types = scratch_alloc<int32_t>(nfields > 0 ? static_cast<size_t>(nfields) : 0);
  if (PG_UNLIKELY(!types)) {
    PyErr_NoMemory();
    return types;
  }
  for (int i = 0; i < nfields; ++i) types.get()[i] = classify(PQftype(result, i));
  return types;
}

Ref int_from_text(const char* text) {
  // Scans and parses in one pass; at most a sign and 19 digits are read
  // before anything else goes to the general parser.
  const char* digits = text + (text[0] == '-' || text[0] == '+');
  const char* p = digits;
  uint64_t value = 0;
  for (const char* stop = digits + 19; p < stop; ++p) {
    // The NUL byte ends the run like any other non-digit.
    const unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (digit > 9) break;
    value = value * 10 + digit;
  }
  Ref result;
  if (PG_LIKELY(*p == '\0' && p != digits && make_int(text[0] == '-', value, &result))) return result;
  return Ref::steal(PyLong_FromString(text, nullptr, 10));
}

Ref int_from_span(const char* text, size_t length) {
  Ref value;
  if (PG_LIKELY(plain_int(text, length, &value))) return value;
  char buffer[number_scratch_size];
  size_t n = length < number_scratch_size - 1 ? length : number_scratch_size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return Ref::steal(PyLong_FromString(buffer, nullptr, 10));
}

namespace {

// Powers of ten up to 10^19: exact as doubles and as 64-bit integers.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                          1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
constexpr uint64_t powers_of_ten[] = {
    1ULL, 10ULL, 100ULL, 1000ULL,
    10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
    100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL,
    1000000000000ULL, 10000000000000ULL, 100000000000000ULL, 1000000000000000ULL,
    10000000000000000ULL, 100000000000000000ULL, 1000000000000000000ULL, 10000000000000000000ULL,
};

// Decimal text of at most 19 digits without an exponent, [-]digits[.digits],
// whose digits form an integer up to 2^53: both that integer and the power
// of ten are exact doubles, so one division gives the correctly rounded
// value, the one every correct parser gives.
// Returns false for anything else.
inline bool short_decimal(const char* text, size_t length, double* out) {
  const char* p = text;
  const char* end = text + length;
  const bool negative = p < end && *p == '-';
  p += negative;
  uint64_t whole;
  const size_t int_digits = scan_digits(p, end, 19, &whole);
  p += int_digits;
  size_t frac_digits = 0;
  if (p < end && *p == '.') {
    ++p;
    uint64_t frac;
    frac_digits = scan_digits(p, end, 19 - int_digits, &frac);
    p += frac_digits;
    whole = whole * powers_of_ten[frac_digits] + frac;
  }
  if (p != end || int_digits + frac_digits == 0 || whole > (1ULL << 53)) return false;
  const double value = static_cast<double>(whole) / exact_powers_of_ten[frac_digits];
  *out = negative ? -value : value;
  return true;
}

}  // namespace

Ref float_from_span(const char* text, size_t length) {
  // Up to 16 characters can take the short path; the 17 significant digits
  // of a double printed in full never can, so they skip it untried.
  double d;
  if (length <= 16 && short_decimal(text, length, &d)) return Ref::steal(PyFloat_FromDouble(d));
  // The common case straight from the text: a number that starts with a
  // digit or point (after an optional minus) cannot be read as a NaN or an
  // infinity, so when from_chars takes all of it, it is plain decimal text,
  // which both parsers round the same way.
  const char* end = text + length;
  const char* first = text + (length > 0 && text[0] == '-');
  if (PG_LIKELY(first < end && (is_digit(*first) || *first == '.'))) {
    double d;
    auto [stop, ec] = std::from_chars(text, end, d, std::chars_format::general);
    if (PG_LIKELY(ec == std::errc() && stop == end)) return Ref::steal(PyFloat_FromDouble(d));
  }
  if (PG_LIKELY(length > 0 && length < number_scratch_size)) {
    char buffer[number_scratch_size];
    size_t i = 0;
    bool named = false;  // letters beyond the exponent mark: NaN, Infinity or junk
    for (; i < length && plain_float_byte(text[i]); ++i) {
      buffer[i] = text[i];
      named |= (text[i] | 0x20) >= 'a' && (text[i] | 0x20) != 'e';
    }
    if (PG_LIKELY(i == length)) {
      buffer[length] = '\0';
      if (PG_LIKELY(!named)) {
        // Decimal text: from_chars rounds correctly, as the interpreter's
        // parser does, so both give the same double. It refuses a leading
        // '+', which the interpreter accepts once; anything it cannot take
        // whole (overflow, underflow, stray signs) goes on below.
        const char* start = buffer + (buffer[0] == '+' && buffer[1] != '-' && buffer[1] != '+');
        double d;
        auto [stop, ec] = std::from_chars(start, buffer + length, d, std::chars_format::general);
        if (PG_LIKELY(ec == std::errc() && stop == buffer + length)) return Ref::steal(PyFloat_FromDouble(d));
      }
      char* end = nullptr;
      double d = PyOS_string_to_double(buffer, &end, nullptr);
      if (PG_LIKELY(end == buffer + length && !(d == -1.0 && PyErr_Occurred()))) {
        return Ref::steal(PyFloat_FromDouble(d));
      }
      // Let the general parser produce its own error message.
      if (PyErr_Occurred()) PyErr_Clear();
    }
  }
  return float_general(text, length);
}

namespace {

// A class whose instances need nothing but its __new__ (decimal.Decimal is
// one): a plain type, not a metaclass's, with object's own __init__. Calling
// such a class does no more than call tp_new with the arguments as a tuple,
// so the converter calls tp_new itself with a tuple it keeps, instead of
// having the call machinery build and drop a tuple for every value.
inline bool new_only_class(PyObject* func) {
  if (Py_TYPE(func) != &PyType_Type) return false;
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(func);
  return type->tp_new != nullptr && type->tp_init == PyBaseObject_Type.tp_init;
}

// The one-item argument tuple of the calls below, kept between values. It
// is taken out while a call runs, so that a nested conversion (a __new__
// written in Python may convert values itself) makes a tuple of its own.
PyObject* spare_args = nullptr;

// A one-item tuple holding `arg`: the kept one when it is free.
Ref args_of(Ref arg) {
  Ref args = Ref::steal(spare_args);
  spare_args = nullptr;
  if (!args) {
    args = Ref::steal(PyTuple_New(1));
    if (!args) return args;
    // Its slot is empty between calls: the collector must never walk it.
    PyObject_GC_UnTrack(args.get());
  }
  // The tuple is ours alone and its slot is empty.
  PyTuple_SET_ITEM(args.get(), 0, arg.release());
  return args;
}

// Keeps the tuple for the next call, unless the callee kept it as well.
void give_back(Ref args) {
  if (Py_REFCNT(args.get()) == 1 && !spare_args) {
    Py_CLEAR(PyTuple_GET_ITEM(args.get(), 0));
    spare_args = args.release();
  }
}

Ref call_new_only(PyTypeObject* type, Ref arg) {
  Ref args = args_of(std::move(arg));
  if (!args) return args;
  Ref value = Ref::steal(type->tp_new(type, args.get(), nullptr));
  // As a call would, an instance of a subclass that __new__ returned gets
  // its own __init__.
  if (value && PyObject_TypeCheck(value.get(), type)) {
    initproc init = Py_TYPE(value.get())->tp_init;
    if (init != nullptr && init != PyBaseObject_Type.tp_init && init(value.get(), args.get(), nullptr) < 0) {
      value.reset();
    }
  }
  give_back(std::move(args));
  if (PG_UNLIKELY(!value && !PyErr_Occurred())) {
    PyErr_SetString(PyExc_SystemError, "__new__ returned NULL without setting an exception");
  }
  return value;
}

// Plain numeric text: an optional sign, digits with at most one point among
// them and at least one digit, or NaN and the infinities as the server
// writes them.
bool plain_numeric(const char* text, size_t length) {
  size_t i = length && (text[0] == '-' || text[0] == '+');
  bool digit = false, point = false;
  for (; i < length; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (i == length) return digit;
  return (length == 3 && std::memcmp(text, "NaN", 3) == 0) ||
         (length == 8 && std::memcmp(text, "Infinity", 8) == 0) ||
         (length == 9 && std::memcmp(text, "-Infinity", 9) == 0);
}

// For plain numeric text, decimal.Decimal(text) is the Decimal that
// create_decimal() of a context without limits makes: both convert exactly,
// and that call skips the constructor's keyword parsing and its lookup of
// the thread's context. Kept for the last class seen as the setting: the
// class, and the bound method when the class is the interpreter's own C
// Decimal type (for any other class, none).
PyObject* exact_class = nullptr;
PyObject* exact_create = nullptr;

// The attribute `name` of `owner` when it is a type of the interpreter's own
// (not a class made in Python) called `type_name`.
Ref builtin_type_attr(PyObject* owner, const char* name, const char* type_name) {
  Ref attr = Ref::steal(PyObject_GetAttrString(owner, name));
  if (!attr || !PyType_Check(attr.get())) return Ref();
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(attr.get());
  if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) || std::strcmp(type->tp_name, type_name) != 0) return Ref();
  return attr;
}

Ref make_exact_create(PyObject* cls) {
  Ref module = Ref::steal(PyImport_ImportModule("decimal"));
  if (!module) return module;
  Ref decimal_type = builtin_type_attr(module.get(), "Decimal", "decimal.Decimal");
  if (decimal_type.get() != cls) return Ref();
  Ref context_type = builtin_type_attr(module.get(), "Context", "decimal.Context");
  if (!context_type) return context_type;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return kwargs;
  for (auto [key, name] : {std::pair{"prec", "MAX_PREC"}, {"Emax", "MAX_EMAX"}, {"Emin", "MIN_EMIN"}}) {
    Ref limit = Ref::steal(PyObject_GetAttrString(module.get(), name));
    if (!limit || !PyLong_CheckExact(limit.get()) || PyDict_SetItemString(kwargs.get(), key, limit.get()) < 0) {
      return Ref();
    }
  }
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return no_args;
  Ref context = Ref::steal(PyObject_Call(context_type.get(), no_args.get(), kwargs.get()));
  if (!context) return context;
  // A built-in method taking its arguments as a tuple, called directly.
  Ref create = Ref::steal(PyObject_GetAttrString(context.get(), "create_decimal"));
  if (!create || !PyCFunction_Check(create.get()) || PyCFunction_GET_FLAGS(create.get()) != METH_VARARGS) {
    return Ref();
  }
  return create;
}

// Null (with no error set) when `cls` is not the C Decimal type. A new
// reference: releasing the previous entry may run Python code, which may
// replace the entry again.
Ref exact_creator(PyObject* cls) {
  if (PG_LIKELY(cls == exact_class)) return Ref::newref(exact_create);
  Ref create = make_exact_create(cls);
  // Any failure only means the general call is made instead.
  if (!create && PyErr_Occurred()) PyErr_Clear();
  Ref old_class = Ref::steal(exact_class);
  Ref old_create = Ref::steal(exact_create);
  exact_class = Py_NewRef(cls);
  exact_create = Py_XNewRef(create.get());
  return create;
}

}  // namespace

Ref decimal_from_span(const char* text, size_t length) {
  if (!settings::decimal) return float_from_span(text, length);
  // The callable may replace the setting (and drop its last reference) while
  // it runs, so hold it.
  Ref func = Ref::newref(settings::decimal);
  Ref str = get_decoded_string(text, static_cast<Py_ssize_t>(length), pg_encoding_utf8);
  if (!str) return str;
  if (PG_LIKELY(plain_numeric(text, length))) {
    if (Ref create = exact_creator(func.get())) {
      Ref args = args_of(std::move(str));
      if (!args) return args;
      PyObject* method = create.get();
      Ref value = Ref::steal(PyCFunction_GET_FUNCTION(method)(PyCFunction_GET_SELF(method), args.get()));
      give_back(std::move(args));
      return value;
    }
  }
  return call_one(func.get(), std::move(str));
}

Ref call_one(PyObject* func, Ref arg) {
  if (PG_LIKELY(new_only_class(func))) {
    return call_new_only(reinterpret_cast<PyTypeObject*>(func), std::move(arg));
  }
  return Ref::steal(PyObject_CallOneArg(func, arg.get()));
}

size_t money_filter(const char* text, size_t length, char (&out)[number_scratch_size]) {
  const char mark = settings::decimal_point;
  size_t stored = 0;
  for (size_t i = 0; i < length && stored < number_scratch_size - 1; ++i) {
    char c = text[i];
    if (is_digit(c)) {
      out[stored++] = c;
    } else if (c == mark) {
      out[stored++] = '.';
    } else if (c == '(' || c == '-') {
      out[stored++] = '-';
    }
  }
  out[stored] = '\0';
  return stored;
}

Ref bool_from_byte(char first) {
  if (settings::bool_as_text) return Ref::newref(first == 't' ? str_t : str_f);
  return Ref::newref(first == 't' ? Py_True : Py_False);
}

Ref bytea_from_text(const char* text, size_t length) {
  Ref value;
  if (PG_LIKELY(plain_hex_bytea(text, length, &value))) return value;
  size_t size = 0;
  PqBuffer<unsigned char> raw(PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size));
  if (PG_UNLIKELY(!raw)) {
    PyErr_NoMemory();
    return value;
  }
  return Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw.get()), static_cast<Py_ssize_t>(size)));
}

Ref cast_unsized_simple(const char* text, int32_t code) {
  switch (code) {
    case CAST_INT:
    case CAST_LONG:
      return int_from_text(text);
    case CAST_FLOAT:
      return float_from_span(text, std::strlen(text));
    case CAST_DECIMAL:
      return decimal_from_span(text, std::strlen(text));
    case CAST_MONEY: {
      char filtered[number_scratch_size];
      size_t n = money_filter(text, std::strlen(text), filtered);
      return decimal_from_span(filtered, n);
    }
    default:  // CAST_BOOL
      return bool_from_byte(text[0]);
  }
}

Ref cast_sized_text(const char* text, Py_ssize_t length, int encoding, int32_t code) {
  if (code == CAST_BYTEA) {
    Ref value;
    if (PG_LIKELY(plain_hex_bytea(text, static_cast<size_t>(length), &value))) return value;
    // libpq wants NUL-terminated text; the span need not be.
    Scratch<char> copy = scratch_alloc<char>(static_cast<size_t>(length) + 1);
    if (PG_UNLIKELY(!copy)) {
      PyErr_NoMemory();
      return value;
    }
    std::memcpy(copy.get(), text, static_cast<size_t>(length));
    copy.get()[length] = '\0';
    return bytea_from_text(copy.get(), static_cast<size_t>(length));
  }
  if (code == CAST_JSON) {
    Ref str = get_decoded_string(text, length, encoding);
    if (!str || !settings::jsondecode) return str;
    Ref func = Ref::newref(settings::jsondecode);
    return Ref::steal(PyObject_CallOneArg(func.get(), str.get()));
  }
  return decode_or_bytes(text, length, encoding);
}

}  // namespace pg
