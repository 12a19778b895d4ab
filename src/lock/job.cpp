#include "lock/job.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "text/text.hpp"

namespace zarvo {
namespace {

// Reads the small file at |path| whole into |text|; the bytes read, 0 where
// it cannot be read.
std::size_t readSmallFile(const char* path, std::span<char> text) {
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t size = 0;
  for (ssize_t n; size < text.size() && (n = read(fd, text.data() + size, text.size() - size)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  close(fd);
  return size;
}

// The start time and state of process |pid| from /proc; false where it is
// gone or the system keeps no such file.
bool readProcessStat(long pid, std::uint64_t& startTicks, bool& ended) {
  char path[40];
  TextBuffer name{path};
  appendText(name, "/proc/");
  appendDecimal(name, pid);
  appendText(name, "/stat");
  if (name.used >= sizeof path) return false;
  path[name.used] = '\0';
  char text[1024];
  const std::size_t size = readSmallFile(path, text);
  ProcessStat process;
  if (size == 0 || !parseProcessStat(std::string_view(text, size), process)) return false;
  startTicks = process.startTicks;
  ended = process.state == 'Z' || process.state == 'X';
  return true;
}

// This boot's ID, read once: a process of an earlier boot may have had the
// same ID and start time.
std::string_view thisBoot() {
  static char boot[40];
  static std::size_t length = 0;
  static bool read = false;
  if (!read) {
    read = true;
    length = readSmallFile("/proc/sys/kernel/random/boot_id", std::span<char>(boot, sizeof boot - 1));
    while (length > 0 && (boot[length - 1] == '\n' || boot[length - 1] == ' ')) --length;
    for (std::size_t i = 0; i < length; ++i) {
      if (boot[i] == ' ' || boot[i] == '\n') length = 0;
    }
  }
  return std::string_view(boot, length);
}

// The decimal number at the start of |text|, which it leaves after it and
// its blank; false where there is none.
bool takeNumber(std::string_view& text, std::int64_t& value) {
  std::size_t i = 0;
  bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  const std::size_t first = i;
  value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 19; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  if (i == first || (i < text.size() && text[i] != ' ')) return false;
  if (negative) value = -value;
  text.remove_prefix(i < text.size() ? i + 1 : i);
  return true;
}

// The unsigned decimal number at the start of |text|, up to its blank or
// its end, which it leaves after it and its blank; false where there is
// none or it does not fit.
bool takeUnsigned(std::string_view& text, std::uint64_t& value) {
  std::size_t i = 0;
  value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (i == 0 || (i < text.size() && text[i] != ' ')) return false;
  text.remove_prefix(i < text.size() ? i + 1 : i);
  return true;
}

// The word at the start of |text| up to its blank, which it leaves after it.
std::string_view takeWord(std::string_view& text) {
  // Views made by hand, not by substr, whose range check would link the C++
  // library's exceptions into the programs.
  const std::size_t blank = text.find(' ');
  const std::size_t length = blank == std::string_view::npos ? text.size() : blank;
  const std::string_view word(text.data(), length);
  text.remove_prefix(blank == std::string_view::npos ? length : length + 1);
  return word;
}

// Appends |value| in decimal: a device or inode number may use all 64 bits.
void appendUnsigned(TextBuffer& out, std::uint64_t value) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  appendText(out, std::string_view(digits + sizeof digits - n, n));
}

}  // namespace

bool parseProcessStat(std::string_view stat, ProcessStat& process) {
  // "<pid> (<name>) <state> <ppid> ... <start time> ...": the name may hold
  // blanks and parentheses, and ends at the last ')', which comes early in
  // the line, as the kernel cuts a name at 15 bytes. One pass over the rest,
  // as the runner reads this for every job.
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')', 64);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 4 >= stat.size() || stat[close + 1] != ' ' || stat[close + 3] != ' ') {
    return false;
  }
  const char state = stat[close + 2];
  std::size_t i = close + 4;
  // Fields 4 to 21 come before the start time, field 22.
  for (int field = 4; field < 22; ++i) {
    if (i >= stat.size()) return false;
    if (stat[i] == ' ') ++field;
  }
  std::uint64_t ticks = 0;
  const std::size_t first = i;
  for (; i < stat.size() && stat[i] >= '0' && stat[i] <= '9' && i - first < 19; ++i) {
    ticks = ticks * 10 + static_cast<std::uint64_t>(stat[i] - '0');
  }
  if (i == first || (i < stat.size() && stat[i] != ' ' && stat[i] != '\n')) return false;
  process.name = std::string_view(stat.data() + open + 1, close - open - 1);
  process.state = state;
  process.startTicks = ticks;
  return true;
}

JobProcess runningProcess(pid_t pid) {
  JobProcess job;
  job.pid = pid;
  job.runner = getpid();
  bool ended = false;
  if (!readProcessStat(pid, job.startTicks, ended)) job.startTicks = 0;
  const std::string_view boot = thisBoot();
  std::memcpy(job.boot, boot.data(), boot.size());
  job.boot[boot.size()] = '\0';
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  job.startedMs = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return job;
}

JobProcess startedJob(pid_t pid, std::int64_t line, std::string_view text) {
  JobProcess job = runningProcess(pid);
  job.line = line;
  job.textLength = text.size() < kJobTextRoom ? text.size() : kJobTextRoom;
  std::memcpy(job.text, text.data(), job.textLength);
  return job;
}

JobState jobState(const JobProcess& job) {
  if (job.pid <= 0) return JobState::kGone;
  if (job.startTicks == 0) return JobState::kUnknown;
  // A process of another boot is gone, whatever runs with its ID now.
  const std::string_view boot = thisBoot();
  if (job.boot[0] != '\0' && !boot.empty() && boot != std::string_view(job.boot)) return JobState::kGone;
  std::uint64_t ticks = 0;
  bool ended = false;
  if (!readProcessStat(job.pid, ticks, ended)) return JobState::kGone;
  return ticks == job.startTicks && !ended ? JobState::kRuns : JobState::kGone;
}

std::size_t formatJobRecord(const JobProcess& job, std::span<char> out) {
  TextBuffer text{out};
  appendText(text, "job ");
  appendDecimal(text, job.pid);
  appendText(text, " ");
  appendDecimal(text, job.runner);
  appendText(text, " ");
  appendDecimal(text, static_cast<std::int64_t>(job.startTicks));
  appendText(text, " ");
  appendText(text, job.boot[0] != '\0' ? std::string_view(job.boot) : "-");
  appendText(text, " ");
  appendDecimal(text, job.startedMs);
  appendText(text, " ");
  appendDecimal(text, job.line);
  appendText(text, " ");
  // A queued line holds no line feed; a NUL would end nothing here either.
  appendText(text, std::string_view(job.text, job.textLength));
  appendText(text, "\n");
  if (job.queueNamed) text.used += formatQueueLine(job.queueDevice, job.queueInode, out.subspan(text.used));
  return text.used;
}

std::size_t formatQueueLine(std::uint64_t device, std::uint64_t inode, std::span<char> out) {
  TextBuffer text{out};
  appendText(text, "queue ");
  appendUnsigned(text, device);
  appendText(text, " ");
  appendUnsigned(text, inode);
  appendText(text, "\n");
  return text.used;
}

bool parseJobRecord(std::string_view text, JobProcess& job) {
  const std::size_t at = text.find("\njob ");
  if (at == std::string_view::npos) return false;
  std::string_view rest(text.data() + at + 5, text.size() - at - 5);
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view after(rest.data() + end + 1, rest.size() - end - 1);
  rest = std::string_view(rest.data(), end);
  JobProcess read;
  std::int64_t pid = 0;
  std::int64_t runner = 0;
  std::int64_t ticks = 0;
  if (!takeNumber(rest, pid) || pid <= 0 || pid > 0x7fffffff || !takeNumber(rest, runner) || runner < 0 ||
      runner > 0x7fffffff || !takeNumber(rest, ticks) || ticks < 0) {
    return false;
  }
  const std::string_view boot = takeWord(rest);
  if (boot.empty() || boot.size() >= sizeof read.boot) return false;
  if (!takeNumber(rest, read.startedMs) || !takeNumber(rest, read.line)) return false;
  read.pid = static_cast<long>(pid);
  read.runner = static_cast<long>(runner);
  read.startTicks = static_cast<std::uint64_t>(ticks);
  if (boot != "-") std::memcpy(read.boot, boot.data(), boot.size());
  read.textLength = rest.size() < kJobTextRoom ? rest.size() : kJobTextRoom;
  std::memcpy(read.text, rest.data(), read.textLength);
  // The queue's line, where it is there whole; without it the record names
  // no queue.
  if (const std::size_t feed = after.find('\n');
      after.starts_with("queue ") && feed != std::string_view::npos) {
    std::string_view queue(after.data() + 6, feed - 6);
    read.queueNamed =
        takeUnsigned(queue, read.queueDevice) && takeUnsigned(queue, read.queueInode) && queue.empty();
  }
  job = read;
  return true;
}

bool jobMayBeOfQueue(const JobProcess& job, std::uint64_t device, std::uint64_t inode) {
  return !job.queueNamed || job.queueDevice != device || job.queueInode == inode;
}

void appendLeftJobDetail(TextBuffer& out, const JobProcess& job) {
  appendText(out, "process ");
  appendDecimal(out, job.pid);
  appendText(out, " since ");
  const timespec since{static_cast<time_t>(job.startedMs / 1000),
                       static_cast<long>(job.startedMs % 1000) * 1000000L};
  appendUtcTime(out, since);
  appendText(out, ", line ");
  appendDecimal(out, job.line);
  appendText(out, ", \"");
  // The claim keeps the line as its record stands, padded with blanks.
  std::size_t length = job.textLength;
  while (length > 0 && job.text[length - 1] == ' ') --length;
  constexpr std::size_t kShown = 60;
  appendHarmless(out, std::string_view(job.text, length < kShown ? length : kShown));
  appendText(out, length > kShown ? "...\"" : "\"");
  appendText(out, "; stop it with kill ");
  appendDecimal(out, job.pid);
}

void awaitJobEnd(const JobProcess& job) {
  if (jobState(job) != JobState::kRuns) return;
#ifdef SYS_pidfd_open
  // The descriptor is of whatever process has the ID now: only once it is
  // open and the start time still agrees is it the job's.
  const int process = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(job.pid), 0));
  if (process >= 0) {
    bool seen = jobState(job) != JobState::kRuns;
    pollfd watched{process, POLLIN, 0};
    for (int ready; !seen;) {
      ready = poll(&watched, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      seen = ready > 0;
      break;
    }
    close(process);
    // A poll the system refused leaves it to the looks below.
    if (seen) return;
  }
#endif
  while (jobState(job) == JobState::kRuns) {
    timespec pause{0, kJobPollMilliseconds * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace zarvo
