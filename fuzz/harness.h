// Shared set-up of the literal-parser fuzz targets: an embedded interpreter
// with the module imported (so the encoding ids and settings are those of a
// real import), and two conversion functions the targets hand to the parsers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "module/module.h"

extern "C" PyObject* PyInit__pg(void);

namespace fuzzing {

// Conversion functions: one gives its argument back, the other raises for
// values of two bytes or characters, so that failures in the middle of a
// parse are exercised as well.
inline PyObject* identity(PyObject*, PyObject* arg) { return Py_NewRef(arg); }

inline PyObject* picky(PyObject*, PyObject* arg) {
  Py_ssize_t n = PyBytes_Check(arg) ? PyBytes_GET_SIZE(arg) : PyObject_Length(arg);
  if (n < 0) return nullptr;
  if (n == 2) {
    PyErr_SetString(PyExc_RuntimeError, "picky");
    return nullptr;
  }
  return Py_NewRef(arg);
}

inline PyMethodDef identity_def = {"identity", identity, METH_O, nullptr};
inline PyMethodDef picky_def = {"picky", picky, METH_O, nullptr};

// Created once; they live as long as the process.
inline PyObject* identity_func = nullptr;
inline PyObject* picky_func = nullptr;

[[noreturn]] inline void fail(const char* what) {
  if (PyErr_Occurred()) PyErr_Print();
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  std::abort();
}

inline void start_interpreter() {
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  // Every object on the C heap, so that AddressSanitizer sees each one.
  pre.allocator = PYMEM_ALLOCATOR_MALLOC;
  if (PyStatus_Exception(Py_PreInitialize(&pre))) fail("pre-initialisation");

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.site_import = 0;
  config.install_signal_handlers = 0;  // leave the signals to libFuzzer
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, PG_FUZZ_PYTHON_HOME);
  if (!PyStatus_Exception(status) && PyImport_AppendInittab("_pg", PyInit__pg) < 0) fail("inittab");
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) fail("interpreter start");

  // The module stays imported (sys.modules holds it) for the whole run.
  pg::Ref module = pg::Ref::steal(PyImport_ImportModule("_pg"));
  if (!module) fail("import _pg");
  identity_func = PyCFunction_New(&identity_def, nullptr);
  picky_func = PyCFunction_New(&picky_def, nullptr);
  if (!identity_func || !picky_func) fail("conversion functions");
}

// A parser returns an object or sets an exception, never both, never neither.
inline void check_outcome(const pg::Ref& result) {
  bool pending = PyErr_Occurred() != nullptr;
  if (result && pending) fail("a result with an exception set");
  if (!result && !pending) fail("no result and no exception");
}

// The exception type of a failed parse, cleared; null after a success.
inline PyObject* take_error() {
  PyObject* type = PyErr_Occurred();
  PyErr_Clear();
  return type;
}

// Appends the text of a str (as UTF-8) or a bytes object, quoted for the
// literal: `quote` and backslash are escaped, doubled quotes when `double_quote`.
inline bool append_quoted(std::string& out, PyObject* value, bool double_quote) {
  const char* data;
  Py_ssize_t size;
  if (PyBytes_Check(value)) {
    data = PyBytes_AS_STRING(value);
    size = PyBytes_GET_SIZE(value);
  } else {
    data = PyUnicode_AsUTF8AndSize(value, &size);
    if (!data) return false;
  }
  out += '"';
  for (Py_ssize_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '"') {
      out += double_quote ? '"' : '\\';
    } else if (c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return true;
}

}  // namespace fuzzing

// Every target starts the interpreter once, before its first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::start_interpreter();
  return 0;
}
