// The clearing of results an earlier command left behind (a pipeline
// included), and the end of a COPY that a typed execution started by
// accident, both waiting through the connection's interruptible wait; and
// typed_drain(), which does that clearing on its own.
#include "adapt/exec_int.h"

#include <poll.h>

namespace pg::adapt {

bool discard_pending(Waiting& w, PGconn* cnx) {
  // A pipeline that an interrupted typed_executemany gave up on: its sync
  // point is queued, so it is read up to there and left.
  while (PQpipelineStatus(cnx) != PQ_PIPELINE_OFF && PQexitPipelineMode(cnx) != 1) {
    if (PQstatus(cnx) == CONNECTION_BAD) return true;  // the send then says why
    if (flush(w, cnx) == Step::interrupted) return false;
    Result r;
    if (!next_result(w, cnx, r)) return false;
  }
  while (PQisBusy(cnx) || PQtransactionStatus(cnx) == PQTRANS_ACTIVE) {
    Result r;
    if (!next_result(w, cnx, r)) return false;
    if (!r) return true;
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) return true;
  }
  return true;
}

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
    if (!discard_pending(w, conn->cnx) || w.interrupted()) {
      cancel_and_drain(w, conn->cnx);
      return nullptr;
    }
    status = PQtransactionStatus(conn->cnx);
  }
  return PyLong_FromLong(status);
}
