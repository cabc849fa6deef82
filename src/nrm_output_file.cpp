#include "nrm_output_file.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include "console.h"
#include "interrupt.h"

namespace {

// The named temporaries of the open output files (the result file, and the
// rounds file beside it), for the endings that do not unwind (exit, a
// second signal). The handler reads them, so each is a lock-free pointer
// into an OutputFile's own string.
constexpr int PENDING_SLOTS = 4;
std::atomic<const char*> pending_temporary[PENDING_SLOTS];
static_assert(std::atomic<const char*>::is_always_lock_free, "read by a signal handler");

void remove_at_exit() { output_remove_temporary(); }

void set_pending(const std::string& name) {
  static const bool registered =
      std::atexit(remove_at_exit) == 0 && interrupt_register_cleanup(output_remove_temporary);
  (void)registered;
  for (std::atomic<const char*>& slot : pending_temporary) {
    const char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, name.c_str())) return;
  }
}

void clear_pending(const std::string& name) {
  for (std::atomic<const char*>& slot : pending_temporary) {
    const char* mine = name.c_str();
    if (slot.compare_exchange_strong(mine, nullptr)) return;
  }
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program's own standard output or error when the file is theirs (a
// shell redirection that gives the console and the result one file), or -1.
int console_of(const struct stat& st) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat c;
    if (fstat(fd, &c) == 0 && c.st_dev == st.st_dev && c.st_ino == st.st_ino) return fd;
  }
  return -1;
}

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

// The flags that forbid removing or replacing a file's name (FS_IMMUTABLE_FL,
// FS_APPEND_FL), read from an open descriptor; false when the system cannot
// say (no such flags on its file system, or the file cannot be opened).
bool locked_by_flags(const char* path, bool directory) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  int flags = 0;
  const bool known = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  close(fd);
  return known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#else
  (void)path;
  (void)directory;
  return false;
#endif
}

// Whether the process holds CAP_FOWNER, which lets it remove another user's
// file from a sticky folder. Read from /proc; where that cannot be read the
// answer is yes, so that nothing is refused on a guess (the rename itself
// still reports a refusal).
bool may_override_owner() {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return true;
  char line[256];
  bool capable = true;
  while (fgets(line, sizeof line, f)) {
    unsigned long long mask = 0;
    if (sscanf(line, "CapEff: %llx", &mask) == 1) {
      constexpr int CAP_FOWNER_BIT = 3;
      capable = (mask >> CAP_FOWNER_BIT) & 1;
      break;
    }
  }
  fclose(f);
  return capable;
}

// The identity of the file that [OUT_FILE] names, once it is known.
// A result file of the run, as the file it names when the run starts.
struct Guard {
  const char* section;  // "[OUT_FILE]" or "[ROUNDS_FILE]"
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};
std::vector<Guard> guards;

}  // namespace

void output_remove_temporary() {
  for (std::atomic<const char*>& slot : pending_temporary) {
    const char* name = slot.exchange(nullptr);
    if (name != nullptr) unlink(name);
  }
}

bool resolve_output_target(const std::string& path, std::string* target) {
  std::string p = path;
  // As many links as the system follows itself.
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = p;
      return true;
    }
    std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= link.size()) {
      // The link changed while it was read.
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string to(link.data(), static_cast<size_t>(n));
    p = !to.empty() && to[0] == '/' ? to : directory_of(p) + "/" + to;
  }
  errno = ELOOP;
  return false;
}

void OutputFile::fail() {
  if (!failed_) error_ = errno;
  failed_ = true;
}

std::string OutputFile::reason() const {
  std::string text = strerror(error_);
  if (cause_) text += std::string(" (") + cause_ + ")";
  return text;
}

bool OutputFile::open(const char* path) {
  discard();
  direct_ = unnamed_ = failed_ = prepared_ = published_ = false;
  error_ = 0;
  cause_ = nullptr;
  struct stat st;
  const bool exists = stat(path, &st) == 0;
  if (!exists && errno != ENOENT) return open_direct(path);  // fails again, with the reason
  if (exists && S_ISFIFO(st.st_mode)) return open_fifo(path);
  if (exists && !S_ISREG(st.st_mode)) return open_direct(path);
  if (exists && console_of(st) >= 0) {
    // Written through the console's own descriptor, at its offset, so that
    // the result follows the lines already there instead of emptying them.
    fd_ = fcntl(console_of(st), F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) error_ = errno;
    direct_ = fd_ >= 0;
    return direct_;
  }
  std::string target;
  if (!resolve_output_target(path, &target)) {
    error_ = errno;
    return false;
  }
  return open_temporary(target, exists, exists ? st.st_mode : 0, exists ? st.st_uid : 0,
                        exists ? st.st_gid : 0);
}

bool OutputFile::open_direct(const char* path) {
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  direct_ = true;
  return true;
}

// A FIFO without a reader refuses a non-blocking open (ENXIO): the open is
// tried again every few milliseconds until a reader comes, or an interrupt
// is noted. (A blocking open would wait in the kernel, where SA_RESTART
// keeps a signal from ending it.) The writes block again once it is open,
// as a stream's do.
bool OutputFile::open_fifo(const char* path) {
  bool told = false;
  for (;;) {
    fd_ = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) break;
    if (errno != ENXIO) {
      error_ = errno;
      return false;
    }
    if (interrupt_pending()) {
      error_ = EINTR;
      return false;
    }
    if (!told) {
      console_printf("output file[%s] is a FIFO: waiting for a reader\n", path);
      console_flush();
      told = true;
    }
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error_ = errno;
    close(fd_);
    fd_ = -1;
    return false;
  }
  direct_ = true;
  return true;
}

// The rename over the target needs more than the right to create a file in
// its folder, which creating the temporary proves: in a sticky folder only
// the owner of the file or of the folder (or a process with CAP_FOWNER) may
// replace it, and an immutable or append-only file, or an append-only
// folder, lets no name be replaced at all. These are checked now, before
// the rounds, since the rename comes only after them.
bool OutputFile::check_replaceable(bool exists) {
  struct stat dir, target;
  if (stat(dir_.c_str(), &dir) != 0) return true;  // the open reports it
  if (locked_by_flags(dir_.c_str(), true))
    cause_ = "the folder is append-only or immutable: no file in it can be replaced";
  else if (exists && lstat(target_.c_str(), &target) == 0) {
    const uid_t me = geteuid();
    if (locked_by_flags(target_.c_str(), false))
      cause_ = "the file is append-only or immutable: it cannot be replaced";
    else if ((dir.st_mode & S_ISVTX) && target.st_uid != me && dir.st_uid != me && !may_override_owner())
      cause_ = "the folder is sticky and the file belongs to another user: only its owner may replace it";
  }
  if (!cause_) return true;
  error_ = EPERM;
  return false;
}

bool OutputFile::open_unnamed() {
#ifdef O_TMPFILE
  fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    // A file system or kernel without O_TMPFILE leaves the named form; any
    // other reason (a missing or unwritable directory) refuses that too.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return true;
    error_ = errno;
    return false;
  }
  // commit() gives the file its name through /proc; without /proc the
  // temporary takes a name from the start instead.
  struct stat own, via_proc;
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (fstat(fd_, &own) == 0 && stat(self.c_str(), &via_proc) == 0 && own.st_ino == via_proc.st_ino &&
      own.st_dev == via_proc.st_dev) {
    unnamed_ = true;
  } else {
    close(fd_);
    fd_ = -1;
  }
#endif
  return true;
}

bool OutputFile::open_named() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name_temporary();
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      set_pending(temp_);
      return true;
    }
    if (errno != EEXIST) break;
  }
  error_ = errno;
  temp_.clear();
  return false;
}

bool OutputFile::open_temporary(const std::string& target, bool exists, mode_t mode, uid_t uid, gid_t gid) {
  target_ = target;
  dir_ = directory_of(target);
  if (!check_replaceable(exists)) return false;
  const bool unnamed = allow_unnamed_ && getenv("DAZOV_NAMED_TEMPORARY") == nullptr;
  if (unnamed && !open_unnamed()) return false;
  if (fd_ < 0 && !open_named()) return false;
  if (exists) {
    // The replacement keeps the permissions and, where the system lets us,
    // the owner of the file it replaces. Neither is worth failing the run
    // for: only a privileged process may give a file away.
    const bool owner_kept = fchown(fd_, uid, gid) == 0;
    const bool mode_kept = fchmod(fd_, mode & 07777) == 0;
    (void)owner_kept;
    (void)mode_kept;
  }
  return true;
}

// A fresh hidden name beside the target: the process id and a counter keep
// concurrent runs and repeated attempts apart.
void OutputFile::name_temporary() {
  static unsigned counter = 0;
  std::string base = name_of(target_);
  if (base.size() > 200) base.resize(200);  // room for the suffix within a name's limit
  temp_ = dir_ + "/." + base + "." + std::to_string(getpid()) + "." + std::to_string(++counter) + ".tmp";
}

bool OutputFile::write(const char* data, size_t n) {
  if (failed_ || fd_ < 0) return false;
  if (!write_all(fd_, data, n)) fail();
  return !failed_;
}

bool OutputFile::prepare() {
  if (fd_ < 0) return false;
  if (direct_) {
    if (close(fd_) != 0) fail();
    fd_ = -1;
    return !failed_;
  }
  if (!failed_ && fsync(fd_) != 0) fail();
#ifdef O_TMPFILE
  if (!failed_ && unnamed_) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    bool linked = false;
    for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
      name_temporary();
      set_pending(temp_);
      linked = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!linked) {
        clear_pending(temp_);
        temp_.clear();
        if (errno != EEXIST) break;
      }
    }
    if (!linked) fail();
  }
#endif
  if (close(fd_) != 0) fail();
  fd_ = -1;
  if (failed_) {
    discard();
    return false;
  }
  prepared_ = true;
  return true;
}

bool OutputFile::publish() {
  if (direct_) return !failed_;
  if (!prepared_) return false;
  prepared_ = false;
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    fail();
    discard();
    return false;
  }
  clear_pending(temp_);
  temp_.clear();
  published_ = true;
  return true;
}

void OutputFile::settle() {
  if (direct_) return;
  // The new name is durable only once the directory is synced too.
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

bool commit_all(const std::vector<OutputFile*>& files) {
  for (OutputFile* f : files)
    if (!f->prepare()) {
      for (OutputFile* g : files) g->discard();
      return false;
    }
  // Nothing between the renames but their own calls.
  bool all = true;
  for (OutputFile* f : files) {
    if (all && f->publish()) continue;
    all = false;
    f->discard();
  }
  for (OutputFile* f : files)
    if (f->published()) f->settle();
  return all;
}

bool commit_together(OutputFile& first, OutputFile& second) { return commit_all({&first, &second}); }

void OutputFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  prepared_ = false;
  if (!temp_.empty()) {
    clear_pending(temp_);
    unlink(temp_.c_str());
    temp_.clear();
  }
}

bool same_output_target(const char* a, const char* b) {
  struct stat sa, sb;
  const bool a_exists = stat(a, &sa) == 0, b_exists = stat(b, &sb) == 0;
  if (a_exists || b_exists)
    return a_exists && b_exists && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  // Neither exists yet: the same name in the same folder.
  std::string ta, tb;
  if (!resolve_output_target(a, &ta) || !resolve_output_target(b, &tb)) return false;
  if (name_of(ta) != name_of(tb)) return false;
  struct stat da, db;
  if (stat(directory_of(ta).c_str(), &da) != 0 || stat(directory_of(tb).c_str(), &db) != 0)
    return directory_of(ta) == directory_of(tb);
  return da.st_dev == db.st_dev && da.st_ino == db.st_ino;
}

bool refuse_rounds_file_as_result(const char* out, const char* rounds) {
  if (!same_output_target(out, rounds)) return false;
  console_printf(
      "[ROUNDS_FILE] [%s] names the result file [OUT_FILE] [%s]; its lines would replace the averaged "
      "table, exit.\n",
      rounds, out);
  return true;
}

bool refuse_shared_outputs(const std::vector<NamedOutput>& outputs) {
  for (size_t i = 0; i < outputs.size(); ++i)
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      const NamedOutput &a = outputs[i], &b = outputs[j];
      if (i == 0 && strcmp(b.section, "[ROUNDS_FILE]") == 0) {
        if (refuse_rounds_file_as_result(a.path, b.path)) return true;
        continue;
      }
      if (!same_output_target(a.path, b.path)) continue;
      console_printf("%s [%s] names the file of %s [%s]; one would replace the other, exit.\n", b.section,
                     b.path, a.section, a.path);
      return true;
    }
  return false;
}

void guard_output_path(const char* out_path) {
  guards.clear();
  guard_output_path_also("[OUT_FILE]", out_path);
}

void guard_output_path_also(const char* section, const char* path) {
  struct stat st;
  // Only a regular file is replaced by the run; a device or a FIFO that is
  // also read is the user's own plumbing.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  guards.push_back(Guard{section, st.st_dev, st.st_ino, path});
}

void check_input_is_not_output(int fd, const char* path) {
  struct stat st;
  if (guards.empty() || fstat(fd, &st) != 0) return;
  for (const Guard& g : guards)
    if (st.st_dev == g.dev && st.st_ino == g.ino)
      fatal("%s [%s] names the input file [%s]; the run would replace its own input, exit.\n", g.section,
            g.path.c_str(), path);
}
