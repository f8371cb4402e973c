// The raza.Source type: creation from a connection, the validity checks that
// guard its methods, attributes, str(), close(), oidstatus() and the method
// table.
#include "query/query.h"
#include "source/source_int.h"

#include <cstring>

using namespace pg;

namespace pg {

// Tests run in a fixed order: validity, result, tuples, connection. With CHECK_CNX | CHECK_RESULT,
// a Source without a result on a closed connection therefore reports "No result". Flags of 0 test
// validity alone.
bool check_source_obj(sourceObject* self, int flags) {
  if (PG_UNLIKELY(!self->valid)) {
    raise_fixed(OperationalError, "Object has been closed");
    return false;
  }
  if ((flags & CHECK_RESULT) && !self->result) {
    raise_fixed(DatabaseError, "No result");
    return false;
  }
  if ((flags & CHECK_DQL) && self->result_type != RESULT_DQL) {
    raise_fixed(DatabaseError, "Last query did not return tuples");
    return false;
  }
  if ((flags & CHECK_CNX) && (!self->pgcnx || !self->pgcnx->cnx)) {
    raise_fixed(OperationalError, "Connection has been closed");
    return false;
  }
  return true;
}

namespace {

// The caller gives up one count, and the last one out frees both the libpq result and the counter.
// With one reader active refs is 2: execute() takes it to 1, and the reader's destructor to 0.
void release_shared(SharedResult* shared) {
  if (--shared->refs > 0) return;
  PQclear(shared->result);
  PyMem_Free(shared);
}

}  // namespace

// Leaves result_type and the row and field counts alone; callers set those themselves to match the
// new result.
void set_source_result(sourceObject* self, PGresult* result) {
  PGresult* old = self->result;
  SharedResult* shared = self->shared;
  self->result = result;
  self->shared = nullptr;
  // Goes up even when null replaces null. fetch() and listinfo() compare this number rather than
  // the pointer, since a new result may be allocated at the address of a freed one.
  ++self->generation;
  if (shared) {
    release_shared(shared);
  } else {
    // Without a counter no call holds the old result, so it is freed at once. PQclear() accepts
    // null, as on a first execute().
    PQclear(old);
  }
}

// Call it once per ResultHold: a second call would overwrite shared_, and the first count would
// never be given back. get() may be used only after this returned true.
bool ResultHold::acquire(sourceObject* self) {
  if (PG_UNLIKELY(!self->result)) {
    raise_fixed(DatabaseError, "No result");
    return false;
  }
  SharedResult* shared = self->shared;
  if (!shared) {
    // Made once per result; the Source's own count is the first.
    shared = static_cast<SharedResult*>(PyMem_Malloc(sizeof(SharedResult)));
    // Failing here leaves the Source as it was, still sole owner of its result with no counter.
    if (!shared) {
      PyErr_NoMemory();
      return false;
    }
    shared->result = self->result;
    shared->refs = 1;
    self->shared = shared;
  }
  // The first hold on a result takes refs from 1 to 2; a nested one finds the counter in place and
  // makes it 3.
  ++shared->refs;
  shared_ = shared;
  return true;
}

ResultHold::~ResultHold() {
  // shared_ is null when acquire() failed or was never called, so there is no count to return.
  if (shared_) release_shared(shared_);
}

// Callers return null straight after this without a test, so each path leaves an exception set:
// `cls` with the text, or the error of the allocation that failed.
void raise_message(PyObject* cls, const char* message, int encoding) {
  // A copy, since a codec written in Python may use the connection whose
  // buffer holds the message.
  Ref copy = Ref::steal(PyBytes_FromString(message));
  if (!copy) return;
  message = PyBytes_AS_STRING(copy.get());
  const Py_ssize_t length = PyBytes_GET_SIZE(copy.get());
  Ref text = get_decoded_string(message, length, encoding);
  if (!text) {
    // The codec's error has to go before more Python API calls are made. Decoding as UTF-8 with
    // "replace" then accepts any bytes: a lone Latin-1 0xE9 becomes U+FFFD.
    PyErr_Clear();
    text = Ref::steal(PyUnicode_DecodeUTF8(message, length, "replace"));
    if (!text) return;
  }
  PyErr_SetObject(cls, text.get());
}

}  // namespace pg

PyObject* connSource(connObject* self, PyObject*) {
  if (!self->cnx) {
    raise_fixed(OperationalError, "Connection has been closed");
    return nullptr;
  }
  sourceObject* source = PyObject_GC_New(sourceObject, &sourceType);
  if (!source) return nullptr;
  // The Source owns a reference to its connection until sourceDealloc(). PyObject_GC_New() does
  // not clear the fields, so they are set one by one before anything can read them.
  Py_INCREF(self);
  source->pgcnx = self;
  source->valid = 1;
  source->result = nullptr;
  source->encoding = pg_encoding_utf8;
  source->result_type = RESULT_EMPTY;
  // fetch() without an argument returns one row until arraysize is changed.
  source->arraysize = 1;
  source->current_row = 0;
  source->max_row = 0;
  source->num_fields = 0;
  source->generation = 0;
  source->shared = nullptr;
  // Tracked last, because from here on a collection may call sourceTraverse(), which reads pgcnx.
  PyObject_GC_Track(source);
  return reinterpret_cast<PyObject*>(source);
}

namespace {

// The collector sees the connection; there is no clear function: a cycle
// through a Source passes through its connection, whose clear breaks it, so
// `pgcnx` stays set for the Source's whole life.
int sourceTraverse(sourceObject* self, visitproc visit, void* arg) {
  Py_VISIT(self->pgcnx);
  return 0;
}

void sourceDealloc(sourceObject* self) {
  // Untracked first: dropping the connection below may run other code and a collection, which must
  // not visit a half-dismantled Source.
  PyObject_GC_UnTrack(self);
  set_source_result(self, nullptr);
  Py_XDECREF(self->pgcnx);
  PyObject_GC_Del(self);
}

// The readable attributes are descriptors on the type, so that lookups go
// through the interpreter's generic (and cached) path: method calls on a
// Source are then as cheap as on any built-in object.
PyObject* sourceGetPgcnx(sourceObject* self, void*) {
  // Only validity is tested, so the connection object is still returned after the connection
  // itself was closed.
  if (!check_source_obj(self, 0)) return nullptr;
  return Py_NewRef(reinterpret_cast<PyObject*>(self->pgcnx));
}
// These four getters make no validity check and work on a closed Source. close() resets
// result_type only, so ntuples and nfields then keep their last values.
PyObject* sourceGetArraysize(sourceObject* self, void*) { return PyLong_FromLongLong(self->arraysize); }
PyObject* sourceGetResulttype(sourceObject* self, void*) { return PyLong_FromLong(self->result_type); }
PyObject* sourceGetNtuples(sourceObject* self, void*) { return PyLong_FromLong(self->max_row); }
PyObject* sourceGetNfields(sourceObject* self, void*) { return PyLong_FromLong(self->num_fields); }

// sourceDir() walks this table too, relying on its order and on the null name that ends it.
PyGetSetDef sourceGetSets[] = {
    {"pgcnx", reinterpret_cast<getter>(sourceGetPgcnx), nullptr, nullptr, nullptr},
    {"arraysize", reinterpret_cast<getter>(sourceGetArraysize), nullptr, nullptr, nullptr},
    {"resulttype", reinterpret_cast<getter>(sourceGetResulttype), nullptr, nullptr, nullptr},
    {"ntuples", reinterpret_cast<getter>(sourceGetNtuples), nullptr, nullptr, nullptr},
    {"nfields", reinterpret_cast<getter>(sourceGetNfields), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int sourceSetAttr(sourceObject* self, const char* name, PyObject* value) {
  if (std::strcmp(name, "arraysize") != 0) {
    PyErr_SetString(PyExc_TypeError, "Not a writable attribute");
    return -1;
  }
  // `value` is null for `del source.arraysize`, which gets the same TypeError. A bool passes as an
  // int, so True stores 1.
  if (!value || !PyLong_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "arraysize must be integer");
    return -1;
  }
  long long size = PyLong_AsLongLong(value);
  // -1 is also a legal size, so only a pending exception marks failure, such as a number beyond 64
  // bits. A stored -1 makes a plain fetch() take all remaining rows; other negative sizes give an
  // empty list.
  if (size == -1 && PyErr_Occurred()) return -1;
  self->arraysize = size;
  return 0;
}

// A closed Source gets the empty text instead of an error. Results without rows show their command
// status, such as "INSERT 0 1".
PyObject* sourceStr(sourceObject* self) {
  if (self->result_type == RESULT_EMPTY || !self->result) return PyUnicode_FromString("(empty PostgreSQL source object)");
  const int encoding = self->encoding;
  // Held in case decoding the text runs Python code that replaces it.
  ResultHold hold;
  if (!hold.acquire(self)) return nullptr;
  if (self->result_type == RESULT_DQL) return format_result(hold.get(), encoding).release();
  return server_text(PQcmdStatus(hold.get()), encoding).release();
}

// The type's names without the attributes, then the attributes in their own
// order.
PyObject* sourceDir(sourceObject* self, PyObject*) {
  Ref type_names = Ref::steal(PyObject_Dir(reinterpret_cast<PyObject*>(Py_TYPE(self))));
  if (!type_names) return nullptr;
  Ref names = Ref::steal(PyList_New(0));
  if (!names) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(type_names.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyList_GET_ITEM(type_names.get(), i);  // borrowed
    bool attribute = false;
    for (const PyGetSetDef* def = sourceGetSets; def->name; ++def) {
      // The type's own listing already contains these descriptors, so without the filter each
      // attribute would appear twice.
      if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, def->name) == 0) attribute = true;
    }
    if (!attribute && PyList_Append(names.get(), name) < 0) return nullptr;
  }
  for (const PyGetSetDef* def = sourceGetSets; def->name; ++def) {
    Ref s = Ref::steal(PyUnicode_FromString(def->name));
    if (!s || PyList_Append(names.get(), s.get()) < 0) return nullptr;
  }
  return names.release();
}

// May be called repeatedly, as it makes no validity check. A fetch() under way keeps its held
// result readable but fails on the changed generation, and an execute() still waiting finds
// `valid` at 0 and discards what arrived.
PyObject* sourceClose(sourceObject* self, PyObject*) {
  if (self->result) {
    set_source_result(self, nullptr);
    self->result_type = RESULT_EMPTY;
  }
  self->valid = 0;
  Py_RETURN_NONE;
}

PyObject* sourceOidStatus(sourceObject* self, PyObject*) {
  if (!check_source_obj(self, CHECK_RESULT)) return nullptr;
  Oid oid = PQoidValue(self->result);
  if (oid == InvalidOid) Py_RETURN_NONE;
  // Oid is unsigned: through a signed 32-bit long, 3000000000 would come out as -1294967296.
  return PyLong_FromUnsignedLong(oid);
}

// The methods have different signatures, and the cast hides a mismatch from the compiler. The
// METH_ flag in each entry must therefore fit its function: METH_FASTCALL passes an argument array
// and a count, METH_O a single object.
#define PG_METH(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef sourceMethods[] = {
    {"__dir__", PG_METH(sourceDir), METH_NOARGS, nullptr},
    {"close", PG_METH(sourceClose), METH_NOARGS,
     "close() -- close query object without deleting it\n\n"
     "All instances of the query object can no longer be used after this call.\n"},
    {"execute", PG_METH(sourceExecute), METH_O,
     "execute(sql) -- execute a SQL statement (string)\n\n"
     "On success, this call returns the number of affected rows, or None\n"
     "for DQL (SELECT, ...) statements.  The fetch (fetch(), fetchone()\n"
     "and fetchall()) methods can be used to get result rows.\n"},
    {"oidstatus", PG_METH(sourceOidStatus), METH_NOARGS,
     "oidstatus() -- return oid of last inserted row (if available)"},
    {"fetch", PG_METH(sourceFetch), METH_FASTCALL,
     "fetch(num) -- return the next num rows from the last result in a list\n\n"
     "If num parameter is omitted arraysize attribute value is used.\n"
     "If size equals -1, all rows are fetched.\n"},
    {"movefirst", PG_METH(sourceMoveFirst), METH_NOARGS, "movefirst() -- move to first result row"},
    {"movelast", PG_METH(sourceMoveLast), METH_NOARGS, "movelast() -- move to last valid result row"},
    {"movenext", PG_METH(sourceMoveNext), METH_NOARGS, "movenext() -- move to next result row"},
    {"moveprev", PG_METH(sourceMovePrev), METH_NOARGS, "moveprev() -- move to previous result row"},
    {"putdata", PG_METH(sourcePutData), METH_O,
     "putdata(buffer) -- send data to server during copy from stdin"},
    {"getdata", PG_METH(sourceGetData), METH_VARARGS,
     "getdata(decode) -- receive data to server during copy to stdout"},
    {"field", PG_METH(sourceField), METH_O, "field(desc) -- return specified field value"},
    {"fieldinfo", PG_METH(sourceFieldInfo), METH_O,
     "fieldinfo(desc) -- get specified field info (position, name, type oid)"},
    {"listinfo", PG_METH(sourceListInfo), METH_NOARGS,
     "listinfo() -- get information for all fields (position, name, type oid)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Reads take the generic lookup, while assignments and deletions go to sourceSetAttr(). The GC
// flag belongs with the GC allocation in connSource(), the traverse function and
// PyObject_GC_Del(). C++ requires these initialisers in the struct's member order.
PyTypeObject sourceType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "raza.Source",
    .tp_basicsize = sizeof(sourceObject),
    .tp_dealloc = reinterpret_cast<destructor>(sourceDealloc),
    .tp_setattr = reinterpret_cast<setattrfunc>(sourceSetAttr),
    .tp_str = reinterpret_cast<reprfunc>(sourceStr),
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Kestrune source object",
    .tp_traverse = reinterpret_cast<traverseproc>(sourceTraverse),
    .tp_methods = sourceMethods,
    .tp_getset = sourceGetSets,
};
