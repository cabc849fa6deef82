// The progress report: a line every few seconds, paced by counting down the
// number of events that the measured event rate predicts for the interval.
#include <cmath>
#include <cstdint>
#include <limits>

#include "console.h"
#include "nrm.h"

int32_t progress_interval(double elapsed) {
  if (elapsed < 60) return 5;
  if (elapsed < 600) return 30;
  if (elapsed < 3600) return 120;
  return 600;
}

void print_progress(double elapsed, uint64_t events) {
  print_duration("elapse time[", elapsed, "]");
  print_grouped(", [", static_cast<int64_t>(events), "]events generated\n");
}

namespace {

void restart(ProgressMeter& meter, double now) {
  meter.last_time = now;
  meter.countdown = 1;
  meter.elapsed = now - meter.start_time;
}

}  // namespace

void progress_init(ProgressMeter& meter, const uint64_t* events, double start_time) {
  meter = ProgressMeter{};
  meter.events = events;
  meter.start_time = start_time;
  meter.clock = clock_seconds;
}

void progress_init_worker(ProgressMeter& meter, const uint64_t* events, std::atomic<uint64_t>* publish) {
  meter = ProgressMeter{};
  meter.events = events;
  meter.publish = publish;
  meter.countdown = PROGRESS_PUBLISH_EVENTS;
}

void progress_report(ProgressMeter& meter) {
  if (meter.publish) {
    meter.publish->store(meter.published_base + *meter.events, std::memory_order_relaxed);
    meter.countdown = PROGRESS_PUBLISH_EVENTS;
    return;
  }
  const double now = meter.clock();
  if (meter.countdown < 0) {
    restart(meter, now);
    return;
  }
  const uint64_t events = *meter.events;
  if (events < meter.last_events) {
    // A new round began since the last report: its count starts again at 0,
    // so there is no rate to measure yet. Measure from here.
    restart(meter, now);
    meter.last_events = events;
    return;
  }
  meter.interval = progress_interval(meter.elapsed);
  const double per_event = (now - meter.last_time) / static_cast<double>(events - meter.last_events);
  const double quotient = meter.interval / per_event;
  // The clock may not have moved (infinite quotient), or the events may be
  // so fast that the count does not fit: report after INT32_MAX events at
  // the latest. No measurable rate at all (0 / 0) reports again soon.
  if (std::isnan(quotient) || quotient < 0)
    meter.countdown = 0;
  else if (quotient >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    meter.countdown = std::numeric_limits<int32_t>::max();
  else
    meter.countdown = static_cast<int32_t>(quotient);
  meter.last_time = now;
  meter.elapsed = now - meter.start_time;
  print_progress(meter.elapsed, events);
  meter.last_events = events;
}
