// The memory figures: what the system makes available (read from a copy of
// /proc and /sys in a scratch folder), the memory variables' values, and
// the bytes a worker is counted for against what it allocates.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "memory_figures.h"
#include "nrm_engine.h"
#include "nrm_test_model.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder holding the given files (path below the folder: text).
class Tree {
 public:
  // Builds the files below a new folder. mkdtemp overwrites the X's in place, so the name has to
  // be a writable array and not a literal.
  explicit Tree(const std::map<std::string, std::string>& files) {
    char name[] = "/tmp/dazov_memory_XXXXXX";
    root_ = mkdtemp(name);
    for (const auto& [path, text] : files) {
      // The leading slash must go: joining an absolute path with operator/ drops the left side,
      // and the file would be aimed at the real /proc or /sys.
      const fs::path at = fs::path(root_) / path.substr(1);
      fs::create_directories(at.parent_path());
      // The stream is a temporary, closed at the end of this statement, so the text is on disk
      // before the code under test reads it.
      std::ofstream(at) << text;
    }
  }
  ~Tree() { fs::remove_all(root_); }
  // The destructor removes the folder, so a copy would take it away from the object it was copied
  // from.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// The three figures differ, so a reader that took the wrong line would give a different result.
const std::string kMeminfo =
    "MemTotal:        4000000 kB\nMemFree:          100000 kB\nMemAvailable:    1000000 kB\n";
// The kB of meminfo are units of 1024 bytes: 1000000 kB is 1024000000 bytes.
const uint64_t kMeminfoBytes = 1000000ull * 1024;
// In a mountinfo line the fourth field is the part of the file system that is mounted, the fifth
// is the mount point, and the type follows the lone dash.
const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Every v1 hierarchy has the type cgroup, so the memory one is told by its last field; the tmpfs
// and cpu lines are there to be passed over.
const std::string kV1Mount =
    "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n"
    "37 32 0:34 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
// The largest multiple of 4096 below 2^63, the value v1 shows for a group without a limit.
const std::string kV1Unlimited = "9223372036854771712\n";

struct TreeCase {
  const char* name;
  // Absolute paths as on a real system; a file not listed does not exist in the tree.
  std::map<std::string, std::string> files;
  uint64_t available;
};

TEST(AvailableMemory, TheSmallestOfMemAvailableAndEveryLimitedGroupOnTheProcesssPath) {
  // A group's room is its limit less its use, with the file cache not counted as use. In the first
  // v2 case the parent has 400000000 - (150000000 - 30000000 - 20000000) = 300000000;
  // active_file_x must not be mistaken for active_file. A missing usage file counts as no use, and
  // use above the limit gives 0 instead of wrapping. In the v1 case the total_ lines count:
  // 300000000 - (100000000 - 50000000) = 250000000.
  const TreeCase cases[] = {
      {"nothing to read: no figure", {}, NO_MEMORY_FIGURE},
      {"MemAvailable alone, not MemTotal", {{"/proc/meminfo", kMeminfo}}, kMeminfoBytes},
      {"an old kernel without MemAvailable",
       {{"/proc/meminfo", "MemTotal: 4000000 kB\nMemFree: 100 kB\n"}},
       NO_MEMORY_FIGURE},
      {"v2: the parent of the process's group binds, less what it holds beside its file cache",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/jobs/run\n"},
        {"/sys/fs/cgroup/jobs/run/memory.max", "max\n"},
        {"/sys/fs/cgroup/jobs/run/memory.current", "90000000\n"},
        {"/sys/fs/cgroup/jobs/memory.max", "400000000\n"},
        {"/sys/fs/cgroup/jobs/memory.current", "150000000\n"},
        {"/sys/fs/cgroup/jobs/memory.stat",
         "anon 100000000\nfile 50000000\nactive_file 30000000\ninactive_file 20000000\nactive_file_x 7\n"}},
       300000000},
      {"v2: the process's own group binds when it is the tighter",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/jobs/run\n"},
        {"/sys/fs/cgroup/jobs/run/memory.max", "200000000\n"},
        {"/sys/fs/cgroup/jobs/run/memory.current", "120000000\n"},
        {"/sys/fs/cgroup/jobs/memory.max", "400000000\n"},
        {"/sys/fs/cgroup/jobs/memory.current", "150000000\n"}},
       80000000},
      {"v2: a container's own namespace, its group at the root",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/memory.max", "250000000\n"},
        {"/sys/fs/cgroup/memory.current", "50000000\n"}},
       200000000},
      {"v2: no limit anywhere",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/a\n"},
        {"/sys/fs/cgroup/a/memory.max", "max\n"},
        {"/sys/fs/cgroup/a/memory.current", "5000\n"}},
       kMeminfoBytes},
      {"v2: a limit that is no number sets none",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/a\n"},
        {"/sys/fs/cgroup/a/memory.max", "lots\n"}},
       kMeminfoBytes},
      {"v2: a group that holds more than its limit leaves no room",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/a\n"},
        {"/sys/fs/cgroup/a/memory.max", "100000000\n"},
        {"/sys/fs/cgroup/a/memory.current", "100004096\n"}},
       0},
      {"v2 without a cgroup namespace: the mount's root is the process's group",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"/proc/self/cgroup", "0::/docker/abc\n"},
        {"/sys/fs/cgroup/memory.max", "150000000\n"},
        {"/sys/fs/cgroup/memory.current", "0\n"}},
       150000000},
      {"v2 mounted at a path with a blank (mountinfo's octal escape)",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", "30 23 0:26 / /cg\\040root rw - cgroup2 none rw\n"},
        {"/proc/self/cgroup", "0::/a\n"},
        {"/cg root/a/memory.max", "60000000\n"}},
       60000000},
      {"no mountinfo: the usual place",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/a\n"},
        {"/sys/fs/cgroup/a/memory.max", "70000000\n"}},
       70000000},
      {"no MemAvailable, but a limit",
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/memory.max", "70000000\n"}},
       70000000},
      {"v1: the process's memory group, less its use beside its file cache",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", kV1Mount},
        {"/proc/self/cgroup", "5:cpu,cpuacct:/other\n4:memory:/job\n0::/\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kV1Unlimited},
        {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "2000000000\n"},
        {"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "300000000\n"},
        {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "100000000\n"},
        {"/sys/fs/cgroup/memory/job/memory.stat",
         "cache 90000000\nactive_file 1\ntotal_active_file 10000000\ntotal_inactive_file 40000000\n"}},
       250000000},
      {"v1: a memory controller shared with another in one hierarchy",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", "36 32 0:33 / /sys/fs/cgroup/memory,pids rw - cgroup cgroup rw,pids,memory\n"},
        {"/proc/self/cgroup", "4:pids,memory:/job\n"},
        {"/sys/fs/cgroup/memory,pids/job/memory.limit_in_bytes", "300000000\n"}},
       300000000},
      {"v1: unlimited",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", kV1Mount},
        {"/proc/self/cgroup", "4:memory:/job\n"},
        {"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", kV1Unlimited},
        {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "5537792\n"}},
       kMeminfoBytes},
      {"both hierarchies mounted: the tighter limit",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/mountinfo", kV1Mount + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/proc/self/cgroup", "4:memory:/job\n0::/job\n"},
        {"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "300000000\n"},
        {"/sys/fs/cgroup/unified/job/memory.max", "100000000\n"}},
       100000000},
  };
  for (const TreeCase& c : cases) {
    // A new tree for each case, so no file of an earlier one can set a limit here.
    const Tree tree(c.files);
    EXPECT_EQ(available_memory(tree.root()), c.available) << c.name;
  }
}

TEST(AvailableMemory, TheReachIsWhatIsHeldAndWhatIsAvailableWithinTheMachine) {
  const Tree none({});
  const Tree some({{"/proc/meminfo", kMeminfo}});
  // Trees cannot be copied, so the cases refer to the two above, which must outlive them. The
  // expected reach is the smaller of the physical size and in_use plus what is available. With the
  // meminfo tree that is 5000 + 1024000000 bytes, well below 9000000000; in the last case the sum
  // would pass 2^64 and has to stop at the largest value.
  const struct {
    const Tree& tree;
    uint64_t in_use, physical, reach;
  } cases[] = {
      {none, 5000, 9000000000, 9000000000},                              // nothing known: the machine
      {some, 5000, 9000000000, 5000 + kMeminfoBytes},                    // held + available
      {some, 5000, 700000000, 700000000},                                // never beyond the machine
      {some, NO_MEMORY_FIGURE - 3, NO_MEMORY_FIGURE, NO_MEMORY_FIGURE},  // no wrap
  };
  for (const auto& c : cases)
    EXPECT_EQ(memory_within_reach(c.tree.root(), c.in_use, c.physical), c.reach)
        << c.in_use << " " << c.physical;
}

// The physical memory figure of the guard is what this machine has
// available, not its total: some memory is always taken (the kernel, this
// process), so the two differ.
TEST(AvailableMemory, TheGuardsFigureIsBelowTheMachinesMemory) {
  // The cast comes before the product, so the multiplication is done in 64 unsigned bits.
  const uint64_t total = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
  // Without a figure from the system there is nothing to compare, so the test is skipped, not
  // failed.
  if (available_memory("") == NO_MEMORY_FIGURE) GTEST_SKIP() << "the system tells no available memory";
  set_physical_memory(0);
  EXPECT_LT(physical_memory(), total);
}

// --- The memory variables --------------------------------------------------

TEST(MemoryVariables, DigitsOnlyFromOneToTheLargest64BitNumber) {
  // NO_MEMORY_FIGURE is the largest 64-bit number, and it still parses; one more is too large.
  // Leading zeros are allowed, but blanks, signs, exponents and units are not. The last case shows
  // the order of the checks: a stray character decides even after more digits than would fit.
  const struct {
    const char* text;
    ByteCount got;
    uint64_t bytes;
  } cases[] = {
      {"1", ByteCount::OK, 1},
      {"007", ByteCount::OK, 7},
      {"200000000", ByteCount::OK, 200000000},
      {"18446744073709551615", ByteCount::OK, NO_MEMORY_FIGURE},
      {"18446744073709551616", ByteCount::TOO_LARGE, 0},
      {"99999999999999999999999", ByteCount::TOO_LARGE, 0},
      {"0", ByteCount::NOT_POSITIVE, 0},
      {"000", ByteCount::NOT_POSITIVE, 0},
      {"", ByteCount::NOT_POSITIVE, 0},
      {" 5", ByteCount::NOT_POSITIVE, 0},
      {"5 ", ByteCount::NOT_POSITIVE, 0},
      {"+5", ByteCount::NOT_POSITIVE, 0},
      {"-5", ByteCount::NOT_POSITIVE, 0},
      {"5\n", ByteCount::NOT_POSITIVE, 0},
      {"4e9", ByteCount::NOT_POSITIVE, 0},
      {"1.5", ByteCount::NOT_POSITIVE, 0},
      {"0x10", ByteCount::NOT_POSITIVE, 0},
      {"2G", ByteCount::NOT_POSITIVE, 0},
      {"lots", ByteCount::NOT_POSITIVE, 0},
      {"99999999999999999999999x", ByteCount::NOT_POSITIVE, 0},
  };
  for (const auto& c : cases) {
    uint64_t bytes = 0;
    EXPECT_EQ(parse_byte_count(c.text, &bytes), c.got) << "[" << c.text << "]";
    // A refused text must leave 0 here, never a partly read number.
    EXPECT_EQ(bytes, c.bytes) << "[" << c.text << "]";
  }
}

TEST(MemoryVariables, ABadValueEndsTheRunNamingTheVariableAndTheValue) {
  const struct {
    const char* value;
    // The placeholder is replaced by hand below, once per message; it is not passed to printf.
    std::string message;  // "%s" for the variable
  } cases[] = {
      {"0", "environment variable %s[0] is not a positive whole number of bytes (digits only)\n"},
      {" 5", "environment variable %s[ 5] is not a positive whole number of bytes (digits only)\n"},
      {"", "environment variable %s[] is not a positive whole number of bytes (digits only)\n"},
      {"99999999999999999999999",
       "environment variable %s[99999999999999999999999] is above the largest number of bytes "
       "[18446744073709551615]\n"},
  };
  for (const char* name : {"DAZOV_MEMORY_LIMIT", "DAZOV_PHYSICAL_MEMORY"})
    for (const auto& c : cases) {
      // The variable is set in the test's own process, so it is removed straight after the run,
      // before any check, and later tests do not see it.
      setenv(name, c.value, 1);
      const StageRun o = run_stage([] { check_memory_environment(); });
      unsetenv(name);
      std::string message = c.message;
      message.replace(message.find("%s"), 2, name);
      EXPECT_TRUE(o.fatal) << name << "=[" << c.value << "]";
      EXPECT_EQ(o.out, message);
    }
  setenv("DAZOV_MEMORY_LIMIT", "123", 1);
  EXPECT_EQ(environment_bytes("DAZOV_MEMORY_LIMIT"), 123u);
  unsetenv("DAZOV_MEMORY_LIMIT");
  // 0 means that the variable is unset. It cannot be confused with a setting, since a value of 0
  // is refused.
  EXPECT_EQ(environment_bytes("DAZOV_MEMORY_LIMIT"), 0u);
}

// --- A worker's bytes --------------------------------------------------------

// M compartments, two layers, a ring of n nodes.
TestModel wide_model(uint64_t M, uint32_t n) {
  // M must be at least 3, because the rates and statuses set below use compartments 0 to 2.
  ModelShape shape;
  shape.node_end = n;
  shape.comp_num = M;
  shape.layer_num = 2;
  ModelBuilder b(shape);
  // The edges alternate between the layers, and the modulo closes the ring: with 200000 nodes each
  // layer gets 100000 edges, the last from node 199999 back to node 0.
  for (uint32_t v = 0; v < n; ++v) b.edge(v % 2, v, (v + 1) % n);
  b.nodal_rate(1, 2, 1).edged_rate(0, 0, 1, 2).edged_rate(1, 0, 1, 0.5).set_inducer(0, 1).set_inducer(1, 1);
  // Every seventh node starts in compartment 1, beginning with node 0: 28572 of 200000.
  for (uint32_t v = 0; v < n; v += 7) b.set_status(v, 1);
  TestModel m;
  finish_model(b, m);
  m.sim.max_time = 5;
  m.sim.max_events = 1000;
  m.sim.sim_rounds = 4;
  m.sim.interval_num = 10;
  return m;
}

// Under a schedule each worker copies the rates; the figure must grow by
// what that copy takes, measured on the heap.
TEST(WorkerBytes, AScheduleAddsEachWorkersCopyOfTheRates) {
  // One action and then two, the second of another kind. The rate table has the same size in both,
  // so a figure that charged for it once per action would miss the tolerance.
  const std::vector<ScheduleAction> schedules[] = {
      {{.time = 1, .kind = ActionKind::nodal, .from = 1, .to = 0, .value = 2}},
      {{.time = 1, .kind = ActionKind::nodal, .from = 1, .to = 0, .value = 2},
       {.time = 2, .kind = ActionKind::move, .from = 0, .to = 2, .count = 10}},
  };
  for (const std::vector<ScheduleAction>& schedule : schedules) {
    TestModel m = wide_model(300, 200000);
    // The schedule has to be in place before shared_state_init, which takes schedule_length from
    // it.
    m.sim.schedule = schedule;
    SharedState s;
    shared_state_init(s, m.graph, m.trans, m.status, m.sim);
    ASSERT_EQ(s.schedule_length, schedule.size());
    // Measures the heap one RoundState takes at a given schedule length. The second reading is
    // made while r is still alive; r is released on return, so the next call starts from a similar
    // heap.
    auto allocated = [&s](size_t length) {
      s.schedule_length = length;
      const uint64_t before = memory_in_use();
      RoundState r;
      round_state_init(r, s);
      return static_cast<double>(memory_in_use() - before);
    };
    // The declarators are evaluated from left to right, so the measurement without a schedule
    // comes first.
    const double plain = allocated(0), scheduled = allocated(schedule.size());
    // The measurements changed schedule_length in the shared state, and worker_bytes is to be
    // asked for the same two lengths, so it is set again before each call.
    s.schedule_length = 0;
    const double counted_plain = static_cast<double>(worker_bytes(s, m.status));
    s.schedule_length = schedule.size();
    const double counted = static_cast<double>(worker_bytes(s, m.status));
    // 3 x 300 x 301 doubles alone are 2.2 MB; the heap adds a few bytes a row.
    ASSERT_GT(scheduled - plain, 2.1e6);
    // Comparing differences cancels what a worker holds with or without a schedule. The table of 3
    // x 300 x 301 doubles takes 2167200 bytes, so the tolerance of one percent is about 21.7 kB,
    // room for the heap's few extra bytes in each row.
    EXPECT_NEAR(counted - counted_plain, scheduled - plain, 0.01 * (scheduled - plain)) << schedule.size();
  }
}

}  // namespace
