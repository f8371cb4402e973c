// The wait on a connection's socket while a typed execution runs. Kept to
// one function so that it can become the core's interruptible wait.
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

}  // namespace pg::adapt
