// Fuzz target of the record parser. Input: an option byte, a delimiter byte,
// then the literal. The option byte picks the encoding and the cast form.
// A successful parse without casts is written back as a literal and parsed
// again, which must give the same tuple; the two encodings must agree on
// whether the text is a record and how many fields it has.
#include "fuzz/harness.h"
#include "parsers/parsers.h"

using pg::Ref;

namespace {

Ref per_column_casts(unsigned n) {
  Ref casts = Ref::steal(PyList_New(n));
  if (!casts) fuzzing::fail("cast list");
  PyObject* pattern[] = {fuzzing::identity_func, Py_None, fuzzing::picky_func};
  for (unsigned i = 0; i < n; ++i) PyList_SET_ITEM(casts.get(), i, Py_NewRef(pattern[i % 3]));
  return casts;
}

// The record as a literal with every field quoted and ',' between fields.
std::string write_record(PyObject* tuple) {
  std::string out = "(";
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    if (i) out += ',';
    PyObject* field = PyTuple_GET_ITEM(tuple, i);
    if (field != Py_None && !fuzzing::append_quoted(out, field, true)) fuzzing::fail("field text");
  }
  out += ')';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  unsigned options = data[0];
  char delim = static_cast<char>(data[1]);
  const char* text = reinterpret_cast<const char*>(data + 2);
  size_t length = size - 2;
  int encoding = (options & 1) ? pg::pg_encoding_utf8 : pg::pg_encoding_ascii;

  Ref casts;
  PyObject* cast = nullptr;
  switch ((options >> 1) & 3) {
    case 1:
      cast = fuzzing::identity_func;
      break;
    case 2:
      cast = fuzzing::picky_func;
      break;
    case 3:
      casts = per_column_casts(1 + ((options >> 3) & 7));
      cast = casts.get();
      break;
  }

  Ref result = pg::cast_record(text, length, encoding, cast, delim);
  fuzzing::check_outcome(result);
  PyObject* error = fuzzing::take_error();
  if (cast) return 0;

  int other = encoding == pg::pg_encoding_utf8 ? pg::pg_encoding_ascii : pg::pg_encoding_utf8;
  Ref again = pg::cast_record(text, length, other, nullptr, delim);
  fuzzing::check_outcome(again);
  fuzzing::take_error();
  if (!result != !again || (!result && error != PyExc_ValueError)) fuzzing::fail("encodings disagree");
  if (!result) return 0;
  if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != PyTuple_GET_SIZE(again.get())) {
    fuzzing::fail("field counts differ");
  }

  std::string written = write_record(result.get());
  Ref reread = pg::cast_record(written.data(), written.size(), encoding, nullptr, ',');
  fuzzing::check_outcome(reread);
  if (!reread || PyObject_RichCompareBool(result.get(), reread.get(), Py_EQ) != 1) {
    fuzzing::fail("written record reads back differently");
  }
  return 0;
}
