// The wait on a connection's socket while a typed execution runs (kept to
// one function so that it can become the core's interruptible wait), the
// clearing of results an earlier command left behind, and typed_drain(),
// which does that clearing on its own.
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

using namespace pg;
using namespace pg::adapt;

// A finished COPY leaves the server's last messages unread, and libpq then
// reports the connection as active whatever the transaction's state. Reading
// them at once, while the caller still holds the connection, leaves the true
// state for whoever uses the connection next.
PyObject* pgTypedDrain(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "typed_drain() takes exactly 1 argument (%zd given)", nargs);
    return nullptr;
  }
  connObject* conn = connection_arg(args[0], "typed_drain");
  if (!conn) return nullptr;
  ConnHold hold;
  if (!hold_open(hold, conn)) return nullptr;
  PGTransactionStatusType status;
  {
    GilRelease unlocked;
    discard_pending(conn->cnx);
    status = PQtransactionStatus(conn->cnx);
  }
  return PyLong_FromLong(status);
}
