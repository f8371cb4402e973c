// Shared between the files of the connection folder only.
#pragma once

#include "connection/connection.h"

namespace pg {

// A new, unconnected Connection record (cnx null), or null with an exception.
connObject* new_connection();
// PQfinish with the interpreter lock released.
void finish_unlocked(PGconn* cnx);

}  // namespace pg
