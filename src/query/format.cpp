// The plain-text table of a result, as str() of a Query or a Source shows it:
// centred column names, a separator line, one line per row and a count line.
// One pass measures the columns, a second writes into a single buffer sized
// in advance, so no cell or line allocates.
#include "query/query.h"

#include <cstdio>
#include <cstring>

namespace pg {

namespace {

enum class Align : unsigned char { left, right, binary };

constexpr char binary_mark[] = "<binary>";
constexpr int binary_mark_length = sizeof binary_mark - 1;

bool is_numeric_oid(Oid type) {
  switch (type) {
    case 20:    // int8
    case 21:    // int2
    case 23:    // int4
    case 26:    // oid
    case 28:    // xid
    case 29:    // cid
    case 700:   // float4
    case 701:   // float8
    case 790:   // money
    case 1700:  // numeric
      return true;
    default:
      return false;
  }
}

inline char* put(char* out, const char* text, size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

inline char* pad(char* out, size_t count) {
  std::memset(out, ' ', count);
  return out + count;
}

}  // namespace

Ref format_result(const PGresult* result, int encoding) {
  const int n = PQnfields(result);
  if (n <= 0) return Ref::steal(PyUnicode_FromString("(nothing selected)"));

  Scratch<Align> aligns = scratch_alloc<Align>(static_cast<size_t>(n));
  Scratch<int> widths = scratch_alloc<int>(static_cast<size_t>(n));
  if (!aligns || !widths) {
    PyErr_NoMemory();
    return Ref();
  }
  const int m = PQntuples(result);

  for (int j = 0; j < n; ++j) {
    int width = static_cast<int>(std::strlen(PQfname(result, j)));
    if (PQfformat(result, j) != 0) {
      aligns.get()[j] = Align::binary;
      if (m != 0 && width < binary_mark_length) width = binary_mark_length;
    } else {
      aligns.get()[j] = is_numeric_oid(PQftype(result, j)) ? Align::right : Align::left;
    }
    widths.get()[j] = width;
  }
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      if (aligns.get()[j] == Align::binary) continue;
      int length = PQgetlength(result, i, j);
      if (length > widths.get()[j]) widths.get()[j] = length;
    }
  }

  size_t line = 0;  // one line: every column plus its bar or line feed
  for (int j = 0; j < n; ++j) line += static_cast<size_t>(widths.get()[j]) + 1;
  const size_t size = line * (static_cast<size_t>(m) + 2) + 40;
  Scratch<char> buffer = scratch_alloc<char>(size);
  if (!buffer) {
    PyErr_NoMemory();
    return Ref();
  }
  char* out = buffer.get();

  for (int j = 0; j < n; ++j) {
    const char* name = PQfname(result, j);
    const size_t w = static_cast<size_t>(widths.get()[j]);
    const size_t k = std::strlen(name);
    const size_t p = (w - k) / 2;
    out = pad(out, p);
    out = put(out, name, k);
    out = pad(out, w - p - k);
    *out++ = j + 1 < n ? '|' : '\n';
  }
  for (int j = 0; j < n; ++j) {
    const size_t w = static_cast<size_t>(widths.get()[j]);
    std::memset(out, '-', w);
    out += w;
    *out++ = j + 1 < n ? '+' : '\n';
  }
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      const size_t w = static_cast<size_t>(widths.get()[j]);
      const Align align = aligns.get()[j];
      if (PG_UNLIKELY(align == Align::binary)) {
        if (PQgetisnull(result, i, j)) {
          out = pad(out, w);
        } else {
          out = put(out, binary_mark, binary_mark_length);
          out = pad(out, w - binary_mark_length);
        }
      } else {
        // A NULL reads as the empty text, so it pads to a blank cell.
        const size_t length = static_cast<size_t>(PQgetlength(result, i, j));
        const char* value = PQgetvalue(result, i, j);
        if (align == Align::right) {
          out = pad(out, w - length);
          out = put(out, value, length);
        } else {
          out = put(out, value, length);
          out = pad(out, w - length);
        }
      }
      *out++ = j + 1 < n ? '|' : '\n';
    }
  }
  const size_t used = static_cast<size_t>(out - buffer.get());
  int count_length = std::snprintf(out, size - used, "(%d row%s)", m, m == 1 ? "" : "s");
  if (count_length < 0) count_length = 0;

  const Py_ssize_t total = static_cast<Py_ssize_t>(used + static_cast<size_t>(count_length));
  return get_decoded_string(buffer.get(), total, encoding);
}

}  // namespace pg
