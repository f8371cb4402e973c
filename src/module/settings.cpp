// The process-wide conversion settings, their sixteen accessors, and the
// translation between DateStyle names and date format strings.
#include "module/module.h"

#include <cstring>

namespace pg {

namespace settings {
// Setters check their argument before storing anything, so a rejected call raises TypeError and
// leaves the setting as it was. Callable settings own a reference while set, and null stands for
// None. A date style is kept as a pointer to one of six constant formats, from which the getter
// works the style name back out. The state is plain globals without a lock of their own, so they
// must be read and written with the interpreter lock held.
PyObject* decimal = nullptr;
char decimal_point = '.';
int bool_as_text = 0;
int array_as_text = 0;
int bytea_escaped = 0;
PyObject* namedresult = nullptr;
PyObject* jsondecode = nullptr;
const char* date_format = nullptr;
}  // namespace settings

namespace {

constexpr const char* fmt_iso = "%Y-%m-%d";
constexpr const char* fmt_postgres_mdy = "%m-%d-%Y";
constexpr const char* fmt_postgres_dmy = "%d-%m-%Y";
constexpr const char* fmt_sql_mdy = "%m/%d/%Y";
constexpr const char* fmt_sql_dmy = "%d/%m/%Y";
constexpr const char* fmt_german = "%d.%m.%Y";

// True when the first character after the first comma (and its spaces) is 'D'.
bool day_first(const char* style) {
  // The search starts at the second character, so the style must not be empty; both callers have
  // already matched its first letter.
  const char* comma = std::strchr(style + 1, ',');
  if (!comma) return false;
  const char* p = comma + 1;
  while (*p == ' ') ++p;
  return *p == 'D';
}

// The slot is passed by reference, so one function serves all three callable settings; None
// empties the slot.
PyObject* set_callable(PyObject*& slot, PyObject* func, const char* message) {
  if (func == Py_None) {
    Py_CLEAR(slot);
  } else if (PyCallable_Check(func)) {
    // The argument is borrowed, so the slot needs its own reference. Taking it before the old one
    // is dropped also keeps the object alive when the same callable is set again.
    Py_INCREF(func);
    // The slot holds the new callable before the old one is released, because that release can run
    // Python code that reads the setting.
    Py_XSETREF(slot, func);
  } else {
    PyErr_SetString(PyExc_TypeError, message);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* get_callable(PyObject* slot) {
  return Py_NewRef(slot ? slot : Py_None);
}

// Parses the single "i" argument of a flag setter.
bool parse_flag(PyObject* args, int* on, const char* message) {
  if (!PyArg_ParseTuple(args, "i", on)) {
    // Replaces whatever the parser raised, an integer overflow included, with the setter's own
    // message.
    PyErr_SetString(PyExc_TypeError, message);
    return false;
  }
  return true;
}

}  // namespace

// Only the first letter and, for 'P' and 'S', the day order count: "SQL, DMY" gives "%d/%m/%Y",
// while "ISO, DMY" gives the same "%Y-%m-%d" as any unrecognised style.
const char* date_style_to_format(const char* style) {
  if (!style) return fmt_iso;
  switch (style[0]) {
    case 'P':
      return day_first(style) ? fmt_postgres_dmy : fmt_postgres_mdy;
    case 'S':
      return day_first(style) ? fmt_sql_dmy : fmt_sql_mdy;
    case 'G':
      return fmt_german;
    default:
      return fmt_iso;
  }
}

}  // namespace pg

using namespace pg;

PyObject* pgGetDatestyle(PyObject*, PyObject*) {
  const char* fmt = settings::date_format;
  if (!fmt) Py_RETURN_NONE;
  const char* name = "ISO, YMD";
  // The letter after '%' gives the field order and the next character the separator: "%d.%m.%Y"
  // has 'd' and '.', hence "German, DMY". The ISO format starts with 'Y' and keeps the default
  // name.
  if (fmt[1] == 'd') {
    name = fmt[2] == '.' ? "German, DMY" : fmt[2] == '/' ? "SQL, DMY" : "Postgres, DMY";
  } else if (fmt[1] == 'm') {
    name = fmt[2] == '/' ? "SQL, MDY" : "Postgres, MDY";
  }
  return PyUnicode_FromString(name);
}

PyObject* pgSetDatestyle(PyObject*, PyObject* args) {
  const char* style = nullptr;
  if (!PyArg_ParseTuple(args, "z", &style)) {
    PyErr_SetString(PyExc_TypeError, "Function set_datestyle() expects a string or None as argument");
    return nullptr;
  }
  // The stored pointer refers to a constant, not to the argument's buffer, so it stays valid after
  // the call. None gives null here, although the translation itself would turn null into ISO.
  settings::date_format = style ? date_style_to_format(style) : nullptr;
  Py_RETURN_NONE;
}

PyObject* pgGetDecimalPoint(PyObject*, PyObject*) {
  if (!settings::decimal_point) Py_RETURN_NONE;
  // The length is explicit because the setting is a lone char with no terminator.
  return PyUnicode_FromStringAndSize(&settings::decimal_point, 1);
}

PyObject* pgSetDecimalPoint(PyObject*, PyObject* args) {
  static const char message[] =
      "Function set_decimal_point() expects a decimal mark character as argument";
  const char* mark = nullptr;
  if (!PyArg_ParseTuple(args, "z", &mark)) {
    PyErr_SetString(PyExc_TypeError, message);
    return nullptr;
  }
  if (!mark || !*mark) {
    settings::decimal_point = '\0';
    Py_RETURN_NONE;
  }
  // The empty string was handled above, which matters because strchr would also match a NUL with
  // the end of the list.
  if (mark[1] == '\0' && std::strchr(".,;: '*/_`|", mark[0])) {
    settings::decimal_point = mark[0];
    Py_RETURN_NONE;
  }
  PyErr_SetString(PyExc_TypeError, message);
  return nullptr;
}

PyObject* pgGetDecimal(PyObject*, PyObject*) { return get_callable(settings::decimal); }

PyObject* pgSetDecimal(PyObject*, PyObject* cls) {
  return set_callable(settings::decimal, cls,
                      "Function set_decimal() expects a callable or None as argument");
}

PyObject* pgGetBool(PyObject*, PyObject*) { return PyBool_FromLong(!settings::bool_as_text); }

PyObject* pgSetBool(PyObject*, PyObject* args) {
  int on;
  if (!parse_flag(args, &on, "Function set_bool() expects a boolean value as argument")) return nullptr;
  // The flag is stored inverted: set_bool(True) stores 0, and the getter negates it back to True.
  settings::bool_as_text = on ? 0 : 1;
  Py_RETURN_NONE;
}

PyObject* pgGetArray(PyObject*, PyObject*) { return PyBool_FromLong(!settings::array_as_text); }

PyObject* pgSetArray(PyObject*, PyObject* args) {
  int on;
  if (!parse_flag(args, &on, "Function set_array() expects a boolean value as argument")) return nullptr;
  settings::array_as_text = on ? 0 : 1;
  Py_RETURN_NONE;
}

PyObject* pgGetByteaEscaped(PyObject*, PyObject*) { return PyBool_FromLong(settings::bytea_escaped); }

PyObject* pgSetByteaEscaped(PyObject*, PyObject* args) {
  int on;
  if (!parse_flag(args, &on, "Function set_bytea_escaped() expects a boolean value as argument"))
    return nullptr;
  settings::bytea_escaped = on ? 1 : 0;
  Py_RETURN_NONE;
}

PyObject* pgGetNamedresult(PyObject*, PyObject*) { return get_callable(settings::namedresult); }

PyObject* pgSetNamedresult(PyObject*, PyObject* func) {
  return set_callable(settings::namedresult, func,
                      "Function set_namedresult() expects a callable or None as argument");
}

PyObject* pgGetJsondecode(PyObject*, PyObject*) { return get_callable(settings::jsondecode); }

PyObject* pgSetJsondecode(PyObject*, PyObject* func) {
  return set_callable(settings::jsondecode, func,
                      "Function set_jsondecode() expects a callable or None as argument");
}
