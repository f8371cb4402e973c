// Module entry: the function table, the exception hierarchy, the constants
// and the encoding ids. Everything else lives in the subsystem folders.
#include "adapt/adapt.h"
#include "arrow/arrow.h"
#include "connection/connection.h"
#include "conninfo/conninfo.h"
#include "copy/copy.h"
#include "module/module.h"
#include "parsers/parsers.h"
#include "query/query.h"
#include "source/source.h"

#ifndef PG_VERSION
#error "PG_VERSION must be set by the build"
#endif

namespace pg {
// Builds the `_pg` extension module when the interpreter imports it and fills its dictionary. A
// static table maps Python names to the C++ functions of the other subsystems, and one init
// function adds exception classes, integer constants, version strings and the extension types.
// Along the way it sets process-wide variables that the rest of the code reads, such as the
// exception classes, the encoding ids and the two interned strings. Order matters: types are
// readied before they are published, and a base exception exists before its subclasses. The first
// failing step ends the import with a Python exception set.
PyObject* str_t = nullptr;
PyObject* str_f = nullptr;
}  // namespace pg

namespace {

// Each of these macros expands to two initializers, the function pointer and its
// calling-convention flag, so one use fills two fields of a PyMethodDef. The detour through `void
// (*)()` lets functions with differing parameter lists be stored as PyCFunction without a
// function-type cast warning.
#define PG_NOARGS(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_NOARGS
// METH_O hands over the single argument itself, not a tuple, which is why pgCastHStore takes `arg`
// and needs no argument parsing.
#define PG_O(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_O
#define PG_VARARGS(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_VARARGS
// With METH_KEYWORDS the function is called with three parameters, and `kwargs` is null when the
// caller passes no keywords.
#define PG_KEYWORDS(f) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_VARARGS | METH_KEYWORDS

// The macro chosen for an entry must match the parameters of its function, since the casts keep
// the compiler from checking this: pgCastRecord takes `kwargs` and so needs PG_KEYWORDS. The
// interpreter keeps pointers into this table, so it must have static storage, and it finds the end
// by the all-null entry.
PyMethodDef pgMethods[] = {
    {"connect", PG_KEYWORDS(pgConnect),
     "connect(dbname, host, port, opt) -- connect to a PostgreSQL database\n\n"
     "The connection uses the specified parameters (optional, keywords aware).\n"},
    {"escape_string", PG_O(pgEscapeString),
     "escape_string(string) -- escape a string for use within SQL"},
    {"escape_bytea", PG_O(pgEscapeBytea),
     "escape_bytea(data) -- escape binary data for use within SQL as type bytea"},
    {"unescape_bytea", PG_O(pgUnescapeBytea),
     "unescape_bytea(string) -- unescape bytea data retrieved as text"},
    {"get_datestyle", PG_NOARGS(pgGetDatestyle), "get_datestyle() -- get which date style is assumed"},
    {"set_datestyle", PG_VARARGS(pgSetDatestyle), "set_datestyle(style) -- set which style is assumed"},
    {"get_decimal_point", PG_NOARGS(pgGetDecimalPoint),
     "get_decimal_point() -- get decimal point to be used for money values"},
    {"set_decimal_point", PG_VARARGS(pgSetDecimalPoint),
     "set_decimal_point(char) -- set decimal point to be used for money values"},
    {"get_decimal", PG_NOARGS(pgGetDecimal),
     "get_decimal() -- get the decimal type to be used for numeric values"},
    {"set_decimal", PG_O(pgSetDecimal),
     "set_decimal(cls) -- set a decimal type to be used for numeric values"},
    {"get_bool", PG_NOARGS(pgGetBool), "get_bool() -- check whether boolean values are converted to bool"},
    {"set_bool", PG_VARARGS(pgSetBool),
     "set_bool(on) -- set whether boolean values should be converted to bool"},
    {"get_array", PG_NOARGS(pgGetArray), "get_array() -- check whether arrays are converted as lists"},
    {"set_array", PG_VARARGS(pgSetArray), "set_array(on) -- set whether arrays should be converted to lists"},
    {"get_bytea_escaped", PG_NOARGS(pgGetByteaEscaped),
     "get_bytea_escaped() -- check whether bytea will be returned escaped"},
    {"set_bytea_escaped", PG_VARARGS(pgSetByteaEscaped),
     "set_bytea_escaped(on) -- set whether bytea will be returned escaped"},
    {"get_namedresult", PG_NOARGS(pgGetNamedresult),
     "get_namedresult() -- get the function used for getting named results"},
    {"set_namedresult", PG_O(pgSetNamedresult),
     "set_namedresult(func) -- set a function to be used for getting named results"},
    {"get_jsondecode", PG_NOARGS(pgGetJsondecode),
     "get_jsondecode() -- get the function used for decoding json results"},
    {"set_jsondecode", PG_O(pgSetJsondecode),
     "set_jsondecode(func) -- set a function to be used for decoding json results"},
    {"cast_array", PG_KEYWORDS(pgCastArray),
     "cast_array(string, cast=None, delim=',') -- cast a string as an array"},
    {"cast_record", PG_KEYWORDS(pgCastRecord),
     "cast_record(string, cast=None, delim=',') -- cast a string as a record"},
    {"cast_hstore", PG_O(pgCastHStore), "cast_hstore(string) -- cast a string as an hstore"},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 tells the interpreter that the module keeps its state in global variables, so
// there is no per-module memory to allocate.
PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT, "_pg", "Python interface to PostgreSQL DB", -1, pgMethods,
    nullptr, nullptr, nullptr, nullptr,
};

// Creates an exception class and stores it in the module dictionary. The two
// roots get class attributes `sqlstate` and `diag` of None, which an error
// raised for a server's result replaces on its instance: every instance has
// both, also one raised by Python code (a wrong argument, a closed object).
PyObject* add_exception(PyObject* dict, const char* qualified, const char* short_name, PyObject* base) {
  // Stays null for a class below one of the roots. PyErr_NewException accepts that, and the class
  // finds `sqlstate` and `diag` through its base.
  pg::Ref attributes;
  if (base == PyExc_Exception) {
    attributes = pg::Ref::steal(Py_BuildValue("{sOsO}", "sqlstate", Py_None, "diag", Py_None));
    if (!attributes) return nullptr;
  }
  // The qualified name is split at its last dot: "pg.DataError" gives `__module__` "pg" and
  // `__name__` "DataError", although the class is stored in the dictionary of `_pg`.
  PyObject* cls = PyErr_NewException(qualified, base, attributes.get());
  if (!cls) return nullptr;
  // The dictionary and the process-wide variable both keep it: the variable's
  // reference is never released, as the classes live until the process ends.
  if (PyDict_SetItemString(dict, short_name, cls) < 0) {
    // The dictionary took no reference here, so dropping ours frees the class.
    Py_DECREF(cls);
    return nullptr;
  }
  return cls;
}

// The dictionary takes its own reference and `v` drops the first one on return. The null test must
// come first, as PyDict_SetItemString needs a real object.
bool add_int(PyObject* dict, const char* name, long value) {
  pg::Ref v = pg::Ref::steal(PyLong_FromLong(value));
  return v && PyDict_SetItemString(dict, name, v.get()) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__pg(void) {
  using namespace pg;
  PyObject* mod = PyModule_Create(&moduleDef);
  if (!mod) return nullptr;
  // From here on each early `return nullptr` also releases the half-built module.
  Ref module = Ref::steal(mod);

  // The bases must be set before PyType_Ready, which fills empty slots by inheriting from them.
  sourceType.tp_base = &PyBaseObject_Type;
  queryType.tp_base = &PyBaseObject_Type;
  noticeType.tp_base = &PyBaseObject_Type;
  connType.tp_base = &PyBaseObject_Type;
  if (PyType_Ready(&connType) < 0 || PyType_Ready(&noticeType) < 0 ||
      PyType_Ready(&queryType) < 0 || PyType_Ready(&sourceType) < 0) {
    return nullptr;
  }

  PyObject* dict = PyModule_GetDict(module.get());  // borrowed
  // Parents come first. If a base were still null, PyErr_NewException would quietly derive the
  // class from Exception instead.
  if (!(Error = add_exception(dict, "pg.Error", "Error", PyExc_Exception))) return nullptr;
  // A second root beside Error, so a handler for Error does not catch it.
  if (!add_exception(dict, "pg.Warning", "Warning", PyExc_Exception)) return nullptr;
  if (!add_exception(dict, "pg.InterfaceError", "InterfaceError", Error)) return nullptr;
  if (!(DatabaseError = add_exception(dict, "pg.DatabaseError", "DatabaseError", Error))) return nullptr;
  if (!(InternalError = add_exception(dict, "pg.InternalError", "InternalError", DatabaseError)))
    return nullptr;
  if (!(OperationalError = add_exception(dict, "pg.OperationalError", "OperationalError", DatabaseError)))
    return nullptr;
  if (!(ProgrammingError = add_exception(dict, "pg.ProgrammingError", "ProgrammingError", DatabaseError)))
    return nullptr;
  if (!(IntegrityError = add_exception(dict, "pg.IntegrityError", "IntegrityError", DatabaseError)))
    return nullptr;
  if (!(DataError = add_exception(dict, "pg.DataError", "DataError", DatabaseError))) return nullptr;
  if (!(NotSupportedError = add_exception(dict, "pg.NotSupportedError", "NotSupportedError", DatabaseError)))
    return nullptr;

  Ref version = Ref::steal(PyUnicode_FromString(PG_VERSION));
  if (!version || PyDict_SetItemString(dict, "version", version.get()) < 0 ||
      PyDict_SetItemString(dict, "__version__", version.get()) < 0) {
    return nullptr;
  }

  if (!add_int(dict, "RESULT_EMPTY", RESULT_EMPTY) || !add_int(dict, "RESULT_DML", RESULT_DML) ||
      !add_int(dict, "RESULT_DDL", RESULT_DDL) || !add_int(dict, "RESULT_DQL", RESULT_DQL) ||
      !add_int(dict, "TRANS_IDLE", PQTRANS_IDLE) || !add_int(dict, "TRANS_ACTIVE", PQTRANS_ACTIVE) ||
      !add_int(dict, "TRANS_INTRANS", PQTRANS_INTRANS) ||
      !add_int(dict, "TRANS_INERROR", PQTRANS_INERROR) ||
      !add_int(dict, "TRANS_UNKNOWN", PQTRANS_UNKNOWN)) {
    return nullptr;
  }

  // The ids are looked up by name in libpq at run time. The literal parsers use the SQL_ASCII id
  // to mean that fields stay bytes.
  pg_encoding_utf8 = pg_char_to_encoding("UTF8");
  pg_encoding_latin1 = pg_char_to_encoding("LATIN1");
  pg_encoding_ascii = pg_char_to_encoding("SQL_ASCII");

  if (adapt::init_result(module.get()) < 0 || adapt::init_execute(module.get()) < 0) return nullptr;
  if (conninfo::init(module.get()) < 0) return nullptr;
  if (arrow::init(module.get()) < 0) return nullptr;
  if (init_connect_start(module.get()) < 0) return nullptr;

  // The types under their own names, for the packages and for type checks;
  // instances still come only from connect(), query(), source() and notices.
  if (PyDict_SetItemString(dict, "Connection", reinterpret_cast<PyObject*>(&connType)) < 0 ||
      PyDict_SetItemString(dict, "Query", reinterpret_cast<PyObject*>(&queryType)) < 0 ||
      PyDict_SetItemString(dict, "Notice", reinterpret_cast<PyObject*>(&noticeType)) < 0 ||
      PyDict_SetItemString(dict, "Source", reinterpret_cast<PyObject*>(&sourceType)) < 0) {
    return nullptr;
  }

  // bool_from_byte returns new references to these two when booleans are wanted as text, so they
  // must exist before any value is converted.
  str_t = PyUnicode_InternFromString("t");
  str_f = PyUnicode_InternFromString("f");
  // One check covers both strings, as a failed call leaves its exception set.
  if (PyErr_Occurred()) return nullptr;
  // Passes the only reference held here to the interpreter; otherwise the destructor of `module`
  // would drop it.
  return module.release();
}
