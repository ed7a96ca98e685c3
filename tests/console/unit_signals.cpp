// The console's signal handlers, run in this process: a handler keeps errno as it found it, even
// when its own write to the wake pipe fails (the pipe is full).
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "console.h"

namespace {

TEST(Signals, HandlersKeepErrno) {
  setenv("TIDEWIRE_SPEAKER", "none", 1);
  char name[] = "unit_signals";
  char* argv[] = {name, nullptr};
  tw::start_console(tw::console_kind::screen, 1, argv);
  // Every raise runs the handler at once, in this thread; each writes a byte to the wake pipe
  // until it is full, and from then on the handler's write fails with EAGAIN.
  for (int i = 0; i < 70000; ++i) raise(SIGWINCH);
  for (int sig : {SIGWINCH, SIGINT, SIGCONT}) {
    errno = EDOM;
    raise(sig);
    EXPECT_EQ(errno, EDOM) << sig;
  }
}

}  // namespace
