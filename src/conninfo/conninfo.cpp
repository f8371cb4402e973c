// conninfo_parse(): a conninfo string or URI split into libpq's keywords by
// PQconninfoParse, so that the packages merge connection parameters exactly
// the way libpq reads them. No connection is opened and no defaults are read.
#include "conninfo/conninfo.h"

#include <cstring>

#include "module/module.h"

namespace pg::conninfo {

namespace {

struct OptionsDeleter {
  void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

// Every keyword libpq knows, with its value from the string or None.
PyObject* pgConninfoParse(PyObject*, PyObject* arg) {
  if (!PyUnicode_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "Function conninfo_parse() expects a string as argument");
    return nullptr;
  }
  // Values are handed out with their bytes that are not UTF-8 as surrogate
  // escapes, and taken back the same way, so that a string built from them
  // reads as the one they came from.
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(arg, "utf-8", "surrogateescape"));
  if (!bytes) return nullptr;
  const char* text = PyBytes_AS_STRING(bytes.get());
  const Py_ssize_t length = PyBytes_GET_SIZE(bytes.get());
  if (std::strlen(text) != static_cast<size_t>(length)) {
    PyErr_SetString(PyExc_ValueError, "Function conninfo_parse() expects a string without NUL characters");
    return nullptr;
  }

  char* message = nullptr;
  Options options(PQconninfoParse(text, &message));
  PqBuffer<char> owned_message(message);
  if (!options) {
    if (!owned_message) return PyErr_NoMemory();
    // libpq ends its messages with a line feed; the exception does not.
    size_t n = std::strlen(message);
    while (n && (message[n - 1] == '\n' || message[n - 1] == ' ')) message[--n] = '\0';
    set_error_msg_and_state(ProgrammingError, message, pg_encoding_utf8, nullptr);
    return nullptr;
  }

  Ref result = Ref::steal(PyDict_New());
  if (!result) return nullptr;
  for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
    Ref value;
    if (option->val) {
      value = Ref::steal(PyUnicode_DecodeUTF8(option->val, static_cast<Py_ssize_t>(std::strlen(option->val)),
                                              "surrogateescape"));
    } else {
      value = Ref::newref(Py_None);
    }
    if (!value || PyDict_SetItemString(result.get(), option->keyword, value.get()) < 0) return nullptr;
  }
  return result.release();
}

PyMethodDef methods[] = {
    {"conninfo_parse", pgConninfoParse, METH_O,
     "conninfo_parse(conninfo) -- split a connection string or URI into libpq's keywords\n\n"
     "Returns a dict of every keyword libpq knows, with the value given in the\n"
     "string or None; bytes that are not UTF-8 come as surrogate escapes, and are\n"
     "read back from them. Raises ProgrammingError when libpq cannot parse it.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int init(PyObject* module) { return PyModule_AddFunctions(module, methods); }

}  // namespace pg::conninfo
