/*
 * Finds what the process may use and what it uses already, from getrlimit, /proc and the cgroup
 * files. For memory_limit(), cgroup_path() picks the process's path out of /proc/self/cgroup,
 * cgroup_mount() finds where that hierarchy is mounted, cgroup_dirs() joins the two into
 * directories, and limit_of() takes the lowest figure found in them. The parsers work on text
 * passed to them and touch no file. A limit that is absent or cannot be read counts as none:
 * nullopt from the parsers, UINT64_MAX from the functions that combine them.
 */
#include "base/system_limits.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace crau {
namespace {

// From this figure up a cgroup v1 limit means none: v1 shows "no limit" as
// the largest page count in bytes, 2^63 less a page.
constexpr std::uint64_t kNoLimitFrom = std::uint64_t{1} << 62;

// Drops the newline that ends a kernel file's figure; parse_memory_limit() refuses text with
// anything left after the digits.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// The lines of `text`, one at a time, to `use`, until it returns false.
template <typename Use>
void each_line(std::string_view text, const Use& use) {
  // A final newline gives no empty line after it: "a\nb\n" gives "a" and "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The line's length is given within the text's: GCC 11 takes npos as a
    // bound of the searches made in the line, and warns of it.
    const std::size_t length =
        end == std::string_view::npos ? text.size() : end;
    if (!use(text.substr(0, length))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The words of `line` split at spaces.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto space = line.find(' ');
    // Skips the empty word between two spaces. Without a space left, substr(0, npos) is the rest
    // of the line. The words are views into `line` and live no longer than its text.
    if (space != 0) out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

// Compares whole items, so "cpu" is not found in "cpuset,cpuacct".
bool has_item(std::string_view list, std::string_view item) {
  for (;;) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Mountinfo writes space, tab, newline and backslash as \ and three octal
// digits.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For example, "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three
    // octal digits after it is kept as it stands.
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 +
                                      (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void take_lower(std::uint64_t& limit, std::optional<std::uint64_t> other) {
  if (other) limit = std::min(limit, *other);
}

// The limits that the memory files in `dirs` set, v1 or v2.
std::uint64_t limit_of(const std::vector<std::string>& dirs, bool v2) {
  std::uint64_t limit = UINT64_MAX;
  const auto file = [&](const std::string& path) {
    // A file that is not there sets no limit; a v2 root cgroup, for one, has no memory.max.
    const auto text = read_text(path);
    return text ? parse_memory_limit(*text) : std::nullopt;
  };
  // Every directory counts, because a cgroup is also bound by the limits of those above it.
  for (const std::string& dir : dirs) {
    if (v2) {
      take_lower(limit, file(dir + "/memory.max"));
      // Going over memory.high slows the cgroup down and reclaims its memory rather than killing,
      // so it is heeded like a limit.
      take_lower(limit, file(dir + "/memory.high"));
    } else {
      take_lower(limit, file(dir + "/memory.limit_in_bytes"));
      take_lower(limit, file(dir + "/memory.memsw.limit_in_bytes"));
    }
  }
  // v1 adds up the limits of cgroups above the mount's root, too.
  if (!v2 && !dirs.empty()) {
    // The front is the process's own cgroup, as cgroup_dirs() lists the deepest directory first.
    if (const auto stat = read_text(dirs.front() + "/memory.stat")) {
      take_lower(limit, memory_stat_limit(*stat, "hierarchical_memory_limit"));
      take_lower(limit, memory_stat_limit(*stat, "hierarchical_memsw_limit"));
    }
  }
  return limit;
}

}  // namespace

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Read to the end rather than by size, since files in /proc report a size of 0.
  text << in.rdbuf();
  return std::move(text).str();
}

std::optional<std::uint64_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out "." and "..".
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the directory's own
}

namespace {

std::uint64_t rlimit_of(int resource) {
  struct rlimit limit {};
  // A failed query is treated like an unlimited resource.
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return limit.rlim_cur;
}

}  // namespace

std::uint64_t soft_limit(Limit limit) {
  switch (limit) {
    case Limit::address_space:
      return rlimit_of(RLIMIT_AS);
    case Limit::open_files:
      return rlimit_of(RLIMIT_NOFILE);
    case Limit::file_size:
      return rlimit_of(RLIMIT_FSIZE);
  }
  // Reached only by a value that is none of the cases above.
  return UINT64_MAX;
}

namespace {

// The figure at `field` (0 for the first) of /proc/self/statm, in bytes.
std::uint64_t statm_bytes(int field) {
  // "e" opens the file close-on-exec, so a program started meanwhile does not inherit it.
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long long pages[2] = {0, 0};
  // Only the first two figures are read, total size and resident size in pages, so `field` must be
  // 0 or 1. With pages of 4096 bytes, 300 pages give 1228800. A failure gives 0.
  const bool read = std::fscanf(statm, "%llu %llu", &pages[0], &pages[1]) == 2;
  std::fclose(statm);
  return read ? pages[field] *
                    static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))
              : 0;
}

}  // namespace

std::uint64_t address_space_in_use() { return statm_bytes(0); }

std::uint64_t resident_memory() { return statm_bytes(1); }

std::vector<std::string> own_cgroup_dirs(std::string_view controller) {
  const auto membership = read_text("/proc/self/cgroup");
  const auto mounts = read_text("/proc/self/mountinfo");
  if (!membership || !mounts) return {};
  const auto path = cgroup_path(*membership, controller);
  const auto mount = cgroup_mount(*mounts, controller);
  if (!path || !mount) return {};
  return cgroup_dirs(*mount, *path);
}

std::uint64_t memory_limit() {
  // Both hierarchies may be mounted at once. One that is not found gives no directories, hence
  // UINT64_MAX, and leaves the other's limit to decide.
  return std::min(limit_of(own_cgroup_dirs("memory"), false),
                  limit_of(own_cgroup_dirs(""), true));
}

std::optional<std::uint64_t> parse_memory_limit(std::string_view text) {
  text = trimmed(text);
  std::uint64_t value = 0;
  // from_chars skips no spaces and takes no sign, and `end` must reach the end of the text:
  // "4096\n" gives 4096, "4096 kB" nothing.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // "max", and figures past 2^64, which no memory reaches.
  if (error != std::errc() || end != text.data() + text.size() ||
      value >= kNoLimitFrom) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> memory_stat_limit(std::string_view stat,
                                               std::string_view key) {
  std::optional<std::uint64_t> found;
  each_line(stat, [&](std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) != key) {
      return true;
    }
    // The search ends at the first line with this key, even when its figure means no limit.
    found = parse_memory_limit(line.substr(space + 1));
    return false;
  });
  return found;
}

std::optional<std::string> cgroup_path(std::string_view proc_cgroup,
                                       std::string_view controller) {
  std::optional<std::string> found;
  each_line(proc_cgroup, [&](std::string_view line) {
    const auto first = line.find(':');
    if (first == std::string_view::npos) return true;
    // Only the first two colons divide the line, so a path may hold colons itself: "4:memory:/a:b"
    // gives "/a:b".
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) return true;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers =
        line.substr(first + 1, second - first - 1);
    // An empty `controller` asks for v2, whose line has ID 0 and no controllers, as in "0::/a".
    const bool wanted = controller.empty() ? id == "0" && controllers.empty()
                                           : has_item(controllers, controller);
    if (!wanted) return true;
    found = std::string(line.substr(second + 1));
    return false;
  });
  return found;
}

std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo,
                                        std::string_view controller) {
  std::optional<CgroupMount> found;
  each_line(mountinfo, [&](std::string_view line) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE
    // SUPER_OPTIONS
    const std::vector<std::string_view> w = words(line);
    const auto dash = std::find(w.begin(), w.end(), "-");
    // The optional fields vary in number, so the later fields are counted from the dash. At least
    // six words must precede it, and type, source and super options follow. Without a dash,
    // w.end() - dash is 0 and the line is skipped.
    if (dash - w.begin() < 6 || w.end() - dash < 4) return true;
    const std::string_view type = dash[1];
    const std::string_view options = dash[3];
    const bool wanted = controller.empty()
                            ? type == "cgroup2"
                            : type == "cgroup" && has_item(options, controller);
    if (!wanted) return true;
    found = CgroupMount{unescaped(w[3]), unescaped(w[4])};
    return false;
  });
  return found;
}

std::vector<std::string> cgroup_dirs(const CgroupMount& mount,
                                     std::string_view path) {
  // A root of "/" becomes empty here, so that every absolute path lies under it.
  std::string_view root = mount.root;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  std::string_view below;  // the path under the mount's root
  // The character after the root must be a slash, or "/ab" would pass for a path under "/a". For a
  // path outside the root, `below` stays empty and only the mount point is returned.
  if (path.substr(0, root.size()) == root &&
      (path.size() == root.size() || path[root.size()] == '/')) {
    below = path.substr(root.size());
  }
  std::string_view point = mount.point;
  while (point.size() > 1 && point.back() == '/') point.remove_suffix(1);
  // Keeps a mount at "/" from giving paths that begin with two slashes.
  const std::string_view prefix = point == "/" ? "" : point;
  std::vector<std::string> dirs;
  // From the process's cgroup upwards: root "/box", point "/cg" and path "/box/a/b" give
  // "/cg/a/b", "/cg/a" and last "/cg". `below` begins with a slash, so rfind() finds one and each
  // round shortens it.
  while (!below.empty() && below != "/") {
    dirs.push_back(std::string(prefix) + std::string(below));
    below = below.substr(0, below.rfind('/'));
  }
  dirs.push_back(std::string(point));
  return dirs;
}

}  // namespace crau
