// copy_parse_binary(): the rows of COPY ... TO STDOUT (FORMAT BINARY) data as
// tuples of Python values, each field read by the binary loader of the type
// the caller declared for it, in the connection's encoding and session zone.
#include <charconv>
#include <cstring>
#include <memory>

#include "adapt/exec_int.h"
#include "adapt/load_binary.h"
#include "adapt/result_int.h"
#include "module/gc_rows.h"
#include "parsers/parsers.h"

namespace pg::adapt {

namespace {

// "PGCOPY\n\377\r\n\0", then 32-bit flags and the length of an extension area.
constexpr char kSignature[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n', '\0'};
constexpr Py_ssize_t kMaxFields = 1664;  // the most columns a table can have

struct Bytes {
  const char* p;
  const char* end;
  size_t left() const { return static_cast<size_t>(end - p); }
  bool read16(int& out) {
    if (left() < 2) return false;
    out = static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1])));
    p += 2;
    return true;
  }
  bool read32(int32_t& out) {
    if (left() < 4) return false;
    auto u = reinterpret_cast<const unsigned char*>(p);
    out = static_cast<int32_t>(uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | u[3]);
    p += 4;
    return true;
  }
};

Ref malformed(const char* what) {
  PyErr_Format(DataError, "malformed COPY BINARY data: %s", what);
  return Ref();
}

// The declared types as OIDs into `oids` (of `n`); TypeError for anything
// but a sequence of ints.
bool type_oids(PyObject* arg, Scratch<Oid>& oids, int& n) {
  Ref seq = Ref::steal(PySequence_Fast(arg, "copy_parse_binary() expects a sequence of type OIDs"));
  if (!seq) return false;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(seq.get());
  if (size > kMaxFields) {
    PyErr_SetString(PyExc_ValueError, "copy_parse_binary() expects at most 1664 types");
    return false;
  }
  n = static_cast<int>(size);
  oids = scratch_alloc<Oid>(static_cast<size_t>(n));
  if (!oids) {
    PyErr_NoMemory();
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const unsigned long oid = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (oid == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    if (oid > 0xffffffffUL) {
      PyErr_SetString(PyExc_OverflowError, "a type OID is at most 4294967295");
      return false;
    }
    oids.get()[i] = static_cast<Oid>(oid);
  }
  return true;
}

// The session zone when a declared type needs it (None when the connection
// reports none), else null.
bool session_zone_of(connObject* conn, const Oid* oids, int n, Ref& zone) {
  bool needed = false;
  for (int j = 0; j < n; ++j) needed |= needs_zone(oids[j]);
  if (!needed) return true;
  Ref name;
  {
    ConnHold hold;
    if (!hold_open(hold, conn, HoldMode::shared)) return false;
    const char* text = PQparameterStatus(conn->cnx, "TimeZone");
    if (!text) {
      zone = Ref::newref(Py_None);
      return true;
    }
    // Copied out: no Python code runs while the connection is held.
    name = Ref::steal(PyBytes_FromString(text));
    if (!name) return false;
  }
  zone = session_zone(PyBytes_AS_STRING(name.get()));
  return static_cast<bool>(zone);
}

}  // namespace

PyObject* pgCopyParseBinary(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!positional_count(nargs, 3, 3, "copy_parse_binary")) return nullptr;
  connObject* conn = connection_arg(args[2], "copy_parse_binary");
  if (!conn) return nullptr;
  Scratch<Oid> oid_list;
  int n = 0;
  if (!type_oids(args[1], oid_list, n)) return nullptr;
  const Oid* oids = oid_list.get();
  const int encoding = read_client_encoding(conn);
  if (encoding < 0) return nullptr;
  Ref zone;
  if (!session_zone_of(conn, oids, n, zone)) return nullptr;

  // A result that only names the fields (by position, "1" up) for the
  // loaders' messages; libpq copies the names.
  Result names(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  Scratch<PGresAttDesc> attrs = scratch_alloc<PGresAttDesc>(static_cast<size_t>(n));
  Scratch<char> labels = scratch_alloc<char>(static_cast<size_t>(n) * 8);
  Scratch<Column> columns = scratch_alloc<Column>(static_cast<size_t>(n));
  if (!names || !attrs || !labels || !columns) return PyErr_NoMemory();
  for (int j = 0; j < n; ++j) {
    char* label = labels.get() + 8 * j;
    *std::to_chars(label, label + 7, j + 1).ptr = '\0';  // at most 1664: four digits
    attrs.get()[j] = PGresAttDesc{};
    attrs.get()[j].name = label;
    attrs.get()[j].typid = oids[j];
    attrs.get()[j].typlen = -1;
    attrs.get()[j].format = 1;
  }
  if (n && !PQsetResultAttrs(names.get(), n, attrs.get())) return PyErr_NoMemory();
  for (int j = 0; j < n; ++j) {
    Column& c = columns.get()[j];
    c = Column{};
    if (!choose_binary_loader(c, oids[j], zone.get())) {
      PyErr_Format(NotSupportedError, "type OID %u of field %d has no binary loader", oids[j], j + 1);
      return nullptr;
    }
    c.result = names.get();
    c.index = j;
    c.encoding = encoding;
  }

  Py_buffer view;
  if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
  std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> hold_view(&view, PyBuffer_Release);
  Bytes in{static_cast<const char*>(view.buf), static_cast<const char*>(view.buf) + view.len};

  if (in.left() >= sizeof kSignature && std::memcmp(in.p, kSignature, sizeof kSignature) == 0) {
    in.p += sizeof kSignature;
    int32_t flags, extension;
    if (!in.read32(flags) || !in.read32(extension)) return malformed("the header is cut short").release();
    // Bit 16 (OIDs in the rows) is gone from the server; other high bits
    // would change the format.
    if (flags & ~0xffff) return malformed("the header has flags this reader does not know").release();
    if (extension < 0 || static_cast<size_t>(extension) > in.left()) {
      return malformed("the header extension is cut short").release();
    }
    in.p += extension;
  }

  Ref rows = Ref::steal(PyList_New(0));
  if (!rows) return nullptr;
  while (in.left()) {
    int count;
    if (!in.read16(count)) return malformed("a row is cut short").release();
    if (count == -1) {
      if (in.left()) return malformed("data follows the trailer").release();
      break;
    }
    if (count != n) {
      PyErr_Format(DataError, "a COPY row has %d fields, but %d types were set", count, n);
      return nullptr;
    }
    Ref row = Ref::steal(PyTuple_New(n));
    if (!row) return nullptr;
    if (n) hide(row.get());
    for (int j = 0; j < n; ++j) {
      int32_t length;
      if (!in.read32(length) || length < -1 || (length > 0 && static_cast<size_t>(length) > in.left())) {
        return malformed("a field is cut short").release();
      }
      Ref value;
      if (length == -1) {
        value = Ref::newref(Py_None);
      } else {
        const Column& c = columns.get()[j];
        value = c.load(in.p, static_cast<size_t>(length), c);
        if (!value) return nullptr;
        in.p += length;
        if (c.element) track_lists(value.get());
      }
      PyTuple_SET_ITEM(row.get(), j, value.release());
    }
    if (n) show_row(row.get(), n);
    if (PyList_Append(rows.get(), row.get()) < 0) return nullptr;
  }
  return rows.release();
}

}  // namespace pg::adapt
