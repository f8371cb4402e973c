// Shared between the files of the source folder only.
#pragma once

#include "source/source.h"

namespace pg {

// Checks of check_source_obj, combinable; the Source's own validity is
// always tested first.
enum SourceCheck { CHECK_CNX = 4, CHECK_RESULT = 8, CHECK_DQL = 16 };

// True when the Source passes every check in `flags`; otherwise false with
// the exception of the first failed check set.
[[nodiscard]] bool check_source_obj(sourceObject* self, int flags);

// Replaces the Source's result (null: none). Takes ownership of `result` and
// releases the previous one (or leaves it to the calls still holding it).
void set_source_result(sourceObject* self, PGresult* result);

// A Source's result shared with the calls that read it while Python code can
// run (a codec written in Python, a collection and the finalisers it calls).
// That code, on this thread or on another one while a codec has released the
// interpreter lock, may execute() or close() the Source; each reading call
// holds a count, so the result it reads stays valid until the call is over.
// Counts change only under the interpreter lock.
struct SharedResult {
  PGresult* result;
  Py_ssize_t refs;
};

// A counted hold on the Source's current result for the length of one call.
class ResultHold {
 public:
  ResultHold() noexcept = default;
  ResultHold(const ResultHold&) = delete;
  ResultHold& operator=(const ResultHold&) = delete;
  ~ResultHold();

  // Holds the Source's result. False with the error set when there is none
  // (DatabaseError "No result") or memory runs out.
  [[nodiscard]] bool acquire(sourceObject* self);
  PGresult* get() const noexcept { return shared_->result; }

 private:
  SharedResult* shared_ = nullptr;
};

// Raises `cls` (a plain Python exception class) with a libpq message in the
// client encoding; text that does not decode is shown with replacements.
void raise_message(PyObject* cls, const char* message, int encoding);

}  // namespace pg

// ---- Source methods of source_ops.cpp and source_copy.cpp ----
PyObject* sourceExecute(sourceObject* self, PyObject* sql);
PyObject* sourceFetch(sourceObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* sourceMoveFirst(sourceObject* self, PyObject* noargs);
PyObject* sourceMoveLast(sourceObject* self, PyObject* noargs);
PyObject* sourceMoveNext(sourceObject* self, PyObject* noargs);
PyObject* sourceMovePrev(sourceObject* self, PyObject* noargs);
PyObject* sourceField(sourceObject* self, PyObject* desc);
PyObject* sourceFieldInfo(sourceObject* self, PyObject* desc);
PyObject* sourceListInfo(sourceObject* self, PyObject* noargs);
PyObject* sourcePutData(sourceObject* self, PyObject* buffer);
PyObject* sourceGetData(sourceObject* self, PyObject* args);
