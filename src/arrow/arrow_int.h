// Shared by the files of src/arrow/: owners of the Arrow C structures, the
// column plan of a fetch and the batch builder over a libpq result, its
// columns in text (build.cpp) or binary (binary.cpp).
#pragma once

#include <libpq-fe.h>
#include <nanoarrow/nanoarrow.h>

#include <string>
#include <vector>

#include "module/module.h"

namespace pg::arrow {

// Owners of the C interface structures: released (when still live) at the
// end of the scope; move() hands the structure over to a consumer.
struct OwnedSchema {
  ArrowSchema s{};
  OwnedSchema() = default;
  OwnedSchema(const OwnedSchema&) = delete;
  OwnedSchema& operator=(const OwnedSchema&) = delete;
  ~OwnedSchema() {
    if (s.release) s.release(&s);
  }
};
struct OwnedArray {
  ArrowArray a{};
  OwnedArray() = default;
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  ~OwnedArray() {
    if (a.release) a.release(&a);
  }
};
struct OwnedView {
  ArrowArrayView v{};
  OwnedView() { ArrowArrayViewInitFromType(&v, NANOARROW_TYPE_UNINITIALIZED); }
  OwnedView(const OwnedView&) = delete;
  OwnedView& operator=(const OwnedView&) = delete;
  ~OwnedView() { ArrowArrayViewReset(&v); }
};
struct OwnedStream {
  ArrowArrayStream s{};
  OwnedStream() = default;
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;
  ~OwnedStream() {
    if (s.release) s.release(&s);
  }
};

// The Arrow type a PostgreSQL column is built into.
enum class Kind {
  boolean,
  int16,
  int32,
  int64,
  uint32,  // oid: never negative
  float32,
  float64,
  decimal,  // numeric(p,s), p <= 38: decimal128(p,s)
  text,     // every other type: its text, as utf8
  binary,   // bytea
  date,
  time,
  timestamp,
  timestamptz,
  interval,
  uuid,
};

// What one column of a fetch becomes.
struct ColumnPlan {
  std::string name;
  std::string type;  // the PostgreSQL type's name, for error messages
  Kind kind = Kind::text;
  int precision = 0, scale = 0;  // decimal
  int ndims = 0;                 // arrays: dimensions (nested lists); 0 for a scalar
  char delim = ',';              // array element delimiter
  Oid oid = 0;                   // the scalar type read (domains by their base, enums as text)
  Oid element_oid = 0;           // arrays: the element type a binary array names; 0 to accept any
};

// How the build of one value went.
enum class Status { ok, bad_value, no_memory, too_large };

inline Status check(ArrowErrorCode code) {
  if (PG_LIKELY(code == NANOARROW_OK)) return Status::ok;
  return code == EOVERFLOW ? Status::too_large : Status::no_memory;
}

// The message of a value Arrow cannot hold, naming the value by its text.
void value_message(std::string& err, const ColumnPlan& c, const char* text, size_t n);

// Whether the column can be built from values in the binary format: every
// kind can, a text column only for the types whose binary form is, or
// converts exactly to, the server's text.
bool binary_buildable(const ColumnPlan& c);

// The dimensions of a binary array column over rows start..stop (1 when
// every value is null or empty).
int binary_array_dims(const PGresult* res, int col, int start, int stop);

// Builds rows start..stop of the binary column `col` into `a`; `err` set
// when it fails with a bad value or too large a batch.
Status build_binary_column(const ColumnPlan& c, ArrowArray* a, const PGresult* res, int col, int start,
                           int stop, std::string& err);

// Sets `schema` (already released or empty) to the struct type of the plan.
// False with `err` set on failure.
bool make_schema(const std::vector<ColumnPlan>& plan, ArrowSchema* schema, std::string& err);

// The dimensions of the array column `col`: the deepest nesting among the
// rows start..stop (1 when every value is null or empty).
int array_dims(const PGresult* res, int col, int start, int stop);

// Builds rows start..stop of `res` into `out` (a struct array of `schema`).
// Touches no Python object: it runs without the interpreter lock. On failure,
// `err` says which column and value could not be built; `value_error` tells
// a value Arrow cannot hold (DataError) from a lack of memory.
bool build_batch(const std::vector<ColumnPlan>& plan, const ArrowSchema* schema, const PGresult* res,
                 int start, int stop, ArrowArray* out, std::string& err, bool& value_error);

// Each file's registration on the module; -1 on error.
int init_reader(PyObject* module);
int init_writer(PyObject* module);

}  // namespace pg::arrow
