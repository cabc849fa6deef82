// Helpers shared by the unit tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

// Runs `body` and returns what it printed on standard output.
inline std::string capture_stdout(const std::function<void()>& body) {
  fflush(stdout);
  FILE* sink = tmpfile();
  int saved = dup(fileno(stdout));
  dup2(fileno(sink), fileno(stdout));
  body();
  fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::string text;
  rewind(sink);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, sink)) > 0) text.append(chunk, n);
  fclose(sink);
  return text;
}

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
