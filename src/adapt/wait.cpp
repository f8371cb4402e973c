// The end of a COPY that a typed execution started by accident, waiting
// through the connection's interruptible wait; and typed_drain(), which
// clears what an earlier command left behind (pg::discard_pending()) on its
// own.
#include "adapt/exec_int.h"

#include <poll.h>

namespace pg::adapt {

Step end_stray_copy(Waiting& w, PGconn* cnx, ExecStatusType status) {
  if (status == PGRES_COPY_IN) return fail_copy_in(w, cnx, "COPY FROM STDIN is not supported here");
  if (status == PGRES_COPY_OUT) return skip_copy_out(w, cnx);
  return Step::failed;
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
    Waiting w(&hold);
    if (discard_pending(w, conn) == Step::interrupted || w.interrupted()) {
      cancel_and_drain(w, conn);
      return nullptr;
    }
    status = PQtransactionStatus(conn->cnx);
  }
  return PyLong_FromLong(status);
}
