// Shared between the files of the connection folder only.
#pragma once

#include "connection/connection.h"

#include <string>

namespace pg {

// A new, unconnected Connection record (cnx null), or null with an exception.
connObject* new_connection();
// ---- Opening a connection and opening it again (connect.cpp) ----

// How opening a connection (or opening it again) ended.
enum class Opened { done, failed, interrupted };

// Opens a connection from PQconnectStartParams's `keys` and `values` (dbname
// expanded), waiting interruptibly. With connect_timeout, each host and each
// address of a host name has that long before the next one is tried, as in
// libpq's PQconnectdb. `done`: `cnx` is the connection, in libpq's
// nonblocking mode, and `plan` what reset() needs (null without
// connect_timeout). `failed`: `message` is libpq's account of every attempt.
// `interrupted`: an exception is set (a signal handler's, or MemoryError).
// `cnx` is to be finished unless `done`.
[[nodiscard]] Opened open_connection(const char* const* keys, const char* const* values, PGconn*& cnx,
                                     ConnectPlan*& plan, std::string& message);

// reset(): the connection is closed and opened again with its options, as
// open_connection() opens it. On failure, as after an interruption, it is
// left without a server (CONNECTION_BAD, its socket closed), where every
// statement fails at once and another reset() may succeed.
[[nodiscard]] Opened reset_connection(ConnHold& hold, std::string& message);

// Frees the plan of a connection.
void free_plan(ConnectPlan* plan) noexcept;

// Raises InternalError for a connection that could not be made (or made
// again): `message`, or "Cannot connect" when it is empty.
void raise_cannot_connect(PGconn* cnx, const std::string& message);

// ---- Cancel requests (cancel.cpp) ----

// Lets the connection's cancel request go on without it (its session is
// going away).
void drop_cancel(connObject* conn) noexcept;
// cancel(): sends a cancel request for the connection's statement, which
// another thread may be running, and waits for it interruptibly. Returns
// PQcancel's outcome (1 sent, 0 not), or -1 with the exception of a signal
// handler that raised meanwhile. Called with the interpreter lock.
[[nodiscard]] int cancel_now(connObject* conn);

// The libpq notice callback of the connections (notice.cpp).
PQnoticeReceiver notice_callback() noexcept;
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
