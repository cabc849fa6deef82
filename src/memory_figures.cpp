#include "memory_figures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "console.h"

namespace {

// A whole file of the kernel's (they are small); false when it cannot be read.
bool read_text(const std::string& path, std::string* text) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return false;
  text->clear();
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text->append(chunk, n);
  const bool ok = !ferror(file);
  fclose(file);
  return ok;
}

// The decimal number that starts `text` (after blanks); false for "max",
// for anything else that is not a number, and for a number beyond 64 bits.
bool leading_number(const std::string& text, size_t at, uint64_t* value) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
  uint64_t n = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    if (n > (NO_MEMORY_FIGURE - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

// The number after the first word `key` of a line of `text`, as in
// /proc/meminfo ("MemAvailable:  123 kB") and memory.stat ("file 123").
bool keyed_number(const std::string& text, const std::string& key, uint64_t* value) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
        (line[key.size()] == ' ' || line[key.size()] == '\t'))
      return leading_number(line, key.size(), value);
  return false;
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, by)) parts.push_back(part);
  return parts;
}

// mountinfo writes a blank, a tab, a newline and a backslash in a path as
// an octal escape (\040).
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// One hierarchy: where it is mounted, the group of the hierarchy that is
// mounted there, and the names of the files that tell a group's limit, use
// and cache.
struct Hierarchy {
  bool v2;
  std::string limit, usage;
  std::vector<std::string> cache;  // keys of memory.stat
};

const Hierarchy kV2{true, "memory.max", "memory.current", {"active_file", "inactive_file"}};
const Hierarchy kV1{
    false, "memory.limit_in_bytes", "memory.usage_in_bytes", {"total_active_file", "total_inactive_file"}};

struct Mount {
  std::string root;   // the group mounted there, as /proc/self/cgroup names groups
  std::string point;  // where
};

bool is_memory_mount(const Hierarchy& h, const std::string& type, const std::string& options) {
  if (h.v2) return type == "cgroup2";
  if (type != "cgroup") return false;
  const std::vector<std::string> list = split(options, ',');
  return std::find(list.begin(), list.end(), "memory") != list.end();
}

// The hierarchy's mount from mountinfo ("ID PARENT MAJ:MIN ROOT POINT
// OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS"); the usual place when
// the file cannot be read, false when it says the hierarchy is not mounted.
bool find_mount(const std::string& root, const Hierarchy& h, Mount* mount) {
  std::string text;
  if (!read_text(root + "/proc/self/mountinfo", &text)) {
    *mount = Mount{"/", h.v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory"};
    return true;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    std::string word;
    while (in >> word) f.push_back(word);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    if (is_memory_mount(h, dash[1], dash[3])) {
      *mount = Mount{unescape(f[3]), unescape(f[4])};
      return true;
    }
  }
  return false;
}

// The process's group in the hierarchy, from /proc/self/cgroup
// ("ID:CONTROLLERS:PATH"; v2's line is "0::PATH"); "/" when not found.
std::string own_group(const std::string& root, const Hierarchy& h) {
  std::string text;
  if (!read_text(root + "/proc/self/cgroup", &text)) return "/";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find(':'),
                 second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
    const std::vector<std::string> list = split(controllers, ',');
    const bool match =
        h.v2 ? id == "0" && controllers.empty() : std::find(list.begin(), list.end(), "memory") != list.end();
    if (match) return line.substr(second + 1);
  }
  return "/";
}

// The limit less what the group holds beside its file cache; NO_MEMORY_FIGURE
// when the group sets no limit.
uint64_t group_room(const std::string& folder, const Hierarchy& h) {
  std::string text;
  uint64_t limit = 0;
  if (!read_text(folder + "/" + h.limit, &text) || !leading_number(text, 0, &limit)) return NO_MEMORY_FIGURE;
  uint64_t usage = 0, cache = 0;
  if (read_text(folder + "/" + h.usage, &text)) leading_number(text, 0, &usage);
  if (read_text(folder + "/memory.stat", &text))
    for (const std::string& key : h.cache) {
      uint64_t part = 0;
      if (keyed_number(text, key, &part)) cache += std::min(part, usage);
    }
  const uint64_t held = usage - std::min(usage, cache);
  return limit > held ? limit - held : 0;
}

// The smallest room over the groups from the process's own up to the
// mounted one.
uint64_t hierarchy_room(const std::string& root, const Hierarchy& h) {
  Mount mount;
  if (!find_mount(root, h, &mount)) return NO_MEMORY_FIGURE;
  const std::string group = own_group(root, h);
  // The group's place below the mount; a group outside what is mounted
  // (another namespace's path) is looked for at the mount itself.
  std::string below;
  if (mount.root == "/")
    below = group == "/" ? "" : group;
  else if (group.compare(0, mount.root.size(), mount.root) == 0 &&
           (group.size() == mount.root.size() || group[mount.root.size()] == '/'))
    below = group.substr(mount.root.size());
  while (!below.empty() && below.back() == '/') below.pop_back();
  if (!below.empty() && below[0] != '/') below = "/" + below;
  uint64_t room = NO_MEMORY_FIGURE;
  for (;;) {
    room = std::min(room, group_room(root + mount.point + below, h));
    if (below.empty()) break;
    below.erase(below.rfind('/'));
  }
  return room;
}

[[noreturn]] void refuse(const char* name, const char* text, ByteCount why) {
  if (why == ByteCount::TOO_LARGE)
    fatal("environment variable %s[%s] is above the largest number of bytes [%llu]\n", name, text,
          static_cast<unsigned long long>(NO_MEMORY_FIGURE));
  fatal("environment variable %s[%s] is not a positive whole number of bytes (digits only)\n", name, text);
}

}  // namespace

uint64_t meminfo_available(const std::string& root) {
  std::string text;
  uint64_t kib = 0;
  if (!read_text(root + "/proc/meminfo", &text) || !keyed_number(text, "MemAvailable:", &kib))
    return NO_MEMORY_FIGURE;
  return kib > NO_MEMORY_FIGURE / 1024 ? NO_MEMORY_FIGURE : kib * 1024;
}

uint64_t cgroup_room(const std::string& root) {
  return std::min(hierarchy_room(root, kV2), hierarchy_room(root, kV1));
}

uint64_t available_memory(const std::string& root) {
  return std::min(meminfo_available(root), cgroup_room(root));
}

uint64_t memory_within_reach(const std::string& root, uint64_t in_use, uint64_t physical) {
  const uint64_t available = available_memory(root);
  if (available == NO_MEMORY_FIGURE) return physical;
  return std::min(physical, in_use + std::min(available, NO_MEMORY_FIGURE - in_use));
}

ByteCount parse_byte_count(const char* text, uint64_t* bytes) {
  if (*text == '\0') return ByteCount::NOT_POSITIVE;
  uint64_t n = 0;
  bool too_large = false;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return ByteCount::NOT_POSITIVE;
    const uint64_t digit = static_cast<uint64_t>(*c - '0');
    if (n > (NO_MEMORY_FIGURE - digit) / 10) too_large = true;
    n = n * 10 + digit;
  }
  if (too_large) return ByteCount::TOO_LARGE;
  if (n == 0) return ByteCount::NOT_POSITIVE;
  *bytes = n;
  return ByteCount::OK;
}

uint64_t environment_bytes(const char* name) {
  const char* text = getenv(name);
  if (text == nullptr) return 0;
  uint64_t bytes = 0;
  const ByteCount got = parse_byte_count(text, &bytes);
  if (got != ByteCount::OK) refuse(name, text, got);
  return bytes;
}

void check_memory_environment() {
  environment_bytes("DAZOV_MEMORY_LIMIT");
  environment_bytes("DAZOV_PHYSICAL_MEMORY");
}
