// Helpers shared by the unit tests: standard output captured, scratch files,
// and the stages that end in a fatal error run in this process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "model.h"

// Runs `body` and returns what it printed on its console, through a sink of
// this thread: the process's standard output is left alone.
class StringConsole final : public ConsoleSink {
 public:
  std::string text;
  void write(const char* data, size_t size) override { text.append(data, size); }
};

inline std::string capture_stdout(const std::function<void()>& body) {
  StringConsole console;
  {
    ConsoleScope scope(&console);
    body();
  }
  return console.text;
}

// --- Fatal errors ---------------------------------------------------------------
//
// Every fatal error of the program ends in fatal_exit() once its message is
// out. While a FatalEndingThrows lives, that ending throws FatalEnded instead
// of exiting, so a test drives the failing stage in its own process and
// reads the message; what the stage owns is released by the unwinding. That
// fatal_exit() itself ends the process with status 255 is checked once, in
// console_test.cpp.

struct FatalEnded {};

class FatalEndingThrows {
 public:
  FatalEndingThrows() { set_fatal_ending(end); }
  ~FatalEndingThrows() { set_fatal_ending(nullptr); }
  FatalEndingThrows(const FatalEndingThrows&) = delete;
  FatalEndingThrows& operator=(const FatalEndingThrows&) = delete;

 private:
  [[noreturn]] static void end() { throw FatalEnded{}; }
};

// What a stage printed on standard output, and whether it ended in a fatal
// error rather than returning.
struct StageRun {
  bool fatal = false;
  std::string out;
};

inline StageRun run_stage(const std::function<void()>& body) {
  FatalEndingThrows ending;
  StageRun run;
  run.out = capture_stdout([&] {
    try {
      body();
    } catch (const FatalEnded&) {
      run.fatal = true;
    }
  });
  return run;
}

// What a body run in a child process printed, and how the child ended: its
// exit status, or 1000 plus the signal that killed it. For the few tests
// whose subject is the end of the process itself (exit statuses, signals);
// everything else goes through run_stage.
struct ProcessRun {
  int status = -1;
  std::string out;
};

inline ProcessRun run_in_process(const std::function<void()>& body) {
  fflush(stdout);
  ProcessRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], fileno(stdout));
    close(fds[1]);
    body();
    fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) run.out.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
  return run;
}

// Lowers the allocation cap for the life of the object.
class AllocationLimit {
 public:
  explicit AllocationLimit(uint64_t bytes) : saved_(allocation_limit()) { set_allocation_limit(bytes); }
  ~AllocationLimit() { set_allocation_limit(saved_); }
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

 private:
  uint64_t saved_;
};

// --- Scratch files -------------------------------------------------------------

// A temporary file holding `content`, opened for reading; closed and removed
// with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/dazov_test_XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) path_.clear();
      close(fd);
    }
    file_ = fopen(path_.c_str(), "r");
  }
  ~TempFile() {
    if (file_) fclose(file_);
    unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  FILE* file() const { return file_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  FILE* file_ = nullptr;
};

// A scratch folder; its files are removed with it.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/dazov_net_XXXXXX";
    if (mkdtemp(name)) dir_ = name;
  }
  ~ScratchDir() {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Writes `content` to the file `name` and returns its path.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
      fwrite(content.data(), 1, content.size(), f);
      fclose(f);
    }
    files_.push_back(path);
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};
