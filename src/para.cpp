// The input files (opening, names, byte-order marks, NUL bytes and read
// errors) and the section primitives: line reading, section lookup,
// counting and shape tests over a configuration file read through FILE*.
//
// No primitive keeps state between calls, and every one that looks for a
// section starts again from the beginning of the file, so items may stand in
// any order. They print their own messages and return a negative result on
// failure; the callers decide what is fatal. Only a NUL byte or a read
// error, past which no reader could go on, ends the process from here.
#include "para.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "console.h"
#include "nrm_output_file.h"

// --- Input files ----------------------------------------------------------

namespace {

// The open inputs: their names, and the over-long lines already reported.
// Only a few files are open at once (the configuration, one edge file or
// the status file), so a list will do.
struct OpenInput {
  const FILE* file;
  std::string name;
  std::vector<long> truncated;  // file positions of the over-long lines reported
};

std::vector<OpenInput>& open_inputs() {
  static std::vector<OpenInput> inputs;
  return inputs;
}

OpenInput* find_input(const FILE* file) {
  for (OpenInput& input : open_inputs())
    if (input.file == file) return &input;
  return nullptr;
}

void forget_input_name(const FILE* file) {
  auto& inputs = open_inputs();
  inputs.erase(
      std::remove_if(inputs.begin(), inputs.end(), [file](const OpenInput& i) { return i.file == file; }),
      inputs.end());
}

}  // namespace

void FileCloser::operator()(FILE* file) const {
  forget_input_name(file);
  fclose(file);
}

InputFile adopt_input(FILE* file, std::string name) {
  if (!file) return InputFile();
  forget_input_name(file);
  open_inputs().push_back({file, std::move(name), {}});
  return InputFile(file);
}

const char* input_name(const FILE* file) {
  const OpenInput* input = find_input(file);
  return input ? input->name.c_str() : "?";
}

InputFile open_input_or_exit(const char* path, const char* format, ...) {
  // Opened without blocking: a FIFO without a writer would otherwise hold
  // the open forever, before it could be refused.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  const char* reason = nullptr;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) != 0) error = errno;
  if (error == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
  if (error == 0 && !S_ISREG(st.st_mode))
    reason = "not a regular file; the file is read more than once, which a pipe or a device does not allow";
  FILE* file = nullptr;
  if (error == 0 && !reason) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file = fdopen(fd, "r");
    if (!file) error = errno;
  }
  if (!file) {
    if (fd >= 0) close(fd);
    va_list args;
    va_start(args, format);
    console_vprintf(format, args);
    va_end(args);
    console_printf("reason: %s\n", reason ? reason : strerror(error));
    fatal_exit();
  }
  // The result replaces its target: an input that is the result file would
  // be lost.
  check_input_is_not_output(fd, path);
  rewind_input(file);
  return adopt_input(file, path);
}

void rewind_input(FILE* file) {
  rewind(file);
  // Plain getc: a NUL or a read error here is met again by the reader.
  const int first = getc(file);
  if (first != 0xEF) {
    if (first != EOF) ungetc(first, file);
    return;
  }
  const int second = getc(file);
  if (second == 0xBB && getc(file) == 0xBF) return;
  rewind(file);
}

int check_special_char(FILE* file, int c) {
  if (c == 0) fatal_nul_byte(file, current_line(file));
  if (ferror(file)) fatal_read_error(file, errno);
  return c;
}

uint64_t current_line(FILE* file) {
  const long end = ftell(file);
  if (end < 0 || fseek(file, 0, SEEK_SET) != 0) return 0;
  uint64_t line = 1;
  char block[1 << 16];
  for (long left = end; left > 0;) {
    const size_t got = fread(block, 1, std::min<size_t>(sizeof block, static_cast<size_t>(left)), file);
    if (got == 0) break;
    line += static_cast<uint64_t>(std::count(block, block + got, '\n'));
    left -= static_cast<long>(got);
  }
  fseek(file, end, SEEK_SET);
  return line;
}

void fatal_nul_byte(const FILE* file, uint64_t line) {
  fatal("error: file[%s] line[%zu] holds a NUL byte\n", input_name(file), static_cast<size_t>(line));
}

void fatal_read_error(const FILE* file, int error) {
  fatal("error: read of file[%s] failed\nreason: %s\n", input_name(file), strerror(error));
}

// --- Section primitives ---------------------------------------------------

namespace {

// The white-space set of a line. Bytes outside ASCII never count, whatever
// the locale says, so a UTF-8 path or comment is taken byte for byte.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Every lookup of a section reads the file again from its start, and so
// meets an over-long line again: it is reported the first time only, with
// the file and the line. `file` stands inside the line, at its cut.
void report_truncated_line(FILE* file) {
  const long at = ftell(file);
  OpenInput* input = find_input(file);
  if (input && at >= 0) {
    if (std::find(input->truncated.begin(), input->truncated.end(), at) != input->truncated.end()) return;
    input->truncated.push_back(at);
  }
  console_printf("line truncated, exceeding max length[%zu], in file[%s] line[%zu]\n", LINE_BUFFER_SIZE,
                 input_name(file), static_cast<size_t>(current_line(file)));
}

// read_line with the over-long message optional: the quiet form serves the
// presence test of optional sections, which must leave no trace.
int take_line(FILE* file, char* buffer, bool report) {
  int c = read_char(file);
  while (c != EOF && is_blank(c)) c = read_char(file);
  if (c == EOF) {
    buffer[0] = '\0';
    return 0;
  }
  size_t n = 0;
  while (c != EOF && c != '\n') {
    buffer[n++] = static_cast<char>(c);
    if (n == LINE_KEEP_CHARS) break;
    c = read_char(file);
  }
  if (n == LINE_KEEP_CHARS) {
    // Over-long: keep the first characters untrimmed and drop the rest of
    // the line with its line feed, so that the next call starts afresh.
    buffer[n] = '\0';
    if (report) report_truncated_line(file);
    do c = read_char(file);
    while (c != EOF && c != '\n');
    return -1;
  }
  while (n > 0 && is_blank(static_cast<unsigned char>(buffer[n - 1]))) --n;
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// Positions the file after the header line; false when there is none.
bool find_header(FILE* file, const char* name, bool report) {
  rewind_input(file);
  char line[LINE_BUFFER_SIZE];
  while (take_line(file, line, report) != 0) {
    if (strcmp(line, name) == 0) return true;
  }
  return false;
}

}  // namespace

int read_line(FILE* file, char* buffer) { return take_line(file, buffer, true); }

uint64_t count_fields(const char* text) {
  uint64_t fields = 0;
  bool in_field = false;
  for (const char* p = text; *p; ++p) {
    bool blank = is_blank(static_cast<unsigned char>(*p));
    if (!blank && !in_field) ++fields;
    in_field = !blank;
  }
  return fields;
}

int seek_section(FILE* file, const char* name) {
  if (find_header(file, name, true)) return 0;
  console_printf("missing section %s\n", name);
  return -1;
}

bool has_section(FILE* file, const char* name) { return find_header(file, name, false); }

int64_t count_section_lines(FILE* file, const char* name) {
  if (seek_section(file, name) != 0) return -1;
  char line[LINE_BUFFER_SIZE];
  int64_t count = 0;
  while (read_line(file, line) != 0 && line[0] != '[') {
    if (line[0] != '#') ++count;
  }
  return count;
}

int check_section_shape(FILE* file, const char* name, uint64_t lines, uint64_t fields) {
  rewind_input(file);
  // An absent section leaves the file at its end: no data lines, and the
  // line test below reports it when a line count is expected.
  seek_section(file, name);
  char line[LINE_BUFFER_SIZE];
  uint64_t found = 0;
  int length;
  while ((length = read_line(file, line)) > 0 && line[0] != '[') {
    if (line[0] == '#') continue;
    ++found;
    uint64_t columns = count_fields(line);
    if (fields != 0 && columns != fields) {
      console_printf("section%s line[%zu] column number [%zu] error, should be[%zu]\n", name,
                     static_cast<size_t>(found), static_cast<size_t>(columns), static_cast<size_t>(fields));
      return -1;
    }
  }
  if (lines != 0 && found != lines) {
    console_printf("section%s line number [%zu] error, should be[%zu]\n", name, static_cast<size_t>(found),
                   static_cast<size_t>(lines));
    return -1;
  }
  return 0;
}

int64_t skip_comment_lines(FILE* file) {
  rewind_input(file);
  char line[LINE_BUFFER_SIZE];
  int64_t comments = 0;
  while (read_line(file, line) != 0 && line[0] == '#') ++comments;
  // The first data line has been consumed by the count; read the comments
  // once more so that the file stands right before it.
  rewind_input(file);
  for (int64_t i = 0; i < comments; ++i) read_line(file, line);
  return comments;
}

int64_t count_columns(FILE* file) {
  int c = read_char(file);
  while (c != EOF && is_blank(c)) c = read_char(file);
  int64_t fields = 0;
  bool in_field = false;
  while (c != EOF) {
    bool blank = is_blank(c);
    if (!blank && !in_field) ++fields;
    in_field = !blank;
    if (c == '\n') break;
    c = read_char(file);
  }
  return fields;
}

int scan_next(const char** cursor, const char* format, ...) {
  const char* p = *cursor;
  while (*p && is_blank(static_cast<unsigned char>(*p))) ++p;
  va_list args;
  va_start(args, format);
  int converted = vsscanf(p, format, args);
  va_end(args);
  if (converted > 0) {
    // Each value is taken to fill one field: a number with letters appended
    // still moves the cursor past the whole field.
    for (int i = 0; i < converted && *p; ++i) {
      while (*p && !is_blank(static_cast<unsigned char>(*p))) ++p;
      while (*p && is_blank(static_cast<unsigned char>(*p))) ++p;
    }
  }
  *cursor = p;
  return converted;
}
