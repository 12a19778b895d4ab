// zarvo_status: what a queue's directory says of its runner and its jobs,
// from the queue file, the lock and the history, none of which it writes.
//
//   zarvo_status [--tsv] [--failed [--since TIME] | --wait] [DIRECTORY]

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "history/fields.hpp"
#include "lock/holder.hpp"
#include "status/exit_status.hpp"
#include "status/files.hpp"
#include "status/report.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// The exit statuses, as the manual page lists them.
constexpr int kAnswered = kStatusAnswered;
constexpr int kRunFailed = kStatusRunFailed;
constexpr int kUsage = kStatusUsage;
constexpr int kEndNotKnown = kStatusEndNotKnown;
// How often --wait asks whether the runner still holds the queue.
constexpr long kWaitPollNs = 50'000'000;

constexpr std::string_view kUsageText = kStatusUsageText;

Output gOut;
bool gWaiting = false;  // --wait, whose status is the run's

void say(std::string_view text) { writeWhole(STDERR_FILENO, text.data(), text.size()); }

[[noreturn]] void usage(std::string_view problem) {
  say("zarvo_status: ");
  say(problem);
  say("\n");
  say(kUsageText);
  _exit(kUsage);
}

// A history cut short by someone while it is mapped would fault on the
// pages that are gone: the reading ends with a word instead.
void historyCut(int) {
  constexpr std::string_view kCut = "zarvo_status: a file was cut short while it was read\n";
  writeWhole(STDERR_FILENO, kCut.data(), kCut.size());
  _exit(kUsage);
}

std::int64_t nowMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The holder's process ID and host: "<pid>\t<host>" for scripts, "<pid> on
// host <host>" for people; "-" or "(not known)" for what is not known.
void putHolder(Output& out, const QueueHolder& holder) {
  if (holder.pid > 0) {
    putNumber(out, holder.pid);
  } else {
    put(out, out.tabs ? "-" : "(not known)");
  }
  if (out.tabs) {
    put(out, "\t");
    putBytes(out, holder.host[0] != '\0' ? std::string_view(holder.host) : "-", 255);
  } else if (holder.host[0] != '\0') {
    put(out, " on host ");
    putBytes(out, holder.host, 255);
  }
}

// When process |pid| of this host started, from /proc, in milliseconds
// since the epoch, rounded down so that it is never after the start;
// INT64_MAX where the system does not say.
std::int64_t processStartMs(long pid) {
  char path[48];
  TextBuffer name{path};
  appendText(name, "/proc/");
  appendDecimal(name, pid);
  appendText(name, "/stat");
  path[name.used < sizeof path ? name.used : sizeof path - 1] = '\0';
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return INT64_MAX;
  char text[1024];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return INT64_MAX;
  const std::string_view stat(text, static_cast<std::size_t>(n));
  // The command's name, in parentheses, may hold blanks and parentheses of
  // its own: the fields are counted from the last ')'. The start, in clock
  // ticks since the boot, is the 22nd field, the 20th after the name.
  std::size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return INT64_MAX;
  for (int field = 2; field < 22 && at != std::string_view::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string_view::npos) return INT64_MAX;
  std::int64_t ticks = 0;
  bool digits = false;
  for (++at; at < stat.size() && stat[at] >= '0' && stat[at] <= '9'; ++at) {
    ticks = ticks * 10 + (stat[at] - '0');
    digits = true;
  }
  const long perSecond = sysconf(_SC_CLK_TCK);
  if (!digits || perSecond <= 0) return INT64_MAX;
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

// When the holder began to hold the queue, or started, in milliseconds
// since the epoch, where the system (for a process of this host) or the
// lock file (its claim is written as a runner takes the queue, before its
// run's start) tells it; INT64_MAX where neither does. The claim's time is
// the file system's clock, taken to agree with the runner's host.
std::int64_t holderSince(int directory, const QueueHolder& holder) {
  if (holder.pid <= 0) return INT64_MAX;
  if (!holder.claimed) return processStartMs(holder.pid);
  struct stat st;
  if (fstatat(directory, kLockFileName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return INT64_MAX;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool sameHolder(const QueueHolder& a, const QueueHolder& b) {
  return a.state == b.state && a.pid == b.pid && std::string_view(a.host) == std::string_view(b.host);
}

// Waits until the runner that holds the queue now has ended, then says how
// its run ended where the history has it.
int waitForRunner(int directory) {
  const QueueHolder waited = findQueueHolder(directory, kQueueFileName, kLockFileName);
  if (waited.state == QueueHolder::State::kUnknown) {
    say("zarvo_status: cannot tell whether a runner holds the queue: this system lists no locks, and there "
        "is no lock file\n");
    return kUsage;
  }
  Output& out = gOut;
  // What tells the holder's run start from an older run's of the same
  // process ID: the history as it stood when the holder was seen (a start
  // written after that is the holder's), and when the holder started. Both
  // taken while it holds the queue.
  struct stat seen {};
  const bool historySeen =
      fstatat(directory, kHistoryFileName, &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(seen.st_mode);
  const std::int64_t since =
      waited.state == QueueHolder::State::kHeld ? holderSince(directory, waited) : INT64_MAX;
  if (waited.state == QueueHolder::State::kHeld) {
    // Said first, so that whoever waits on this one knows whom it waits for.
    put(out, out.tabs ? "waiting\t" : "waiting for process ");
    putHolder(out, waited);
    put(out, out.tabs ? "\n" : " to end\n");
    flush(out);
    for (;;) {
      timespec pause{0, kWaitPollNs};
      nanosleep(&pause, nullptr);
      if (!sameHolder(findQueueHolder(directory, kQueueFileName, kLockFileName), waited)) break;
    }
  }
  if (waited.state == QueueHolder::State::kFree) {
    put(out, out.tabs ? "ended\t-\t-\t-\n" : "runner: none holds the queue\n");
    flush(out);
    return kAnswered;
  }
  MappedFile history = mapFile(directory, kHistoryFileName);
  Query query;
  query.holderPid = waited.pid;
  char host[1024];
  TextBuffer shownHost{host};
  appendHarmless(shownHost, waited.host);
  query.holderHost = std::string_view(host, shownHost.used);
  // Where the file was replaced since (a rotation), its bytes say nothing
  // of when they were written.
  const bool sameFile = historySeen && history.found == MappedFile::Found::kFile &&
                        history.device == seen.st_dev && history.inode == seen.st_ino;
  query.holderFrom = sameFile ? static_cast<std::size_t>(seen.st_size) : SIZE_MAX;
  query.holderSinceMs = since;
  const HistorySummary summary = history.found == MappedFile::Found::kFile && waited.pid > 0
                                     ? readHistory(history.bytes, query, out)
                                     : HistorySummary{};
  const HistoryLine end = parseHistoryLine(summary.holderEnd);
  if (out.tabs) {
    // Before the last line, as --failed gives it: what the history is
    // when it is not read, or whose it is when it is another user's.
    putHistoryNote(out, history);
    put(out, "ended\t");
    putHolder(out, waited);
    put(out, "\t");
    putBytes(out, summary.holderEnd.empty() ? "-" : end.ending);
    put(out, "\n");
  } else {
    put(out, "runner: process ");
    putHolder(out, waited);
    put(out, " has ended");
    if (!summary.holderEnd.empty()) {
      put(out, ": ");
      putBytes(out, end.ending, 200);
    } else if (history.found != MappedFile::Found::kFile) {
      put(out, "; how is not known without a history");
    } else if (!summary.holderStart.empty()) {
      put(out, " without writing its end (killed with kill -9, or by a signal it does not report)");
    } else if (summary.holderUntold) {
      put(out,
          "; how is not known: the history's run of this process ID and host cannot be told from an older "
          "run's of the same ID");
    } else {
      put(out,
          "; the history has no line of it: it ran no job (a run with nothing to do ends with 0 and writes "
          "nothing), or was killed before its first");
    }
    put(out, "\n");
    putHistoryNote(out, history);
  }
  flush(out);
  if (summary.holderEnd.empty()) return kEndNotKnown;
  return end.ending == "exit 0" ? kAnswered : kRunFailed;
}

int run(int argc, char** argv) {
  bool failed = false;
  bool wait = false;
  const char* since = nullptr;
  const char* path = ".";
  bool pathGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tsv") {
      gOut.tabs = true;
    } else if (arg == "--failed") {
      failed = true;
    } else if (arg == "--wait") {
      wait = true;
    } else if (arg == "--since") {
      if (++i == argc) usage("--since needs a time");
      since = argv[i];
    } else if (arg == "-h" || arg == "--help") {
      writeWhole(STDOUT_FILENO, kUsageText.data(), kUsageText.size());
      return kAnswered;
    } else if (arg == "--") {
      if (i + 1 < argc) {
        path = argv[++i];
        pathGiven = true;
      }
      if (i + 1 < argc) usage("one directory at most");
    } else if (!arg.empty() && arg[0] == '-') {
      usage("unknown option");
    } else if (pathGiven) {
      usage("one directory at most");
    } else {
      path = argv[i];
      pathGiven = true;
    }
  }
  if (since != nullptr && !failed) usage("--since goes with --failed");
  if (wait && failed) usage("--wait and --failed do not go together");
  Query query;
  query.failedOnly = failed;
  const std::int64_t now = nowMs();
  if (since != nullptr && !parseSince(since, now, query.sinceMs)) usage("--since: not a time");

  // The directory itself may be reached through a link, as cd would; the
  // files in it never are.
  const int directory = open(path, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (directory < 0) {
    say("zarvo_status: ");
    say(path);
    say(": ");
    say(strerror(errno));
    say("\n");
    return kUsage;
  }
  gOut.terminal = isatty(STDOUT_FILENO) == 1;
  struct sigaction cut {};
  cut.sa_handler = historyCut;
  sigaction(SIGBUS, &cut, nullptr);

  gWaiting = wait;
  if (wait) return waitForRunner(directory);

  const QueueHolder holder =
      failed ? QueueHolder{} : findQueueHolder(directory, kQueueFileName, kLockFileName);
  MappedFile history = mapFile(directory, kHistoryFileName);
  query.holderPid = holder.state == QueueHolder::State::kHeld ? holder.pid : 0;
  // The holder's run start, for "since": of its host, and where the holder's
  // start can be told, not before it (an older run of the same process ID).
  char host[1024];
  TextBuffer shownHost{host};
  appendHarmless(shownHost, holder.host);
  query.holderHost = std::string_view(host, shownHost.used);
  query.holderSinceMs = query.holderPid > 0 ? holderSince(directory, holder) : INT64_MAX;
  query.holderFrom = query.holderSinceMs != INT64_MAX ? SIZE_MAX : 0;
  if (failed && history.found == MappedFile::Found::kFile && history.owner != geteuid()) {
    // Said before the jobs, and on standard error too: what --failed lists
    // is piped into a queue, and commands another user wrote would then
    // run as this one.
    putHistoryNote(gOut, history);
    char owner[24];
    TextBuffer number{owner};
    appendDecimal(number, history.owner);
    say("zarvo_status: zarvo_batch.history is user ");
    say(std::string_view(owner, number.used));
    say("'s file, not yours: the jobs it lists are that user's word\n");
  }
  const HistorySummary summary =
      history.found == MappedFile::Found::kFile ? readHistory(history.bytes, query, gOut) : HistorySummary{};
  if (failed) {
    if (history.found != MappedFile::Found::kFile) {
      putHistoryNote(gOut, history);
    } else if (summary.failed == 0 && !gOut.tabs) {
      put(gOut, "no job ended with a status other than 0\n");
    }
    flush(gOut);
    return kAnswered;
  }
  MappedFile queue = mapFile(directory, kQueueFileName);
  putReport(gOut, queue, holder, history, summary, now);
  flush(gOut);
  return kAnswered;
}

// A report that did not reach its reader (a full disk, a pipe's error) is
// no report: the status says so, save that of --wait, which stays the run's.
int outputChecked(int status) {
  if (gOut.error == 0) return status;
  say("zarvo_status: standard output: ");
  say(strerror(gOut.error));
  say("\n");
  return gWaiting ? status : kUsage;
}

}  // namespace
}  // namespace zarvo

int main(int argc, char** argv) { return zarvo::outputChecked(zarvo::run(argc, argv)); }
