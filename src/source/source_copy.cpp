// COPY streaming on a Source: putdata() sends data during COPY FROM STDIN and
// ends it, getdata() receives rows during COPY TO STDOUT. The data pass
// through unchanged. The calls that may wait on the network run with the
// interpreter lock released while this thread holds the connection.
#include "source/source_int.h"

#include <algorithm>
#include <cstdlib>

using namespace pg;

namespace {

// The server refuses a single message of a gigabyte or more, so large
// buffers go out in pieces; COPY data is a stream, so where a piece ends
// does not matter. Pieces of this size also keep libpq's output buffer small.
constexpr Py_ssize_t copy_piece = 1 << 20;

PyObject* raise_not_in_state(const char* message) {
  PyErr_Clear();  // replaces whatever the state check raised
  PyErr_SetString(PyExc_OSError, message);
  return nullptr;
}

// The connection's client encoding, read while holding the connection.
bool client_encoding(sourceObject* self, int& encoding) {
  ConnHold hold;
  if (!hold.acquire(self->pgcnx, HoldMode::shared)) return false;
  if (!check_source_obj(self, CHECK_CNX)) return false;
  encoding = pg::client_encoding(self->pgcnx->cnx);
  return true;
}

// Takes the final result of the COPY, leaves the Source without result and
// returns the row count; raises OSError when the COPY failed, with
// `failure` as the text when given. The caller holds the connection.
PyObject* finish_copy(sourceObject* self, PGconn* cnx, PyObject* failure) {
  Result final;
  {
    GilRelease unlocked;
    final.reset(PQgetResult(cnx));
  }
  const bool ok = PQresultStatus(final.get()) == PGRES_COMMAND_OK;
  long long count = -1;
  if (ok) {
    const char* tuples = PQcmdTuples(final.get());
    if (*tuples) count = std::strtoll(tuples, nullptr, 10);
  }
  set_source_result(self, nullptr);
  self->result_type = RESULT_EMPTY;
  if (ok) return PyLong_FromLongLong(count);
  if (failure) {
    PyErr_SetObject(PyExc_OSError, failure);
  } else {
    raise_message(PyExc_OSError, PQerrorMessage(cnx), PQclientEncoding(cnx));
  }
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
    int encoding;
    if (!client_encoding(self, encoding)) return nullptr;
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
    int encoding;
    if (!client_encoding(self, encoding)) return nullptr;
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
    int sent = 1;
    {
      GilRelease unlocked;
      for (Py_ssize_t offset = 0; offset < length && sent == 1;) {
        const Py_ssize_t piece = std::min(length - offset, copy_piece);
        sent = PQputCopyData(cnx, bytes + offset, static_cast<int>(piece));
        offset += piece;
      }
    }
    if (sent != 1) {
      raise_message(PyExc_OSError, PQerrorMessage(cnx), PQclientEncoding(cnx));
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  // libpq takes the failure message as a C string; it ends at a NUL byte.
  const char* message = failure_bytes ? PyBytes_AS_STRING(failure_bytes.get()) : nullptr;
  int ended;
  {
    GilRelease unlocked;
    ended = PQputCopyEnd(cnx, message);
  }
  if (ended != 1) {
    raise_message(PyExc_OSError, PQerrorMessage(cnx), PQclientEncoding(cnx));
    return nullptr;
  }
  return finish_copy(self, cnx, failure.get());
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

  // A row that libpq has already read is taken without waiting; only when
  // none is buffered does the call wait on the network, without the
  // interpreter lock.
  char* buffer = nullptr;
  int length = PQgetCopyData(cnx, &buffer, 1);
  if (length == 0) {
    GilRelease unlocked;
    length = PQgetCopyData(cnx, &buffer, 0);
  }
  PqBuffer<char> row(buffer);
  if (PG_LIKELY(length > 0)) {
    const int encoding = PQclientEncoding(cnx);
    // The row is ours now; a Python codec may use the connection again.
    hold.release();
    if (decode) return get_decoded_string(row.get(), length, encoding).release();
    return PyBytes_FromStringAndSize(row.get(), length);
  }
  if (length == -1) return finish_copy(self, cnx, nullptr);
  raise_message(PyExc_OSError, PQerrorMessage(cnx), PQclientEncoding(cnx));
  return nullptr;
}
