// SIGINT, SIGTERM and SIGHUP: the first is noted and ends the run at the
// next poll with its line and status, the console flushed first; a second
// ends the process at once, by the signal. SIGPIPE is ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "interrupt.h"
#include "nrm_output_file.h"
#include "test_support.h"

namespace {

const struct {
  int sig;
  int status;
  const char* line;
} kSignals[] = {
    {SIGINT, 130, "interrupted by SIGINT, exit.\n"},
    {SIGTERM, 143, "interrupted by SIGTERM, exit.\n"},
    {SIGHUP, 129, "interrupted by SIGHUP, exit.\n"},
};

TEST(Interrupt, FirstSignalEndsTheRunAtTheNextPoll) {
  for (const auto& s : kSignals) {
    SCOPED_TRACE(s.line);
    ProcessRun o = run_in_process([&] {
      install_interrupt_handlers();
      interrupt_poll();
      printf("before the signal");  // no line end: still in the console's buffer
      raise(s.sig);
      printf(", still running");
      interrupt_poll();
      printf(", past the poll\n");
    });
    EXPECT_EQ(o.status, s.status);
    EXPECT_EQ(o.out, std::string("before the signal, still running") + s.line);
  }
}

TEST(Interrupt, SecondSignalEndsAtOnceAndRemovesTheTemporary) {
  char dir[] = "/tmp/dazov_interrupt_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string target = std::string(dir) + "/out.txt";
  for (const auto& s : kSignals) {
    SCOPED_TRACE(s.line);
    std::string temporary;
    int names[2];
    ASSERT_EQ(pipe(names), 0);
    ProcessRun o = run_in_process([&] {
      install_interrupt_handlers();
      OutputFile out(false);
      if (!out.open(target.c_str())) return;
      if (write(names[1], out.temporary().c_str(), out.temporary().size()) < 0) return;
      raise(s.sig);
      raise(s.sig);
      printf("survived\n");
    });
    close(names[1]);
    char buffer[4096];
    const ssize_t n = read(names[0], buffer, sizeof buffer);
    close(names[0]);
    ASSERT_GT(n, 0);
    temporary.assign(buffer, static_cast<size_t>(n));
    EXPECT_EQ(o.status, 1000 + s.sig);  // killed by the signal itself
    EXPECT_EQ(o.out, "");
    EXPECT_NE(access(std::string(dir).c_str(), F_OK), -1);
    EXPECT_EQ(access(temporary.c_str(), F_OK), -1) << temporary;
    EXPECT_EQ(access(target.c_str(), F_OK), -1);
  }
  rmdir(dir);
}

// A write to a pipe without a reader fails with EPIPE instead of ending the
// process, which could then not remove its temporaries.
TEST(Interrupt, APipeWithoutReaderFailsTheWriteInsteadOfEndingTheProcess) {
  ProcessRun o = run_in_process([] {
    install_interrupt_handlers();
    int ends[2];
    if (pipe(ends) != 0) return;
    close(ends[0]);
    const bool failed = write(ends[1], "x", 1) < 0 && errno == EPIPE;
    printf(failed ? "EPIPE\n" : "no EPIPE\n");
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "EPIPE\n");
}

// The handler runs between any two instructions, perhaps between a failed
// call and the reading of its errno: it leaves errno as it found it.
TEST(Interrupt, TheHandlerLeavesErrnoAsItFoundIt) {
  ProcessRun o = run_in_process([] {
    install_interrupt_handlers();
    errno = EDOM;
    raise(SIGINT);
    printf("%s\n", errno == EDOM ? "kept" : "spoilt");
  });
  EXPECT_EQ(o.out, "kept\n");
}

}  // namespace
