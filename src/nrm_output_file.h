// An output file that replaces its target only once it is complete, so that
// a run that fails, is interrupted or is killed leaves the previous result
// as it was.
//
// A target that is a regular file, or that does not exist yet, is written
// to a temporary file in the directory of the file the path finally names
// (symlinks followed), and commit() puts it in place: fsync, close, rename
// over the target. The temporary has no name while it is written where the
// system allows it (O_TMPFILE), so that even a killed process leaves nothing
// behind; elsewhere it is a hidden file beside the target, removed by every
// ending of the process that runs code (see output_remove_temporary).
//
// Anything else (a FIFO, a device such as /dev/null or /dev/full, a
// terminal) is written directly, as a stream is. So is a regular file that
// is the program's own standard output or error, where the console and the
// result share one file: through the console's descriptor, after what the
// console wrote. A FIFO opens once it has a reader: the open waits for one
// without blocking, so that an interrupt still ends the wait.
//
// The environment variable DAZOV_NAMED_TEMPORARY (any value) keeps every
// output to the named temporary, as on the file systems without O_TMPFILE
// (NFS, FUSE), so that the tests can reach that form in the program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

class OutputFile {
 public:
  // `unnamed` false keeps to the named temporary everywhere: the form of the
  // systems without O_TMPFILE, which the tests exercise with it.
  explicit OutputFile(bool unnamed = true) : allow_unnamed_(unnamed) {}
  ~OutputFile() { discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Gets ready to write the output for `path`, touching the target only when
  // it is written directly (emptied then, as fopen "w" does). False when the
  // output cannot be created, or when the file it would replace cannot be
  // replaced (a sticky folder and another user's file, an immutable or
  // append-only file or folder): found now rather than after the run.
  // error() holds the system's reason, reason() says it in words; EINTR
  // when an interrupt (interrupt.h) ended the wait for a FIFO's reader.
  bool open(const char* path);

  // Writes all n bytes. False once any write has failed.
  bool write(const char* data, size_t n);

  // Makes what was written the target's content. False when a write, the
  // sync, the close or the rename failed; the target is then as it was
  // (a direct target holds what reached it).
  bool commit() { return prepare() && publish() && (settle(), true); }

  // The steps of commit, for files that are replaced together
  // (commit_together). prepare: everything but the rename (sync, name,
  // close); a failure removes the temporary. publish: the rename over the
  // target. settle: the sync of the target's folder, which makes the new
  // name durable. A direct target is closed by prepare; the other two have
  // nothing to do for it.
  bool prepare();
  bool publish();
  void settle();

  // Drops what was written: the temporary goes, the target stays as it was.
  void discard();

  bool is_open() const { return fd_ >= 0; }
  // The target is written in place, without a temporary.
  bool direct() const { return direct_; }
  // The target holds what was written: publish() has renamed it in place.
  bool published() const { return published_; }
  // The name of the temporary while it has one (empty otherwise).
  const std::string& temporary() const { return temp_; }
  // errno of the first failure, 0 when none.
  int error() const { return error_; }
  // The first failure in words: the system's text, with the cause when the
  // check of open() found it.
  std::string reason() const;

 private:
  bool open_direct(const char* path);
  bool open_fifo(const char* path);
  bool check_replaceable(bool exists);
  bool open_temporary(const std::string& target, bool exists, mode_t mode, uid_t uid, gid_t gid);
  bool open_unnamed();
  bool open_named();
  void name_temporary();
  void fail();

  bool allow_unnamed_ = true;
  int fd_ = -1;
  bool direct_ = false;
  bool unnamed_ = false;  // O_TMPFILE: no name until commit
  bool failed_ = false;
  bool prepared_ = false;  // prepare() done, publish() to come
  bool published_ = false;
  int error_ = 0;
  const char* cause_ = nullptr;  // why open() found the target not replaceable
  std::string target_;           // the file the rename replaces
  std::string dir_;              // its directory
  std::string temp_;             // the temporary's name, when it has one
};

// Replaces the targets of `first` and `second` as a pair: both are
// prepared (written, synced, named) before either is renamed, and the two
// renames follow one another, `first` then `second`. When either
// preparation fails, neither target changes and both temporaries go. True
// when both are in place; otherwise the error() of the one that failed is
// set, and the other, unless it was published already, is discarded. (Only
// a failure of the second rename, after the first succeeded, leaves one new
// target beside an old one; open() has checked that both renames are
// allowed.)
bool commit_together(OutputFile& first, OutputFile& second);

// The same for any number of files, renamed in their order: all are
// prepared before the first rename; a failed preparation changes no target,
// a failed rename leaves the ones before it in place and drops the rest.
bool commit_all(const std::vector<OutputFile*>& files);

// Whether two result paths name one file: the same regular file by any of
// its names (a relative path, a symbolic or a hard link), or, when neither
// exists yet, the same name in the same folder once the symbolic links of
// the last component are followed. Devices and FIFOs are the user's own
// plumbing and never count.
bool same_output_target(const char* a, const char* b);

// Prints the refusal and returns true when the rounds file `rounds` names
// the result file `out` (same_output_target): its lines would replace the
// averaged table.
bool refuse_rounds_file_as_result(const char* out, const char* rounds);

// An output of the run and the section that names it.
struct NamedOutput {
  const char* section;  // "[OUT_FILE]", "[ROUNDS_FILE]", "[FLOW_FILE]", ...
  const char* path;
};

// Prints the refusal and returns true when two of the outputs name one file
// (same_output_target), the result file first: the rounds file as
// refuse_rounds_file_as_result words it, any other pair by both sections.
bool refuse_shared_outputs(const std::vector<NamedOutput>& outputs);

// The file that the output of `path` lands on: `path` with the symbolic
// links of its last component followed (a relative link from the link's
// directory). False, with errno, after too many links.
bool resolve_output_target(const std::string& path, std::string* target);

// Removes the named temporaries of the open output files, if there are any.
// Async-signal-safe: registered with the interrupt module
// (interrupt_register_cleanup) by the first temporary.
void output_remove_temporary();

// --- An [OUT_FILE] that names one of the run's inputs ------------------------

// Remembers the regular file `out_path` names now (nothing when there is
// none), in place of any remembered before, so that
// check_input_is_not_output can refuse to read it as an input.
void guard_output_path(const char* out_path);

// Remembers one more result file of the run, named by `section` in the
// refusal (the rounds file beside the result file).
void guard_output_path_also(const char* section, const char* path);

// Ends the process with a message naming both paths when the open input
// file `fd` (opened from `path`) is one of the remembered files: the run
// would replace its own input.
void check_input_is_not_output(int fd, const char* path);
