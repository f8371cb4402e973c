// The ArrowWriter type: Arrow data (a C stream, or one schema and array)
// formatted into binary COPY rows for the table it is ingested into. The
// SQL types of a created table come from the Arrow schema; for an existing
// table each column is checked against its target type before anything is
// sent.
#include <cstring>
#include <new>

#include "arrow/arrow.h"
#include "arrow/arrow_int.h"

namespace pg::arrow {

namespace {

// Type OIDs of the targets a column can be written into.
enum : Oid {
  // Built-in types have the same OID in every PostgreSQL database, so these can be compared with
  // the OIDs given to target() without a catalog lookup.
  BOOLOID = 16,
  BYTEAOID = 17,
  CHAROID = 18,
  NAMEOID = 19,
  INT8OID = 20,
  INT2OID = 21,
  INT4OID = 23,
  TEXTOID = 25,
  JSONOID = 114,
  FLOAT4OID = 700,
  FLOAT8OID = 701,
  BPCHAROID = 1042,
  VARCHAROID = 1043,
  DATEOID = 1082,
  TIMEOID = 1083,
  TIMESTAMPOID = 1114,
  TIMESTAMPTZOID = 1184,
  INTERVALOID = 1186,
  NUMERICOID = 1700,
  UUIDOID = 2950,
  JSONBOID = 3802,
};

// 1970-01-01 to 2000-01-01, PostgreSQL's epoch.
constexpr int64_t kEpochDays = 10957;
// 946684800000000. It is subtracted from Unix-based timestamps, because the binary timestamp
// format counts from 2000-01-01.
constexpr int64_t kEpochMicros = kEpochDays * 86400 * 1000000LL;

// How the values of one leaf (the scalar type, under any lists) are written.
struct Leaf {
  // Selects how put_value() reads the Arrow buffers, while `target` selects the bytes it writes.
  // The two vary independently within what accepts() allows.
  ArrowType type = NANOARROW_TYPE_UNINITIALIZED;  // the logical type
  ArrowTimeUnit unit = NANOARROW_TIME_UNIT_SECOND;
  int precision = 0, scale = 0, bitwidth = 0;
  int fixed_size = 0;
  bool zoned = false;
  bool uuid = false;  // arrow.uuid extension
  bool json = false;  // arrow.json extension
  // Set by leaf_of() from the Arrow type and never changed by target(), so columns() and the error
  // messages keep describing the data itself.
  Oid natural = 0;    // the type of a created column
  Oid target = 0;     // the type of the table's column
};

struct ColumnOut {
  std::string name;
  std::string sql;  // the type of a created column, e.g. "numeric(12,2)[]"
  Leaf leaf;
  int ndims = 0;  // list nesting
  Oid array = 0;  // element type OID in the binary array header (the leaf's target)
};

std::string leaf_sql(const Leaf& l) {
  // Has a case for every `natural` that leaf_of() assigns, so a new type there needs a name here,
  // or its column is declared as "?".
  switch (l.natural) {
    case BOOLOID:
      return "boolean";
    case INT2OID:
      return "smallint";
    case INT4OID:
      return "integer";
    case INT8OID:
      return "bigint";
    case FLOAT4OID:
      return "real";
    case FLOAT8OID:
      return "double precision";
    case TEXTOID:
      return "text";
    case JSONOID:
      return "json";
    case BYTEAOID:
      return "bytea";
    case UUIDOID:
      return "uuid";
    case DATEOID:
      return "date";
    case TIMEOID:
      return "time";
    case TIMESTAMPOID:
      return "timestamp";
    case TIMESTAMPTZOID:
      return "timestamptz";
    case INTERVALOID:
      return "interval";
    case NUMERICOID:
      return "numeric(" + std::to_string(l.precision) + "," + std::to_string(l.scale) + ")";
  }
  return "?";
}

// The leaf of a schema node: false with `err` for a type that has no column type.
bool leaf_of(const ArrowSchema* s, const ArrowSchemaView& v, Leaf& l, std::string& err) {
  // Column types are chosen to hold the whole range of the Arrow type. PostgreSQL has no unsigned
  // integers, so these go one size up: uint8 to smallint, uint16 to integer, uint32 to bigint, and
  // uint64 to numeric.
  l.type = v.type;
  // The view sets the time unit of temporal types only.
  if (v.type == NANOARROW_TYPE_TIME32 || v.type == NANOARROW_TYPE_TIME64 ||
      v.type == NANOARROW_TYPE_TIMESTAMP || v.type == NANOARROW_TYPE_DURATION) {
    l.unit = v.time_unit;
  }
  const std::string ext(v.extension_name.data ? v.extension_name.data : "",
                        static_cast<size_t>(v.extension_name.size_bytes));
  switch (v.type) {
    case NANOARROW_TYPE_BOOL:
      l.natural = BOOLOID;
      break;
    case NANOARROW_TYPE_INT8:
    case NANOARROW_TYPE_UINT8:
    case NANOARROW_TYPE_INT16:
      l.natural = INT2OID;
      break;
    case NANOARROW_TYPE_UINT16:
    case NANOARROW_TYPE_INT32:
      l.natural = INT4OID;
      break;
    case NANOARROW_TYPE_UINT32:
    case NANOARROW_TYPE_INT64:
      l.natural = INT8OID;
      break;
    case NANOARROW_TYPE_UINT64:
      l.natural = NUMERICOID;
      // The largest uint64, 18446744073709551615, has 20 digits, which makes the created column
      // numeric(20,0).
      l.precision = 20;
      break;
    case NANOARROW_TYPE_FLOAT:
      l.natural = FLOAT4OID;
      break;
    case NANOARROW_TYPE_DOUBLE:
      l.natural = FLOAT8OID;
      break;
    case NANOARROW_TYPE_STRING:
    case NANOARROW_TYPE_LARGE_STRING:
    case NANOARROW_TYPE_STRING_VIEW:
      l.json = ext == "arrow.json";
      l.natural = l.json ? JSONOID : TEXTOID;
      break;
    case NANOARROW_TYPE_BINARY:
    case NANOARROW_TYPE_LARGE_BINARY:
    case NANOARROW_TYPE_BINARY_VIEW:
      l.natural = BYTEAOID;
      break;
    case NANOARROW_TYPE_FIXED_SIZE_BINARY:
      l.fixed_size = v.fixed_size;
      // Without the extension name, 16 fixed bytes are plain bytea. accepts() still lets them into
      // an existing uuid column.
      l.uuid = ext == "arrow.uuid" && v.fixed_size == 16;
      l.natural = l.uuid ? UUIDOID : BYTEAOID;
      break;
    case NANOARROW_TYPE_DATE32:
    case NANOARROW_TYPE_DATE64:
      l.natural = DATEOID;
      break;
    case NANOARROW_TYPE_TIME32:
    case NANOARROW_TYPE_TIME64:
      l.natural = TIMEOID;
      break;
    case NANOARROW_TYPE_TIMESTAMP:
      // An empty timezone string counts as no timezone. The zone's name isn't kept, as an Arrow
      // timestamp with a zone already counts from the epoch in UTC.
      l.zoned = v.timezone && v.timezone[0];
      l.natural = l.zoned ? TIMESTAMPTZOID : TIMESTAMPOID;
      break;
    case NANOARROW_TYPE_DURATION:
    case NANOARROW_TYPE_INTERVAL_MONTHS:
    case NANOARROW_TYPE_INTERVAL_DAY_TIME:
    case NANOARROW_TYPE_INTERVAL_MONTH_DAY_NANO:
      l.natural = INTERVALOID;
      break;
    case NANOARROW_TYPE_DECIMAL32:
    case NANOARROW_TYPE_DECIMAL64:
    case NANOARROW_TYPE_DECIMAL128:
      l.natural = NUMERICOID;
      l.precision = v.decimal_precision;
      l.scale = v.decimal_scale;
      l.bitwidth = v.decimal_bitwidth;
      // put_numeric() relies on this range: with a scale of 0 or more, the last digit is never to
      // the left of the units.
      if (l.scale < 0 || l.scale > l.precision) {
        err = "a decimal scale outside 0..precision has no numeric column type";
        return false;
      }
      break;
    default:
      err = std::string("Arrow type '") + (s->format ? s->format : "?") + "' has no PostgreSQL column type";
      return false;
  }
  // Until target() names another type, the values are written in the type a created column would
  // have.
  l.target = l.natural;
  return true;
}

// list_start() and list_end() know just these three layouts, so a layout added here needs its
// bounds there too. Other nested types end up in leaf_of() and are refused.
bool is_list(ArrowType t) {
  return t == NANOARROW_TYPE_LIST || t == NANOARROW_TYPE_LARGE_LIST || t == NANOARROW_TYPE_FIXED_SIZE_LIST;
}

bool column_of(const ArrowSchema* s, ColumnOut& c, std::string& err) {
  // Walks down through the list levels to the first type that isn't a list. A list<list<int32>>
  // gives ndims 2, an int32 leaf and the SQL type "integer[][]".
  c.name = s->name ? s->name : "";
  ArrowError error;
  ArrowSchemaView v{};
  const ArrowSchema* node = s;
  while (true) {
    if (ArrowSchemaViewInit(&v, node, &error) != NANOARROW_OK) {
      err = error.message;
      return false;
    }
    if (!is_list(v.type)) break;
    // Six is PostgreSQL's own limit on array dimensions. ArrayOut::put() also depends on it, as
    // its `dims` array has a fixed size.
    if (++c.ndims > 6) {
      err = "more than 6 levels of lists";
      return false;
    }
    node = node->children[0];
  }
  if (v.type == NANOARROW_TYPE_DICTIONARY) {
    err = "dictionary-encoded columns are not supported: decode them first";
    return false;
  }
  // The node passed is the innermost one, since the format and extension name of the leaf are
  // there and not on the outer list.
  if (!leaf_of(node, v, c.leaf, err)) return false;
  c.sql = leaf_sql(c.leaf);
  for (int d = 0; d < c.ndims; ++d) c.sql += "[]";
  return true;
}

// Whether a leaf can be written into a column of type `target`.
bool accepts(const Leaf& l, Oid target) {
  // Decides by type alone, before any value is seen. Whether a single value fits, such as an int64
  // going into a smallint column, is left to put_value(), which reports bad_value.
  switch (l.natural) {
    case BOOLOID:
      return target == BOOLOID;
    case INT2OID:
    case INT4OID:
    case INT8OID:
      return target == INT2OID || target == INT4OID || target == INT8OID || target == NUMERICOID;
    case FLOAT4OID:
    case FLOAT8OID:
      return target == FLOAT4OID || target == FLOAT8OID;
    case TEXTOID:
    case JSONOID:
      // All of these take the text's bytes unchanged, except jsonb, for which put_value() adds a
      // version byte.
      return target == TEXTOID || target == VARCHAROID || target == BPCHAROID || target == NAMEOID ||
             target == JSONOID || target == JSONBOID;
    case BYTEAOID:
      // Only fixed-size binary sets fixed_size, so binary of variable length is refused for uuid
      // here, whatever the length of its values.
      return target == BYTEAOID || (target == UUIDOID && l.fixed_size == 16);
    case UUIDOID:
      return target == UUIDOID || target == BYTEAOID;
    case DATEOID:
      return target == DATEOID || target == TIMESTAMPOID || target == TIMESTAMPTZOID;
    case TIMEOID:
      return target == TIMEOID;
    case TIMESTAMPOID:
    case TIMESTAMPTZOID:
      // Both types have the same binary form, microseconds from 2000-01-01, so a value passes
      // between them without any timezone shift.
      return target == TIMESTAMPOID || target == TIMESTAMPTZOID;
    case INTERVALOID:
      return target == INTERVALOID;
    case NUMERICOID:
      return target == NUMERICOID;
  }
  return false;
}

// ---- Binary COPY formatting ----

class Out {
 public:
  // Everything is appended in network byte order, as binary COPY requires. The swaps in be() and
  // close() are unconditional and so assume a little-endian host.
  std::string buf;
  void u8(uint8_t v) { buf.push_back(static_cast<char>(v)); }
  void i16(int16_t v) { be(static_cast<uint16_t>(v)); }
  void i32(int32_t v) { be(static_cast<uint32_t>(v)); }
  void i64(int64_t v) { be(static_cast<uint64_t>(v)); }
  void bytes(const void* p, size_t n) { buf.append(static_cast<const char*>(p), n); }
  // A field's length, to be filled in once its bytes are written.
  size_t open() {
    // Returns an offset and not a pointer, because later appends may move the buffer. Opened at
    // size 10, the length takes bytes 10 to 13 and 14 is returned; after 8 bytes of content,
    // close(14) stores 22 - 14 = 8 at offset 10.
    i32(0);
    return buf.size();
  }
  void close(size_t at) {
    // The length doesn't count its own four bytes.
    const uint32_t n = static_cast<uint32_t>(buf.size() - at);
    const uint32_t be = __builtin_bswap32(n);
    std::memcpy(&buf[at - 4], &be, 4);
  }

 private:
  template <class T>
  void be(T v) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    buf.append(reinterpret_cast<const char*>(&v), sizeof(T));
  }
};

// numeric's binary form from an unscaled integer and its scale: base-10000
// digits around the decimal point.
void put_numeric(Out& o, unsigned __int128 mag, bool neg, int scale) {
  // A 128-bit magnitude has at most 39 decimal digits.
  char dec[64];
  int n = 0;
  while (mag) {
    dec[n++] = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  }
  // dec holds the digits from the least significant; position k has weight 10^(k - scale).
  if (n == 0) {
    // Zero has no digit groups: only the header is written, with the scale kept so that 0.00 still
    // shows two decimals.
    o.i16(0);
    o.i16(0);
    o.i16(0);
    o.i16(static_cast<int16_t>(scale));
    return;
  }
  // Base-10000 groups aligned on the decimal point: group g covers 10^(4g)..10^(4g+3).
  auto digit_at = [&](int power) {  // the decimal digit of weight 10^power
    // Powers outside the stored digits read as 0, which pads the first and last groups.
    const int k = power + scale;
    return k >= 0 && k < n ? dec[k] - '0' : 0;
  };
  // For 123.45 (mag 12345, scale 2), top is 2 and low is -2, so the groups run from 0 to -1: 0123
  // and 4500. The header then says 2 groups, weight 0 and scale 2.
  const int top = n - 1 - scale;  // power of the leading digit
  const int low = -scale;         // power of the last digit
  // C++ division truncates toward zero, and -2 / 4 would put the decimals into group 0. Rounding
  // down gives -1, the group just after the decimal point.
  auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  int g_hi = floor_div(top, 4), g_lo = floor_div(low, 4);
  // 39 digits span at most 11 groups, wherever the decimal point falls.
  int16_t groups[20];
  int count = 0;
  for (int g = g_hi; g >= g_lo; --g) {
    int v = 0;
    for (int p = 3; p >= 0; --p) v = v * 10 + digit_at(4 * g + p);
    groups[count++] = static_cast<int16_t>(v);
  }
  while (count > 0 && groups[count - 1] == 0) --count;  // trailing zero groups are implied
  o.i16(static_cast<int16_t>(count));
  // The weight is the position of the first group, so dropping trailing zero groups doesn't change
  // it: 1000000 is the single group 100 with weight 1. The first group is never zero, as it holds
  // the leading digit.
  o.i16(static_cast<int16_t>(g_hi));
  o.i16(neg ? 0x4000 : 0);
  o.i16(static_cast<int16_t>(scale));
  for (int i = 0; i < count; ++i) o.i16(groups[i]);
}

// Microseconds from a count of `unit`; false when it does not convert exactly.
bool to_micros(int64_t v, ArrowTimeUnit unit, int64_t& out) {
  // The builtins return true on overflow, hence the negation. A coarse unit can fail only by
  // overflow, nanoseconds only by a remainder.
  switch (unit) {
    case NANOARROW_TIME_UNIT_SECOND:
      return !__builtin_mul_overflow(v, 1000000LL, &out);
    case NANOARROW_TIME_UNIT_MILLI:
      return !__builtin_mul_overflow(v, 1000LL, &out);
    case NANOARROW_TIME_UNIT_MICRO:
      out = v;
      return true;
    case NANOARROW_TIME_UNIT_NANO:
      // Digits below a microsecond are refused rather than rounded: 2000 ns gives 2, 1500 ns
      // fails.
      if (v % 1000) return false;
      out = v / 1000;
      return true;
  }
  return false;
}

// bad_value may leave part of a field in the buffer. The callers then give up the whole chunk, and
// the next chunk_body() call clears it.
enum class Wrote { ok, bad_value };

// One non-null leaf value of `view` at `i`, length included. HOT.
Wrote put_value(Out& o, const ArrowArrayView* view, int64_t i, const Leaf& l) {
  // The caller has already handled nulls, and accepts() has already limited which targets can
  // occur with each type. The getters add the view's own offset to `i`.
  switch (l.type) {
    case NANOARROW_TYPE_BOOL:
      o.i32(1);
      o.u8(ArrowArrayViewGetIntUnsafe(view, i) != 0);
      return Wrote::ok;
    case NANOARROW_TYPE_INT8:
    case NANOARROW_TYPE_INT16:
    case NANOARROW_TYPE_INT32:
    case NANOARROW_TYPE_INT64:
    case NANOARROW_TYPE_UINT8:
    case NANOARROW_TYPE_UINT16:
    case NANOARROW_TYPE_UINT32:
    case NANOARROW_TYPE_UINT64: {
      const bool is_unsigned = l.type == NANOARROW_TYPE_UINT8 || l.type == NANOARROW_TYPE_UINT16 ||
                               l.type == NANOARROW_TYPE_UINT32 || l.type == NANOARROW_TYPE_UINT64;
      // Numeric comes first because it takes every 64-bit value, including a uint64 above
      // INT64_MAX, which the signed path below refuses.
      if (l.target == NUMERICOID) {
        unsigned __int128 mag;
        bool neg = false;
        if (is_unsigned) {
          mag = ArrowArrayViewGetUIntUnsafe(view, i);
        } else {
          const int64_t v = ArrowArrayViewGetIntUnsafe(view, i);
          neg = v < 0;
          // Widened before it is negated, as the magnitude of INT64_MIN (2^63) doesn't fit in an
          // int64.
          mag = neg ? static_cast<unsigned __int128>(-(static_cast<__int128>(v)))
                    : static_cast<unsigned __int128>(v);
        }
        const size_t at = o.open();
        put_numeric(o, mag, neg, 0);
        o.close(at);
        return Wrote::ok;
      }
      int64_t v;
      if (is_unsigned) {
        const uint64_t u = ArrowArrayViewGetUIntUnsafe(view, i);
        if (u > static_cast<uint64_t>(INT64_MAX)) return Wrote::bad_value;
        v = static_cast<int64_t>(u);
      } else {
        v = ArrowArrayViewGetIntUnsafe(view, i);
      }
      switch (l.target) {
        case INT2OID:
          // The range is checked for each value: 40000 is refused for a smallint column but
          // written to an integer one.
          if (v < INT16_MIN || v > INT16_MAX) return Wrote::bad_value;
          o.i32(2);
          o.i16(static_cast<int16_t>(v));
          return Wrote::ok;
        case INT4OID:
          if (v < INT32_MIN || v > INT32_MAX) return Wrote::bad_value;
          o.i32(4);
          o.i32(static_cast<int32_t>(v));
          return Wrote::ok;
        // Only bigint is left here, as accepts() admits no other target for integers and numeric
        // was handled above.
        default:
          o.i32(8);
          o.i64(v);
          return Wrote::ok;
      }
    }
    case NANOARROW_TYPE_FLOAT:
    case NANOARROW_TYPE_DOUBLE: {
      // A float widens to double exactly, so a float32 value going to a real column comes back
      // unchanged from the cast below.
      const double d = ArrowArrayViewGetDoubleUnsafe(view, i);
      if (l.target == FLOAT4OID) {
        const float f = static_cast<float>(d);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        o.i32(4);
        o.i32(static_cast<int32_t>(bits));
      } else {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        o.i32(8);
        o.i64(static_cast<int64_t>(bits));
      }
      return Wrote::ok;
    }
    case NANOARROW_TYPE_STRING:
    case NANOARROW_TYPE_LARGE_STRING:
    case NANOARROW_TYPE_STRING_VIEW:
    case NANOARROW_TYPE_BINARY:
    case NANOARROW_TYPE_LARGE_BINARY:
    case NANOARROW_TYPE_BINARY_VIEW:
    case NANOARROW_TYPE_FIXED_SIZE_BINARY: {
      const ArrowBufferView b = ArrowArrayViewGetBytesUnsafe(view, i);
      const size_t n = static_cast<size_t>(b.size_bytes);
      // The binary uuid format is exactly 16 bytes with no room for another length.
      if (l.target == UUIDOID && n != 16) return Wrote::bad_value;
      if (l.target == JSONBOID) {  // jsonb's binary form: a version byte, then the text
        o.i32(static_cast<int32_t>(n + 1));
        o.u8(1);
      } else {
        o.i32(static_cast<int32_t>(n));
      }
      o.bytes(b.data.data, n);
      return Wrote::ok;
    }
    case NANOARROW_TYPE_DATE32:
    case NANOARROW_TYPE_DATE64: {
      int64_t days = ArrowArrayViewGetIntUnsafe(view, i);
      if (l.type == NANOARROW_TYPE_DATE64) {
        // date64 counts milliseconds but must fall on a whole day: 86400000 is day 1, while
        // 86400001 is refused instead of losing its time.
        if (days % 86400000) return Wrote::bad_value;
        days /= 86400000;
      }
      // A date column takes a 4-byte count of days from 2000-01-01, so 1970-01-01 (day 0) is
      // written as -10957. The other targets are the two timestamp types, which take 8 bytes of
      // microseconds at midnight.
      if (l.target == DATEOID) {
        o.i32(4);
        o.i32(static_cast<int32_t>(days - kEpochDays));
      } else {
        o.i32(8);
        o.i64((days - kEpochDays) * 86400000000LL);
      }
      return Wrote::ok;
    }
    case NANOARROW_TYPE_TIME32:
    case NANOARROW_TYPE_TIME64:
    case NANOARROW_TYPE_TIMESTAMP: {
      int64_t us;
      if (!to_micros(ArrowArrayViewGetIntUnsafe(view, i), l.unit, us)) return Wrote::bad_value;
      o.i32(8);
      // A time counts from midnight and needs no change of epoch; a timestamp does, so Unix time 0
      // becomes -946684800000000.
      o.i64(l.type == NANOARROW_TYPE_TIMESTAMP ? us - kEpochMicros : us);
      return Wrote::ok;
    }
    case NANOARROW_TYPE_DURATION: {
      int64_t us;
      if (!to_micros(ArrowArrayViewGetIntUnsafe(view, i), l.unit, us)) return Wrote::bad_value;
      // An interval is 16 bytes: microseconds, then days, then months. A duration goes wholly into
      // the microseconds, so 86400 seconds stays 86400000000 and isn't turned into a day, which
      // can differ in length across a clock change.
      o.i32(16);
      o.i64(us);
      o.i32(0);
      o.i32(0);
      return Wrote::ok;
    }
    case NANOARROW_TYPE_INTERVAL_MONTHS:
    case NANOARROW_TYPE_INTERVAL_DAY_TIME:
    case NANOARROW_TYPE_INTERVAL_MONTH_DAY_NANO: {
      ArrowInterval v;
      // Clears every field as well as setting the type, so the parts that this interval type lacks
      // are written as 0.
      ArrowIntervalInit(&v, l.type);
      ArrowArrayViewGetIntervalUnsafe(view, i, &v);
      int64_t us = 0;
      // Widened first, since the millisecond count times 1000 can exceed 32 bits.
      if (l.type == NANOARROW_TYPE_INTERVAL_DAY_TIME) us = static_cast<int64_t>(v.ms) * 1000;
      if (l.type == NANOARROW_TYPE_INTERVAL_MONTH_DAY_NANO) {
        if (v.ns % 1000) return Wrote::bad_value;
        us = v.ns / 1000;
      }
      o.i32(16);
      o.i64(us);
      o.i32(v.days);
      o.i32(v.months);
      return Wrote::ok;
    }
    case NANOARROW_TYPE_DECIMAL32:
    case NANOARROW_TYPE_DECIMAL64:
    case NANOARROW_TYPE_DECIMAL128: {
      __int128 v;
      const uint8_t* data = view->buffer_views[1].data.as_uint8;
      // The decimals are read straight from the data buffer, without a getter, so the view's
      // offset must be added by hand.
      const int64_t k = view->offset + i;
      if (l.bitwidth == 32) {
        int32_t x;
        // memcpy makes no demand on the alignment of the producer's buffer. The assignment to the
        // 128-bit `v` then extends the sign.
        std::memcpy(&x, data + k * 4, 4);
        v = x;
      } else if (l.bitwidth == 64) {
        int64_t x;
        std::memcpy(&x, data + k * 8, 8);
        v = x;
      } else {
        std::memcpy(&v, data + k * 16, 16);
      }
      const bool neg = v < 0;
      const unsigned __int128 mag =
          neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
      const size_t at = o.open();
      put_numeric(o, mag, neg, l.scale);
      o.close(at);
      return Wrote::ok;
    }
    default:
      return Wrote::bad_value;
  }
}

int64_t list_start(const ArrowArrayView* v, int64_t i) {
  // A fixed-size list has no offsets buffer, so its bounds are computed: with size 3, view offset
  // 2 and i = 1, the items are 9 up to but not including 12. Other lists read their offsets, with
  // the view's offset added here because the nanoarrow call doesn't add it.
  if (v->storage_type == NANOARROW_TYPE_FIXED_SIZE_LIST)
    return (v->offset + i) * v->layout.child_size_elements;
  return ArrowArrayViewListChildOffset(v, v->offset + i);
}
int64_t list_end(const ArrowArrayView* v, int64_t i) {
  if (v->storage_type == NANOARROW_TYPE_FIXED_SIZE_LIST) {
    return (v->offset + i + 1) * v->layout.child_size_elements;
  }
  return ArrowArrayViewListChildOffset(v, v->offset + i + 1);
}

// A (possibly nested) list value as a PostgreSQL array; PostgreSQL arrays are
// rectangular, so every sub-list at one depth must have one length.
class ArrayOut {
 public:
  // Keeps a reference to the column, which must outlive this object. chunk_body() makes one for
  // each array value.
  ArrayOut(const ColumnOut& c) : c_(c) {}

  // `err_detail` names what is wrong when the value cannot be written.
  Wrote put(Out& o, const ArrowArrayView* top, int64_t i, std::string& detail) {
    // Each level's length, from the first path down; then every sub-list is checked.
    int64_t dims[7] = {};
    const ArrowArrayView* v = top;
    int64_t at = i;
    int ndim = 0;
    bool empty = false;
    for (int d = 0; d < c_.ndims; ++d) {
      // The first path alone sets the expected shape: [[1,2],[3,4],[5,6]] gives 3 and 2. walk()
      // then holds every other sub-list to it.
      const int64_t s = list_start(v, at), e = list_end(v, at);
      dims[d] = e - s;
      ++ndim;
      if (dims[d] == 0) {
        // An empty level has no first item to descend into, so the deeper lengths stay unknown.
        empty = true;
        break;
      }
      if (d + 1 < c_.ndims) {
        v = v->children[0];
        at = s;
      }
    }
    const size_t field = o.open();
    if (empty) {
      // An empty list anywhere makes the whole array empty in PostgreSQL,
      // which is refused unless it is the outermost level.
      if (ndim != 1 && !all_empty(top, i, 0)) {
        // [[],[1]] ends here. [[1],[]] has a non-empty first path, so it is walk() that refuses
        // it, for its different lengths.
        detail = "an empty list inside a non-empty one";
        return Wrote::bad_value;
      }
      // PostgreSQL's empty array is zero dimensions, zero flags and the element type, with nothing
      // after them. [[],[]] is written this way too, since no list in it has an element.
      o.i32(0);
      o.i32(0);
      o.i32(static_cast<int32_t>(c_.leaf.target));
      o.close(field);
      return Wrote::ok;
    }
    o.i32(c_.ndims);
    // The header comes before the elements, but whether any of them is null is known only after
    // the walk. The flag is therefore written as 0 and its offset kept for patching.
    const size_t flags = o.buf.size();
    o.i32(0);
    o.i32(static_cast<int32_t>(c_.leaf.target));
    for (int d = 0; d < c_.ndims; ++d) {
      o.i32(static_cast<int32_t>(dims[d]));
      // The lower bound of the dimension; PostgreSQL arrays start at 1 by default.
      o.i32(1);
    }
    has_nulls_ = false;
    Wrote w = walk(o, top, i, 0, dims, detail);
    if (w != Wrote::ok) return w;
    if (has_nulls_) {
      const uint32_t one = __builtin_bswap32(1);
      std::memcpy(&o.buf[flags], &one, 4);
    }
    o.close(field);
    return Wrote::ok;
  }

 private:
  // Whether there is no leaf element anywhere below list `i`. It stops at the first innermost list
  // that has items.
  bool all_empty(const ArrowArrayView* v, int64_t i, int d) {
    const int64_t s = list_start(v, i), e = list_end(v, i);
    if (s == e) return true;
    if (d + 1 >= c_.ndims) return false;
    const ArrowArrayView* child = v->children[0];
    for (int64_t k = s; k < e; ++k) {
      if (!all_empty(child, k, d + 1)) return false;
    }
    return true;
  }

  // Appends the leaves depth first, so the last dimension varies fastest, which is the element
  // order of a PostgreSQL array. The nesting itself leaves no bytes: only the dimensions in the
  // header record it.
  Wrote walk(Out& o, const ArrowArrayView* v, int64_t i, int d, const int64_t* dims, std::string& detail) {
    const int64_t s = list_start(v, i), e = list_end(v, i);
    if (e - s != dims[d]) {
      detail = "lists of different lengths at one depth (PostgreSQL arrays are rectangular)";
      return Wrote::bad_value;
    }
    const ArrowArrayView* child = v->children[0];
    for (int64_t k = s; k < e; ++k) {
      const int64_t j = k;  // list offsets index the child as a logical array
      if (d + 1 < c_.ndims) {
        // PostgreSQL can hold null elements but not a null sub-array, so a null is accepted only
        // at the innermost level.
        if (ArrowArrayViewIsNull(child, j)) {
          detail = "a null list inside a list";
          return Wrote::bad_value;
        }
        Wrote w = walk(o, child, j, d + 1, dims, detail);
        if (w != Wrote::ok) return w;
      } else if (ArrowArrayViewIsNull(child, j)) {
        has_nulls_ = true;
        // A length of -1 marks a null and has no bytes after it.
        o.i32(-1);
      } else if (put_value(o, child, j, c_.leaf) != Wrote::ok) {
        // `detail` stays empty here, so the error names only the row, the column and the target
        // type.
        return Wrote::bad_value;
      }
    }
    return Wrote::ok;
  }

  const ColumnOut& c_;
  bool has_nulls_ = false;
};

// ---- The Python type ----

struct WriterState {
  std::vector<ColumnOut> columns;
  OwnedSchema schema;
  OwnedStream stream;  // for a stream input
  // `view` points into this array's buffers, so the array may be released only when its last row
  // has been formatted.
  OwnedArray pending;  // the next batch (the one array of an array input)
  OwnedView view;
  // Kept between chunk() calls, so that a batch larger than max_bytes resumes where the last chunk
  // stopped.
  int64_t row = 0;  // next row of the batch in `view`
  bool have_batch = false;
  // No further batch will be asked for, though the current one may still have rows to format.
  bool end = false;
  bool targeted = false;
  bool busy = false;  // a chunk() is running
  Out out;
};

struct WriterObject {
  PyObject_HEAD WriterState* state;  // owned
  // Counts across batches. The error for a bad value uses it as the row number, starting from 0.
  int64_t rows;                      // rows formatted so far
};

extern PyTypeObject writerType;

WriterObject* writer(PyObject* self) { return reinterpret_cast<WriterObject*>(self); }

PyObject* writerColumns(PyObject* self, PyObject*) {
  const auto& cols = writer(self)->state->columns;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(cols.size())));
  if (!list) return nullptr;
  for (size_t j = 0; j < cols.size(); ++j) {
    const ColumnOut& c = cols[j];
    // Gives the natural type even after target(), as this is what a CREATE TABLE for the data
    // needs.
    PyObject* item = Py_BuildValue("(ssIi)", c.name.c_str(), c.sql.c_str(), c.leaf.natural, c.ndims);
    if (!item) return nullptr;
    // The list takes over the reference to `item`.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), item);
  }
  return list.release();
}

// target(types): the table's column types, one (leaf OID, dimensions > 0,
// type name) per column, checked against the data before anything is sent.
PyObject* writerTarget(PyObject* self, PyObject* arg) {
  WriterState* st = writer(self)->state;
  // Refused during a chunk() because new targets would change the format of rows halfway through
  // it.
  if (st->busy) {
    PyErr_SetString(ProgrammingError, "this Arrow data is being read by another thread");
    return nullptr;
  }
  Ref seq = Ref::steal(PySequence_Fast(arg, "the targets must be a sequence"));
  if (!seq) return nullptr;
  if (static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.get())) != st->columns.size()) {
    PyErr_SetString(PyExc_ValueError, "one target per column");
    return nullptr;
  }
  for (size_t j = 0; j < st->columns.size(); ++j) {
    ColumnOut& c = st->columns[j];
    unsigned int oid;
    int is_array;
    const char* type;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), static_cast<Py_ssize_t>(j)), "Ips", &oid,
                          &is_array, &type)) {
      return nullptr;
    }
    // Only array against scalar is compared, not the number of dimensions: a PostgreSQL array type
    // doesn't fix it, so integer[] takes a two-level list as well.
    if (!accepts(c.leaf, oid) || (is_array != 0) != (c.ndims != 0)) {
      return PyErr_Format(
          ProgrammingError,
          "the data's column '%s' (%s) cannot be stored in the table's column '%s' of type %s",
          c.name.c_str(), c.sql.c_str(), c.name.c_str(), type);
    }
    c.leaf.target = oid;
  }
  // Set only once every column has passed, so chunk() still refuses to run if the first target()
  // call fails.
  st->targeted = true;
  Py_RETURN_NONE;
}

// Moves to the next batch with rows; false at the end or with an exception.
bool next_input(WriterState* st) {
  ArrowError error;
  while (true) {
    // A batch of length 0 fails this test right after it is loaded, so the loop goes on to the
    // next one.
    if (st->have_batch && st->row < st->view.v.length) return true;
    st->have_batch = false;
    // The finished batch is released before get_next() overwrites the structure, otherwise its
    // buffers would leak.
    if (st->pending.a.release) st->pending.a.release(&st->pending.a);
    // An array input has no stream, so it ends here after its one batch.
    if (st->end || !st->stream.s.release) {
      st->end = true;
      return false;
    }
    ArrowArrayStream* s = &st->stream.s;
    int rc = s->get_next(s, &st->pending.a);
    if (rc != 0) {
      const char* msg = s->get_last_error(s);
      st->end = true;
      PyErr_Format(DataError, "the Arrow data could not be read: %s", msg ? msg : std::strerror(rc));
      return false;
    }
    // In the Arrow C stream interface, success with a released array means the end of the stream.
    if (!st->pending.a.release) {
      st->end = true;
      return false;
    }
    if (ArrowArrayViewSetArray(&st->view.v, &st->pending.a, &error) != NANOARROW_OK) {
      st->end = true;
      PyErr_Format(DataError, "invalid Arrow data: %s", error.message);
      return false;
    }
    st->row = 0;
    st->have_batch = true;
  }
}

// chunk(max_bytes): binary COPY rows for the next part of the data (about
// max_bytes), or None after the last row.
PyObject* chunk_body(WriterObject* w, Py_ssize_t max_bytes);

PyObject* writerChunk(PyObject* self, PyObject* arg) {
  WriterObject* w = writer(self);
  const Py_ssize_t max_bytes = PyLong_AsSsize_t(arg);
  if (max_bytes == -1 && PyErr_Occurred()) return nullptr;
  // A producer may release the interpreter lock while it makes a batch, and
  // another thread could then call in: the state is one thread's at a time.
  if (w->state->busy) {
    PyErr_SetString(ProgrammingError, "this Arrow data is being read by another thread");
    return nullptr;
  }
  // chunk_body() catches bad_alloc and reports its other failures by returning null, so the flag
  // is cleared on those paths too.
  w->state->busy = true;
  PyObject* out = chunk_body(w, max_bytes);
  w->state->busy = false;
  return out;
}

PyObject* chunk_body(WriterObject* w, Py_ssize_t max_bytes) {
  WriterState* st = w->state;
  if (!st->targeted) {
    PyErr_SetString(ProgrammingError, "target() must be called first");
    return nullptr;
  }
  Out& o = st->out;
  try {
    // Also drops whatever a failed call left half written.
    o.buf.clear();
    const int16_t width = static_cast<int16_t>(st->columns.size());
    std::string detail;
    // The size is checked between rows, so a chunk can pass max_bytes by part of one row, and a
    // row is never split. With max_bytes at 0 or below nothing is formatted and None is returned.
    while (static_cast<Py_ssize_t>(o.buf.size()) < max_bytes) {
      // Reading the next batch may call back into Python (a producer written in it).
      if (!next_input(st)) {
        if (PyErr_Occurred()) return nullptr;
        break;
      }
      const ArrowArrayView* top = &st->view.v;
      for (; st->row < top->length && static_cast<Py_ssize_t>(o.buf.size()) < max_bytes; ++st->row) {
        const int64_t i = st->row;
        if (ArrowArrayViewIsNull(top, i)) {
          PyErr_SetString(DataError, "a null row (struct) cannot be ingested");
          return nullptr;
        }
        // Every binary COPY row starts with its number of fields. The header of the COPY stream
        // and its end marker aren't written here, so the caller has to supply them.
        o.i16(width);
        for (size_t j = 0; j < st->columns.size(); ++j) {
          const ColumnOut& c = st->columns[j];
          const ArrowArrayView* v = top->children[j];
          // Slicing a struct array moves only the parent's offset, so it must be added to index
          // the children: with offset 5, row 0 is item 5 of each child. The null check on `top`
          // above passes plain `i`, since the call adds that view's own offset.
          if (ArrowArrayViewIsNull(v, i + top->offset)) {
            o.i32(-1);
            continue;
          }
          Wrote r;
          detail.clear();
          if (c.ndims) {
            ArrayOut ao(c);
            r = ao.put(o, v, i + top->offset, detail);
          } else {
            r = put_value(o, v, i + top->offset, c.leaf);
          }
          if (r != Wrote::ok) {
            PyErr_Format(DataError,
                         "row %lld of column '%s' (%s) cannot be stored as PostgreSQL type OID %u%s%s",
                         static_cast<long long>(w->rows), c.name.c_str(), c.sql.c_str(), c.leaf.target,
                         detail.empty() ? "" : ": ", detail.c_str());
            return nullptr;
          }
        }
        // Reached only when every field of the row has been written, so a failing row isn't
        // counted.
        ++w->rows;
      }
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // Even a row without columns writes its field count, so an empty buffer means that no row was
  // formatted.
  if (o.buf.empty()) Py_RETURN_NONE;
  // The bytes object gets its own copy, which leaves the buffer free for the next chunk.
  return PyBytes_FromStringAndSize(o.buf.data(), static_cast<Py_ssize_t>(o.buf.size()));
}

PyObject* writerRows(PyObject* self, void*) { return PyLong_FromLongLong(writer(self)->rows); }

void writerDealloc(PyObject* self) {
  // `state` is still null if its allocation failed in pgArrowWriter(); deleting null does nothing.
  delete writer(self)->state;
  writer(self)->state = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef writerMethods[] = {
    {"columns", writerColumns, METH_NOARGS, "the columns as (name, SQL type, type OID, list depth)"},
    {"target", writerTarget, METH_O, "target(types) -- the table's type of each column, checked"},
    {"chunk", writerChunk, METH_O, "chunk(max_bytes) -- binary COPY rows of the next part, or None"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef writerGetSet[] = {
    {"rows", writerRows, nullptr, "rows formatted so far", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances come only from arrow_writer(), which sets `state` before returning one, so the methods
// use it without a null check.
PyTypeObject writerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "_pg.ArrowWriter",
    .tp_basicsize = sizeof(WriterObject),
    .tp_dealloc = writerDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "Arrow data formatted into binary COPY rows.",
    .tp_methods = writerMethods,
    .tp_getset = writerGetSet,
};

// Takes the structure out of a capsule of `name`, leaving it released in
// the capsule (the capsule's destructor then has nothing to do).
template <class T>
bool take_capsule(PyObject* capsule, const char* name, T* out) {
  // Also sets no exception of its own to clear, and a valid capsule of this name has a non-null
  // pointer, so `p` needs no check.
  if (!PyCapsule_IsValid(capsule, name)) {
    PyErr_Format(PyExc_TypeError, "expected a PyCapsule named '%s'", name);
    return false;
  }
  T* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (!p->release) {
    PyErr_Format(ProgrammingError, "the '%s' capsule was already consumed", name);
    return false;
  }
  *out = *p;
  // The Arrow C interface lets a structure be moved by copying it and marking the source released.
  // Without this, both owners would release the same data.
  p->release = nullptr;
  return true;
}

// arrow_writer(stream) or arrow_writer((schema, array)): capsules of the
// Arrow PyCapsule interface.
PyObject* pgArrowWriter(PyObject*, PyObject* arg) {
  WriterObject* w = PyObject_New(WriterObject, &writerType);
  if (!w) return nullptr;
  // PyObject_New doesn't initialize the fields, and any early return below runs writerDealloc(),
  // which deletes `state`.
  w->state = nullptr;
  w->rows = 0;
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(w));
  w->state = new (std::nothrow) WriterState;
  if (!w->state) return PyErr_NoMemory();
  WriterState* st = w->state;
  ArrowError error;
  if (PyTuple_Check(arg) && PyTuple_GET_SIZE(arg) == 2) {
    // The schema is moved out before the array is looked at, so a bad array capsule still leaves
    // the schema capsule consumed.
    if (!take_capsule(PyTuple_GET_ITEM(arg, 0), "arrow_schema", &st->schema.s)) return nullptr;
    if (!take_capsule(PyTuple_GET_ITEM(arg, 1), "arrow_array", &st->pending.a)) return nullptr;
  } else {
    if (!take_capsule(arg, "arrow_array_stream", &st->stream.s)) return nullptr;
    ArrowArrayStream* s = &st->stream.s;
    const int rc = s->get_schema(s, &st->schema.s);
    if (rc != 0) {
      const char* msg = s->get_last_error(s);
      return PyErr_Format(DataError, "the Arrow schema could not be read: %s", msg ? msg : std::strerror(rc));
    }
  }
  try {
    ArrowSchemaView v{};
    if (ArrowSchemaViewInit(&v, &st->schema.s, &error) != NANOARROW_OK) {
      return PyErr_Format(ProgrammingError, "invalid Arrow schema: %s", error.message);
    }
    // Each child of the struct becomes one column, which is how Arrow passes a record batch
    // through the C interface.
    if (v.type != NANOARROW_TYPE_STRUCT) {
      PyErr_SetString(ProgrammingError, "the Arrow data must be a table or record batches (a struct type)");
      return nullptr;
    }
    const int64_t n = st->schema.s.n_children;
    st->columns.resize(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
      std::string err;
      ColumnOut& c = st->columns[static_cast<size_t>(j)];
      if (!column_of(st->schema.s.children[j], c, err)) {
        const char* name = st->schema.s.children[j]->name;
        return PyErr_Format(NotSupportedError, "column '%s': %s", name ? name : "", err.c_str());
      }
    }
    // The view's layout is built once from the schema. Each batch is then only attached to it, in
    // next_input() or just below for an array input.
    if (ArrowArrayViewInitFromSchema(&st->view.v, &st->schema.s, &error) != NANOARROW_OK) {
      return PyErr_Format(ProgrammingError, "invalid Arrow schema: %s", error.message);
    }
    if (st->pending.a.release) {
      if (ArrowArrayViewSetArray(&st->view.v, &st->pending.a, &error) != NANOARROW_OK) {
        return PyErr_Format(DataError, "invalid Arrow data: %s", error.message);
      }
      // next_input() then starts directly on this batch, with `row` still 0.
      st->have_batch = true;
      st->end = true;  // the one array is all there is
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return self.release();
}

PyMethodDef writerFunctions[] = {
    {"arrow_writer", pgArrowWriter, METH_O,
     "arrow_writer(data) -- binary COPY rows from an arrow_array_stream capsule or (arrow_schema, "
     "arrow_array)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int init_writer(PyObject* module) {
  // The type must be ready before the module exposes it or arrow_writer() creates an instance.
  if (PyType_Ready(&writerType) < 0) return -1;
  if (PyModule_AddObjectRef(module, "ArrowWriter", reinterpret_cast<PyObject*>(&writerType)) < 0) return -1;
  return PyModule_AddFunctions(module, writerFunctions);
}

}  // namespace pg::arrow
