// _pg.copy_format_rows(): rows of Python values as COPY text lines, each
// value in the text form typed_execute() sends, escaped by the COPY writer's
// own escaping. Text is in the client encoding of the connection the rows
// are for, UTF-8 when none is given.
#include "adapt/exec_int.h"
#include "copy/copy.h"

namespace pg::adapt {

namespace {

// `multibyte`: the client encoding embeds ASCII bytes in its characters.
bool put_row(PyObject* row, DumpContext& ctx, bool multibyte, ByteBuffer& value, ByteBuffer& out) {
  Ref copy;
  PyObject* seq = row;
  if (!PyTuple_Check(row) && !PyList_Check(row)) {
    if (PyUnicode_Check(row) || PyBytes_Check(row) || PyByteArray_Check(row) || !PySequence_Check(row)) {
      PyErr_Format(PyExc_TypeError, "copy_format_rows() expects rows that are sequences, not %.200s",
                   Py_TYPE(row)->tp_name);
      return false;
    }
    copy = Ref::steal(PySequence_Tuple(row));
    if (!copy) return false;
    seq = copy.get();
  }
  // Read by index against the current length: adapters may change a list.
  for (Py_ssize_t j = 0; j < Py_SIZE(seq); ++j) {
    if (j > 0 && !out.put('\t')) return false;
    Ref item = Ref::newref(PyTuple_Check(seq) ? PyTuple_GET_ITEM(seq, j) : PyList_GET_ITEM(seq, j));
    value.clear();
    bool null;
    if (!dump_text(item.get(), ctx, value, null)) return false;
    if (null) {
      if (!out.append("\\N", 2)) return false;
      continue;
    }
    char* p = out.reserve(2 * value.size());
    if (!p) return false;
    p = PG_LIKELY(!multibyte) ? copy_escape(value.data(), value.size(), p)
                              : copy_escape_multibyte(value.data(), value.size(), p, ctx.encoding);
    if (!p) return false;
    out.commit(p);
  }
  return out.put('\n');
}

}  // namespace

}  // namespace pg::adapt

using namespace pg;
using namespace pg::adapt;

PyObject* pgCopyFormatRows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!positional_count(nargs, 1, 3, "copy_format_rows")) return nullptr;
  Ref adapters;
  if (!adapters_arg(nargs > 1 ? args[1] : nullptr, "copy_format_rows", adapters)) return nullptr;
  int encoding = pg_encoding_utf8;
  if (nargs > 2 && args[2] != Py_None) {
    connObject* conn = connection_arg(args[2], "copy_format_rows");
    if (!conn) return nullptr;
    encoding = read_client_encoding(conn);
    if (encoding < 0) return nullptr;
  }
  DumpContext ctx;
  ctx.adapters = adapters.get();
  ctx.encoding = encoding;
  Ref iterator = Ref::steal(PyObject_GetIter(args[0]));
  if (!iterator) return nullptr;
  const bool multibyte = embeds_ascii(encoding);
  ByteBuffer value, out;
  while (Ref row = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!put_row(row.get(), ctx, multibyte, value, out)) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}
