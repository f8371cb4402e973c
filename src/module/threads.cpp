// Taking the interpreter lock back on a thread that released it, in a way
// that cannot abort the process while the interpreter is being finalized.
#include "module/owners.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace pg {

namespace {

// The interpreter ends a thread that asks for the lock during finalization;
// this thread is inside a call of this module and cannot be unwound through
// its C++ frames, so it waits here until the process ends, with every signal
// blocked so that none is delivered to it.
[[noreturn]] void park_thread() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

}  // namespace

void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The forced unwind of pthread_exit(): it must not be swallowed and must
    // not cross a noexcept frame, so the thread never leaves this handler.
    park_thread();
  }
}

}  // namespace pg
