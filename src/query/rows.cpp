// Row retrieval: getresult(), dictresult() and namedresult() of a Query. The
// columns are classified once per call; each value is then converted by its
// column's code, with the settings and the cast hook read at every value
// because Python callbacks may change them in the middle of a call.
#include <algorithm>

#include "module/gc_rows.h"
#include "parsers/parsers.h"
#include "query/convert.h"
#include "query/query.h"

namespace {

using namespace pg;

// The code of a column whose values come in binary format (a FETCH from a
// BINARY cursor): its values are handed over as the bytes the server sent,
// since no text converter can read them. get_col_types never gives 0.
constexpr int32_t binary_column = 0;

Ref convert_other(queryObject* self, const PGresult* res, int row, int col, const char* text) {
  // A hook installed by an earlier value's callback applies at once; hold it,
  // since the hook may replace itself while it runs.
  Ref hook = Ref::newref(self->pgcnx->cast_hook);
  Oid oid = PQftype(res, col);
  Ref value = decode_or_bytes(text, PQgetlength(res, row, col), self->encoding);
  if (!value || !hook) return value;
  Ref type = Ref::steal(PyLong_FromUnsignedLong(oid));
  if (!type) return type;
  PyObject* args[] = {value.get(), type.get()};
  return Ref::steal(PyObject_Vectorcall(hook.get(), args, 2, nullptr));
}

// libpq gives a null value as empty text, so only empty values need the
// null test.
inline bool is_null(const PGresult* res, int row, int col, const char* text) {
  return text[0] == '\0' && PQgetisnull(res, row, col);
}

inline Ref convert_value(queryObject* self, const PGresult* res, int row, int col, int32_t code) {
  const char* text = PQgetvalue(res, row, col);
  if (is_null(res, row, col, text)) return Ref::newref(Py_None);
  switch (code) {
    case CAST_INT:
    case CAST_LONG:
      return int_from_text(text);
    case CAST_BOOL:
      return bool_from_byte(text[0]);
    case CAST_TEXT:
      return decode_or_bytes(text, PQgetlength(res, row, col), self->encoding);
    case CAST_BYTEA:
      return bytea_from_text(text, static_cast<size_t>(PQgetlength(res, row, col)));
    case CAST_OTHER:
      return convert_other(self, res, row, col, text);
    case CAST_JSON:
      return cast_sized_text(text, PQgetlength(res, row, col), self->encoding, code);
    case binary_column:
      return Ref::steal(PyBytes_FromStringAndSize(text, PQgetlength(res, row, col)));
    default:  // codes 3 to 5; arrays are converted by Retrieval::convert
      return cast_unsized_simple(text, code);
  }
}

// The list of rows at its final size, and the column codes. Array values are
// built untracked and their rows left untracked as well, so that the
// collector does not rescan the growing result again and again; finish()
// hands everything to the collector in one pass.
struct Retrieval {
  Ref rows;
  Scratch<int32_t> types;
  int ntuples;
  int nfields;
  bool arrays = false;
  bool instances = false;  // rows are instances of a tuple subclass

  bool start(const PGresult* res) {
    ntuples = PQntuples(res);
    nfields = PQnfields(res);
    rows = Ref::steal(PyList_New(ntuples));
    if (!rows) return false;
    hide(rows.get());
    types = get_col_types(res, nfields);
    if (!types) return false;
    for (int j = 0; j < nfields; ++j) {
      if (PG_UNLIKELY(PQfformat(res, j) != 0)) types.get()[j] = binary_column;
      arrays |= (types.get()[j] & CAST_ARRAY) != 0;
    }
    return true;
  }

  inline Ref convert(queryObject* self, const PGresult* res, int row, int col) {
    const int32_t code = types.get()[col];
    if (PG_UNLIKELY(code & CAST_ARRAY)) {
      const char* text = PQgetvalue(res, row, col);
      if (is_null(res, row, col, text)) return Ref::newref(Py_None);
      return cast_array(text, static_cast<size_t>(PQgetlength(res, row, col)), self->encoding, code, nullptr,
                        '\0', false);
    }
    return convert_value(self, res, row, col, code);
  }

  PyObject* finish_tuples() {
    if (arrays || instances) {
      for (int i = 0; i < ntuples; ++i) {
        PyObject* row = PyList_GET_ITEM(rows.get(), i);
        for (int j = 0; arrays && j < nfields; ++j) {
          if (types.get()[j] & CAST_ARRAY) track_lists(PyTuple_GET_ITEM(row, j));
        }
        if (instances) {
          show(row);
        } else {
          show_row(row, nfields);
        }
      }
    }
    show(rows.get());
    return rows.release();
  }

  PyObject* finish_dicts() {
    if (arrays) {
      for (int i = 0; i < ntuples; ++i) {
        PyObject* row = PyList_GET_ITEM(rows.get(), i);
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        bool track = false;
        while (PyDict_Next(row, &pos, &key, &value)) {
          track_lists(value);
          track |= needs_tracking(value);
        }
        if (track) show(row);
      }
    }
    show(rows.get());
    return rows.release();
  }
};

// Rows as tuples, or with `row_type` (a subclass of tuple) as its instances,
// made as tuple.__new__(row_type, values) makes them: without calling the
// class, and tracked by the collector, as instances of a class are. They are
// tracked in one pass at the end, so that the collections that the growing
// result sets off do not scan it again and again.
PyObject* get_result(queryObject* self, PyTypeObject* row_type = nullptr) {
  const PGresult* res = self->result;
  Retrieval r;
  if (!r.start(res)) return nullptr;
  r.instances = row_type != nullptr;
  for (int i = 0; i < r.ntuples; ++i) {
    Ref row = Ref::steal(row_type ? row_type->tp_alloc(row_type, r.nfields) : PyTuple_New(r.nfields));
    if (!row) return nullptr;
    if (r.nfields || row_type) hide(row.get());
    for (int j = 0; j < r.nfields; ++j) {
      Ref value = r.convert(self, res, i, j);
      if (PG_UNLIKELY(!value)) return nullptr;
      PyTuple_SET_ITEM(row.get(), j, value.release());
    }
    if (!row_type && r.nfields && !r.arrays) show_row(row.get(), r.nfields);
    PyList_SET_ITEM(r.rows.get(), i, row.release());
  }
  return r.finish_tuples();
}

// Column names decoded once per call, at their first use.
class Keys {
 public:
  explicit Keys(int n) : n_(n), keys_(scratch_alloc<PyObject*>(static_cast<size_t>(n))) {
    if (keys_) std::fill_n(keys_.get(), n, nullptr);
  }
  ~Keys() {
    if (!keys_) return;
    for (int i = 0; i < n_; ++i) Py_XDECREF(keys_.get()[i]);
  }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  bool ok() const { return static_cast<bool>(keys_); }
  // Borrowed; null with an exception set.
  PyObject* get(const PGresult* res, int col, int encoding) {
    PyObject*& key = keys_.get()[col];
    if (PG_UNLIKELY(!key)) key = server_text(PQfname(res, col), encoding).release();
    return key;
  }

 private:
  int n_;
  Scratch<PyObject*> keys_;
};

}  // namespace

PyObject* queryGetResult(queryObject* self, PyObject*) { return get_result(self); }

PyObject* queryDictResult(queryObject* self, PyObject*) {
  const PGresult* res = self->result;
  Retrieval r;
  if (!r.start(res)) return nullptr;
  Keys keys(r.nfields);
  if (!keys.ok()) return PyErr_NoMemory();
  // From the second row on, each dict starts as a copy of one that maps the
  // keys to None: copying a dict of the same keys is a block copy of its
  // table, and storing a value under a present key needs no insertion.
  Ref templ;
  for (int i = 0; i < r.ntuples; ++i) {
    Ref row = Ref::steal(templ ? PyDict_Copy(templ.get()) : _PyDict_NewPresized(r.nfields));
    if (!row) return nullptr;
    for (int j = 0; j < r.nfields; ++j) {
      Ref value = r.convert(self, res, i, j);
      if (PG_UNLIKELY(!value)) return nullptr;
      PyObject* key = keys.get(res, j, self->encoding);
      if (PG_UNLIKELY(!key)) return nullptr;
      if (PG_UNLIKELY(PyDict_SetItem(row.get(), key, value.get()) < 0)) return nullptr;
    }
    // An untracked array value makes the dict track itself; keep it out
    // until finish_dicts() like the tuples.
    if (r.arrays) hide(row.get());
    PyList_SET_ITEM(r.rows.get(), i, row.release());
    // The first row has decoded every key.
    if (i == 0 && r.ntuples > 1) {
      templ = Ref::steal(PyDict_New());
      if (!templ) return nullptr;
      for (int j = 0; j < r.nfields; ++j) {
        if (PyDict_SetItem(templ.get(), keys.get(res, j, self->encoding), Py_None) < 0) return nullptr;
      }
    }
  }
  return r.finish_dicts();
}

PyObject* queryTupleResult(queryObject* self, PyObject* cls) {
  if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyTuple_Type)) {
    PyErr_SetString(PyExc_TypeError, "Method tupleresult() expects a subclass of tuple as argument");
    return nullptr;
  }
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  if (type == &PyTuple_Type) return get_result(self);
  // The class must outlive the call, whatever a conversion callback does.
  Ref hold = Ref::newref(cls);
  // tuple.__new__ itself refuses the subclasses whose instances are more
  // than a tuple inside (struct sequences such as os.stat_result): ask it.
  PyObject* tuple_type = reinterpret_cast<PyObject*>(&PyTuple_Type);
  Ref probe = Ref::steal(PyObject_CallMethod(tuple_type, "__new__", "(O())", cls));
  if (!probe) return nullptr;
  return get_result(self, type);
}

PyObject* queryNamedResult(queryObject* self, PyObject*) {
  if (!settings::namedresult) return get_result(self);
  Ref func = Ref::newref(settings::namedresult);
  return PyObject_CallOneArg(func.get(), reinterpret_cast<PyObject*>(self));
}
