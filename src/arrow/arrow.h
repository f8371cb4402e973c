// Columnar results and bulk ingest through the Arrow C data and C stream
// interfaces: libpq results (text or binary) built into Arrow columns, Arrow batches
// formatted into binary COPY. Registers its names on the module.
#pragma once

#include <Python.h>

namespace pg::arrow {

// Registers the ArrowReader and ArrowWriter types and their functions; -1 on error.
int init(PyObject* module);

}  // namespace pg::arrow
