// The output file: a target is replaced only by a commit, from a temporary
// beside the file the path finally names; non-regular targets are written
// directly; the run's inputs are refused as its output.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "network_test_helpers.h"
#include "nrm_output_file.h"
#include "para.h"
#include "test_support.h"

namespace {

// A scratch folder whose every entry, expected or not, goes with it.
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/dazov_out_XXXXXX";
    if (mkdtemp(name)) dir_ = name;
  }
  ~Folder() { remove_tree(dir_); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& content) const {
    FILE* f = fopen(path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  // The names in the folder, sorted, hidden ones included.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  static void remove_tree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          remove_tree(path);
        else
          unlink(path.c_str());
      }
      closedir(d);
    }
    rmdir(dir.c_str());
  }

  std::string dir_;
};

std::string contents(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<absent>";
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  return text;
}

bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

using Names = std::vector<std::string>;

// The targets a result path may name, each with both forms of temporary:
// until the commit the file the path lands on holds what it held, and after
// it the new bytes, with nothing else left in the folder.
struct Target {
  const char* what;
  const char* path;   // the [OUT_FILE]
  const char* lands;  // the file that receives the bytes
  void (*setup)(const Folder&);
  Names after;  // the folder once committed
};

const Target kTargets[] = {
    {"new file", "out.txt", "out.txt", [](const Folder&) {}, {"out.txt"}},
    {"existing file",
     "out.txt",
     "out.txt",
     [](const Folder& f) { f.put("out.txt", "old result"); },
     {"out.txt"}},
    {"symlink to a file",
     "link.txt",
     "real.txt",
     [](const Folder& f) {
       f.put("real.txt", "old result");
       ASSERT_EQ(symlink("real.txt", f.path("link.txt").c_str()), 0);
     },
     {"link.txt", "real.txt"}},
    {"dangling symlink",
     "link.txt",
     "real.txt",
     [](const Folder& f) { ASSERT_EQ(symlink("real.txt", f.path("link.txt").c_str()), 0); },
     {"link.txt", "real.txt"}},
    {"chain into a subfolder",
     "a.txt",
     "sub/real.txt",
     [](const Folder& f) {
       ASSERT_EQ(mkdir(f.path("sub").c_str(), 0755), 0);
       f.put("sub/real.txt", "old result");
       ASSERT_EQ(symlink("sub/b.txt", f.path("a.txt").c_str()), 0);
       ASSERT_EQ(symlink("real.txt", f.path("sub/b.txt").c_str()), 0);
     },
     {"a.txt", "sub"}},
};

TEST(OutputFile, CommitReplacesTheFileThePathLandsOnAndLeavesNothingElse) {
  for (bool unnamed : {true, false}) {
    for (const Target& t : kTargets) {
      SCOPED_TRACE(std::string(t.what) + (unnamed ? ", unnamed temporary" : ", named temporary"));
      Folder f;
      t.setup(f);
      const std::string before = contents(f.path(t.lands));
      OutputFile out(unnamed);
      ASSERT_TRUE(out.open(f.path(t.path).c_str())) << out.error();
      EXPECT_FALSE(out.direct());
      ASSERT_TRUE(out.write("new ", 4));
      ASSERT_TRUE(out.write("result", 6));
      EXPECT_EQ(contents(f.path(t.lands)), before);
      if (!unnamed) {
        // The named temporary sits beside the file it replaces, hidden.
        const std::string temp = out.temporary();
        EXPECT_EQ(temp.substr(0, temp.rfind('/')), f.path(t.lands).substr(0, f.path(t.lands).rfind('/')));
        EXPECT_EQ(temp[temp.rfind('/') + 1], '.');
        EXPECT_EQ(contents(temp), "new result");
      }
      ASSERT_TRUE(out.commit()) << out.error();
      EXPECT_EQ(contents(f.path(t.lands)), "new result");
      EXPECT_EQ(f.entries(), t.after);
      if (std::string(t.path) != t.lands) {
        EXPECT_TRUE(is_link(f.path(t.path)));
      }
    }
  }
}

TEST(OutputFile, DiscardAndDestructionLeaveTheTargetAsItWas) {
  for (bool unnamed : {true, false}) {
    for (bool by_destructor : {false, true}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") +
                   (by_destructor ? ", destroyed" : ", discarded"));
      Folder f;
      f.put("out.txt", "old result");
      {
        OutputFile out(unnamed);
        ASSERT_TRUE(out.open(f.path("out.txt").c_str()));
        ASSERT_TRUE(out.write("partial", 7));
        if (!by_destructor) out.discard();
      }
      EXPECT_EQ(contents(f.path("out.txt")), "old result");
      EXPECT_EQ(f.entries(), Names{"out.txt"});
    }
  }
}

// The removal that exit and the second signal make: only the named
// temporary has anything to remove.
TEST(OutputFile, PendingNamedTemporaryIsRemovedByTheExitPath) {
  Folder f;
  f.put("out.txt", "old result");
  OutputFile out(false);
  ASSERT_TRUE(out.open(f.path("out.txt").c_str()));
  ASSERT_EQ(f.entries().size(), 2u);
  output_remove_temporary();
  EXPECT_EQ(f.entries(), Names{"out.txt"});
  out.discard();
  EXPECT_EQ(contents(f.path("out.txt")), "old result");
}

TEST(OutputFile, ReplacementKeepsThePermissionsOfTheFileItReplaces) {
  for (mode_t mode : {0600, 0640, 0755}) {
    Folder f;
    f.put("out.txt", "old");
    ASSERT_EQ(chmod(f.path("out.txt").c_str(), mode), 0);
    OutputFile out;
    ASSERT_TRUE(out.open(f.path("out.txt").c_str()));
    ASSERT_TRUE(out.write("new", 3));
    ASSERT_TRUE(out.commit());
    struct stat st;
    ASSERT_EQ(stat(f.path("out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST(OutputFile, NonRegularTargetsAreWrittenDirectly) {
  Folder f;
  ASSERT_EQ(mkfifo(f.path("pipe").c_str(), 0600), 0);
  // A reader on the other end, so that the FIFO opens for writing.
  const int reader = ::open(f.path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const std::string& path : {std::string("/dev/null"), f.path("pipe")}) {
    SCOPED_TRACE(path);
    OutputFile out;
    ASSERT_TRUE(out.open(path.c_str())) << out.error();
    EXPECT_TRUE(out.direct());
    EXPECT_TRUE(out.write("line\n", 5));
    EXPECT_TRUE(out.commit());
  }
  char got[16] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 5);
  EXPECT_EQ(std::string(got), "line\n");
  close(reader);
  EXPECT_EQ(f.entries(), Names{"pipe"});
}

TEST(OutputFile, WriteFailureOnADirectTargetIsReported) {
  OutputFile out;
  ASSERT_TRUE(out.open("/dev/full"));
  EXPECT_FALSE(out.write("x", 1));
  EXPECT_EQ(out.error(), ENOSPC);
  EXPECT_FALSE(out.commit());
}

TEST(OutputFile, UncreatableOutputsFailToOpenWithTheirReason) {
  Folder f;
  ASSERT_EQ(mkdir(f.path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("loop.txt", f.path("loop.txt").c_str()), 0);
  f.put("file", "x");
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {f.path("missing/out.txt"), ENOENT},
      {f.path("dir"), EISDIR},
      {f.path("loop.txt"), ELOOP},
      {f.path("file/out.txt"), ENOTDIR},
  };
  for (const auto& c : cases) {
    for (bool unnamed : {true, false}) {
      SCOPED_TRACE(c.path);
      OutputFile out(unnamed);
      EXPECT_FALSE(out.open(c.path.c_str()));
      EXPECT_EQ(out.error(), c.error);
      EXPECT_FALSE(out.is_open());
    }
  }
  EXPECT_EQ(f.entries(), (Names{"dir", "file", "loop.txt"}));
}

// Two outputs to one target at once: each commit puts a whole file in
// place, the later one wins.
TEST(OutputFile, InterleavedOutputsToOneTargetEachLandWhole) {
  Folder f;
  f.put("out.txt", "old");
  OutputFile first, second(false);
  ASSERT_TRUE(first.open(f.path("out.txt").c_str()));
  ASSERT_TRUE(second.open(f.path("out.txt").c_str()));
  ASSERT_TRUE(first.write("first ", 6));
  ASSERT_TRUE(second.write("second ", 7));
  ASSERT_TRUE(first.write("run", 3));
  ASSERT_TRUE(first.commit());
  EXPECT_EQ(contents(f.path("out.txt")), "first run");
  ASSERT_TRUE(second.write("run", 3));
  ASSERT_TRUE(second.commit());
  EXPECT_EQ(contents(f.path("out.txt")), "second run");
  EXPECT_EQ(f.entries(), Names{"out.txt"});
}

// Two outputs replaced as a pair: when either fails before the renames
// (here a direct target that cannot take the bytes, or a folder gone
// before the unnamed temporary gets its name), the other target keeps its
// content and no temporary stays; otherwise both change.
TEST(OutputFile, CommitTogetherReplacesBothOrNeither) {
  enum Fault { NONE, FULL_DEVICE, FOLDER_GONE };
  const struct {
    const char* what;
    Fault fault;
    bool first_fails;
  } cases[] = {
      {"both fine", NONE, false},
      {"first cannot be written", FULL_DEVICE, true},
      {"second cannot be written", FULL_DEVICE, false},
      {"first's folder gone", FOLDER_GONE, true},
      {"second's folder gone", FOLDER_GONE, false},
  };
  for (bool unnamed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (unnamed ? ", unnamed" : ", named"));
      Folder f;
      f.put("kept.txt", "old kept");
      ASSERT_EQ(mkdir(f.path("gone").c_str(), 0755), 0);
      OutputFile kept(unnamed), other(unnamed);
      ASSERT_TRUE(kept.open(f.path("kept.txt").c_str()));
      const std::string other_path = c.fault == FULL_DEVICE ? "/dev/full" : f.path("gone/other.txt");
      ASSERT_TRUE(other.open(other_path.c_str()));
      if (c.fault == FOLDER_GONE && !other.temporary().empty()) continue;  // a named temporary holds the folder
      if (c.fault == FOLDER_GONE) {
        ASSERT_EQ(rmdir(f.path("gone").c_str()), 0);
      }
      ASSERT_TRUE(kept.write("new kept", 8));
      other.write("new other", 9);
      const bool both = c.first_fails ? commit_together(other, kept) : commit_together(kept, other);
      EXPECT_EQ(both, c.fault == NONE);
      EXPECT_EQ(contents(f.path("kept.txt")), c.fault == NONE ? "new kept" : "old kept");
      EXPECT_FALSE(kept.published() && c.fault != NONE);
      EXPECT_EQ(kept.error(), 0);
      if (c.fault == NONE) {
        EXPECT_EQ(contents(f.path("gone/other.txt")), "new other");
      } else {
        EXPECT_NE(other.error(), 0);
      }
      EXPECT_EQ(f.entries(), c.fault == FOLDER_GONE ? Names{"kept.txt"} : (Names{"gone", "kept.txt"}));
    }
  }
}

// The rounds file and the result file must differ; a path names the same
// target as another when it reaches the same file, or, before either
// exists, the same name in the same folder.
TEST(OutputFile, SameTargetByAnyOfItsNames) {
  Folder f;
  f.put("res.txt", "old");
  f.put("other.txt", "old");
  ASSERT_EQ(mkdir(f.path("sub").c_str(), 0755), 0);
  ASSERT_EQ(link(f.path("res.txt").c_str(), f.path("hard.txt").c_str()), 0);
  ASSERT_EQ(symlink("res.txt", f.path("soft.txt").c_str()), 0);
  ASSERT_EQ(symlink("new.txt", f.path("dangling.txt").c_str()), 0);
  ASSERT_EQ(symlink("sub", f.path("subl").c_str()), 0);
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {f.path("res.txt"), f.path("res.txt"), true},
      {f.path("res.txt"), f.path("sub/../res.txt"), true},
      {f.path("res.txt"), f.path("./res.txt"), true},
      {f.path("res.txt"), f.path("hard.txt"), true},
      {f.path("soft.txt"), f.path("res.txt"), true},
      {f.path("res.txt"), f.path("other.txt"), false},
      {f.path("res.txt"), f.path("new.txt"), false},
      {f.path("new.txt"), f.path("./new.txt"), true},
      {f.path("new.txt"), f.path("dangling.txt"), true},
      {f.path("sub/new.txt"), f.path("subl/new.txt"), true},
      {f.path("new.txt"), f.path("sub/new.txt"), false},
      {f.path("new.txt"), f.path("new2.txt"), false},
      {f.path("missing/new.txt"), f.path("missing/new.txt"), true},
      // Devices are written as streams, and both may go there.
      {"/dev/null", "/dev/null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(same_output_target(c.a.c_str(), c.b.c_str()), c.same);
    EXPECT_EQ(same_output_target(c.b.c_str(), c.a.c_str()), c.same);
  }
}

// A FIFO opens once a reader comes, and the wait for one ends when an
// interrupt is noted (the program's handler sets the flag; here the test
// does), with EINTR.
TEST(OutputFile, AFifoWaitsForItsReaderAndForAnInterrupt) {
  Folder f;
  ASSERT_EQ(mkfifo(f.path("pipe").c_str(), 0600), 0);
  {
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      interrupt_signal.store(SIGINT);
    });
    OutputFile out;
    std::string console = capture_stdout([&] { EXPECT_FALSE(out.open(f.path("pipe").c_str())); });
    stopper.join();
    interrupt_signal.store(0);
    EXPECT_EQ(out.error(), EINTR);
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(console, "output file[" + f.path("pipe") + "] is a FIFO: waiting for a reader\n");
  }
  int reader = -1;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader = ::open(f.path("pipe").c_str(), O_RDONLY);
  });
  OutputFile out;
  capture_stdout([&] { ASSERT_TRUE(out.open(f.path("pipe").c_str())) << out.error(); });
  late.join();
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(out.direct());
  // Blocking again once open: a write larger than the pipe's buffer waits
  // for the reader instead of failing with EAGAIN.
  const std::string block(1 << 20, 'x');
  std::string got;
  std::thread drain([&] {
    char chunk[65536];
    ssize_t n;
    while ((n = read(reader, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
  });
  EXPECT_TRUE(out.write(block.data(), block.size())) << out.error();
  EXPECT_TRUE(out.commit());
  drain.join();
  close(reader);
  EXPECT_EQ(got.size(), block.size());
}

// Creating the temporary proves only that the folder takes new files; a
// file that no rename may replace is refused when the output is opened,
// with its cause. As root only the immutable and append-only flags do so
// (a sticky folder is checked in the robustness script, as another user).
TEST(OutputFile, AFileThatCannotBeReplacedIsRefusedAtOpen) {
  Folder f;
  f.put("locked.txt", "old");
  ASSERT_EQ(mkdir(f.path("append").c_str(), 0755), 0);
  f.put("append/old.txt", "old");
  const std::string lock = "chattr +i " + f.path("locked.txt") + " 2>/dev/null";
  const std::string append = "chattr +a " + f.path("append") + " 2>/dev/null";
  if (system(lock.c_str()) != 0 || system(append.c_str()) != 0) {
    EXPECT_GE(system(("chattr -i " + f.path("locked.txt") + " 2>/dev/null").c_str()), 0);
    GTEST_SKIP() << "chattr +i/+a refused here: not root, or a file system without these flags";
  }
  const struct {
    std::string path;
    const char* cause;
  } cases[] = {
      {f.path("locked.txt"), "the file is append-only or immutable: it cannot be replaced"},
      {f.path("append/old.txt"), "the folder is append-only or immutable: no file in it can be replaced"},
      {f.path("append/new.txt"), "the folder is append-only or immutable: no file in it can be replaced"},
  };
  for (const auto& c : cases) {
    for (bool unnamed : {true, false}) {
      SCOPED_TRACE(c.path);
      OutputFile out(unnamed);
      EXPECT_FALSE(out.open(c.path.c_str()));
      EXPECT_EQ(out.error(), EPERM);
      EXPECT_EQ(out.reason(), std::string("Operation not permitted (") + c.cause + ")");
    }
  }
  EXPECT_EQ(system(("chattr -i " + f.path("locked.txt") + " && chattr -a " + f.path("append")).c_str()), 0);
  EXPECT_EQ(contents(f.path("locked.txt")), "old");
  EXPECT_EQ(f.entries(), (Names{"append", "locked.txt"}));
}

// An input opened through open_input that is the file [OUT_FILE] names, by
// any of its names, is refused with both paths.
TEST(OutputGuard, AnInputThatIsTheOutputIsRefusedNamingBoth) {
  Folder f;
  f.put("data.txt", "1 2\n");
  f.put("other.txt", "1 2\n");
  ASSERT_EQ(link(f.path("data.txt").c_str(), f.path("hard.txt").c_str()), 0);
  ASSERT_EQ(symlink("data.txt", f.path("soft.txt").c_str()), 0);
  const struct {
    std::string out, input;
    bool refused;
  } cases[] = {
      {f.path("data.txt"), f.path("data.txt"), true},
      {f.path("hard.txt"), f.path("data.txt"), true},
      {f.path("soft.txt"), f.path("data.txt"), true},
      {f.path("data.txt"), f.path("soft.txt"), true},
      {f.path("other.txt"), f.path("data.txt"), false},
      {f.path("absent.txt"), f.path("data.txt"), false},
      // A device as the result guards nothing (inputs are regular files).
      {"/dev/null", f.path("data.txt"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + " / " + c.input);
    StageRun o = run_stage([&] {
      guard_output_path(c.out.c_str());
      InputFile input = open_input_or_exit(c.input.c_str(), "read [%s] failed\n", c.input.c_str());
      console_printf("read\n");
    });
    if (c.refused) {
      EXPECT_TRUE(o.fatal);
      EXPECT_EQ(o.out, "[OUT_FILE] [" + c.out + "] names the input file [" + c.input +
                           "]; the run would replace its own input, exit.\n");
    } else {
      EXPECT_FALSE(o.fatal);
      EXPECT_EQ(o.out, "read\n");
    }
  }
}

}  // namespace
