// Fuzz target of the binary loaders: every type with one, and their arrays.
// Input: an option byte, then the value's bytes. The option byte picks the
// type OID (bits 0-6) and whether the session zone is Europe/Paris or UTC
// (bit 7).
#include <cstring>

#include "adapt/load_binary.h"
#include "fuzz/harness.h"

using pg::Ref;

namespace {

// A one-column result, so that refusals can name their column.
const PGresult* column_result() {
  static PGresult* result = [] {
    PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    PGresAttDesc attr{};
    attr.name = const_cast<char*>("v");
    attr.typid = 17;
    attr.typlen = -1;
    if (!r || !PQsetResultAttrs(r, 1, &attr)) fuzzing::fail("column result");
    return r;
  }();
  return result;
}

PyObject* zone(bool paris) {
  static PyObject* zones[2] = {pg::adapt::session_zone("UTC").release(),
                               pg::adapt::session_zone("Europe/Paris").release()};
  if (!zones[paris]) fuzzing::fail("session zone");
  return zones[paris];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr Oid oids[] = {
      21,   23,   20,   26,   700,  701,  1700, 16,   25,   1043, 1042, 19,   705,  18,   17,   114,
      3802, 2950, 869,  650,  1082, 1083, 1266, 1114, 1184, 1186, 1005, 1007, 1016, 1021, 1022, 1231,
      1000, 1009, 1002, 1001, 199,  3807, 2951, 1041, 651,  1182, 1183, 1270, 1115, 1185, 1187, 1028,
  };
  unsigned options = data[0];
  pg::adapt::Column column{};
  const Oid oid = oids[(options & 127) % (sizeof oids / sizeof oids[0])];
  if (!pg::adapt::choose_binary_loader(column, oid, zone(options & 128))) fuzzing::fail("no binary loader");
  column.result = column_result();
  column.index = 0;
  column.encoding = pg::pg_encoding_utf8;
  // An exact-size copy, so that reading one byte past the span is caught.
  size_t length = size - 1;
  char* bytes = static_cast<char*>(std::malloc(length ? length : 1));
  if (!bytes) return 0;
  std::memcpy(bytes, data + 1, length);
  Ref result = column.load(bytes, length, column);
  std::free(bytes);
  fuzzing::check_outcome(result);
  fuzzing::take_error();
  return 0;
}
