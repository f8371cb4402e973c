// Parameter dumpers: Python values turned into the bytes, type OID and format
// the server is sent. Plain functions chosen by the value's type; the text
// they write goes straight into a growing scratch buffer, one per statement
// (or one per executemany), so no Python object is made per value for the
// common types.
#pragma once

#include "adapt/imports.h"
#include "adapt/oids.h"
#include "module/module.h"

#include <cstring>

namespace pg::adapt {

// Bytes written by the dumpers: grows by doubling, from the interpreter's
// allocator. Positions are kept as offsets, since growing moves the bytes.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { PyMem_Free(data_); }

  // Room for `n` more bytes (never null on success, even for n = 0); null
  // with MemoryError set.
  char* reserve(size_t n) {
    if (PG_UNLIKELY(size_ + n > capacity_ || !data_) && !grow(n)) return nullptr;
    return data_ + size_;
  }
  void commit(char* end) { size_ = static_cast<size_t>(end - data_); }
  bool append(const char* s, size_t n) {
    char* p = reserve(n);
    if (PG_UNLIKELY(!p)) return false;
    std::memcpy(p, s, n);
    size_ += n;
    return true;
  }
  bool put(char c) {
    char* p = reserve(1);
    if (PG_UNLIKELY(!p)) return false;
    *p = c;
    ++size_;
    return true;
  }
  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  char* data() const { return data_; }

 private:
  bool grow(size_t n);
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// How one parameter goes out: its bytes are buf[offset, offset + length),
// followed by a NUL for text-format values (libpq reads text parameters up
// to their NUL).
struct Dumped {
  size_t offset;
  size_t length;
  Oid oid;
  bool binary;
  bool null;
};

// What a dump may consult. `adapters` is a dict {type: callable} or null,
// held by the caller; `encoding` the client encoding of str values.
// `binary`: the values of a type with an exact binary form go in it (see
// dump_param()). `scratch` holds the text of one array element while it is
// quoted.
struct DumpContext {
  PyObject* adapters = nullptr;
  int encoding = 0;
  bool binary = false;
  ByteBuffer scratch;
};

// Dumps one parameter value, appending its bytes to `out`. bytes-like values
// are sent in binary; everything else as text, unless `ctx.binary`: then
// int (int4, int8), float, bool, date, datetime, time, timedelta and
// uuid.UUID go in binary too, with the same type OID as their text, so the
// server reads the same value of the same type either way. A value an
// adapter made, a list, and the few values whose binary form could differ
// from their text's (an int beyond int8, a UTC offset the server refuses)
// go as text. A binary int4 is written as the eight bytes of the int8 with
// its last four sent (see ParamBatch::widen()). False with an exception set
// (an adapter's own exception, or ProgrammingError "cannot adapt type 'X'").
// May run Python code (adapters, __str__ of decimals and the like).
bool dump_param(PyObject* value, DumpContext& ctx, ByteBuffer& out, Dumped& dumped);

// Appends the text form of `value` as typed_execute would send it, bytes-like
// values as bytea hex text; `null` tells SQL NULL (nothing written). Used for
// COPY rows.
bool dump_text(PyObject* value, DumpContext& ctx, ByteBuffer& out, bool& null);

// The value the adapter registered for the type of `value` (or one of its
// bases) in `adapters` (a dict, BORROWED, may be null) makes of it, or the
// value itself when none applies; held in `adapted` either way. False with
// the adapter's exception set.
bool adapt_value(PyObject* value, PyObject* adapters, Ref& adapted);

// Fills the imports and points the dumpers' datetime interface at the one
// imported (the datetime macros read a pointer of each source file); -1 with
// an exception set.
int init_dumpers();

}  // namespace pg::adapt
