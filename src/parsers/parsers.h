// The literal parsers: arrays (also used by row retrieval), records, hstore.
// Each works on a byte span and never reads past it.
#pragma once

#include "module/module.h"

#include <cstdint>

namespace pg {

// Parses an array literal into nested lists. `cast_code` 0 means: elements
// are decoded text (bytes for pg_encoding_ascii), passed through `cast_func`
// if given; otherwise a ColumnCast code (with or without CAST_ARRAY) decides.
// `delim` 0 stands for ','. With `tracked` false the lists are left out of
// the cyclic collector: the caller must hand them to it (track_lists) before
// they reach Python code.
Ref cast_array(const char* text, size_t length, int encoding, int32_t cast_code,
               PyObject* cast_func, char delim, bool tracked = true);

// Converts one array element: its text with the quoting and escaping
// removed (not NUL-terminated) into a new value, or null with an exception
// set. `context` is passed through unchanged.
struct ElementConverter {
  Ref (*convert)(const void* context, const char* text, size_t length);
  const void* context;
};

// As cast_array above, with every non-null element converted by `converter`.
Ref cast_array(const char* text, size_t length, const ElementConverter& converter, char delim, bool tracked);

// Tracks an untracked list made by cast_array and every untracked list
// nested in it. Anything else is left alone.
void track_lists(PyObject* value);

// Parses a record literal into a tuple. `cast` is null (fields are decoded
// text, bytes for pg_encoding_ascii), a callable applied to every non-null
// field, or a non-empty list or tuple of callables or None, one per column.
// `delim` 0 stands for ','.
Ref cast_record(const char* text, size_t length, int encoding, PyObject* cast, char delim);

// Parses an hstore literal into a dict. Keys and values are decoded in
// `encoding`; text that does not decode stays bytes.
Ref cast_hstore(const char* text, size_t length, int encoding);

}  // namespace pg

// ---- Module functions ----
PyObject* pgCastArray(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pgCastRecord(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pgCastHStore(PyObject* self, PyObject* arg);
