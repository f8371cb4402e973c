// The ArrowReader type: a columnar result as an Arrow C stream
// (__arrow_c_stream__). Its batches come from a Python iterator of
// (TypedResult, start, stop) slices, so that a client-side result and a
// server-side cursor fetched batch by batch share one stream.
//
// A consumer may call the stream from any thread, holding the interpreter
// lock or not: every callback that touches a Python object takes the lock
// with PyGILState_Ensure, and columns are built with it released.
#include <new>

#include "adapt/adapt.h"
#include "arrow/arrow.h"
#include "arrow/arrow_int.h"

namespace pg::arrow {

namespace {

// What the stream needs beside the Python objects.
struct State {
  std::vector<ColumnPlan> plan;
  OwnedSchema schema;
  std::string last_error;
};

struct ReaderObject {
  PyObject_HEAD PyObject* batches;  // owned iterator of (TypedResult, start, stop)
  PyObject* pending;                // owned first slice, read ahead for the array dimensions; or null
  PyObject* raised;                 // owned exception that ended the stream, or null
  State* state;                     // owned
  bool started;                     // a batch was asked for: the result is being consumed
  bool busy;                        // a get_next is running
  bool done;                        // the iterator is exhausted
};

extern PyTypeObject readerType;

ReaderObject* reader(PyObject* self) { return reinterpret_cast<ReaderObject*>(self); }

// Takes the interpreter lock for a stream callback, which a consumer may call
// from a thread of its own.
class GilHold {
 public:
  GilHold() noexcept : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// Keeps the exception pending in the thread as the one that ended the
// stream; its text is the stream's last error.
void keep_error(ReaderObject* self) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  if (v && b) PyException_SetTraceback(v.get(), b.get());
  self->state->last_error = "error reading the result";
  if (v) {
    Ref text = Ref::steal(PyObject_Str(v.get()));
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (s) self->state->last_error = s;
    PyErr_Clear();
  }
  Py_XSETREF(self->raised, v.release());
}

// The next slice from the iterator (the read-ahead one first); null at the
// end or with an exception set.
Ref next_slice(ReaderObject* self) {
  if (self->pending) {
    Ref item = Ref::steal(self->pending);
    self->pending = nullptr;
    return item;
  }
  if (self->done || !self->batches) return Ref();
  Ref item = Ref::steal(PyIter_Next(self->batches));
  if (!item && !PyErr_Occurred()) self->done = true;
  return item;
}

// Unpacks a slice; false with TypeError when it is not (TypedResult, start, stop).
bool unpack(PyObject* item, Ref& result, const PGresult*& res, int& start, int& stop) {
  int encoding;
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3 ||
      !(res = adapt::typed_result_pgresult(PyTuple_GET_ITEM(item, 0), &encoding))) {
    PyErr_SetString(PyExc_TypeError, "a batch must be a (TypedResult, start, stop) tuple");
    return false;
  }
  const long a = PyLong_AsLong(PyTuple_GET_ITEM(item, 1));
  if (a == -1 && PyErr_Occurred()) return false;
  const long b = PyLong_AsLong(PyTuple_GET_ITEM(item, 2));
  if (b == -1 && PyErr_Occurred()) return false;
  const long n = PQntuples(res);
  if (a < 0 || b < a || b > n) {
    PyErr_SetString(PyExc_ValueError, "batch rows out of the result");
    return false;
  }
  if (encoding != pg_encoding_utf8) {
    PyErr_SetString(NotSupportedError, "Arrow results need the client encoding UTF8");
    return false;
  }
  result = Ref::newref(PyTuple_GET_ITEM(item, 0));
  start = static_cast<int>(a);
  stop = static_cast<int>(b);
  return true;
}

// Whether the result fits the plan: its number of columns, and a binary
// builder for each column that came in binary (a cursor declared BINARY
// gives any type in binary, some of which we cannot read).
bool fits_plan(const State* st, const PGresult* res) {
  if (static_cast<size_t>(PQnfields(res)) != st->plan.size()) {
    PyErr_SetString(PyExc_ValueError, "a batch does not have the columns of the stream");
    return false;
  }
  for (size_t j = 0; j < st->plan.size(); ++j) {
    const ColumnPlan& c = st->plan[j];
    if (PQfformat(res, static_cast<int>(j)) != 0 && !binary_buildable(c)) {
      PyErr_Format(NotSupportedError,
                   "column '%s' (%s) came in the binary format, which Arrow results cannot read for its type",
                   c.name.c_str(), c.type.c_str());
      return false;
    }
  }
  return true;
}

// One batch into `out` (released to mark the end); -1 with a Python
// exception set.
int next_batch(ReaderObject* self, ArrowArray* out) {
  out->release = nullptr;
  Ref item = next_slice(self);
  if (!item) return PyErr_Occurred() ? -1 : 0;
  Ref result;
  const PGresult* res;
  int start, stop;
  if (!unpack(item.get(), result, res, start, stop)) return -1;
  State* st = self->state;
  if (!fits_plan(st, res)) return -1;
  std::string err;
  bool value_error = false, ok;
  {
    GilRelease nogil;  // the result is kept alive by `result`; nothing here is Python
    try {
      ok = build_batch(st->plan, &st->schema.s, res, start, stop, out, err, value_error);
    } catch (const std::bad_alloc&) {
      ok = value_error = false;
    }
  }
  if (!ok) {
    if (value_error) {
      PyErr_SetString(DataError, err.c_str());
    } else {
      PyErr_NoMemory();
    }
    return -1;
  }
  return 0;
}

// ---- The C stream's callbacks ----

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  ReaderObject* self = reader(static_cast<PyObject*>(stream->private_data));
  // The schema is fixed when the reader is made: no lock is needed to copy it.
  return ArrowSchemaDeepCopy(&self->state->schema.s, out);
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  GilHold gil;
  ReaderObject* self = reader(static_cast<PyObject*>(stream->private_data));
  out->release = nullptr;
  if (self->busy) {
    self->state->last_error = "the stream is read by another thread";
    return EBUSY;
  }
  if (self->raised) return EIO;  // a stream that failed stays failed
  self->busy = true;
  self->started = true;
  PendingError outer;  // the consumer's own pending exception, if any, survives the call
  int rc = 0;
  if (next_batch(self, out) < 0) {
    keep_error(self);
    rc = EIO;
  }
  self->busy = false;
  return rc;
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  ReaderObject* self = reader(static_cast<PyObject*>(stream->private_data));
  return self->state->last_error.empty() ? nullptr : self->state->last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  if (!stream->release) return;
  PyObject* self = static_cast<PyObject*>(stream->private_data);
  stream->release = nullptr;
  stream->private_data = nullptr;
  // During interpreter finalization the object is left to the interpreter.
  if (!Py_IsInitialized()) return;
  GilHold gil;
  Py_DECREF(self);
}

void capsule_destructor(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (!stream) {
    PyErr_Clear();
    return;
  }
  if (stream->release) stream->release(stream);
  PyMem_Free(stream);
}

// ---- The Python type ----

PyObject* readerStream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"requested_schema", nullptr};
  PyObject* requested = Py_None;
  // A requested schema is a wish the consumer casts to itself: the stream
  // always offers the type map's schema.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__", const_cast<char**>(names),
                                   &requested)) {
    return nullptr;
  }
  ReaderObject* r = reader(self);
  // A consumer may take a stream for the schema alone, then another for the
  // rows (DuckDB does): any number are handed out until rows are read.
  if (r->started) {
    PyErr_SetString(ProgrammingError, "the Arrow stream of this result was already consumed");
    return nullptr;
  }
  auto* stream = static_cast<ArrowArrayStream*>(PyMem_Malloc(sizeof(ArrowArrayStream)));
  if (!stream) return PyErr_NoMemory();
  stream->get_schema = stream_get_schema;
  stream->get_next = stream_get_next;
  stream->get_last_error = stream_get_last_error;
  stream->release = stream_release;
  stream->private_data = Py_NewRef(self);
  Ref capsule = Ref::steal(PyCapsule_New(stream, "arrow_array_stream", capsule_destructor));
  if (!capsule) {
    stream_release(stream);
    PyMem_Free(stream);
    return nullptr;
  }
  return capsule.release();
}

PyObject* readerRaised(PyObject* self, PyObject*) {
  PyObject* raised = reader(self)->raised;
  return Py_NewRef(raised ? raised : Py_None);
}

int readerTraverse(PyObject* self, visitproc visit, void* arg) {
  ReaderObject* r = reader(self);
  Py_VISIT(r->batches);
  Py_VISIT(r->pending);
  Py_VISIT(r->raised);
  return 0;
}

int readerClear(PyObject* self) {
  // A cleared reader ends its stream: next_slice() then finds no iterator.
  ReaderObject* r = reader(self);
  r->done = true;
  Py_CLEAR(r->batches);
  Py_CLEAR(r->pending);
  Py_CLEAR(r->raised);
  return 0;
}

void readerDealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  readerClear(self);
  ReaderObject* r = reader(self);
  delete r->state;
  r->state = nullptr;
  PyObject_GC_Del(self);
}

#define PG_METH(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef readerMethods[] = {
    {"__arrow_c_stream__", PG_METH(readerStream), METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__(requested_schema=None) -- the result as an Arrow C stream capsule; the rows are "
     "read once"},
    {"raised", readerRaised, METH_NOARGS, "the exception that ended the stream, or None"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject readerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "_pg.ArrowReader",
    .tp_basicsize = sizeof(ReaderObject),
    .tp_dealloc = readerDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "A columnar result, read once as an Arrow C stream.",
    .tp_traverse = readerTraverse,
    .tp_clear = readerClear,
    .tp_methods = readerMethods,
};

bool kind_arg(PyObject* text, Kind& kind) {
  static const struct {
    const char* name;
    Kind kind;
  } kinds[] = {
      {"bool", Kind::boolean},        {"int16", Kind::int16},
      {"int32", Kind::int32},         {"int64", Kind::int64},
      {"uint32", Kind::uint32},       {"float32", Kind::float32},
      {"float64", Kind::float64},     {"decimal", Kind::decimal},
      {"text", Kind::text},           {"binary", Kind::binary},
      {"date", Kind::date},           {"time", Kind::time},
      {"timestamp", Kind::timestamp}, {"timestamptz", Kind::timestamptz},
      {"interval", Kind::interval},   {"uuid", Kind::uuid},
  };
  const char* s = PyUnicode_Check(text) ? PyUnicode_AsUTF8(text) : nullptr;
  if (!s) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a column kind must be a str");
    return false;
  }
  for (const auto& k : kinds) {
    if (std::strcmp(k.name, s) == 0) {
      kind = k.kind;
      return true;
    }
  }
  PyErr_Format(PyExc_ValueError, "unknown column kind '%s'", s);
  return false;
}

// One column of the plan: (name, type name, kind, precision, scale, is_array,
// delimiter[, scalar type OID, array element OID]); the OIDs are what a
// binary result is read by.
bool column_arg(PyObject* item, ColumnPlan& c) {
  const char *name, *type, *delim;
  PyObject* kind;
  int precision, scale, is_array;
  unsigned int oid = 0, element_oid = 0;
  if (!PyTuple_Check(item) || !PyArg_ParseTuple(item, "ssOiips|II", &name, &type, &kind, &precision, &scale,
                                                &is_array, &delim, &oid, &element_oid)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a column must be a tuple");
    return false;
  }
  if (!kind_arg(kind, c.kind)) return false;
  if (c.kind == Kind::decimal && (precision < 1 || precision > 38 || scale < 0 || scale > precision)) {
    PyErr_SetString(PyExc_ValueError,
                    "a decimal column needs 1 <= precision <= 38 and 0 <= scale <= precision");
    return false;
  }
  c.name = name;
  c.type = type;
  c.precision = precision;
  c.scale = scale;
  c.ndims = is_array ? 1 : 0;
  c.delim = delim[0] ? delim[0] : ',';
  c.oid = oid;
  c.element_oid = element_oid;
  return true;
}

// arrow_reader(batches, columns): the reader over an iterator of slices.
PyObject* pgArrowReader(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "arrow_reader() takes 2 arguments (batches, columns)");
    return nullptr;
  }
  Ref iter = Ref::steal(PyObject_GetIter(args[0]));
  if (!iter) return nullptr;
  Ref columns = Ref::steal(PySequence_Fast(args[1], "the columns must be a sequence"));
  if (!columns) return nullptr;
  ReaderObject* r = PyObject_GC_New(ReaderObject, &readerType);
  if (!r) return nullptr;
  r->batches = iter.release();
  r->pending = nullptr;
  r->raised = nullptr;
  r->state = nullptr;
  r->started = r->busy = r->done = false;
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(r));
  PyObject_GC_Track(r);
  r->state = new (std::nothrow) State;
  if (!r->state) return PyErr_NoMemory();
  State* st = r->state;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(columns.get());
  bool arrays = false;
  try {
    st->plan.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  for (Py_ssize_t j = 0; j < n; ++j) {
    try {
      if (!column_arg(PySequence_Fast_GET_ITEM(columns.get(), j), st->plan[static_cast<size_t>(j)]))
        return nullptr;
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
    arrays |= st->plan[static_cast<size_t>(j)].ndims != 0;
  }
  if (arrays) {
    // The dimensions of array columns come from the first batch's values.
    Ref first = next_slice(r);
    if (!first && PyErr_Occurred()) return nullptr;
    if (first) {
      Ref result;
      const PGresult* res;
      int start, stop;
      if (!unpack(first.get(), result, res, start, stop) || !fits_plan(st, res)) return nullptr;
      for (size_t j = 0; j < st->plan.size(); ++j) {
        if (st->plan[j].ndims) st->plan[j].ndims = array_dims(res, static_cast<int>(j), start, stop);
      }
      r->pending = first.release();
    }
  }
  std::string err;
  bool ok;
  try {
    ok = make_schema(st->plan, &st->schema.s, err);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) return PyErr_NoMemory();
  return self.release();
}

// arrow_typmods(result): the type modifier of each column (PQfmod).
PyObject* pgArrowTypmods(PyObject*, PyObject* arg) {
  int encoding;
  const PGresult* res = adapt::typed_result_pgresult(arg, &encoding);
  if (!res) {
    PyErr_SetString(PyExc_TypeError, "arrow_typmods() expects a TypedResult");
    return nullptr;
  }
  const int n = PQnfields(res);
  Ref list = Ref::steal(PyList_New(n));
  if (!list) return nullptr;
  for (int j = 0; j < n; ++j) {
    PyObject* mod = PyLong_FromLong(PQfmod(res, j));
    if (!mod) return nullptr;
    PyList_SET_ITEM(list.get(), j, mod);
  }
  return list.release();
}

PyMethodDef readerFunctions[] = {
    {"arrow_typmods", pgArrowTypmods, METH_O, "arrow_typmods(result) -- the type modifier of each column"},
    {"arrow_reader", PG_METH(pgArrowReader), METH_FASTCALL,
     "arrow_reader(batches, columns) -- an Arrow C stream over (TypedResult, start, stop) slices"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int init_reader(PyObject* module) {
  if (PyType_Ready(&readerType) < 0) return -1;
  if (PyModule_AddObjectRef(module, "ArrowReader", reinterpret_cast<PyObject*>(&readerType)) < 0) return -1;
  return PyModule_AddFunctions(module, readerFunctions);
}

}  // namespace pg::arrow
