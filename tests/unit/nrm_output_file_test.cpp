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
#include <string>
#include <vector>

#include "network_test_helpers.h"
#include "nrm_output_file.h"
#include "para.h"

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
