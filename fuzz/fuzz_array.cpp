// Fuzz target of the array parser. Input: an option byte, a delimiter byte,
// then the literal. The option byte picks the encoding, the cast code (with
// or without the array flag) and, for code 0, the conversion function.
// A literal that starts with a brace is also parsed with a space after the
// brace, which the quick scan of server-written literals leaves to the
// general one: both must give the same value or the same error.
#include <string>

#include "fuzz/harness.h"
#include "parsers/parsers.h"
#include "query/convert.h"

using pg::Ref;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr int32_t codes[] = {
      0,
      pg::CAST_INT,
      pg::CAST_LONG,
      pg::CAST_FLOAT,
      pg::CAST_DECIMAL,
      pg::CAST_MONEY,
      pg::CAST_BOOL,
      pg::CAST_TEXT,
      pg::CAST_BYTEA,
      pg::CAST_JSON,
      pg::CAST_OTHER,
  };
  unsigned options = data[0];
  char delim = static_cast<char>(data[1]);
  int encoding = (options & 1) ? pg::pg_encoding_utf8 : pg::pg_encoding_ascii;
  int32_t code = codes[((options >> 1) & 15) % (sizeof codes / sizeof codes[0])];
  if (code && (options & 32)) code |= pg::CAST_ARRAY;
  PyObject* func = nullptr;
  if (!code && (options & 64)) func = (options & 128) ? fuzzing::picky_func : fuzzing::identity_func;

  const char* text = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;
  Ref result = pg::cast_array(text, length, encoding, code, func, delim);
  fuzzing::check_outcome(result);
  if (result && !PyList_Check(result.get())) fuzzing::fail("not a list");
  // The outcome as text: the value's repr (NaN is not equal to itself) or
  // the error's type and message.
  auto outcome = [](const Ref& value) {
    if (value) {
      Ref r = Ref::steal(PyObject_Repr(value.get()));
      if (!r) fuzzing::fail("repr of a parsed value");
      Py_ssize_t n;
      const char* u = PyUnicode_AsUTF8AndSize(r.get(), &n);
      if (!u) fuzzing::fail("utf-8 of a repr");
      return "value " + std::string(u, static_cast<size_t>(n));
    }
    PyObject *type, *error, *trace;
    PyErr_Fetch(&type, &error, &trace);
    std::string out = "error " + std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name);
    Ref message = Ref::steal(error ? PyObject_Str(error) : nullptr);
    Py_XDECREF(type);
    Py_XDECREF(error);
    Py_XDECREF(trace);
    if (message) {
      const char* u = PyUnicode_AsUTF8(message.get());
      if (u) out += std::string(" ") + u;
    }
    PyErr_Clear();
    return out;
  };
  // The picky function fails by the length of an element, which the two
  // spellings share, so it is compared too.
  if (length >= 1 && text[0] == '{') {
    std::string spaced = "{ " + std::string(text + 1, length - 1);
    const std::string first = outcome(result);
    Ref again = pg::cast_array(spaced.data(), spaced.size(), encoding, code, func, delim);
    fuzzing::check_outcome(again);
    const std::string second = outcome(again);
    if (first != second) {
      std::fprintf(stderr, "%s\n%s\n", first.c_str(), second.c_str());
      fuzzing::fail("the quick and the general scan disagree");
    }
  } else {
    fuzzing::take_error();
  }
  return 0;
}
