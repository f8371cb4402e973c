// Loaders by type OID: one plain function per type, all of one signature,
// chosen once per column and applied to every value of it. Shared by the
// TypedResult type and the array loader.
#pragma once

#include <cstddef>

#include "adapt/imports.h"
#include "adapt/oids.h"
#include "module/module.h"


namespace pg::adapt {

struct Column;

// Text of one non-null value (not necessarily NUL-terminated) in, new value
// out; null with an exception set.
using Loader = Ref (*)(const char* text, size_t length, const Column& column);

// What a loader needs to know about its column. Built per fetch() call; the
// objects it points to are held by the caller for the length of the call.
struct Column {
  Loader load;             // the value as a whole
  Loader element;          // arrays: each non-null element
  PyObject* func;          // BORROWED user loader (load_user), or null
  PyObject* zone;          // BORROWED session ZoneInfo for timestamptz, or null
  const PGresult* result;  // for the column's name in error messages
  int index;
  int encoding;
  Oid oid;
  Oid element_oid;  // binary arrays: the element type their header must name
  char delim;       // array element delimiter
};

// Fills in the loaders of `column` for `oid`. `func` (BORROWED, may be null)
// is the user's loader for the column's OID, `element_func` the one for the
// element OID of an array column.
void choose_loader(Column& column, Oid oid, PyObject* func, PyObject* element_func);

// True for timestamptz and its array: columns that need the session zone.
bool needs_zone(Oid oid);

// The session zone for a TimeZone parameter text: a ZoneInfo, or None when
// zoneinfo does not know the name (values then keep their fixed offsets).
// Cached per name. Null only with an exception set (memory).
Ref session_zone(const char* name);

// The loaders' caches, kept for the life of the process.
struct LoaderCaches {
  PyObject* zones;    // dict: TimeZone text -> ZoneInfo or None
  PyObject* offsets;  // dict: offset in seconds -> datetime.timezone
};
extern LoaderCaches caches;

// Fills `imports` and makes the caches; -1 on error.
int init_loaders();

// ---- Used by the date and time loaders (load_datetime.cpp) ----
Ref load_date(const char* text, size_t length, const Column& column);
Ref load_time(const char* text, size_t length, const Column& column);
Ref load_timetz(const char* text, size_t length, const Column& column);
Ref load_timestamp(const char* text, size_t length, const Column& column);
Ref load_timestamptz(const char* text, size_t length, const Column& column);
Ref load_interval(const char* text, size_t length, const Column& column);

// Shared with the binary loaders (load_binary.cpp): the reason a value
// outside Python's range is refused with, and a cached datetime.timezone for
// a fixed offset in seconds east of UTC.
extern const char out_of_range[];
Ref fixed_zone(int seconds);

// Raises DataError "cannot load value '<text>' of column '<name>' (<type>):
// <reason>" and returns null.
Ref refuse_value(const char* text, size_t length, const Column& column, const char* reason);

}  // namespace pg::adapt
