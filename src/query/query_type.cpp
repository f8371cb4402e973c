// The pg.Query type: creation, deallocation, str() and the simple methods
// that describe the result.
#include "query/query.h"
#include "query/query_int.h"

using namespace pg;

// Wraps one tuples result as a Python object that owns it and answers questions about its shape,
// names and text. new_query() takes over the result and adds a reference to the connection; the
// methods then read the result through libpq until queryDealloc() releases both. Names are
// decoded, and a searched name encoded, with the encoding stored at creation, so a later change of
// client encoding does not affect them.
PyObject* new_query(connObject* conn, Result result, int encoding) {
  queryObject* query = PyObject_GC_New(queryObject, &queryType);
  // Nothing has been taken over yet, so this exit has no connection reference to give back.
  if (!query) return nullptr;
  Py_INCREF(conn);
  query->pgcnx = conn;
  query->result = result.release();
  query->encoding = encoding;
  // Tracking comes last because PyObject_GC_New leaves the fields uninitialised, and a collection
  // may call queryTraverse() from here on.
  PyObject_GC_Track(query);
  return reinterpret_cast<PyObject*>(query);
}

namespace {

// The collector sees the connection; there is no clear function: a cycle
// through a Query passes through its connection, whose clear breaks it, so
// `pgcnx` stays set for the Query's whole life.
int queryTraverse(queryObject* self, visitproc visit, void* arg) {
  Py_VISIT(self->pgcnx);
  return 0;
}

void queryDealloc(queryObject* self) {
  // Untracking comes first, since dropping the connection can run other code and a collection must
  // not visit a half-released object.
  PyObject_GC_UnTrack(self);
  Py_XDECREF(self->pgcnx);
  // A PGresult does not depend on its connection, so it may be cleared after that reference is
  // gone.
  PQclear(self->result);
  PyObject_GC_Del(self);
}

PyObject* queryStr(queryObject* self) { return format_result(self->result, self->encoding).release(); }

PyObject* queryNtuples(queryObject* self, PyObject*) { return PyLong_FromLong(PQntuples(self->result)); }

PyObject* queryFieldname(queryObject* self, PyObject* args) {
  int num;
  if (!PyArg_ParseTuple(args, "i", &num)) {
    // Replaces whatever error the parser set, so an integer too large for a C int also ends as
    // TypeError.
    PyErr_SetString(PyExc_TypeError, "Method fieldname() takes an integer as argument");
    return nullptr;
  }
  // With three fields, 0 to 2 pass, while -1 and 3 raise ValueError.
  if (num < 0 || num >= PQnfields(self->result)) {
    PyErr_SetString(PyExc_ValueError, "Invalid field number");
    return nullptr;
  }
  return server_text(PQfname(self->result, num), self->encoding).release();
}

PyObject* queryFieldnum(queryObject* self, PyObject* args) {
  const char* name;  // only checks that the argument is a str without NUL
  if (!PyArg_ParseTuple(args, "s", &name)) {
    PyErr_SetString(PyExc_TypeError, "Method fieldnum() takes a string as argument");
    return nullptr;
  }
  // The result's names are in its client encoding; a name that encoding
  // cannot hold names no field.
  Ref encoded = get_encoded_string(PyTuple_GET_ITEM(args, 0), self->encoding);
  if (!encoded) {
    // Only an encoding failure counts as an unknown field; other errors, such as MemoryError,
    // reach the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) return nullptr;
    PyErr_Clear();
  }
  // PQfnumber folds unquoted names to lower case as SQL does: Foo finds the column foo, and a
  // column Foo needs the double quotes in the argument.
  int num = encoded ? PQfnumber(self->result, PyBytes_AS_STRING(encoded.get())) : -1;
  if (num == -1) {
    PyErr_SetString(PyExc_ValueError, "Unknown field");
    return nullptr;
  }
  return PyLong_FromLong(num);
}

PyObject* queryListfields(queryObject* self, PyObject*) {
  int n = PQnfields(self->result);
  Ref fields = Ref::steal(PyTuple_New(n));
  if (!fields) return nullptr;
  for (int i = 0; i < n; ++i) {
    Ref name = server_text(PQfname(self->result, i), self->encoding);
    if (!name) return nullptr;
    // The tuple steals the reference, hence release(). If a later name fails, dropping the tuple
    // frees the names already stored.
    PyTuple_SET_ITEM(fields.get(), i, name.release());
  }
  return fields.release();
}

#define PG_METH(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef queryMethods[] = {
    {"getresult", PG_METH(queryGetResult), METH_NOARGS,
     "getresult() -- Get the result of a query\n\n"
     "The result is returned as a list of rows, each one a tuple of fields\n"
     "in the order returned by the server.\n"},
    {"dictresult", PG_METH(queryDictResult), METH_NOARGS,
     "dictresult() -- Get the result of a query\n\n"
     "The result is returned as a list of rows, each one a dictionary with\n"
     "the field names used as the labels.\n"},
    {"namedresult", PG_METH(queryNamedResult), METH_NOARGS,
     "namedresult() -- Get the result of a query\n\n"
     "The result is returned as a list of rows, each one a tuple of fields\n"
     "in the order returned by the server.\n"},
    {"tupleresult", PG_METH(queryTupleResult), METH_O,
     "tupleresult(cls) -- Get the result of a query\n\n"
     "The result is returned as a list of rows, each one an instance of cls,\n"
     "a subclass of tuple, made as tuple.__new__(cls, fields) makes it.\n"},
    {"fieldname", PG_METH(queryFieldname), METH_VARARGS,
     "fieldname(num) -- return name of field from result from its position"},
    {"fieldnum", PG_METH(queryFieldnum), METH_VARARGS,
     "fieldnum(name) -- return position in query for field from its name"},
    {"listfields", PG_METH(queryListfields), METH_NOARGS, "listfields() -- List field names from result"},
    {"ntuples", PG_METH(queryNtuples), METH_NOARGS, "ntuples() -- return number of tuples returned by query"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Without tp_new, Python code cannot create a Query, so each one comes from new_query() with its
// fields set.
PyTypeObject queryType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "pg.Query",
    .tp_basicsize = sizeof(queryObject),
    .tp_dealloc = reinterpret_cast<destructor>(queryDealloc),
    .tp_str = reinterpret_cast<reprfunc>(queryStr),
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = reinterpret_cast<traverseproc>(queryTraverse),
    .tp_methods = queryMethods,
};
