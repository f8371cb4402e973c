// Connection strings read by libpq's own parser, for the packages that build
// conninfo strings from keywords (pg.make_dsn and the connect functions).
#pragma once

#include <Python.h>

namespace pg::conninfo {

// Registers conninfo_parse() on the module; -1 on error.
int init(PyObject* module);

}  // namespace pg::conninfo
