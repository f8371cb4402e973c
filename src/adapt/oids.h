// Type OIDs of the built-in types the dumpers send and the loaders know, one
// name each, and the catalog facts both halves read: the array type of an
// element type and back, and the name a message gives a type.
#pragma once

#include "module/module.h"

namespace pg::adapt {

enum : Oid {
  kOidUnknown = 0,  // let the server infer the type
  kOidBool = 16,
  kOidBytea = 17,
  kOidChar = 18,  // "char", one byte
  kOidName = 19,
  kOidInt8 = 20,
  kOidInt2 = 21,
  kOidInt4 = 23,
  kOidText = 25,
  kOidOid = 26,
  kOidJson = 114,
  kOidBox = 603,
  kOidCidr = 650,
  kOidFloat4 = 700,
  kOidFloat8 = 701,
  kOidUnknownLiteral = 705,  // the type of an untyped literal
  kOidInet = 869,
  kOidBpchar = 1042,
  kOidVarchar = 1043,
  kOidDate = 1082,
  kOidTime = 1083,
  kOidTimestamp = 1114,
  kOidTimestamptz = 1184,
  kOidInterval = 1186,
  kOidTimetz = 1266,
  kOidNumeric = 1700,
  kOidUuid = 2950,
  kOidJsonb = 3802,

  // The array types of the element types the dumpers send.
  kOidBoolArray = 1000,
  kOidByteaArray = 1001,
  kOidInt4Array = 1007,
  kOidTextArray = 1009,
  kOidInt8Array = 1016,
  kOidFloat8Array = 1022,
  kOidCidrArray = 651,
  kOidInetArray = 1041,
  kOidTimestampArray = 1115,
  kOidDateArray = 1182,
  kOidTimeArray = 1183,
  kOidTimestamptzArray = 1185,
  kOidIntervalArray = 1187,
  kOidNumericArray = 1231,
  kOidTimetzArray = 1270,
  kOidUuidArray = 2951,
  kOidJsonbArray = 3807,
};

// The element type of a built-in array type, or 0.
Oid array_element(Oid array);
// The array type of a built-in element type, or 0 (the server infers it).
Oid array_type(Oid element);
// The SQL name of a type the loaders or dumpers know ("timestamptz",
// "date[]"), or null.
const char* type_name(Oid oid);

}  // namespace pg::adapt
