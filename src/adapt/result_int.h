// Shared between the files of the result half only.
#pragma once

#include <Python.h>

namespace pg::adapt {

// typed_query(cnx, sql): runs SQL without parameters, returns a TypedResult.
PyObject* pgTypedQuery(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// typed_query_all(cnx, sql): typed_query() keeping the result of every
// statement of the text, a list of TypedResults.
PyObject* pgTypedQueryAll(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// typed_execute_binary(cnx, sql, params=None, adapters=None): typed_execute()
// with every result column in the binary format.
PyObject* pgTypedExecuteBinary(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// copy_parse_binary(data, oids, cnx): rows of COPY BINARY data, loaded by the
// binary loaders of the declared types.
PyObject* pgCopyParseBinary(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace pg::adapt
