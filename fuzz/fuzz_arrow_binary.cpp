// Fuzz target of the Arrow builder's binary readers: one value in the binary
// format of a column of every kind the builder reads from binary (and arrays
// of them), built into an Arrow batch of one row. Input: an option byte (bits
// 0-5 pick the type, bit 6 an array column, bit 7 a narrow decimal), then the
// value's bytes.
#include <string>
#include <vector>

#include "arrow/arrow_int.h"
#include "fuzz/harness.h"

using pg::arrow::ColumnPlan;
using pg::arrow::Kind;

namespace {

struct Type {
  Oid oid;
  Kind kind;
  const char* name;
};

constexpr Type kTypes[] = {
    {16, Kind::boolean, "boolean"},       {17, Kind::binary, "bytea"},
    {20, Kind::int64, "bigint"},          {21, Kind::int16, "smallint"},
    {23, Kind::int32, "integer"},         {26, Kind::uint32, "oid"},
    {700, Kind::float32, "real"},         {701, Kind::float64, "double precision"},
    {1082, Kind::date, "date"},           {1083, Kind::time, "time"},
    {1114, Kind::timestamp, "timestamp"}, {1184, Kind::timestamptz, "timestamptz"},
    {1186, Kind::interval, "interval"},   {1700, Kind::decimal, "numeric"},
    {2950, Kind::uuid, "uuid"},           {1700, Kind::text, "numeric"},
    {18, Kind::text, "char"},             {19, Kind::text, "name"},
    {25, Kind::text, "text"},             {114, Kind::text, "json"},
    {3802, Kind::text, "jsonb"},          {869, Kind::text, "inet"},
    {650, Kind::text, "cidr"},            {1266, Kind::text, "timetz"},
};

// The ArrowSchema and ArrowArray of one batch, released on every path.
struct Batch {
  ArrowSchema schema{};
  ArrowArray array{};
  ~Batch() {
    if (array.release) array.release(&array);
    if (schema.release) schema.release(&schema);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned options = data[0];
  const Type& type = kTypes[(options & 63) % (sizeof kTypes / sizeof kTypes[0])];
  std::vector<ColumnPlan> plan(1);
  ColumnPlan& c = plan[0];
  c.name = "v";
  c.type = type.name;
  c.kind = type.kind;
  c.oid = type.oid;
  if (c.kind == Kind::decimal) {
    c.precision = options & 128 ? 12 : 38;
    c.scale = options & 128 ? 2 : 10;
  }
  const bool is_array = options & 64;
  if (is_array) {
    c.ndims = 1;
    c.element_oid = type.oid;
  }
  if (!pg::arrow::binary_buildable(c)) fuzzing::fail("a plan the builder does not read from binary");

  PGresult* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  if (!res) return 0;
  PGresAttDesc attr{};
  attr.name = const_cast<char*>("v");
  attr.typid = type.oid;
  attr.typlen = -1;
  attr.format = 1;
  const auto length = static_cast<int>(size - 1);
  if (!PQsetResultAttrs(res, 1, &attr) ||
      !PQsetvalue(res, 0, 0, const_cast<char*>(reinterpret_cast<const char*>(data + 1)), length)) {
    PQclear(res);
    fuzzing::fail("the result of one value");
  }
  if (is_array) c.ndims = pg::arrow::array_dims(res, 0, 0, 1);

  Batch batch;
  std::string err;
  if (!pg::arrow::make_schema(plan, &batch.schema, err)) {
    PQclear(res);
    return 0;  // more dimensions than a schema takes
  }
  bool value_error = false;
  pg::arrow::build_batch(plan, &batch.schema, res, 0, 1, &batch.array, err, value_error);
  PQclear(res);
  return 0;
}
