// Building result containers out of the collector's sight: lists and tuples
// with empty slots are untracked until they are filled (so a collection
// started by Python code running mid-fetch, a codec, a loader or a
// gc.callbacks hook walking gc.get_objects(), never reads an empty slot), and
// filled rows of plain values stay untracked.
#pragma once

#include <Python.h>

namespace pg {

inline void hide(PyObject* container) { PyObject_GC_UnTrack(container); }
inline void show(PyObject* container) {
  if (!PyObject_GC_IsTracked(container)) PyObject_GC_Track(container);
}

// True when the collector has to see `value` for cycles to be found.
inline bool needs_tracking(PyObject* value) {
  return PyType_IS_GC(Py_TYPE(value)) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value));
}

// A filled row tuple is tracked only if a value in it can take part in a
// reference cycle. Tuples of numbers and strings stay untracked, as the
// collector itself would leave them after its first pass; tracking 200,000
// such rows would make the collector rescan them all while the list grows.
inline void show_row(PyObject* row, int n) {
  for (int j = 0; j < n; ++j) {
    if (needs_tracking(PyTuple_GET_ITEM(row, j))) {
      PyObject_GC_Track(row);
      return;
    }
  }
}

}  // namespace pg
