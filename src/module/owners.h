// Owners for every resource the module holds: Python references, libpq
// results and buffers, interpreter-lock releases and scratch memory.
// Each is a single pointer with no virtual functions, so owning costs nothing.
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include <memory>
#include <utility>

#if defined(__GNUC__)
#define PG_LIKELY(x) __builtin_expect(!!(x), 1)
#define PG_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define PG_LIKELY(x) (x)
#define PG_UNLIKELY(x) (x)
#endif

namespace pg {

// An owned (strong) reference. Move-only; no implicit conversion to a raw
// pointer, so a leak or a double release does not compile.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (a C API result); null stays null.
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Takes a new reference to a borrowed object.
  static Ref newref(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  // Gives the reference away (to the interpreter, or to a container that steals).
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(PyObject* stolen = nullptr) noexcept {
    PyObject* old = p_;
    p_ = stolen;
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
// A libpq result, released with PQclear.
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct PqFreeDeleter {
  void operator()(void* p) const noexcept { PQfreemem(p); }
};
// Memory that libpq allocated for us, released with PQfreemem.
template <class T>
using PqBuffer = std::unique_ptr<T, PqFreeDeleter>;

struct PyMemDeleter {
  void operator()(void* p) const noexcept { PyMem_Free(p); }
};
// Scratch memory from the interpreter's allocator.
template <class T>
using Scratch = std::unique_ptr<T, PyMemDeleter>;

template <class T>
inline Scratch<T> scratch_alloc(size_t count) {
  return Scratch<T>(static_cast<T*>(PyMem_Malloc(count ? count * sizeof(T) : 1)));
}

// Takes the interpreter lock back after PyEval_SaveThread. During interpreter
// finalization a thread other than the finalizing one would be ended by a
// forced unwind, which a C++ frame such as a destructor turns into
// std::terminate; such a thread is parked for good instead (the process is
// ending), so nothing of this module can abort the exit.
void restore_thread(PyThreadState* state) noexcept;

// Releases the interpreter lock for the life of the scope. Nothing inside the
// scope may touch a Python object.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { restore_thread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// The exception pending in the thread, set aside for the life of the scope
// (so that Python code can run with a clean error indicator) and put back at
// its end. An exception raised meanwhile and still pending is dropped in
// favour of the saved one.
class PendingError {
 public:
  PendingError() noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
  }
  ~PendingError() {
    if (type_) PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

 private:
  Ref type_, value_, traceback_;
};

}  // namespace pg
