#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "nrm.h"
#include "test_support.h"

namespace {

// A clock the test moves by hand.
double fake_now = 0;
double fake_clock() { return fake_now; }

struct Meter {
  uint64_t events = 0;
  ProgressMeter meter;
  explicit Meter(double start) {
    fake_now = start;
    progress_init(meter, &events, start);
    meter.clock = fake_clock;
  }
  // One event at time `now`; returns what the tick printed.
  std::string event_at(double now) {
    fake_now = now;
    ++events;
    return capture_stdout([&] { progress_tick(meter); });
  }
};

TEST(Progress, FirstEventRestartsSecondReports) {
  Meter m(100);
  EXPECT_EQ(m.event_at(100.5), "");  // re-start: records the time only
  EXPECT_EQ(m.meter.countdown, 1);
  // 2 events in 1.5 s since the re-start... the report measures 2 - 0
  // events over 102 - 100.5 s: 0.75 s per event, 5 s / 0.75 = 6 events.
  EXPECT_EQ(m.event_at(102), "elapse time[2.00 s], [2]events generated\n");
  EXPECT_EQ(m.meter.interval, 5);
  EXPECT_EQ(m.meter.countdown, 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.event_at(103), "");
  EXPECT_EQ(m.event_at(104), "elapse time[4.00 s], [8]events generated\n");
}

TEST(Progress, IntervalGrowsWithTheElapsedTime) {
  const struct {
    double elapsed_at_restart;
    int32_t interval;
  } cases[] = {{0, 5}, {59.9, 5}, {60, 30}, {599, 30}, {600, 120}, {3599, 120}, {3600, 600}, {90000, 600}};
  for (const auto& c : cases) {
    Meter m(10);
    m.event_at(10 + c.elapsed_at_restart);
    m.event_at(11 + c.elapsed_at_restart);
    EXPECT_EQ(m.meter.interval, c.interval) << c.elapsed_at_restart;
  }
}

TEST(Progress, SlowEventsReportEverySecondEvent) {
  Meter m(0);
  m.event_at(1);
  EXPECT_NE(m.event_at(20), "");  // 19 s for 2 events: countdown 5 / 9.5 = 0
  EXPECT_EQ(m.meter.countdown, 0);
  EXPECT_EQ(m.event_at(40), "");  // re-start
  EXPECT_NE(m.event_at(60), "");
}

TEST(Progress, StoppedClockGivesTheLargestCountdown) {
  Meter m(0);
  m.event_at(1);
  EXPECT_NE(m.event_at(1), "");  // no time passed: 5 / 0 s per event
  EXPECT_EQ(m.meter.countdown, std::numeric_limits<int32_t>::max());
}

TEST(Progress, CountBelowTheLastReportRestartsWithoutPrinting) {
  Meter m(0);
  m.event_at(1);
  m.event_at(2);  // reports at 2 events; countdown 5 / 0.5 = 10
  m.meter.countdown = 1;
  m.events = 0;  // a new round: the count starts again
  EXPECT_EQ(m.event_at(3), "");
  EXPECT_EQ(m.meter.countdown, 1);
  EXPECT_EQ(m.meter.last_events, 1u);
  // The next report measures from the re-start: 1 event in 1 s.
  EXPECT_EQ(m.event_at(4), "elapse time[4.00 s], [2]events generated\n");
  EXPECT_EQ(m.meter.countdown, 5);
}

}  // namespace
