// The one table of imported classes and functions of the typed adaptation.
#include "adapt/imports.h"

#include <utility>

namespace pg::adapt {

// Gathers the Python objects that the dumpers and loaders share into one global table that starts
// out all null, where null means not filled yet. init_imports() fills it in three steps: the
// datetime C API, the imported attributes, then the interned method and attribute names. It has to
// succeed before other code uses a field.
Imports imports = {};

namespace {

// `module.name`, a new reference; null with an exception set.
Ref import_attr(const char* module, const char* name) {
  // The module reference is dropped on return; the attribute carries a reference of its own.
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return Ref();
  return Ref::steal(PyObject_GetAttrString(mod.get(), name));
}

}  // namespace

// A failure leaves the slots already filled in place, so a later call resumes at the first empty
// one.
int init_imports() {
  if (!imports.datetime) {
    // Kept in the shared table because the static pointer in datetime.h is separate for each
    // source file.
    imports.datetime = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (!imports.datetime) return -1;
  }
  struct Import {
    PyObject** slot;
    const char* module;
    const char* name;
  };
  const Import table[] = {
      {&imports.decimal, "decimal", "Decimal"},
      {&imports.uuid, "uuid", "UUID"},
      {&imports.ipv4_address, "ipaddress", "IPv4Address"},
      {&imports.ipv6_address, "ipaddress", "IPv6Address"},
      {&imports.ipv4_interface, "ipaddress", "IPv4Interface"},
      {&imports.ipv6_interface, "ipaddress", "IPv6Interface"},
      {&imports.ipv4_network, "ipaddress", "IPv4Network"},
      {&imports.ipv6_network, "ipaddress", "IPv6Network"},
      {&imports.ip_address, "ipaddress", "ip_address"},
      {&imports.ip_interface, "ipaddress", "ip_interface"},
      {&imports.ip_network, "ipaddress", "ip_network"},
      {&imports.json_dumps, "json", "dumps"},
      {&imports.json_loads, "json", "loads"},
      {&imports.zoneinfo, "zoneinfo", "ZoneInfo"},
      {&imports.enum_type, "enum", "Enum"},
  };
  // Held for the life of the process, like the module's exception classes.
  for (const Import& i : table) {
    // Overwriting a filled slot would leak the reference it owns.
    if (*i.slot) continue;
    Ref value = import_attr(i.module, i.name);
    if (!value) return -1;
    *i.slot = value.release();
  }
  const std::pair<PyObject**, const char*> names[] = {
      {&imports.str_raza_json, "__raza_json__"},
      {&imports.str_obj, "obj"},
      {&imports.str_dumps, "dumps"},
      {&imports.str_utcoffset, "utcoffset"},
      {&imports.str_astimezone, "astimezone"},
      {&imports.str_fromutc, "fromutc"},
      {&imports.str_name, "name"},
      {&imports.str_int, "int"},
  };
  for (const auto& [slot, text] : names) {
    // Interned names let attribute lookups match by pointer before comparing text.
    if (*slot) continue;
    *slot = PyUnicode_InternFromString(text);
    if (!*slot) return -1;
  }
  return 0;
}

}  // namespace pg::adapt
