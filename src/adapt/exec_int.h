// Shared by the files of the execution half: argument checks, parameter sets
// dumped ahead of sending, raising a failed result with its diagnostics, and
// the end of a COPY that a typed execution started by accident. (What an
// earlier command left behind is cleared by pg::discard_pending().)
#pragma once

#include "adapt/adapt.h"
#include "adapt/dump.h"

#include <vector>

namespace pg::adapt {

// The statement sizes libpq accepts.
constexpr Py_ssize_t kMaxParams = 65535;

// Whether a call got from `min` to `max` positional arguments; TypeError
// "name() takes from min to max positional arguments" otherwise.
bool positional_count(Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max, const char* function);
// The connection of a call: a _pg.Connection that is open. TypeError
// otherwise ("Connection is not valid" once closed).
connObject* connection_arg(PyObject* arg, const char* function);
// None or a mapping {type: callable}: a dict of it in `adapters`, left
// empty for None or an empty mapping. False with TypeError for anything else.
bool adapters_arg(PyObject* arg, const char* function, Ref& adapters);
// The SQL text: bytes as they are, str in the client encoding; `holder`
// keeps it alive. NUL raises ValueError, other types TypeError with
// `type_error` as its message.
bool sql_arg(PyObject* sql, int encoding, const char* type_error, Ref& holder, const char*& text);

// Parameter sets dumped before anything is sent: the bytes of all values in
// one buffer, one Dumped per parameter.
class ParamBatch {
 public:
  // Dumps one parameter sequence (None: no parameters). Every set must have
  // the length of the first.
  bool add(PyObject* params, DumpContext& ctx);
  Py_ssize_t sets() const { return sets_; }
  int width() const { return width_; }
  const Dumped* set(Py_ssize_t i) const {
    return reinterpret_cast<const Dumped*>(slots_.data()) + i * width_;
  }
  const char* bytes() const { return bytes_.data(); }
  // Makes parameter k of set i, an int4, the int8 of a statement prepared
  // with that type: a binary int4 is then sent in all eight of its bytes.
  void widen(Py_ssize_t i, int k);

 private:
  bool add_value(PyObject* value, DumpContext& ctx);
  ByteBuffer bytes_;
  ByteBuffer slots_;  // Dumped records
  Py_ssize_t sets_ = 0;
  int width_ = -1;
};

// The four parameter arrays of PQsendQueryParams for one set of a batch.
class SendArrays {
 public:
  bool allocate(int width);
  // Points the arrays at set `i` (touches no Python object). With `shape`,
  // the set the statement was prepared for: a binary int4 where it has an
  // int8 goes in eight bytes (see fits()).
  void fill(const ParamBatch& batch, Py_ssize_t i, const Dumped* shape = nullptr);
  const Oid* types() const { return types_; }
  const char* const* values() const { return values_; }
  const int* lengths() const { return lengths_; }
  const int* formats() const { return formats_; }

 private:
  Scratch<char> block_;
  Oid* types_ = nullptr;
  const char** values_ = nullptr;
  int* lengths_ = nullptr;
  int* formats_ = nullptr;
};

// Raises the exception for a failed result: the class from its SQLSTATE
// (OperationalError when the connection is gone), the server's message in
// `encoding`, and the attributes `sqlstate` and `diag`.
void raise_result_error(PGconn* cnx, const PGresult* result, int encoding);
// Raises OperationalError with libpq's message for a connection that could
// not run the statement (lost, or not open). Not to be confused with
// raise_cannot_connect() of connect() and reset().
void raise_unusable_connection(PGconn* cnx, int encoding);

// Finishes a COPY that a typed execution started by accident: COPY FROM
// STDIN is ended as failed, COPY TO STDOUT read to its end. `failed` when
// the COPY could not be ended.
Step end_stray_copy(Waiting& w, PGconn* cnx, ExecStatusType status);

// Reads every result of the statement (or text) just sent, waiting on the
// socket; a statement still partly in libpq's buffer (nonblocking mode) is
// sent first, and a failure to send shows in the results. A COPY started by
// accident is ended and noted in `copy_refused`, the first failed result kept
// in `failed`, every other result handed to keep(Result&&). False after an
// interruption.
template <class Keep>
bool collect_results(Waiting& w, PGconn* cnx, Result& failed, bool& copy_refused, Keep&& keep) {
  if (flush(w, cnx) == Step::interrupted) return false;
  for (;;) {
    Result result;
    if (!next_result(w, cnx, result)) return false;
    if (!result) return true;
    const ExecStatusType status = PQresultStatus(result.get());
    switch (status) {
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        copy_refused = true;
        // Asking again in COPY state would give the same result for ever.
        switch (end_stray_copy(w, cnx, status)) {
          case Step::ok:
            continue;
          case Step::failed:
            return true;
          case Step::interrupted:
            return false;
        }
        continue;
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
      case PGRES_FATAL_ERROR:
        if (!failed) failed = std::move(result);
        continue;
      default:
        keep(std::move(result));
    }
  }
}

// The ends of typed_execute() and typed_executemany() once the results are
// read, shared with the non-blocking steps (steps.cpp): the error their
// outcome calls for, or the TypedResult (which releases `hold` first) and
// the total of affected rows.
PyObject* finish_execute(ConnHold& hold, bool sent, bool copy_refused, Result& failed, Result& last, int encoding,
                         const char* function = "typed_execute");
PyObject* finish_executemany(connObject* conn, bool copy, Result& failed, bool broken, long long total,
                             int encoding);

// A list of new TypedResults, one per result, in order (the results are
// taken from `results`). The caller has let the connection go.
PyObject* typed_result_list(connObject* conn, std::vector<Result>& results, int encoding);

// Registers the streaming statement (stream.cpp); -1 on error.
int init_stream(PyObject* module);

// Whether `sql` is a COPY statement (refused by the pipeline before sending).
bool is_copy(const char* sql);
// Whether parameter set `i` can run on the statement prepared for set `prepared`.
bool fits(const ParamBatch& batch, Py_ssize_t prepared, Py_ssize_t i);

// The sets of a pipelined executemany, handed to libpq a piece at a time,
// for typed_executemany() and its non-blocking steps alike. The statement is
// parsed once, as the unnamed prepared statement, and again only for a set
// whose types do not fit it (fits()). libpq sends at the end of every
// message once its buffer holds 8 KiB; when the socket is full, each such
// try is a failed send and a failed read. So a piece stays within 8 KiB, and
// the caller pushes it out, waiting while the socket is full, before it
// queues the next: one send for each piece, and none that fails.
class SetQueue {
 public:
  // Queues the next piece (touches no Python object). False when libpq
  // refused a message: its error message says why.
  bool queue(PGconn* cnx, const char* sql, const ParamBatch& batch, SendArrays& arrays);
  bool done(const ParamBatch& batch) const { return next_ >= batch.sets(); }
  // Gives up the sets not yet queued.
  void stop(const ParamBatch& batch) { next_ = batch.sets(); }
  // The statement is cancelled: in place of the sets left, a statement that
  // fails as a cancelled one does is queued with the sync point, so that the
  // sets already sent cannot commit even when the server ignored the cancel
  // request (it does between two statements) and the pipeline is left
  // unfinished. With `cnx` null (the pipeline has not begun) that is left to
  // the first queue(). False when libpq refused it.
  bool cancel(PGconn* cnx, const ParamBatch& batch);

 private:
  Py_ssize_t next_ = 0;       // the first set not queued
  Py_ssize_t prepared_ = -1;  // the set the statement was last prepared for
  size_t sql_length_ = 0;
  bool cancelled_ = false;
};

// Registers the non-blocking steps (steps.cpp); -1 on error.
int init_steps(PyObject* module);
// Registers copy_format_binary() (copy_format_binary.cpp); -1 on error.
int init_copy_binary(PyObject* module);

}  // namespace pg::adapt

// ---- Module functions of the execution half ----
PyObject* pgTypedExecute(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* pgTypedDrain(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* pgTypedExecutemany(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* pgTypedExecutemanyResults(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* pgCopyFormatRows(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
