// COPY streaming on a Source: putdata() sends data during COPY FROM STDIN and
// ends it, getdata() receives rows during COPY TO STDOUT. The data pass
// through unchanged. The calls that wait on the network go through the
// connection's waiting path while this thread holds the connection.
#include "source/source_int.h"

#include <cstdlib>

using namespace pg;

namespace {

PyObject* raise_not_in_state(const char* message) {
  PyErr_Clear();  // replaces whatever the state check raised
  PyErr_SetString(PyExc_OSError, message);
  return nullptr;
}

// Leaves the Source without result once its COPY is over.
void copy_over(sourceObject* self) {
  set_source_result(self, nullptr);
  self->result_type = RESULT_EMPTY;
}

// The outcome of a COPY from every result that followed its end: the row
// count of the COPY's own result, or OSError with the first error (with
// `failure` as the text when given), carrying the server's `sqlstate` and
// `diag`. The caller holds the connection.
PyObject* copy_outcome(PGconn* cnx, const Result& first_error, const Result& first_ok, PyObject* failure) {
  if (!first_error && first_ok) {
    const char* tuples = PQcmdTuples(first_ok.get());
    return PyLong_FromLongLong(*tuples ? std::strtoll(tuples, nullptr, 10) : -1);
  }
  if (failure) {
    PyErr_SetObject(PyExc_OSError, failure);
    return nullptr;
  }
  const char* message = first_error ? PQresultErrorMessage(first_error.get()) : "";
  if (!*message) message = PQerrorMessage(cnx);
  if (!first_error) {
    raise_message(PyExc_OSError, message, PQclientEncoding(cnx));
    return nullptr;
  }
  // The server's error keeps its SQLSTATE and diagnostics, so that a caller
  // can tell a duplicate key from bad data.
  const char* sqlstate = PQresultErrorField(first_error.get(), PG_DIAG_SQLSTATE);
  raise_with_result(PyExc_OSError, message, PQclientEncoding(cnx), sqlstate, first_error.get());
  return nullptr;
}

}  // namespace

PyObject* sourcePutData(sourceObject* self, PyObject* buffer) {
  if (!check_source_obj(self, CHECK_CNX)) return nullptr;

  Ref data;  // keeps the data to send alive; null at the end of the data
  const char* bytes = nullptr;
  Py_ssize_t length = 0;
  Ref failure;  // str() of the exception that aborts the COPY
  Ref failure_bytes;
  if (PyBytes_Check(buffer)) {
    data = Ref::newref(buffer);
    bytes = PyBytes_AS_STRING(buffer);
    length = PyBytes_GET_SIZE(buffer);
  } else if (PyUnicode_Check(buffer)) {
    const int encoding = read_client_encoding(self->pgcnx);
    if (encoding < 0) return nullptr;
    if (PyUnicode_IS_COMPACT_ASCII(buffer) &&
        (encoding == pg_encoding_utf8 || encoding == pg_encoding_latin1 || encoding == pg_encoding_ascii)) {
      // ASCII text is its own encoding in these: sent from the str itself.
      data = Ref::newref(buffer);
      bytes = static_cast<const char*>(PyUnicode_DATA(buffer));
      length = PyUnicode_GET_LENGTH(buffer);
    } else {
      data = get_encoded_string(buffer, encoding);
      if (!data) return nullptr;
      bytes = PyBytes_AS_STRING(data.get());
      length = PyBytes_GET_SIZE(data.get());
    }
  } else if (buffer == Py_None) {
    // end of data
  } else if (PyExceptionInstance_Check(buffer) || PyExceptionClass_Check(buffer)) {
    failure = Ref::steal(PyObject_Str(buffer));
    if (!failure) return nullptr;
    const int encoding = read_client_encoding(self->pgcnx);
    if (encoding < 0) return nullptr;
    failure_bytes = get_encoded_string(failure.get(), encoding);
    if (!failure_bytes) return nullptr;
  } else {
    PyErr_SetString(PyExc_TypeError, "Method putdata() expects a buffer, None or an exception as argument");
    return nullptr;
  }

  ConnHold hold;
  if (!hold.acquire(self->pgcnx, HoldMode::exclusive)) return nullptr;
  if (!check_source_obj(self, CHECK_CNX | CHECK_RESULT) || PQresultStatus(self->result) != PGRES_COPY_IN) {
    return raise_not_in_state("Connection is invalid or not in copy_in state");
  }
  PGconn* cnx = self->pgcnx->cnx;

  if (data) {
    if (length == 0) Py_RETURN_NONE;
    const int sent = put_copy_data(hold, bytes, static_cast<size_t>(length));
    if (sent == 0) {  // interrupted: the COPY has been cancelled
      copy_over(self);
      return nullptr;
    }
    if (sent < 0) {
      raise_message(PyExc_OSError, PQerrorMessage(cnx), PQclientEncoding(cnx));
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  // libpq takes the failure message as a C string; it ends at a NUL byte.
  const char* message = failure_bytes ? PyBytes_AS_STRING(failure_bytes.get()) : nullptr;
  Result first_error, first_ok;
  const int ended = end_copy(hold, message, first_error, first_ok);
  if (ended < 0) {
    raise_message(PyExc_OSError, PQerrorMessage(cnx), PQclientEncoding(cnx));
    return nullptr;
  }
  copy_over(self);
  if (ended == 0) return nullptr;  // interrupted
  return copy_outcome(cnx, first_error, first_ok, failure.get());
}

PyObject* sourceGetData(sourceObject* self, PyObject* args) {
  if (!check_source_obj(self, CHECK_CNX)) return nullptr;
  int decode = 0;
  if (!PyArg_ParseTuple(args, "|i", &decode)) return nullptr;

  ConnHold hold;
  if (!hold.acquire(self->pgcnx, HoldMode::exclusive)) return nullptr;
  if (!check_source_obj(self, CHECK_CNX | CHECK_RESULT) || PQresultStatus(self->result) != PGRES_COPY_OUT) {
    return raise_not_in_state("Connection is invalid or not in copy_out state");
  }
  PGconn* cnx = self->pgcnx->cnx;

  PqBuffer<char> row;
  const int length = get_copy_data(hold, row);
  if (PG_LIKELY(length > 0)) {
    const int encoding = PQclientEncoding(cnx);
    // The row is ours now; a Python codec may use the connection again.
    hold.release();
    if (decode) return get_decoded_string(row.get(), length, encoding).release();
    return PyBytes_FromStringAndSize(row.get(), length);
  }
  if (length == -1) {
    Result first_error, first_ok;
    const bool collected = copy_results(hold, first_error, first_ok);
    copy_over(self);
    if (!collected) return nullptr;  // interrupted
    return copy_outcome(cnx, first_error, first_ok, nullptr);
  }
  if (length == -3) {  // interrupted: the COPY has been cancelled
    copy_over(self);
    return nullptr;
  }
  raise_message(PyExc_OSError, PQerrorMessage(cnx), PQclientEncoding(cnx));
  return nullptr;
}
