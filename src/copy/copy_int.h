// Shared between the files of the copy folder only.
#pragma once

#include "copy/copy.h"

namespace pg {

// Turns a table reference (an optionally schema-qualified name, optionally
// followed by a parenthesised column list) into the statement
// `copy <name> [(<columns>)] from stdin`, every identifier double-quoted so
// the name cannot carry any other SQL. Unquoted parts fold to lower case as
// the server would fold them. `name` is UTF-8 text of `length` bytes; the
// statement comes back NUL-terminated, UTF-8 as well. Returns an empty owner
// with ValueError set when the text is not such a reference.
Scratch<char> copy_statement(const char* name, Py_ssize_t length);

}  // namespace pg
