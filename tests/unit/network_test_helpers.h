// Helpers of the network and status tests: running a stage that may end the
// process, and scratch folders of input files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "model.h"

// A graph described as the network stage would leave it: `counts` edges per
// layer over the nodes [begin, end).
inline Graph described(std::vector<uint64_t> counts, uint32_t begin, uint32_t end, bool directed, bool weighted) {
  Graph g;
  g.layer_num = counts.size();
  g.edge_num = std::move(counts);
  g.node_begin = begin;
  g.node_end = end;
  g.node_num = end - begin;
  g.directed = directed ? 1 : 0;
  g.weighted = weighted ? 1 : 0;
  return g;
}

// What a child process printed on standard output and its exit status
// (255 for the program's -1).
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs `body` in a child process, so that a fatal message ends only the
// child. A body that returns gives status 0.
inline Outcome run_in_child(const std::function<void()>& body) {
  fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], fileno(stdout));
    close(fds[1]);
    body();
    fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  Outcome result;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) result.out.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
  return result;
}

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
