// Fuzz target of the array parser. Input: an option byte, a delimiter byte,
// then the literal. The option byte picks the encoding, the cast code (with
// or without the array flag) and, for code 0, the conversion function.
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

  Ref result = pg::cast_array(reinterpret_cast<const char*>(data + 2), size - 2, encoding, code, func, delim);
  fuzzing::check_outcome(result);
  if (result && !PyList_Check(result.get())) fuzzing::fail("not a list");
  fuzzing::take_error();
  return 0;
}
