// The text argument of the literal parsers' module functions: bytes are parsed
// as they are (fields stay bytes), a str as its UTF-8 form (fields become str).
#pragma once

#include "module/module.h"

namespace pg {

struct TextArg {
  const char* data = nullptr;
  size_t length = 0;
  int encoding = 0;
  Ref holder;  // the temporary UTF-8 copy of a non-ASCII str

  // Sets TypeError `message` when `arg` is neither bytes nor str.
  bool set(PyObject* arg, const char* message) {
    if (PyBytes_Check(arg)) {
      data = PyBytes_AS_STRING(arg);
      length = static_cast<size_t>(PyBytes_GET_SIZE(arg));
      encoding = pg_encoding_ascii;
      return true;
    }
    if (!PyUnicode_Check(arg)) {
      PyErr_SetString(PyExc_TypeError, message);
      return false;
    }
    encoding = pg_encoding_utf8;
    if (PyUnicode_READY(arg) < 0) return false;
    // An ASCII str already holds its UTF-8 form; no copy is needed.
    if (PG_LIKELY(PyUnicode_IS_COMPACT_ASCII(arg))) {
      data = static_cast<const char*>(PyUnicode_DATA(arg));
      length = static_cast<size_t>(PyUnicode_GET_LENGTH(arg));
      return true;
    }
    holder = get_encoded_string(arg, pg_encoding_utf8);
    if (!holder) return false;
    data = PyBytes_AS_STRING(holder.get());
    length = static_cast<size_t>(PyBytes_GET_SIZE(holder.get()));
    return true;
  }
};

// The arguments (string, cast=None, delim=',') of cast_array() and
// cast_record(), parsed with the format "O|Oc"; None for `cast` becomes null.
struct LiteralArgs {
  PyObject* string = nullptr;
  PyObject* cast = nullptr;
  char delim = ',';

  bool parse(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"string", "cast", "delim", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Oc", const_cast<char**>(keywords), &string, &cast,
                                     &delim)) {
      return false;
    }
    if (cast == Py_None) cast = nullptr;
    return true;
  }
};

}  // namespace pg
