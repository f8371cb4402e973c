// Shared between the files of the connection folder only.
#pragma once

#include "connection/connection.h"

namespace pg {

// A new, unconnected Connection record (cnx null), or null with an exception.
connObject* new_connection();
// Raises InternalError for a connection that could not be made (or made
// again): libpq's message, or "Cannot connect" when it gives none.
void raise_connection_error(PGconn* cnx, bool timed_out);
// PQfinish with the interpreter lock released.
void finish_unlocked(PGconn* cnx);

// Takes the notices queued on the connection; the caller holds its handle.
NoticeQueue* take_notices(connObject* conn) noexcept;
// Hands each queued notice to the connection's receiver and frees the queue.
// Called with the interpreter lock and no lock of the connection. A pending
// exception is kept.
void deliver_notices(connObject* conn, NoticeQueue* queue) noexcept;
// Frees notices that will never be delivered (the connection is going away).
void free_notices(connObject* conn) noexcept;

}  // namespace pg
