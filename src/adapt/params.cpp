// Parameter sets dumped ahead of sending, and the libpq arrays that point
// into them.
#include "adapt/exec_int.h"

namespace pg::adapt {

// The slot is committed only after the dump succeeds, so a failed value leaves no record in
// slots_. The record holds an offset into bytes_, which SendArrays::fill() later turns into a
// pointer.
bool ParamBatch::add_value(PyObject* value, DumpContext& ctx) {
  char* slot = slots_.reserve(sizeof(Dumped));
  if (PG_UNLIKELY(!slot)) return false;
  Dumped d;
  if (PG_UNLIKELY(!dump_param(value, ctx, bytes_, d))) return false;
  std::memcpy(slot, &d, sizeof d);
  slots_.commit(slot + sizeof d);
  return true;
}

bool ParamBatch::add(PyObject* params, DumpContext& ctx) {
  Ref copy;
  PyObject* seq = params;
  Py_ssize_t n = 0;
  if (params == Py_None) {
    n = 0;
  } else if (PyTuple_Check(params) || PyList_Check(params)) {
    n = Py_SIZE(params);
  } else if (PyUnicode_Check(params) || PyBytes_Check(params) || PyByteArray_Check(params) ||
             !PySequence_Check(params)) {
    PyErr_Format(PyExc_TypeError, "query parameters must be a sequence, not %.200s", Py_TYPE(params)->tp_name);
    return false;
  } else {
    copy = Ref::steal(PySequence_Tuple(params));
    if (!copy) return false;
    seq = copy.get();
    n = PyTuple_GET_SIZE(seq);
  }
  if (PG_UNLIKELY(n > kMaxParams)) {
    PyErr_Format(ProgrammingError, "too many query parameters (%zd, at most %zd)", n, kMaxParams);
    return false;
  }
  // width_ is negative until the first set fixes it. sets_ counts finished sets, so the message
  // numbers from 0: 2 values after a first set of 3 give "parameter set 1 has 2 values, the first
  // has 3".
  if (width_ < 0) {
    width_ = static_cast<int>(n);
  } else if (PG_UNLIKELY(n != width_)) {
    PyErr_Format(ProgrammingError, "parameter set %zd has %zd values, the first has %d", sets_, n, width_);
    return false;
  }
  if (seq != Py_None && PyList_Check(seq)) {
    // Adapters and __str__ methods may change the list while it is read.
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PG_UNLIKELY(i >= PyList_GET_SIZE(seq))) {
        PyErr_SetString(PyExc_RuntimeError, "parameter list changed size during adaptation");
        return false;
      }
      // Holds its own reference, since code run by the dump may drop the item from the list.
      Ref item = Ref::newref(PyList_GET_ITEM(seq, i));
      if (!add_value(item.get(), ctx)) return false;
    }
  } else {
    // None comes here with n == 0, so it is never read as a tuple.
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!add_value(PyTuple_GET_ITEM(seq, i), ctx)) return false;
    }
  }
  ++sets_;
  return true;
}

bool SendArrays::allocate(int width) {
  size_t n = static_cast<size_t>(width);
  // One block: the pointers first, for their alignment.
  block_ = scratch_alloc<char>(n * (sizeof(const char*) + sizeof(Oid) + 2 * sizeof(int)));
  if (!block_) {
    PyErr_NoMemory();
    return false;
  }
  char* p = block_.get();
  values_ = reinterpret_cast<const char**>(p);
  p += n * sizeof(const char*);
  types_ = reinterpret_cast<Oid*>(p);
  p += n * sizeof(Oid);
  lengths_ = reinterpret_cast<int*>(p);
  p += n * sizeof(int);
  formats_ = reinterpret_cast<int*>(p);
  return true;
}

// Changes the batch itself. A binary value is not rewritten: its start moves back 4 bytes, so
// those must already hold the sign extension (four ff bytes for -1). Text needs only the new OID.
void ParamBatch::widen(Py_ssize_t i, int k) {
  Dumped& d = reinterpret_cast<Dumped*>(slots_.data())[i * width_ + k];
  if (d.oid != kOidInt4) return;
  d.oid = kOidInt8;
  if (d.binary) {
    d.offset -= 4;
    d.length = 8;
  }
}

// The pointers lead into the batch's bytes, so the batch must not grow while the arrays are in
// use. `shape` is the set the statement was prepared for, null when this set is to be prepared
// itself.
void SendArrays::fill(const ParamBatch& batch, Py_ssize_t i, const Dumped* shape) {
  const Dumped* d = batch.set(i);
  const char* bytes = batch.bytes();
  for (int k = 0, n = batch.width(); k < n; ++k) {
    types_[k] = d[k].oid;
    values_[k] = d[k].null ? nullptr : bytes + d[k].offset;
    lengths_[k] = static_cast<int>(d[k].length);
    formats_[k] = d[k].binary ? 1 : 0;
    // The same step as widen(), but in the arrays only: the batch keeps its int4.
    if (shape && d[k].binary && d[k].oid == kOidInt4 && shape[k].oid == kOidInt8) {
      values_[k] -= 4;
      lengths_[k] = 8;
    }
  }
}

}  // namespace pg::adapt
