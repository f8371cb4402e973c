// The plain-text table of a result, as str() of a Query or a Source shows it:
// centred column names, a separator line, one line per row and a count line.
// Columns line up on screen: text is measured in display columns, not bytes.
// One pass measures the columns, a second writes into a single buffer sized
// in advance, so no cell or line allocates.
#include "query/display_width.h"
#include "query/query.h"

#include <cstdio>
#include <cstring>

namespace pg {

namespace {

enum class Align : unsigned char { left, right, binary };

constexpr char binary_mark[] = "<binary>";
constexpr size_t binary_mark_length = sizeof binary_mark - 1;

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

// A cell's text as UTF-8. A binary-format value shows as the mark, a NULL
// as the empty text.
struct Text {
  const char* data;
  size_t size;
};

// The cells of a result whose text is UTF-8, read from the result itself.
class ResultCells {
 public:
  ResultCells(const PGresult* result, const Align* aligns) : result_(result), aligns_(aligns) {}
  Text name(int j) const {
    const char* name = PQfname(result_, j);
    return {name, std::strlen(name)};
  }
  Text value(int i, int j) const {
    if (PG_UNLIKELY(aligns_[j] == Align::binary)) {
      return PQgetisnull(result_, i, j) ? Text{"", 0} : Text{binary_mark, binary_mark_length};
    }
    return {PQgetvalue(result_, i, j), static_cast<size_t>(PQgetlength(result_, i, j))};
  }

 private:
  const PGresult* result_;
  const Align* aligns_;
};

// The cells of a result in another client encoding. Every text is copied out
// of the result first, each followed by a NUL byte (text never holds one),
// then all are decoded in one go and taken as UTF-8. A codec of the registry
// is Python code, which could even free the result of a Source, so nothing
// reads the result once decoding has begun.
class DecodedCells {
 public:
  bool load(const PGresult* result, int m, int n, const Align* aligns, int encoding) {
    n_ = static_cast<size_t>(n);
    const size_t count = (static_cast<size_t>(m) + 1) * n_;
    size_t total = 0;
    for (int j = 0; j < n; ++j) total += std::strlen(PQfname(result, j)) + 1;
    ResultCells cells(result, aligns);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) total += cells.value(i, j).size + 1;
    }
    if (total > static_cast<size_t>(PY_SSIZE_T_MAX)) {
      PyErr_NoMemory();
      return false;
    }
    Scratch<char> raw = scratch_alloc<char>(total);
    starts_ = scratch_alloc<size_t>(count + 1);
    if (!raw || !starts_) {
      PyErr_NoMemory();
      return false;
    }
    char* out = raw.get();
    for (int j = 0; j < n; ++j) {
      Text t = cells.name(j);
      out = put(out, t.data, t.size);
      *out++ = '\0';
    }
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) {
        Text t = cells.value(i, j);
        out = put(out, t.data, t.size);
        *out++ = '\0';
      }
    }
    decoded_ = get_decoded_string(raw.get(), static_cast<Py_ssize_t>(total), encoding);
    if (!decoded_) return false;
    Py_ssize_t size;
    utf8_ = PyUnicode_AsUTF8AndSize(decoded_.get(), &size);
    if (!utf8_) return false;
    // The cells start after each NUL of the decoded text.
    size_t k = 0;
    starts_.get()[0] = 0;
    for (const char* p = utf8_; k < count;) {
      const char* nul = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(utf8_ + size - p)));
      if (!nul) break;
      p = nul + 1;
      starts_.get()[++k] = static_cast<size_t>(p - utf8_);
    }
    if (k != count) {
      PyErr_SetString(PyExc_ValueError, "Result text does not decode cell by cell");
      return false;
    }
    return true;
  }
  Text name(int j) const { return cell(static_cast<size_t>(j)); }
  Text value(int i, int j) const { return cell((static_cast<size_t>(i) + 1) * n_ + static_cast<size_t>(j)); }

 private:
  Text cell(size_t k) const {
    const size_t start = starts_.get()[k];
    return {utf8_ + start, starts_.get()[k + 1] - start - 1};
  }
  size_t n_ = 0;
  Ref decoded_;
  const char* utf8_ = nullptr;
  Scratch<size_t> starts_;
};

// Measures and writes the table; reads only `cells`, never the result.
template <class Cells>
Ref render(const Cells& cells, int m, int n, const Align* aligns) {
  // Per column: the width in display columns, and the most bytes by which
  // one of its texts exceeds its own width (multibyte characters), which the
  // buffer must have room for.
  Scratch<size_t> widths = scratch_alloc<size_t>(static_cast<size_t>(n));
  Scratch<size_t> extras = scratch_alloc<size_t>(static_cast<size_t>(n));
  if (!widths || !extras) {
    PyErr_NoMemory();
    return Ref();
  }
  for (int j = 0; j < n; ++j) {
    const Text name = cells.name(j);
    size_t width = utf8_width(name.data, name.size);
    extras.get()[j] = name.size - width;
    if (aligns[j] == Align::binary && m != 0 && width < binary_mark_length) width = binary_mark_length;
    widths.get()[j] = width;
  }
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      const Text value = cells.value(i, j);
      const size_t width = utf8_width(value.data, value.size);
      if (width > widths.get()[j]) widths.get()[j] = width;
      if (value.size - width > extras.get()[j]) extras.get()[j] = value.size - width;
    }
  }

  size_t line = 0;  // one line: every column plus its bar or line feed
  for (int j = 0; j < n; ++j) line += widths.get()[j] + extras.get()[j] + 1;
  const size_t size = line * (static_cast<size_t>(m) + 2) + 40;
  Scratch<char> buffer = scratch_alloc<char>(size);
  if (!buffer) {
    PyErr_NoMemory();
    return Ref();
  }
  char* out = buffer.get();

  for (int j = 0; j < n; ++j) {
    const Text name = cells.name(j);
    const size_t w = widths.get()[j];
    const size_t k = utf8_width(name.data, name.size);
    const size_t p = (w - k) / 2;
    out = pad(out, p);
    out = put(out, name.data, name.size);
    out = pad(out, w - p - k);
    *out++ = j + 1 < n ? '|' : '\n';
  }
  for (int j = 0; j < n; ++j) {
    const size_t w = widths.get()[j];
    std::memset(out, '-', w);
    out += w;
    *out++ = j + 1 < n ? '+' : '\n';
  }
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      const Text value = cells.value(i, j);
      // Without multibyte text in the column, every width is the size.
      const size_t width = extras.get()[j] == 0 ? value.size : utf8_width(value.data, value.size);
      const size_t gap = widths.get()[j] - width;
      if (aligns[j] == Align::right) {
        out = pad(out, gap);
        out = put(out, value.data, value.size);
      } else {
        out = put(out, value.data, value.size);
        out = pad(out, gap);
      }
      *out++ = j + 1 < n ? '|' : '\n';
    }
  }
  const size_t used = static_cast<size_t>(out - buffer.get());
  int count_length = std::snprintf(out, size - used, "(%d row%s)", m, m == 1 ? "" : "s");
  if (count_length < 0) count_length = 0;

  const Py_ssize_t total = static_cast<Py_ssize_t>(used + static_cast<size_t>(count_length));
  return Ref::steal(PyUnicode_DecodeUTF8(buffer.get(), total, "strict"));
}

}  // namespace

Ref format_result(const PGresult* result, int encoding) {
  const int n = PQnfields(result);
  if (n <= 0) return Ref::steal(PyUnicode_FromString("(nothing selected)"));
  const int m = PQntuples(result);

  Scratch<Align> aligns = scratch_alloc<Align>(static_cast<size_t>(n));
  if (!aligns) {
    PyErr_NoMemory();
    return Ref();
  }
  for (int j = 0; j < n; ++j) {
    if (PQfformat(result, j) != 0) {
      aligns.get()[j] = Align::binary;
    } else {
      aligns.get()[j] = is_numeric_oid(PQftype(result, j)) ? Align::right : Align::left;
    }
  }

  if (PG_LIKELY(encoding == pg_encoding_utf8)) {
    return render(ResultCells(result, aligns.get()), m, n, aligns.get());
  }
  DecodedCells cells;
  if (!cells.load(result, m, n, aligns.get(), encoding)) return Ref();
  return render(cells, m, n, aligns.get());
}

}  // namespace pg
