#include "status/query.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "lock/job.hpp"
#include "status/files.hpp"
#include "status/times.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// The text of /proc/<pid>/<file> of this host, as much as |text| holds;
// its length, 0 where the system does not say.
std::size_t readProcessFile(long pid, const char* file, std::span<char> text) {
  char path[64];
  TextBuffer name{path};
  appendText(name, "/proc/");
  appendDecimal(name, pid);
  appendText(name, "/");
  appendText(name, file);
  path[name.used < sizeof path ? name.used : sizeof path - 1] = '\0';
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n;
  do {
    n = read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The ticks since the boot at which process |pid| of this host started,
// from /proc, where it runs the runner's program or |anyProgram|; false
// where the system does not say.
bool processStartTicks(long pid, bool anyProgram, std::int64_t& ticks) {
  char text[1024];
  const std::size_t n = readProcessFile(pid, "stat", text);
  ProcessStat process;
  if (n == 0 || !parseProcessStat(std::string_view(text, n), process)) return false;
  if (!anyProgram && process.name != "zarvo_executor") return false;
  ticks = static_cast<std::int64_t>(process.startTicks);
  return true;
}

// When process |pid| of this host started, in milliseconds since the
// epoch, rounded down so that it is never after the start, where it runs
// the runner's program or |anyProgram|; INT64_MAX where the system does
// not say.
std::int64_t processStartMs(long pid, bool anyProgram = true) {
  std::int64_t ticks = 0;
  const long perSecond = sysconf(_SC_CLK_TCK);
  if (!processStartTicks(pid, anyProgram, ticks) || perSecond <= 0) return INT64_MAX;
  // The boot on the wall clock: read in this order, it comes out no later
  // than it was.
  timespec wall{};
  timespec sinceBoot{};
  if (clock_gettime(CLOCK_REALTIME, &wall) != 0 || clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0)
    return INT64_MAX;
  const std::int64_t bootMs = (static_cast<std::int64_t>(wall.tv_sec) - sinceBoot.tv_sec) * 1000 +
                              (wall.tv_nsec - sinceBoot.tv_nsec) / 1'000'000 - 1;
  return bootMs + ticks * 1000 / perSecond;
}

}  // namespace

std::int64_t runnerStartMs(long pid) { return pid > 0 ? processStartMs(pid, false) : INT64_MAX; }

const char* parseArguments(int argc, char** argv, std::int64_t nowMs, Request& request) {
  const char* since = nullptr;
  bool pathGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tsv") {
      request.tabs = true;
    } else if (arg == "--failed") {
      request.query.failedOnly = true;
    } else if (arg == "--wait") {
      request.wait = true;
    } else if (arg == "--since") {
      if (++i == argc) return "--since needs a time";
      since = argv[i];
    } else if (arg == "-h" || arg == "--help") {
      request.help = true;
      return nullptr;
    } else if (arg == "--") {
      if (i + 1 < argc) {
        request.path = argv[++i];
        pathGiven = true;
      }
      if (i + 1 < argc) return "one directory at most";
    } else if (!arg.empty() && arg[0] == '-') {
      return "unknown option";
    } else if (pathGiven) {
      return "one directory at most";
    } else {
      request.path = argv[i];
      pathGiven = true;
    }
  }
  if (since != nullptr && !request.query.failedOnly) return "--since goes with --failed";
  if (request.wait && request.query.failedOnly) return "--wait and --failed do not go together";
  if (since != nullptr && !parseSince(since, nowMs, request.query.sinceMs)) return "--since: not a time";
  return nullptr;
}

// The claim's time is the file system's clock, taken to agree with the
// runner's host: a runner writes its claim as it takes the queue, before
// its run's start.
std::int64_t holderSince(int directory, const QueueHolder& holder) {
  if (holder.pid <= 0) return INT64_MAX;
  if (!holder.claimed) return processStartMs(holder.pid);
  struct stat st;
  if (fstatat(directory, kLockFileName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return INT64_MAX;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool holderUser(int directory, const QueueHolder& holder, uid_t& user) {
  if (holder.pid <= 0) return false;
  if (holder.claimed) {
    struct stat st;
    if (fstatat(directory, kLockFileName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return false;
    user = st.st_uid;
    return true;
  }
  char text[4096];
  const std::size_t n = readProcessFile(holder.pid, "status", text);
  Credentials who;
  if (n == 0 || !parseCredentials(std::string_view(text, n), who)) return false;
  user = who.user;
  return true;
}

void aimAtHolder(Query& query, const QueueHolder& holder, std::span<char> host) {
  query.holderPid = holder.state == QueueHolder::State::kHeld ? holder.pid : 0;
  TextBuffer shownHost{host};
  appendHarmless(shownHost, holder.host);
  query.holderHost = std::string_view(host.data(), shownHost.used);
}

}  // namespace zarvo
