// Loaders of values in the binary format: the signature of the text loaders
// (the value's bytes and length in, a new value out), chosen once per column,
// and giving exactly the values and errors the text loaders give for the text
// the server would have sent instead.
#pragma once

#include "adapt/load.h"

namespace pg::adapt {

// Fills in the binary loaders of `column` for `oid`. False when the type has
// none: a type the text path leaves as text or reads in a way the binary form
// cannot repeat, or timestamptz in a session zone that zoneinfo cannot read
// (the text would show the server's offset, which the binary value lacks).
// `zone` is BORROWED: the session ZoneInfo, None, or null; the column keeps it.
bool choose_binary_loader(Column& column, Oid oid, PyObject* zone);

// Whether a column of `oid` can be read in binary in a session with `zone`.
bool has_binary_loader(Oid oid, PyObject* zone);

}  // namespace pg::adapt
