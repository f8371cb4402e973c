// Fuzz target of the hstore parser. Input: an option byte (its low bit picks
// the encoding), then the literal. A successful parse is written back with
// every key and value quoted and parsed again, which must give the same
// dict; the two encodings must agree on whether the text parses and on the
// number of entries.
#include "fuzz/harness.h"
#include "parsers/parsers.h"

using pg::Ref;

namespace {

std::string write_hstore(PyObject* dict) {
  std::string out;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!out.empty()) out += ", ";
    if (!fuzzing::append_quoted(out, key, false)) fuzzing::fail("key text");
    out += "=>";
    if (value == Py_None) {
      out += "NULL";
    } else if (!fuzzing::append_quoted(out, value, false)) {
      fuzzing::fail("value text");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;
  int encoding = (data[0] & 1) ? pg::pg_encoding_utf8 : pg::pg_encoding_ascii;
  int other = encoding == pg::pg_encoding_utf8 ? pg::pg_encoding_ascii : pg::pg_encoding_utf8;

  Ref result = pg::cast_hstore(text, length, encoding);
  fuzzing::check_outcome(result);
  PyObject* error = fuzzing::take_error();
  Ref again = pg::cast_hstore(text, length, other);
  fuzzing::check_outcome(again);
  fuzzing::take_error();
  if (!result != !again || (!result && error != PyExc_ValueError)) fuzzing::fail("encodings disagree");
  if (!result) return 0;
  if (!PyDict_Check(result.get()) || PyDict_GET_SIZE(result.get()) != PyDict_GET_SIZE(again.get())) {
    fuzzing::fail("entry counts differ");
  }

  std::string written = write_hstore(result.get());
  Ref reread = pg::cast_hstore(written.data(), written.size(), encoding);
  fuzzing::check_outcome(reread);
  if (!reread || PyObject_RichCompareBool(result.get(), reread.get(), Py_EQ) != 1) {
    fuzzing::fail("written hstore reads back differently");
  }
  return 0;
}
