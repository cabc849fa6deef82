#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "test_support.h"

namespace {

std::string duration(double x) {
  return capture_stdout([&] { print_duration("<", x, ">"); });
}

std::string grouped(int64_t v) {
  return capture_stdout([&] { print_grouped("<", v, ">"); });
}

TEST(PrintDuration, FormatsEveryUnitAndTruncatesHundredths) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "<0.00 s>"},
      {0.5, "<0.50 s>"},
      {1.999, "<1.99 s>"},
      {59.999, "<59.99 s>"},
      {60, "<1 m:0.00 s>"},
      {61.5, "<1 m:1.50 s>"},
      {3600, "<1 h:0 m:0.00 s>"},
      {3661.25, "<1 h:1 m:1.25 s>"},
      {86400, "<1 d:0 h:0 m:0.00 s>"},
      {90061.5, "<1 d:1 h:1 m:1.50 s>"},
      {2.5, "<2.50 s>"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration(c.seconds), c.text) << c.seconds;
}

TEST(PrintDuration, HugeNegativeAndNonFiniteDurationsStayWellDefined) {
  // 2^31 s is 24855 days 3:14:08.
  EXPECT_EQ(duration(2147483648.0), "<24855 d:3 h:14 m:8.00 s>");
  EXPECT_EQ(duration(-1.5), "<-1.50 s>");
  EXPECT_EQ(duration(-61.25), "<-1 m:1.25 s>");
  EXPECT_EQ(duration(std::nan("")), "<0.00 s>");
  // Infinity and 1e300 clamp to the same large value instead of wrapping.
  EXPECT_EQ(duration(std::numeric_limits<double>::infinity()), duration(1e300));
  EXPECT_NE(duration(1e300).find(" d:"), std::string::npos);
}

TEST(PrintGrouped, SeparatesThousandsOverTheWholeRange) {
  const struct {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "<0>"},
      {5, "<5>"},
      {-5, "<-5>"},
      {100, "<100>"},
      {999, "<999>"},
      {1000, "<1,000>"},
      {100000, "<100,000>"},
      {1234567, "<1,234,567>"},
      {-1234567, "<-1,234,567>"},
      {4294967295LL, "<4,294,967,295>"},
      {std::numeric_limits<int64_t>::max(), "<9,223,372,036,854,775,807>"},
      {std::numeric_limits<int64_t>::min(), "<-9,223,372,036,854,775,808>"},
  };
  for (const auto& c : cases) EXPECT_EQ(grouped(c.value), c.text) << c.value;
}

TEST(LogMessage, PrintsOnlyTheKindsTheLevelAllows) {
  const int saved = log_level;
  auto both = [] {
    log_message(LOG_TRACE, "nrm", 7, "t%d\n", 1);
    log_message(LOG_DEBUG, "para", 9, "d%s\n", "x");
  };
  log_level = 0;
  EXPECT_EQ(capture_stdout(both), "");
  log_level = 1;
  EXPECT_EQ(capture_stdout(both), "[TRACE][nrm][7]t1\n");
  log_level = 2;
  EXPECT_EQ(capture_stdout(both), "[TRACE][nrm][7]t1\n[DEBUG][para][9]dx\n");
  log_level = saved;
}

TEST(FatalEnding, ThrowingEndingKeepsTheMessageAndUnwinds) {
  StageRun run = run_stage([] { fatal("wrong item [%d]\n", 7); });
  EXPECT_TRUE(run.fatal);
  EXPECT_EQ(run.out, "wrong item [7]\n");
  run = run_stage([] {
    console_printf("already printed\n");
    fatal_exit();
  });
  EXPECT_TRUE(run.fatal);
  EXPECT_EQ(run.out, "already printed\n");
}

void return_quietly() {}

// The one place where the process really ends: every other test of a fatal
// error unwinds through FatalEndingThrows. The child's standard output goes
// to standard error, where the death test reads it, so the message is seen
// to be out before the exit.
TEST(FatalEndingDeathTest, WithoutAnEndingOrWithOneThatReturnsTheProcessExits) {
  set_fatal_ending(nullptr);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        fatal("plain\n");
      },
      ::testing::ExitedWithCode(255), "plain\n");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        printf("printed\n");
        fatal_exit();
      },
      ::testing::ExitedWithCode(255), "printed\n");
  set_fatal_ending(return_quietly);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        fatal("returned\n");
      },
      ::testing::ExitedWithCode(255), "returned\n");
  set_fatal_ending(nullptr);
}

// Each thread's console goes to its own sink, or to standard output when it
// has none; nothing of one thread reaches another's sink, lines longer than
// the formatting buffer arrive whole, and a scope restores the sink before.
TEST(ConsoleSink, EachThreadWritesToItsOwnSinkAndTheDefaultIsStandardOutput) {
  const std::string long_word(3000, 'x');
  auto lines = [&](size_t t) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
    return text + "[" + std::to_string(t) + "]" + long_word;
  };
  const ProcessRun run = run_in_process([&] {
    std::vector<StringConsole> sinks(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < sinks.size(); ++t)
      threads.emplace_back([&, t] {
        ConsoleScope scope(t == 0 ? nullptr : &sinks[t]);
        for (int i = 0; i < 200; ++i) console_printf("thread %zu line %d\n", t, i);
        print_grouped("[", static_cast<int64_t>(t), "]");
        console_puts(long_word.c_str());
        console_flush();
      });
    for (std::thread& th : threads) th.join();
    for (size_t t = 1; t < sinks.size(); ++t) printf("\n<sink %zu>%s", t, sinks[t].text.c_str());
  });
  std::string expected = lines(0);
  for (size_t t = 1; t < 4; ++t) expected += "\n<sink " + std::to_string(t) + ">" + lines(t);
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(console_sink(), nullptr);
  StringConsole outer, inner;
  {
    ConsoleScope a(&outer);
    {
      ConsoleScope b(&inner);
      console_printf("in");
    }
    console_printf("out");
  }
  EXPECT_EQ(inner.text, "in");
  EXPECT_EQ(outer.text, "out");
}

}  // namespace
