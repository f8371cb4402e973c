// The built-in array types with their element types, and the names of the
// types messages mention. Catalog data: the array OIDs appear here only.
#include "adapt/oids.h"

#include <algorithm>
#include <iterator>

namespace pg::adapt {

namespace {

struct ArrayType {
  Oid array;
  Oid element;
};

// Sorted by array OID, for the binary search of array_element(), which runs
// for every column of every fetch. Types without a name of their own are
// loaded as text, element by element.
constexpr ArrayType kArrays[] = {
    {143, 142},
    {199, kOidJson},
    {271, 5069},
    {629, 628},
    {kOidCidrArray, kOidCidr},
    {719, 718},
    {775, 774},
    {791, 790},
    {kOidBoolArray, kOidBool},
    {kOidByteaArray, kOidBytea},
    {1002, 18},
    {1003, 19},
    {1005, kOidInt2},
    {1006, 22},
    {kOidInt4Array, kOidInt4},
    {1008, 24},
    {kOidTextArray, kOidText},
    {1010, 27},
    {1011, 28},
    {1012, 29},
    {1013, 30},
    {1014, 1042},
    {1015, 1043},
    {kOidInt8Array, kOidInt8},
    {1017, 600},
    {1018, 601},
    {1019, 602},
    {1020, kOidBox},
    {1021, kOidFloat4},
    {kOidFloat8Array, kOidFloat8},
    {1027, 604},
    {1028, kOidOid},
    {1034, 1033},
    {1040, 829},
    {kOidInetArray, kOidInet},
    {kOidTimestampArray, kOidTimestamp},
    {kOidDateArray, kOidDate},
    {kOidTimeArray, kOidTime},
    {kOidTimestamptzArray, kOidTimestamptz},
    {kOidIntervalArray, kOidInterval},
    {kOidNumericArray, kOidNumeric},
    {1263, 2275},
    {kOidTimetzArray, kOidTimetz},
    {1561, 1560},
    {1563, 1562},
    {2211, 2206},
    {2287, 2249},
    {2949, 2970},
    {kOidUuidArray, kOidUuid},
    {3221, 3220},
    {3643, 3614},
    {3645, 3615},
    {kOidJsonbArray, kOidJsonb},
    {3905, 3904},
    {3907, 3906},
    {3909, 3908},
    {3911, 3910},
    {3913, 3912},
    {3927, 3926},
    {4073, 4072},
    {5039, 5038},
};
static_assert(std::is_sorted(std::begin(kArrays), std::end(kArrays),
                             [](const ArrayType& a, const ArrayType& b) { return a.array < b.array; }));

}  // namespace

Oid array_element(Oid array) {
  const ArrayType* end = std::end(kArrays);
  const ArrayType* t = std::lower_bound(std::begin(kArrays), end, array,
                                        [](const ArrayType& a, Oid oid) { return a.array < oid; });
  return t != end && t->array == array ? t->element : 0;
}

// Once per list parameter: a short scan, not worth a second table.
Oid array_type(Oid element) {
  for (const ArrayType& t : kArrays) {
    if (t.element == element) return t.array;
  }
  return 0;
}

const char* type_name(Oid oid) {
  switch (oid) {
    case kOidBool: return "bool";
    case kOidBytea: return "bytea";
    case kOidInt8: return "int8";
    case kOidInt2: return "int2";
    case kOidInt4: return "int4";
    case kOidText: return "text";
    case kOidOid: return "oid";
    case kOidJson: return "json";
    case kOidCidr: return "cidr";
    case kOidFloat4: return "float4";
    case kOidFloat8: return "float8";
    case kOidInet: return "inet";
    case kOidDate: return "date";
    case kOidTime: return "time";
    case kOidTimestamp: return "timestamp";
    case kOidTimestamptz: return "timestamptz";
    case kOidInterval: return "interval";
    case kOidTimetz: return "timetz";
    case kOidNumeric: return "numeric";
    case kOidUuid: return "uuid";
    case kOidJsonb: return "jsonb";
    case kOidDateArray: return "date[]";
    case kOidTimeArray: return "time[]";
    case kOidTimetzArray: return "timetz[]";
    case kOidTimestampArray: return "timestamp[]";
    case kOidTimestamptzArray: return "timestamptz[]";
    case kOidIntervalArray: return "interval[]";
    default: return nullptr;
  }
}

}  // namespace pg::adapt
