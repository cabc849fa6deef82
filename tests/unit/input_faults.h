// A file whose reads fail, for the tests of what the readers do with a read
// error (a failing disk, a network file system gone away).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Reads give `data`, then fail with EIO instead of reaching the end. The
// file cannot seek; fclose releases it.
inline FILE* failing_file(std::string data) {
  struct Source {
    std::string data;
    size_t pos = 0;
  };
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
    Source* s = static_cast<Source*>(cookie);
    if (s->pos == s->data.size()) {
      errno = EIO;
      return -1;
    }
    const size_t n = std::min(size, s->data.size() - s->pos);
    memcpy(buffer, s->data.data() + s->pos, n);
    s->pos += n;
    return static_cast<ssize_t>(n);
  };
  io.close = [](void* cookie) {
    delete static_cast<Source*>(cookie);
    return 0;
  };
  return fopencookie(new Source{std::move(data)}, "r", io);
}
