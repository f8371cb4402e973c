// The wait on a connection's socket while a typed execution runs (kept to
// one function so that it can become the core's interruptible wait), and the
// clearing of results an earlier command left behind.
#include "adapt/exec_int.h"

#include <poll.h>

#include <cerrno>

namespace pg::adapt {

bool wait_socket(PGconn* cnx, bool write) {
  int fd = PQsocket(cnx);
  if (fd < 0) return false;
  pollfd p{fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
  for (;;) {
    int rc = poll(&p, 1, -1);
    // Errors and hang-ups count as readable: libpq's next read reports them.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

void discard_pending(PGconn* cnx) {
  while (PQisBusy(cnx) || PQtransactionStatus(cnx) == PQTRANS_ACTIVE) {
    PGresult* r = PQgetResult(cnx);
    if (!r) return;
    ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) return;
  }
}

}  // namespace pg::adapt
