// The Python classes and functions the dumpers and loaders use, imported
// once when the module is initialised and held for the life of the process:
// module state of the typed adaptation alone (the core has none like it),
// kept in one table.
#pragma once

#include "module/module.h"

// The header defines a static pointer that only some files use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

namespace pg::adapt {

struct Imports {
  PyDateTime_CAPI* datetime;  // date, time, datetime, timedelta, timezone
  PyObject* decimal;          // decimal.Decimal
  PyObject* uuid;             // uuid.UUID
  PyObject* ipv4_address;     // the ipaddress classes the dumpers recognise
  PyObject* ipv6_address;
  PyObject* ipv4_interface;
  PyObject* ipv6_interface;
  PyObject* ipv4_network;
  PyObject* ipv6_network;
  PyObject* ip_address;       // and the ipaddress functions the loaders call
  PyObject* ip_interface;
  PyObject* ip_network;
  PyObject* json_dumps;       // json.dumps
  PyObject* json_loads;       // json.loads
  PyObject* zoneinfo;         // zoneinfo.ZoneInfo
  PyObject* enum_type;        // enum.Enum: members without a value type go by name
  PyObject* str_raza_json;    // interned names: the Json wrapper's attributes,
  PyObject* str_obj;          // the datetime methods called
  PyObject* str_dumps;
  PyObject* str_utcoffset;
  PyObject* str_astimezone;
  PyObject* str_fromutc;
  PyObject* str_name;
  PyObject* str_int;  // uuid.UUID's value as an int
};
extern Imports imports;

// Fills `imports` (once; later calls find it filled). -1 with an exception
// set.
int init_imports();

}  // namespace pg::adapt
