// Typed adaptation for the DB-API layer: Python values sent as typed
// parameters, results loaded into Python values by type OID. New entry points
// only; the classic interface's functions and settings are untouched.
//
// Two halves meet here: the result half (the TypedResult type and the loaders
// by OID) and the execution half (parameter dumpers, typed execution, the
// pipelined executemany and COPY row formatting). Each registers its own names
// on the module.
#pragma once

#include "connection/connection.h"

namespace pg::adapt {

// Wraps any libpq result of a typed execution (rows or a command) in a new
// TypedResult that keeps the connection alive. Steals `result`.
// Null with an exception set.
PyObject* new_typed_result(connObject* conn, Result result, int encoding);

// The libpq result inside a TypedResult (BORROWED: it lives as long as the
// object) and the client encoding it was read in; null, with no error set,
// for anything that is not a TypedResult.
const PGresult* typed_result_pgresult(PyObject* obj, int* encoding);

// Registers the result half (types and functions) on the module; -1 on error.
int init_result(PyObject* module);
// Registers the execution half on the module; -1 on error.
int init_execute(PyObject* module);

}  // namespace pg::adapt
