// The section primitives: line reading, section lookup, counting and shape
// tests over a configuration file read through FILE*.
//
// No primitive keeps state between calls, and every one that looks for a
// section starts again from the beginning of the file, so items may stand in
// any order. They print their own messages and return a negative result on
// failure; the callers decide what is fatal.
#include "para.h"

#include <cstdarg>
#include <cstring>

namespace {

// The white-space set of a line. Bytes outside ASCII never count, whatever
// the locale says, so a UTF-8 path or comment is taken byte for byte.
bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// read_line with the over-long message optional: the quiet form serves the
// presence test of optional sections, which must leave no trace.
int take_line(FILE* file, char* buffer, bool report) {
  int c = getc(file);
  while (c != EOF && is_blank(c)) c = getc(file);
  if (c == EOF) {
    buffer[0] = '\0';
    return 0;
  }
  size_t n = 0;
  while (c != EOF && c != '\n') {
    buffer[n++] = static_cast<char>(c);
    if (n == LINE_KEEP_CHARS) break;
    c = getc(file);
  }
  if (n == LINE_KEEP_CHARS) {
    // Over-long: keep the first characters untrimmed and drop the rest of
    // the line with its line feed, so that the next call starts afresh.
    buffer[n] = '\0';
    if (report) printf("line truncated, exceeding max length[%zu]\n", LINE_BUFFER_SIZE);
    do c = getc(file);
    while (c != EOF && c != '\n');
    return -1;
  }
  while (n > 0 && is_blank(static_cast<unsigned char>(buffer[n - 1]))) --n;
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// Positions the file after the header line; false when there is none.
bool find_header(FILE* file, const char* name, bool report) {
  rewind(file);
  char line[LINE_BUFFER_SIZE];
  while (take_line(file, line, report) != 0) {
    if (strcmp(line, name) == 0) return true;
  }
  return false;
}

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

}  // namespace

int read_line(FILE* file, char* buffer) { return take_line(file, buffer, true); }

int seek_section(FILE* file, const char* name) {
  if (find_header(file, name, true)) return 0;
  printf("missing section %s\n", name);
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
  rewind(file);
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
      printf("section%s line[%zu] column number [%zu] error, should be[%zu]\n", name,
             static_cast<size_t>(found), static_cast<size_t>(columns), static_cast<size_t>(fields));
      return -1;
    }
  }
  if (lines != 0 && found != lines) {
    printf("section%s line number [%zu] error, should be[%zu]\n", name, static_cast<size_t>(found),
           static_cast<size_t>(lines));
    return -1;
  }
  return 0;
}

int64_t skip_comment_lines(FILE* file) {
  rewind(file);
  char line[LINE_BUFFER_SIZE];
  int64_t comments = 0;
  while (read_line(file, line) != 0 && line[0] == '#') ++comments;
  // The first data line has been consumed by the count; read the comments
  // once more so that the file stands right before it.
  rewind(file);
  for (int64_t i = 0; i < comments; ++i) read_line(file, line);
  return comments;
}

int64_t count_columns(FILE* file) {
  int c = getc(file);
  while (c != EOF && is_blank(c)) c = getc(file);
  int64_t fields = 0;
  bool in_field = false;
  while (c != EOF) {
    bool blank = is_blank(c);
    if (!blank && !in_field) ++fields;
    in_field = !blank;
    if (c == '\n') break;
    c = getc(file);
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
