// Fuzz target of the typed loaders (dates, times, intervals, numbers, uuid,
// network types, json, bytea and their arrays). Input: an option byte, then
// the value's text. The option byte picks the type OID, and whether
// timestamptz values get the session zone.
#include <cstring>

#include "adapt/load.h"
#include "fuzz/harness.h"

using pg::Ref;

namespace {

// A one-column result, so that refusals can name their column.
const PGresult* column_result() {
  static PGresult* result = [] {
    PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    PGresAttDesc attr{};
    attr.name = const_cast<char*>("v");
    attr.typid = 25;
    attr.typlen = -1;
    if (!r || !PQsetResultAttrs(r, 1, &attr)) fuzzing::fail("column result");
    return r;
  }();
  return result;
}

PyObject* paris() {
  static PyObject* zone = pg::adapt::session_zone("Europe/Paris").release();
  if (!zone) fuzzing::fail("session zone");
  return zone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr Oid oids[] = {
      1082, 1083, 1266, 1114, 1184, 1186, 1182, 1183, 1270, 1115, 1185, 1187, 20,  23,   700,  1700,
      16,   17,   25,   114,  3802, 2950, 869,  650,  1007, 1231, 1001, 2951, 1041, 651,  1020, 199,
  };
  unsigned options = data[0];
  pg::adapt::Column column{};
  pg::adapt::choose_loader(column, oids[options % (sizeof oids / sizeof oids[0])], nullptr, nullptr);
  column.zone = (options & 128) ? paris() : nullptr;
  column.result = column_result();
  column.index = 0;
  column.encoding = pg::pg_encoding_utf8;
  // An exact-size copy, so that reading one byte past the span is caught.
  size_t length = size - 1;
  char* text = static_cast<char*>(std::malloc(length ? length : 1));
  if (!text) return 0;
  std::memcpy(text, data + 1, length);
  Ref result = column.load(text, length, column);
  std::free(text);
  fuzzing::check_outcome(result);
  fuzzing::take_error();
  return 0;
}
