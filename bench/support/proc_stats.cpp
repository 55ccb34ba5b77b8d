/*
 * Reads memory, CPU and process figures out of the text files Linux keeps under /proc, for one
 * process or by walking the numeric entries there. The readers share one path: build the file
 * name, load the whole text, then pick numbers out by key or by field position, with a missing
 * file or key turned into a failed result. No state is kept between calls, so each figure is a
 * snapshot of its own. The one call that changes something in the kernel is resetPeakRss, which
 * must run before the stretch whose peak is wanted.
 */
#include "bench/support/proc_stats.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace bench {
namespace {

std::string procPath(pid_t pid, std::string_view file) { return fmt::format("/proc/{}/{}", pid, file); }

// Streams to the end of the file instead of asking for its size first, because files under /proc
// report a size of zero. An empty file gives an empty string, not a failure.
sys::Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path);
  if (!in) return sys::fail("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The number after `key` in a "Key:   123 kB" line, or -1 when there is none.
std::int64_t kbField(const std::string& text, std::string_view key) {
  std::size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    // A match counts only at the start of a line, so "Rss:" is not taken from the middle of
    // "VmRSS:" or a similar longer key. stoll skips the blanks before the number and stops at "
    // kB".
    if (pos == 0 || text[pos - 1] == '\n') return std::stoll(text.substr(pos + key.size()));
    pos += key.size();
  }
  return -1;
}

}  // namespace

sys::Result<MemoryStatus> readMemoryStatus(pid_t pid) {
  auto text = readWhole(procPath(pid, "status"));
  if (!text) return std::unexpected(text.error());
  MemoryStatus status{.rssKiB = kbField(*text, "VmRSS:"), .hwmKiB = kbField(*text, "VmHWM:")};
  // A process without user memory, such as a kernel thread, has a status file but lacks these two
  // lines, so it fails here.
  if (status.rssKiB < 0 || status.hwmKiB < 0) return sys::fail(fmt::format("no VmRSS/VmHWM for {}", pid));
  return status;
}

sys::Result<PrivateMemory> readPrivateMemory(pid_t pid) {
  auto text = readWhole(procPath(pid, "smaps_rollup"));
  if (!text) return std::unexpected(text.error());
  const std::int64_t clean = kbField(*text, "Private_Clean:");
  const std::int64_t dirty = kbField(*text, "Private_Dirty:");
  PrivateMemory memory{.rssKiB = kbField(*text, "Rss:"),
                       .pssKiB = kbField(*text, "Pss:"),
                       .privateCleanKiB = clean,
                       .privateDirtyKiB = dirty,
                       .privateKiB = clean + dirty};
  // The sum above is meaningless when either part is -1, so both parts are checked before it is
  // handed out.
  if (clean < 0 || dirty < 0 || memory.rssKiB < 0) return sys::fail(fmt::format("no smaps_rollup for {}", pid));
  return memory;
}

sys::Result<std::vector<MappingMemory>> readMappings(pid_t pid) {
  auto text = readWhole(procPath(pid, "smaps"));
  if (!text) return std::unexpected(text.error());
  // Mappings with the same name, such as the code and data segments of one library, add up in one
  // entry. Inserting into a std::map does not move its other elements, so `current` stays valid.
  std::map<std::string, MappingMemory> byName;
  MappingMemory* current = nullptr;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    // In "Rss:   12 kB" the colon comes before the first space, so it is a field. In "7f00-7f10
    // r-xp 0 08:01 42 /lib/x.so" the first space comes before the colon of the device number, so
    // it is a header.
    const bool isField = colon != std::string::npos && line.find(' ') > colon;
    if (!isField) {
      // "start-end perms offset dev inode [name]"
      std::istringstream header(line);
      std::string field;
      std::string name = "[anon]";
      for (int i = 0; header >> field; ++i) {
        // The name is the sixth word, index 5; a header with only five words keeps "[anon]".
        if (i == 5) name = field;
      }
      current = &byName[name];
      current->name = name;
      continue;
    }
    if (current == nullptr) continue;
    const std::string key = line.substr(0, colon);
    if (key != "Rss" && key != "Private_Clean" && key != "Private_Dirty") continue;
    const std::int64_t kib = std::stoll(line.substr(colon + 1));
    if (key == "Rss") current->rssKiB += kib;
    if (key == "Private_Clean") current->privateCleanKiB += kib;
    if (key == "Private_Dirty") current->privateDirtyKiB += kib;
  }
  std::vector<MappingMemory> mappings;
  for (auto& [name, memory] : byName) mappings.push_back(memory);
  std::sort(mappings.begin(), mappings.end(), [](const MappingMemory& a, const MappingMemory& b) {
    return a.privateCleanKiB + a.privateDirtyKiB > b.privateCleanKiB + b.privateDirtyKiB;
  });
  return mappings;
}

int countOtherMappers(pid_t pid, const std::string& file) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (name == std::to_string(pid)) continue;
    auto maps = readWhole(entry.path().string() + "/maps");
    // A process counts once however many of its mappings match. One whose maps cannot be read,
    // because it has ended or belongs to another user, is passed over.
    if (maps && maps->find(file) != std::string::npos) ++count;
  }
  return count;
}

sys::Result<std::chrono::microseconds> readCpuTime(pid_t pid) {
  auto text = readWhole(procPath(pid, "stat"));
  if (!text) return std::unexpected(text.error());
  // The command name may hold spaces and parentheses; the fields count from
  // the last ')'. utime and stime are fields 14 and 15, the state field 3.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return sys::fail("malformed stat of " + std::to_string(pid));
  // Skips ") " so that the first word read is the state, field 3. For "42 (a b) S 1 ..." the words
  // are S as 3, 1 as 4, and so on.
  std::istringstream fields(text->substr(close + 2));
  std::string field;
  long long utime = -1;
  long long stime = -1;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  if (utime < 0 || stime < 0) return sys::fail("malformed stat of " + std::to_string(pid));
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplying before dividing keeps the fraction of a second: 150 ticks at 100 per second give
  // 1,500,000 µs.
  return std::chrono::microseconds((utime + stime) * 1'000'000 / ticks);
}

sys::Result<std::chrono::nanoseconds> readThreadsCpuTime(pid_t pid) {
  std::error_code error;
  long long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(procPath(pid, "task"), error)) {
    auto text = readWhole(entry.path().string() + "/schedstat");
    if (!text) continue;  // the thread has just ended
    total += std::stoll(*text);
  }
  // A directory that cannot be opened makes the loop run zero times, so the error is looked at
  // here to tell that case from a total of 0.
  if (error) return sys::fail("cannot list the threads of " + std::to_string(pid));
  return std::chrono::nanoseconds(total);
}

sys::Result<void> resetPeakRss(pid_t pid) {
  const std::string path = procPath(pid, "clear_refs");
  std::ofstream out(path);
  out << "5\n";
  // The stream buffers the text, so a write the kernel refuses shows in its state only after the
  // flush. A failed open is caught by the same test.
  out.flush();
  if (!out) return sys::fail("cannot write " + path);
  return {};
}

sys::Result<pid_t> findChild(const std::string& comm) {
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto stat = readWhole(entry.path().string() + "/stat");
    if (!stat) continue;
    const std::size_t open = stat->find('(');
    const std::size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    std::string state;
    pid_t parent = 0;
    // After the last ')' come the state and then the parent's pid, as in "S 1234".
    rest >> state >> parent;
    // The name is cut between the first '(' and the last ')', so parentheses inside it survive.
    // The kernel keeps at most 15 characters of it, so a longer `comm` does not match.
    if (parent == self && stat->substr(open + 1, close - open - 1) == comm) return static_cast<pid_t>(std::stoi(name));
  }
  return sys::fail("no child process named " + comm);
}

std::string mib(std::int64_t kib) { return fmt::format("{:.2f} MiB", static_cast<double>(kib) / 1024.0); }

// Takes its own copy because it sorts. For {4, 1, 3, 2} the sorted middle pair is 2 and 3, giving
// 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace bench
