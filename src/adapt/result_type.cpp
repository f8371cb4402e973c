// The TypedResult type: a libpq result of a typed execution, its command
// outcome and column descriptions, and fetch(), which loads a slice of its
// rows into Python values by each column's type OID.
#include <cstring>

#include "adapt/adapt.h"
#include "adapt/load.h"
#include "adapt/load_binary.h"
#include "adapt/result_int.h"
#include "module/gc_rows.h"
#include "parsers/parsers.h"

namespace pg::adapt {

namespace {

// Filled by new_typed_result() and read by every method. `result` stays the same until
// typedDealloc() frees it, so row and column counts cannot change under a running fetch().
struct TypedResultObject {
  PyObject_HEAD
  connObject* conn;  // strong reference, kept for the connection's lifetime only
  PGresult* result;  // owned, never null
  PyObject* zone;    // session ZoneInfo (or None) when a column needs it, else null
  int encoding;      // client encoding when the statement was sent
};

extern PyTypeObject typedResultType;

TypedResultObject* typed(PyObject* self) { return reinterpret_cast<TypedResultObject*>(self); }

// ---- Row building ----

// libpq gives a null value as empty text, so only empty values need the
// null test.
inline bool is_null(const PGresult* res, int row, int col, const char* text) {
  // The first byte settles most text values without a libpq call. An empty string that is not
  // NULL, or a binary value that starts with a zero byte (int4 1 is 00 00 00 01), goes on to
  // PQgetisnull().
  return text[0] == '\0' && PQgetisnull(res, row, col);
}

// The loaders of every column for one fetch() call, and the references they
// borrow from.
class Columns {
 public:
  // Picks one loader per column before any row is read, so fetch_rows() does no lookup per value.
  // False means that a Python exception is set.
  bool choose(TypedResultObject* self, PyObject* loaders) {
    const PGresult* res = self->result;
    n_ = PQnfields(res);
    columns_ = scratch_alloc<Column>(static_cast<size_t>(n_));
    if (!columns_) {
      PyErr_NoMemory();
      return false;
    }
    // A loader may change the caller's dict or drop the zone; the call uses
    // its own references throughout.
    if (loaders) {
      loaders_ = Ref::steal(PyDict_Copy(loaders));
      if (!loaders_) return false;
    }
    zone_ = Ref::newref(self->zone);
    for (int j = 0; j < n_; ++j) {
      Column& c = columns_.get()[j];
      Oid oid = PQftype(res, j);
      PyObject* func = nullptr;
      PyObject* element_func = nullptr;
      // A loader for the column's own type wins; only without one is the element type looked up.
      // With {1082: f}, a date[] column (1182) has element 1082, so f loads each date in it.
      if (loaders_ && PyDict_GET_SIZE(loaders_.get())) {
        if (!lookup(oid, &func)) return false;
        Oid element = array_element(oid);
        if (!func && element && !lookup(element, &element_func)) return false;
      }
      if (PG_UNLIKELY(PQfformat(res, j) != 0)) {
        // A user's loader reads text, so its column is refused in binary.
        if (func || element_func || !choose_binary_loader(c, oid, zone_.get())) return refuse_binary(self, j);
      } else {
        choose_loader(c, oid, func, element_func);
      }
      // Borrowed pointers: the zone lives as long as zone_, the result as long as the TypedResult,
      // so a Column must not be used after its Columns object is gone.
      c.zone = zone_.get();
      c.result = res;
      c.index = j;
      c.encoding = self->encoding;
      // One array column is enough to make fetch_rows() put off showing all its rows to a second
      // pass.
      arrays_ |= c.element != nullptr;
    }
    return true;
  }

  int size() const { return n_; }

  // A column in binary format (the rows of a cursor declared BINARY, or of
  // typed_execute_binary()) of a type without a binary loader: refused
  // rather than loaded wrong.
  static bool refuse_binary(TypedResultObject* self, int j) {
    // Returns false on both paths, with either the decoding error or NotSupportedError set, so
    // choose() can pass the value straight on.
    const char* text = PQfname(self->result, j);
    Ref name = decode_or_bytes(text, static_cast<Py_ssize_t>(std::strlen(text)), self->encoding);
    if (!name) return false;
    PyErr_Format(NotSupportedError, "column %R is in binary format, which typed results cannot load", name.get());
    return false;
  }
  bool arrays() const { return arrays_; }
  const Column& operator[](int j) const { return columns_.get()[j]; }

 private:
  // True with a null *func means that there is no loader for this OID; false means that an
  // exception is set. Only OIDs of the result's columns and their elements get here, so a bad
  // entry for another type goes unnoticed.
  bool lookup(Oid oid, PyObject** func) {
    Ref key = Ref::steal(PyLong_FromUnsignedLong(oid));
    if (!key) return false;
    *func = PyDict_GetItemWithError(loaders_.get(), key.get());  // borrowed from our copy
    // A null return stands for a missing key as well as for an error; only the pending exception
    // tells them apart.
    if (!*func) return !PyErr_Occurred();
    // None counts as no entry. For an array type this still lets a loader of the element type
    // apply.
    if (*func == Py_None) {
      *func = nullptr;
      return true;
    }
    if (!PyCallable_Check(*func)) {
      PyErr_Format(PyExc_TypeError, "Method fetch() expects callables as loaders, not %.200s",
                   Py_TYPE(*func)->tp_name);
      return false;
    }
    return true;
  }

  int n_ = 0;
  bool arrays_ = false;
  Scratch<Column> columns_;
  Ref loaders_;
  Ref zone_;
};

// Expects 0 <= start <= stop <= number of rows, as typedFetch() ensures; libpq row numbers are
// ints, so the cast below cannot overflow. Returns an empty Ref with an exception set on failure,
// and the partly built rows go with their Refs.
Ref fetch_rows(TypedResultObject* self, Py_ssize_t start, Py_ssize_t stop, PyObject* loaders) {
  Columns columns;
  if (!columns.choose(self, loaders)) return Ref();
  const PGresult* res = self->result;
  const int nfields = columns.size();
  const bool arrays = columns.arrays();
  const Py_ssize_t count = stop - start;

  Ref rows = Ref::steal(PyList_New(count));
  if (!rows) return rows;
  // Loaders can run Python code while this list and the current row still have empty slots, so
  // both are hidden before the first load and shown only once they are full.
  hide(rows.get());
  for (Py_ssize_t k = 0; k < count; ++k) {
    const int i = static_cast<int>(start + k);
    Ref row = Ref::steal(PyTuple_New(nfields));
    if (!row) return row;
    // A tuple of no columns is the interpreter's shared empty tuple, which must be left alone.
    if (nfields) hide(row.get());
    for (int j = 0; j < nfields; ++j) {
      const char* text = PQgetvalue(res, i, j);
      Ref value;
      // NULL becomes None here, so no loader, the caller's own included, ever sees one.
      if (is_null(res, i, j, text)) {
        value = Ref::newref(Py_None);
      } else {
        const Column& c = columns[j];
        // The length goes along because a binary value may contain zero bytes.
        value = c.load(text, static_cast<size_t>(PQgetlength(res, i, j)), c);
        if (PG_UNLIKELY(!value)) return value;
      }
      PyTuple_SET_ITEM(row.get(), j, value.release());
    }
    // Array values are built untracked; their rows wait for the pass below.
    if (nfields && !arrays) show_row(row.get(), nfields);
    PyList_SET_ITEM(rows.get(), k, row.release());
  }
  // Runs after the last load, the lists inside a row before the row itself. No test of nfields is
  // needed, since an array column implies at least one. A NULL array reaches track_lists() as
  // None.
  if (arrays) {
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* row = PyList_GET_ITEM(rows.get(), k);
      for (int j = 0; j < nfields; ++j) {
        if (columns[j].element) track_lists(PyTuple_GET_ITEM(row, j));
      }
      show_row(row, nfields);
    }
  }
  show(rows.get());
  return rows;
}

// ---- Methods ----

// A row bound: None for the default, else an index clamped to the result.
bool row_bound(PyObject* arg, Py_ssize_t fallback, Py_ssize_t ntuples, Py_ssize_t* out) {
  // Negative numbers do not count from the end as in a slice. With 10 rows, -3 gives 0 and 25
  // gives 10.
  Py_ssize_t value = fallback;
  if (arg && arg != Py_None) {
    Ref index = Ref::steal(PyNumber_Index(arg));
    if (!index) return false;
    value = PyLong_AsSsize_t(index.get());
    // -1 is also a valid result, so the exception decides. An integer too large for Py_ssize_t is
    // clamped by its sign instead of failing: 10**30 gives ntuples and -10**30 gives 0.
    if (value == -1 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
      // Cleared before the calls below, which must not run with an exception pending.
      PyErr_Clear();
      Ref zero = Ref::steal(PyLong_FromLong(0));
      if (!zero) return false;
      int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
      if (negative < 0) return false;
      value = negative ? 0 : ntuples;
    }
  }
  *out = value < 0 ? 0 : value > ntuples ? ntuples : value;
  return true;
}

// Called with METH_FASTCALL | METH_KEYWORDS: `args` holds the positional values, then the keyword
// values in the order of the names in `kwnames`.
PyObject* typedFetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"start", "stop", "loaders"};
  PyObject* values[3] = {nullptr, nullptr, nullptr};
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "fetch() takes at most 3 arguments (%zd given)", nargs);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int slot = -1;
    for (int n = 0; n < 3; ++n) {
      if (PyUnicode_CompareWithASCIIString(key, names[n]) == 0) slot = n;
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "fetch() got an unexpected keyword argument '%U'", key);
      return nullptr;
    }
    // Catches a keyword that repeats a positional argument, as in fetch(0, start=1). The slot is
    // filled even when the value passed was None, so that counts as given too.
    if (values[slot]) {
      PyErr_Format(PyExc_TypeError, "fetch() got multiple values for argument '%U'", key);
      return nullptr;
    }
    values[slot] = args[nargs + k];
  }
  PyObject* loaders = values[2];
  if (loaders == Py_None) loaders = nullptr;
  if (loaders && !PyDict_Check(loaders)) {
    PyErr_SetString(PyExc_TypeError, "Method fetch() expects a dict or None as loaders");
    return nullptr;
  }
  const Py_ssize_t ntuples = PQntuples(typed(self)->result);
  Py_ssize_t start, stop;
  // Converting a bound may run a Python __index__ method, but ntuples stays right because the
  // result never changes.
  if (!row_bound(values[0], 0, ntuples, &start) || !row_bound(values[1], ntuples, ntuples, &stop)) {
    return nullptr;
  }
  // Crossed bounds give an empty list, not an error: fetch(8, 3) becomes rows 8 to 8.
  if (stop < start) stop = start;
  return fetch_rows(typed(self), start, stop, loaders).release();
}

// Precision and scale of a numeric typmod: ((precision << 16) | scale) + 4,
// the scale an 11-bit signed number.
void numeric_typmod(int typmod, Ref* precision, Ref* scale) {
  // A column declared without precision has typmod -1, so both values are None.
  if (typmod < 4) {
    *precision = Ref::newref(Py_None);
    *scale = Ref::newref(Py_None);
    return;
  }
  // numeric(10,2) has typmod 655366: less 4, the high half is 10 and the low 11 bits are 2. The
  // xor and subtraction restore the sign of the scale: -2 is stored as 2046, 2046 ^ 1024 is 1022,
  // and 1022 - 1024 is -2. Either Ref may end up empty, which the caller checks.
  int bits = typmod - 4;
  *precision = Ref::steal(PyLong_FromLong((bits >> 16) & 0xffff));
  *scale = Ref::steal(PyLong_FromLong(((bits & 0x7ff) ^ 1024) - 1024));
}

PyObject* typedDescription(PyObject* self, PyObject*) {
  const PGresult* res = typed(self)->result;
  // The status decides, not the row count: a query that found no rows still has a description.
  if (PQresultStatus(res) != PGRES_TUPLES_OK && PQresultStatus(res) != PGRES_SINGLE_TUPLE) Py_RETURN_NONE;
  const int n = PQnfields(res);
  Ref list = Ref::steal(PyList_New(n));
  if (!list) return nullptr;
  for (int j = 0; j < n; ++j) {
    const char* name_text = PQfname(res, j);
    Ref name =
        decode_or_bytes(name_text, static_cast<Py_ssize_t>(std::strlen(name_text)), typed(self)->encoding);
    Oid oid = PQftype(res, j);
    Ref type = Ref::steal(PyLong_FromUnsignedLong(oid));
    // libpq reports a negative size for variable-length types, so text gives None where int4 gives
    // 4.
    int fsize = PQfsize(res, j);
    Ref size = fsize < 0 ? Ref::newref(Py_None) : Ref::steal(PyLong_FromLong(fsize));
    Ref precision, scale;
    if (oid == kOidNumeric) {
      numeric_typmod(PQfmod(res, j), &precision, &scale);
    } else {
      precision = Ref::newref(Py_None);
      scale = Ref::newref(Py_None);
    }
    if (!name || !type || !size || !precision || !scale) return nullptr;
    // PyTuple_Pack() takes references of its own, so the Refs above still drop theirs; the list
    // then takes over the only reference to the entry.
    PyObject* entry =
        PyTuple_Pack(7, name.get(), type.get(), Py_None, size.get(), precision.get(), scale.get(), Py_None);
    if (!entry) return nullptr;
    PyList_SET_ITEM(list.get(), j, entry);
  }
  return list.release();
}

PyObject* typedNtuples(PyObject* self, void*) { return PyLong_FromLong(PQntuples(typed(self)->result)); }

PyObject* typedNfields(PyObject* self, void*) { return PyLong_FromLong(PQnfields(typed(self)->result)); }

PyObject* typedCommandStatus(PyObject* self, void*) {
  const char* status = PQcmdStatus(typed(self)->result);
  if (!status || !*status) Py_RETURN_NONE;
  return utf8_string(status).release();
}

// libpq gives an empty string for commands without a count, such as CREATE TABLE, hence -1. The
// text is parsed by Python, so a count beyond the range of a C long is kept exactly.
PyObject* typedRowcount(PyObject* self, void*) {
  const char* count = PQcmdTuples(typed(self)->result);
  if (!count || !*count) return PyLong_FromLong(-1);
  return PyLong_FromString(count, nullptr, 10);
}

PyObject* typedOid(PyObject* self, void*) {
  Oid oid = PQoidValue(typed(self)->result);
  if (oid == InvalidOid) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(oid);
}

PyObject* typedHasRows(PyObject* self, void*) {
  ExecStatusType status = PQresultStatus(typed(self)->result);
  return PyBool_FromLong(status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE);
}

// Visits the same two references that typedClear() drops; a new Python reference in the struct
// belongs in both. The libpq result holds no Python objects.
int typedTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<PyObject*>(typed(self)->conn));
  Py_VISIT(typed(self)->zone);
  return 0;
}

int typedClear(PyObject* self) {
  // fetch() and the attributes read only the libpq result, so a cleared
  // object still answers.
  Py_CLEAR(typed(self)->conn);
  Py_CLEAR(typed(self)->zone);
  return 0;
}

// Untracked first, so that the collector cannot traverse the object while its fields are being
// dropped. The result is freed only here, since a cleared object still needs it.
void typedDealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  typedClear(self);
  PQclear(typed(self)->result);
  PyObject_GC_Del(self);
}

// The cast through void (*)() keeps compilers from warning about mismatched function types. It
// also hides real mistakes: the METH_ flags beside each use must match the function's true
// signature, because the interpreter calls it by them.
#define PG_METH(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef typedMethods[] = {
    {"fetch", PG_METH(typedFetch), METH_FASTCALL | METH_KEYWORDS,
     "fetch(start=0, stop=None, loaders=None) -- rows start to stop-1 as a list of tuples\n\n"
     "Values are loaded by their column's type OID. `loaders` maps type OIDs\n"
     "to callables that take the value's text and replace the built-in loader\n"
     "(for arrays of that type too, element by element).\n"},
    {"description", PG_METH(typedDescription), METH_NOARGS,
     "description() -- None for a command, else one 7-tuple per column:\n"
     "(name, type_oid, None, internal_size, precision, scale, None)"},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so all these attributes are read-only.
PyGetSetDef typedGetSet[] = {
    {"ntuples", typedNtuples, nullptr, "number of rows (0 for a command)", nullptr},
    {"nfields", typedNfields, nullptr, "number of columns", nullptr},
    {"command_status", typedCommandStatus, nullptr, "the command tag, e.g. 'INSERT 0 1', or None", nullptr},
    {"rowcount", typedRowcount, nullptr, "rows affected or returned, -1 when not known", nullptr},
    {"oid", typedOid, nullptr, "OID of an inserted row, or None", nullptr},
    {"has_rows", typedHasRows, nullptr, "True for a result that returns rows", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances cannot be made from Python, so each one comes from new_typed_result() and has a
// result. PyVarObject_HEAD_INIT ends in a comma of its own, which is why none follows it.
PyTypeObject typedResultType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "raza.TypedResult",
    .tp_basicsize = sizeof(TypedResultObject),
    .tp_dealloc = typedDealloc,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "The result of a typed execution, loaded into Python values by type OID.",
    .tp_traverse = typedTraverse,
    .tp_clear = typedClear,
    .tp_methods = typedMethods,
    .tp_getset = typedGetSet,
};

PyMethodDef resultFunctions[] = {
    {"typed_query", PG_METH(pgTypedQuery), METH_FASTCALL,
     "typed_query(cnx, sql) -- run SQL without parameters and return a TypedResult"},
    {"typed_query_all", PG_METH(pgTypedQueryAll), METH_FASTCALL,
     "typed_query_all(cnx, sql, /) -- run SQL without parameters; a list of TypedResults, one per statement"},
    {"typed_execute_binary", PG_METH(pgTypedExecuteBinary), METH_FASTCALL,
     "typed_execute_binary(cnx, sql, params=None, adapters=None, /) -- typed_execute() with binary results\n\n"
     "Every column of the result comes in the binary format; a TypedResult loads the types that\n"
     "have a binary loader and refuses the others.\n"},
    {"copy_parse_binary", PG_METH(pgCopyParseBinary), METH_FASTCALL,
     "copy_parse_binary(data, oids, cnx, /) -- the rows of COPY BINARY data as a list of tuples\n\n"
     "`data` holds whole rows, and may start with the header and end with the trailer; each field\n"
     "is loaded by the binary loader of its type in `oids`, in the encoding and session zone of\n"
     "the connection `cnx`.\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The session zone, read only when a column will need it.
bool find_zone(TypedResultObject* self) {
  const PGresult* res = self->result;
  const int n = PQnfields(res);
  bool needed = false;
  // Stops at the first column that needs the zone, as one lookup serves them all.
  for (int j = 0; j < n && !needed; ++j) needed = needs_zone(PQftype(res, j));
  if (!needed || !self->conn) return true;
  Ref name;
  {
    // The block limits the hold to reading the parameter, so session_zone() below runs without it.
    ConnHold hold;
    // Waiting for another thread's operation runs the signal handlers: their
    // exception (KeyboardInterrupt) ends the call. A closed connection has no
    // zone to report, which is no error.
    if (self->conn->cnx && !hold.acquire(self->conn, HoldMode::shared)) return false;
    // cnx is tested again because the connection may have been closed while acquire() waited.
    const char* text = self->conn->cnx ? PQparameterStatus(self->conn->cnx, "TimeZone") : nullptr;
    if (!text) {
      // None records that the zone was needed but unknown; null means that no column needs one.
      self->zone = Py_NewRef(Py_None);
      return true;
    }
    // Copied out before the zone lookup: no Python code runs while the
    // connection is held.
    name = Ref::steal(PyBytes_FromString(text));
    if (!name) return false;
  }
  Ref zone = session_zone(PyBytes_AS_STRING(name.get()));
  if (!zone) return false;
  self->zone = zone.release();
  return true;
}

}  // namespace

// Takes over the result: if the allocation fails, the parameter frees it on return. From then on
// `owner` does, through typedDealloc(), for instance when find_zone() fails.
PyObject* new_typed_result(connObject* conn, Result result, int encoding) {
  TypedResultObject* self = PyObject_GC_New(TypedResultObject, &typedResultType);
  if (!self) return nullptr;
  Ref owner = Ref::steal(reinterpret_cast<PyObject*>(self));
  // PyObject_GC_New() leaves these fields uninitialised, and the collector and typedDealloc() read
  // them, so all are set before tracking and before anything can fail.
  self->conn = reinterpret_cast<connObject*>(Py_NewRef(reinterpret_cast<PyObject*>(conn)));
  self->result = result.release();
  self->zone = nullptr;
  self->encoding = encoding;
  PyObject_GC_Track(self);
  if (!find_zone(self)) return nullptr;
  return owner.release();
}

// Returns null without setting an exception when `obj` is no TypedResult, and then leaves
// *encoding untouched. The pointer is borrowed and valid only while `obj` lives. The exact type
// test suffices because the type does not allow subclasses.
const PGresult* typed_result_pgresult(PyObject* obj, int* encoding) {
  if (!obj || Py_TYPE(obj) != &typedResultType) return nullptr;
  *encoding = typed(obj)->encoding;
  return typed(obj)->result;
}

// Returns 0, or -1 with an exception set. The type must be made ready before it is published;
// PyModule_AddObjectRef() takes its own reference to it.
int init_result(PyObject* module) {
  if (init_loaders() < 0) return -1;
  if (PyType_Ready(&typedResultType) < 0) return -1;
  PyObject* type = reinterpret_cast<PyObject*>(&typedResultType);
  if (PyModule_AddObjectRef(module, "TypedResult", type) < 0) return -1;
  return PyModule_AddFunctions(module, resultFunctions);
}

}  // namespace pg::adapt
