// Record literals: the text form of a composite value, "(a,b,...)", into a
// tuple, with no conversion, one function for every field, or one per column.
// Quoted sections may open and close anywhere inside a field; spaces belong
// to the field and an empty field is null.
#include "parsers/parsers.h"
#include "parsers/text_arg.h"

namespace pg {

namespace {

// How far a field reaches and what its value is. `size` counts the bytes the
// value keeps; `plain` is false when quotes or backslashes must be removed,
// which needs a copy.
struct FieldScan {
  size_t end;  // the delimiter or ")" that ends the field
  size_t size;
  bool plain;
};

// Walks one non-empty field starting at `pos`, outside quotes. With `out` the
// kept bytes are written there (the caller has scanned the same field before,
// so the walk cannot fail then). Returns false at the end of the input.
bool scan_field(const char* s, size_t pos, size_t length, char delim, char* out, FieldScan& scan) {
  size_t size = 0;
  bool plain = true;
  bool quoted = false;
  while (pos < length) {
    char c = s[pos];
    if (quoted) {
      if (c == '"') {
        if (pos + 1 < length && s[pos + 1] == '"') {
          if (out) out[size] = '"';
          ++size;
          pos += 2;
        } else {
          quoted = false;
          ++pos;
        }
        continue;
      }
    } else {
      if (c == delim || c == ')') {
        scan = {pos, size, plain};
        return true;
      }
      if (c == '"') {
        quoted = true;
        plain = false;
        ++pos;
        continue;
      }
    }
    if (c == '\\') {
      plain = false;
      if (++pos == length) return false;
      c = s[pos];
    }
    if (out) out[size] = c;
    ++size;
    ++pos;
  }
  return false;
}

inline Ref field_value(const char* text, size_t size, int encoding) {
  Py_ssize_t n = static_cast<Py_ssize_t>(size);
  if (encoding == pg_encoding_ascii) return Ref::steal(PyBytes_FromStringAndSize(text, n));
  return decode_or_bytes(text, n, encoding);
}

inline void raise_value(const char* message) { PyErr_SetString(PyExc_ValueError, message); }

}  // namespace

Ref cast_record(const char* s, size_t length, int encoding, PyObject* cast, char delim) {
  if (!delim) delim = ',';
  if (delim == '(' || delim == ')' || delim == '\\') {
    raise_value("Invalid record delimiter");
    return Ref();
  }
  // The per-column casts are counted once; entries are fetched by position as
  // their fields are converted, so a cast that shrinks the list gets an
  // IndexError rather than a stale pointer.
  Py_ssize_t ncast = 0;
  if (cast && !PyCallable_Check(cast)) {
    ncast = PySequence_Size(cast);
    if (ncast < 0) return Ref();
    if (ncast == 0) cast = nullptr;
  }

  size_t pos = 0;
  while (pos < length && s[pos] == ' ') ++pos;
  if (pos == length || s[pos] != '(') {
    raise_value("Record must start with a left parenthesis");
    return Ref();
  }
  ++pos;

  Ref values = Ref::steal(PyList_New(0));
  if (!values) return Ref();
  Py_ssize_t column = 0;
  for (;;) {
    if (pos == length) {
      raise_value("Unexpected end of record");
      return Ref();
    }
    Ref value;
    char c = s[pos];
    if (c == delim || c == ')') {
      value = Ref::newref(Py_None);
    } else {
      FieldScan scan;
      if (!scan_field(s, pos, length, delim, nullptr, scan)) {
        raise_value("Unexpected end of record");
        return Ref();
      }
      if (PG_LIKELY(scan.plain)) {
        value = field_value(s + pos, scan.size, encoding);
      } else {
        Scratch<char> copy = scratch_alloc<char>(scan.size);
        if (!copy) {
          PyErr_NoMemory();
          return Ref();
        }
        FieldScan again;
        scan_field(s, pos, length, delim, copy.get(), again);
        value = field_value(copy.get(), scan.size, encoding);
      }
      if (!value) return Ref();
      pos = scan.end;
      c = s[pos];
      if (cast) {
        if (ncast == 0) {
          value = Ref::steal(PyObject_CallOneArg(cast, value.get()));
        } else {
          Ref func = Ref::steal(PySequence_GetItem(cast, column));
          if (!func) return Ref();
          if (func.get() != Py_None) value = Ref::steal(PyObject_CallOneArg(func.get(), value.get()));
        }
        if (!value) return Ref();
      }
    }
    if (PyList_Append(values.get(), value.get()) < 0) return Ref();
    ++column;
    ++pos;  // past the delimiter or ")"
    if (c == ')') break;
    if (ncast && column == ncast) {
      raise_value("Too many columns");
      return Ref();
    }
  }

  for (; pos < length; ++pos) {
    if (s[pos] != ' ') {
      raise_value("Unexpected characters after end of record");
      return Ref();
    }
  }
  if (ncast && column < ncast) {
    raise_value("Too few columns");
    return Ref();
  }
  return Ref::steal(PyList_AsTuple(values.get()));
}

}  // namespace pg

PyObject* pgCastRecord(PyObject*, PyObject* args, PyObject* kwargs) {
  pg::LiteralArgs a;
  if (!a.parse(args, kwargs)) return nullptr;
  pg::TextArg text;
  if (!text.set(a.string, "Function cast_record() expects a string as first argument")) return nullptr;
  PyObject* cast = a.cast;
  if (cast && !PyCallable_Check(cast) && !PyList_Check(cast) && !PyTuple_Check(cast)) {
    PyErr_SetString(PyExc_TypeError,
                    "Function cast_record() expects a callable or tuple or list of callables as second "
                    "argument");
    return nullptr;
  }
  return pg::cast_record(text.data, text.length, text.encoding, cast, a.delim).release();
}
