// zarvo_add: appends a line to a queue and makes sure a runner takes it.
//
//   zarvo_add [-C DIR] [-c LINE | COMMAND [ARG...]]
//
// The order is what keeps a line from waiting for a runner that will never
// read it: each line is written first, and only then is the holder looked
// for. A runner that holds the queue at that moment reads the queue file
// again before it lets go of its lock for good (it looks once more after
// letting go, and takes the lock again where the file grew); where none
// holds it, one is started.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "add/exit_status.hpp"
#include "add/line.hpp"
#include "add/queue.hpp"
#include "add/start.hpp"
#include "lock/holder.hpp"
#include "outcome/outcome.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

void say(std::string_view text) { writeWhole(STDERR_FILENO, text.data(), text.size()); }

[[noreturn]] void usage(std::string_view problem) {
  say("zarvo_add: ");
  say(problem);
  say("\n");
  say(kAddUsageText);
  _exit(kAddUsage);
}

// The queue's directory as the messages name it.
char gPlace[PATH_MAX + 1] = ".";

// The last holder this run named, so that a producer's stream of lines
// hears of a runner once, not at every line.
long gNamedPid = -1;

void appendQueuePath(TextBuffer& out, const char* name) {
  appendHarmless(out, gPlace);
  appendText(out, "/");
  appendText(out, name);
}

// "zarvo_add: <what>, line <n>: <why>" for a line that is not queued.
int refuseLine(std::string_view what, long number, LineFault fault) {
  char text[512];
  TextBuffer out{text};
  appendText(out, "zarvo_add: ");
  appendText(out, what);
  if (number > 0) {
    appendText(out, " ");
    appendDecimal(out, number);
  }
  appendText(out, " not queued: the line ");
  appendText(out, faultText(fault));
  if (fault == LineFault::kTooLong) {
    appendText(out, " (at most ");
    appendDecimal(out, static_cast<std::int64_t>(longestShellLine()));
    appendText(out, " bytes)");
  }
  appendText(out, "\n");
  say(std::string_view(text, out.used));
  return kAddLineRefused;
}

int refuseQueue(const QueueFile& queue) {
  char text[PATH_MAX + 256];
  TextBuffer out{text};
  appendText(out, "zarvo_add: ");
  appendQueuePath(out, kQueueName);
  if (queue.what != nullptr) {
    appendText(out, " is ");
    appendText(out, queue.what);
    appendText(out, ", not a queue file: nothing written");
  } else {
    appendText(out, ": ");
    appendText(out, strerror(queue.error));
  }
  appendText(out, "\n");
  say(std::string_view(text, out.used));
  return kAddQueueRefused;
}

int refuseWrite(int error, std::size_t written) {
  char text[PATH_MAX + 256];
  TextBuffer out{text};
  appendText(out, "zarvo_add: ");
  appendQueuePath(out, kQueueName);
  appendText(out, ": ");
  appendText(out, strerror(error));
  if (written > 0) {
    appendText(out, "; a first ");
    appendDecimal(out, static_cast<std::int64_t>(written));
    appendText(out, " bytes of the line went in without its line feed: stop the runner and remove them");
  } else {
    appendText(out, ": the line is not queued");
  }
  appendText(out, "\n");
  say(std::string_view(text, out.used));
  return kAddQueueRefused;
}

// A runner that takes the queue while a job a stopped runner left running
// still runs waits for that job before it runs a line (warning 71): said as
// the runner's warning says it, where the job is.
void appendLeftJobWait(TextBuffer& out, const JobProcess& job) {
  appendText(out, "; it waits for a stopped runner's job to end before the next line (");
  appendLeftJobDetail(out, job);
  appendText(out, ")");
}

void sayHolder(const QueueHolder& holder) {
  if (holder.pid == gNamedPid) return;
  gNamedPid = holder.pid;
  // Room for the host, the output's path and the words of a wait.
  char text[PATH_MAX + 1024];
  TextBuffer out{text};
  appendText(out, "zarvo_add: queued; ");
  if (holder.pid > 0) {
    appendText(out, "process ");
    appendDecimal(out, holder.pid);
  } else {
    appendText(out, "a runner");
  }
  if (holder.host[0] != '\0') {
    appendText(out, " on host ");
    appendHarmless(out, holder.host);
  }
  appendText(out, " runs the queue");
  // Where its output goes, where the system says it (a runner of this
  // host that this user may look at): its standard output's file.
  char path[48];
  TextBuffer name{path};
  appendText(name, "/proc/");
  appendDecimal(name, holder.pid);
  appendText(name, "/fd/1");
  char output[PATH_MAX];
  const ssize_t n = holder.pid > 0 && !holder.claimed && name.used < sizeof path
                        ? (path[name.used] = '\0', readlink(path, output, sizeof output))
                        : -1;
  if (n > 0 && output[0] == '/') {
    appendText(out, ", output to ");
    appendHarmless(out, std::string_view(output, static_cast<std::size_t>(n)));
  }
  // The claim names the job of another runner: one it found running as it
  // took the queue, and waits for.
  if (holder.jobRuns && holder.job.runner != holder.pid) appendLeftJobWait(out, holder.job);
  appendText(out, "\n");
  writeWhole(STDOUT_FILENO, text, out.used);
}

// Shows what the runner wrote to the log since |from|: its diagnostic.
void showLog(int directory, off_t from) {
  const int fd = openat(directory, kLogName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  char bytes[8192];
  ssize_t n;
  while ((n = pread(fd, bytes, sizeof bytes, from)) > 0) {
    writeWhole(STDERR_FILENO, bytes, static_cast<std::size_t>(n));
    from += n;
  }
  close(fd);
}

// Makes sure a runner takes what was just written to |queue|: one that
// holds the queue now reads it before it ends; else one is started.
// Says that the runner |start| tells of was started, and, where it waits
// for |holder|'s left job, that it does.
void sayStarted(const Start& start, const QueueHolder& holder) {
  // Room for the program, the place twice and the words of a wait.
  char text[3 * PATH_MAX + 512];
  TextBuffer out{text};
  gNamedPid = start.pid;
  appendText(out, "zarvo_add: queued; started ");
  appendHarmless(out, start.program);
  appendText(out, " (process ");
  appendDecimal(out, start.pid);
  appendText(out, start.how == Start::How::kRanAll ? ", which ran the queue to its end" : "");
  appendText(out, ") in ");
  appendHarmless(out, gPlace);
  appendText(out, ", output appended to ");
  appendQueuePath(out, kLogName);
  if (start.how == Start::How::kWaiting) appendLeftJobWait(out, holder.job);
  appendText(out, "\n");
  writeWhole(STDOUT_FILENO, text, out.used);
}

// Says how the runner |start| tells of ended at once, and what it wrote to
// its log in |directory| since it started.
void sayRunnerFailed(int directory, const Start& start) {
  char text[3 * PATH_MAX + 512];
  TextBuffer out{text};
  appendText(out, "zarvo_add: queued, but the runner ");
  appendHarmless(out, start.program);
  appendText(out, " (process ");
  appendDecimal(out, start.pid);
  if (WIFEXITED(start.status)) {
    appendText(out, ") ended with status ");
    appendDecimal(out, WEXITSTATUS(start.status));
  } else {
    appendText(out, ") was ended by signal ");
    appendDecimal(out, WIFSIGNALED(start.status) ? WTERMSIG(start.status) : 0);
  }
  appendText(out, "; it said, in ");
  appendQueuePath(out, kLogName);
  appendText(out, ":\n");
  say(std::string_view(text, out.used));
  showLog(directory, start.logFrom);
}

// Says why no runner was started, as |start| tells.
void sayNotStarted(const Start& start) {
  char text[3 * PATH_MAX + 512];
  TextBuffer out{text};
  appendText(out, "zarvo_add: queued, but no runner started: ");
  switch (start.how) {
    case Start::How::kNoProgram:
      appendText(out, "no zarvo_executor beside zarvo_add's own binary or on PATH\n");
      break;
    case Start::How::kNoLog:
      appendText(out, "its log ");
      appendQueuePath(out, kLogName);
      appendText(out, start.what != nullptr ? " is " : ": ");
      appendText(out, start.what != nullptr ? start.what : strerror(start.error));
      appendText(out, "\n");
      break;
    case Start::How::kOthersLog:
      appendText(out, "its log ");
      appendQueuePath(out, kLogName);
      appendText(out, " is another user's (uid ");
      appendDecimal(out, static_cast<std::int64_t>(start.owner));
      appendText(
          out,
          "): it is not written; have it removed, or run zarvo_executor there with its output elsewhere\n");
      break;
    case Start::How::kNotStarted:
    default:
      appendHarmless(out, start.program);
      appendText(out, ": ");
      appendText(out, strerror(start.error));
      appendText(out, "\n");
      break;
  }
  say(std::string_view(text, out.used));
}

int ensureRunner(int directory, const QueueFile& queue) {
  reapEndedRunners();
  const QueueHolder holder = findQueueHolder(directory, kQueueName, kLockName);
  if (holder.state == QueueHolder::State::kHeld) {
    sayHolder(holder);
    return kAddQueued;
  }
  // A job a stopped runner left running, which the runner started now
  // waits for first.
  const long leftJob = holder.jobRuns ? holder.job.pid : 0;
  const Start start = startRunner(directory, kQueueName, queue.device, queue.inode, queue.mode, leftJob);
  switch (start.how) {
    case Start::How::kRunning:
    case Start::How::kWaiting:
    case Start::How::kRanAll:
      sayStarted(start, holder);
      return kAddQueued;
    case Start::How::kRefused: {
      // Another runner took the queue between the look and the start, and
      // reads the line.
      const QueueHolder taken = findQueueHolder(directory, kQueueName, kLockName);
      sayHolder(taken.state == QueueHolder::State::kHeld ? taken : QueueHolder{});
      return kAddQueued;
    }
    case Start::How::kFailed:
      sayRunnerFailed(directory, start);
      return kAddNoRunner;
    case Start::How::kNoProgram:
    case Start::How::kNoLog:
    case Start::How::kOthersLog:
    case Start::How::kNotStarted:
      sayNotStarted(start);
      return kAddNoRunner;
  }
  return kAddNoRunner;
}

// The one line area of the process: it lasts until the process ends, and
// is held here so that nothing takes it for storage lost on the way.
char* gLineArea = nullptr;

// Room for the longest line, a line feed before it and one after it.
char* lineArea(std::size_t& room) {
  room = longestShellLine() + 3;
  if (gLineArea == nullptr) gLineArea = static_cast<char*>(std::malloc(room));
  if (gLineArea == nullptr) {
    say("zarvo_add: no storage for a line\n");
    _exit(kAddUsage);
  }
  return gLineArea;
}

// One line, at |line| in an area with a byte free before it and after it.
int addOne(int directory, const QueueFile& queue, char* line, std::size_t size) {
  line[size] = '\n';
  std::size_t written = 0;
  if (const int error = appendLine(queue, line, size, written); error != 0)
    return refuseWrite(error, written);
  return ensureRunner(directory, queue);
}

// Each line of standard input, appended as soon as it is whole, in one
// write; a runner made sure of after each read's lines. A line that cannot
// be queued stops the reading: the lines before it stay (they may have run
// already), it and those after it are not queued.
int addStandardInput(int directory, const QueueFile& queue) {
  std::size_t room = 0;
  char* area = lineArea(room);
  // area[0] stays free for a line feed before the first line.
  std::size_t begin = 1;
  std::size_t end = 1;
  long number = 0;
  int status = kAddQueued;
  for (;;) {
    ssize_t n;
    do {
      n = read(STDIN_FILENO, area + end, room - 1 - end);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      say("zarvo_add: standard input: ");
      say(strerror(errno));
      say("\n");
      return kAddUsage;
    }
    const bool atEnd = n == 0;
    end += static_cast<std::size_t>(n);
    bool wrote = false;
    for (;;) {
      const char* feed = static_cast<const char*>(std::memchr(area + begin, '\n', end - begin));
      std::size_t size = feed != nullptr ? static_cast<std::size_t>(feed - (area + begin)) : end - begin;
      if (feed == nullptr && !(atEnd && size > 0)) {
        // Not whole yet; too long already where it fills the area.
        if (size > longestShellLine()) {
          if (wrote) ensureRunner(directory, queue);
          return refuseLine("standard input, line", number + 1, LineFault::kTooLong);
        }
        break;
      }
      ++number;
      const LineFault fault = lineFault(std::string_view(area + begin, size), longestShellLine());
      if (fault != LineFault::kNone) {
        if (wrote) ensureRunner(directory, queue);
        return refuseLine("standard input, line", number, fault);
      }
      area[begin + size] = '\n';
      std::size_t written = 0;
      if (const int error = appendLine(queue, area + begin, size, written); error != 0) {
        if (wrote) ensureRunner(directory, queue);
        return refuseWrite(error, written);
      }
      wrote = true;
      begin = feed != nullptr ? begin + size + 1 : end;
    }
    if (wrote) status = ensureRunner(directory, queue);
    if (atEnd || status != kAddQueued) return status;
    // What is left of an unfinished line moves to the front, after the
    // free byte.
    std::memmove(area + 1, area + begin, end - begin);
    end = 1 + end - begin;
    begin = 1;
  }
}

// A standard descriptor left closed (a cron line's >&-) would be the next
// file opened: the queue file would get zarvo_add's words as a line, or the
// runner's log would take the directory's place before the runner enters
// it. Each closed one is /dev/null. As the runner's guardStandardDescriptors
// does; that one's object brings the runner's file tables, five times this
// program's size, for these few lines.
void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

int run(int argc, char** argv) {
  const char* directoryPath = nullptr;
  const char* line = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-C") {
      if (++i == argc) usage("-C needs a directory");
      directoryPath = argv[i];
    } else if (arg == "-c") {
      if (++i == argc) usage("-c needs a line");
      line = argv[i];
    } else if (arg == "-h" || arg == "--help") {
      writeWhole(STDOUT_FILENO, kAddUsageText.data(), kAddUsageText.size());
      return kAddQueued;
    } else if (arg == "--") {
      ++i;
      break;
    } else if (!arg.empty() && arg[0] == '-') {
      usage("unknown option (a command that begins with '-' goes after --)");
    } else {
      break;
    }
  }
  if (line != nullptr && i < argc) usage("-c takes the whole line: no command after it");

  // The line is made and judged before anything is opened: a refused one
  // leaves no trace.
  std::size_t room = 0;
  char* area = nullptr;
  std::size_t size = 0;
  if (line != nullptr || i < argc) {
    area = lineArea(room);
    if (line != nullptr) {
      size = std::strlen(line);
      if (size > room - 2) return refuseLine("-c", 0, LineFault::kTooLong);
      std::memcpy(area + 1, line, size);
    } else {
      size = quoteWords(argc - i, argv + i, area + 1, room - 2);
      if (size > room - 2) return refuseLine("the command", 0, LineFault::kTooLong);
    }
    if (const LineFault fault = lineFault(std::string_view(area + 1, size), longestShellLine());
        fault != LineFault::kNone) {
      return refuseLine(line != nullptr ? "-c" : "the command", 0, fault);
    }
  }

  // The directory itself may be reached through a link, as cd would; the
  // files in it never are.
  const int directory =
      open(directoryPath != nullptr ? directoryPath : ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (directory < 0) {
    say("zarvo_add: ");
    say(directoryPath != nullptr ? directoryPath : ".");
    say(": ");
    say(strerror(errno));
    say("\n");
    return kAddUsage;
  }
  if (directoryPath != nullptr) {
    const std::size_t n = std::strlen(directoryPath);
    if (n < sizeof gPlace) std::memcpy(gPlace, directoryPath, n + 1);
  } else if (getcwd(gPlace, sizeof gPlace) == nullptr) {
    std::memcpy(gPlace, ".", 2);
  }
  const QueueFile queue = openQueue(directory, kQueueName);
  if (queue.fd < 0) return refuseQueue(queue);
  if (area == nullptr) return addStandardInput(directory, queue);
  // A line that holds no NUL, as every one from the command line.
  return addOne(directory, queue, area + 1, size);
}

}  // namespace
}  // namespace zarvo

int main(int argc, char** argv) {
  zarvo::openClosedStandardDescriptors();
  return zarvo::run(argc, argv);
}
