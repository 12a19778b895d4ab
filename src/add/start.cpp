#include "add/start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "add/queue.hpp"
#include "lock/claim.hpp"
#include "lock/job.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

constexpr std::string_view kRunnerName = "zarvo_executor";
// The status of a runner another runner kept off the queue.
constexpr int kQueueInUse = 52;

bool isProgram(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Joins |directory| (|length| bytes) and the runner's name into |path|;
// false where it does not fit.
bool joinRunner(const char* directory, std::size_t length, char (&path)[PATH_MAX]) {
  if (length + 1 + kRunnerName.size() + 1 > sizeof path) return false;
  std::memcpy(path, directory, length);
  path[length] = '/';
  std::memcpy(path + length + 1, kRunnerName.data(), kRunnerName.size());
  path[length + 1 + kRunnerName.size()] = '\0';
  return true;
}

// The runner of the same installation or build first: beside this binary
// (as the system names it, links resolved), then the first on PATH, as the
// shell would find it.
bool findRunner(char (&path)[PATH_MAX]) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    const char* slash = std::strrchr(self, '/');
    if (slash != nullptr && joinRunner(self, static_cast<std::size_t>(slash - self), path) && isProgram(path))
      return true;
  }
  const char* search = std::getenv("PATH");
  if (search == nullptr) search = "/usr/local/bin:/usr/bin:/bin";
  for (const char* at = search;; ++at) {
    const char* end = std::strchr(at, ':');
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
    // An empty entry is the working directory, as for the shell.
    if (length == 0 ? joinRunner(".", 1, path) : joinRunner(at, length, path)) {
      if (isProgram(path)) return true;
    }
    if (end == nullptr) break;
    at = end;
  }
  path[0] = '\0';
  return false;
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

// The log, as the queue file is opened: made where missing, never through
// a link, never a FIFO or device. It gets every job's output, so it must be
// this user's own (in a directory others may write, a neighbour could put a
// file of theirs there to collect it) and no more open than the queue file,
// as the runner's copy takes the queue file's mode.
int openLog(int directory, mode_t queueMode, Start& start) {
  const uid_t self = geteuid();
  struct stat st;
  if (fstatat(directory, kLogName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      start.what = kindOf(st.st_mode);
      return -1;
    }
    if (st.st_uid != self) {
      start.owner = st.st_uid;
      return -2;
    }
  }
  int fd;
  do {
    fd = openat(directory, kLogName,
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                queueMode & 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    start.error = errno;
    return -1;
  }
  // Looked at again through the descriptor: one put there since the look.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    start.what = "no regular file";
    close(fd);
    return -1;
  }
  if (st.st_uid != self) {
    start.owner = st.st_uid;
    close(fd);
    return -2;
  }
  if ((st.st_mode & 0777 & ~queueMode) != 0 && fchmod(fd, st.st_mode & 07777 & queueMode) != 0) {
    start.error = errno;
    close(fd);
    return -1;
  }
  start.logFrom = st.st_size;
  return fd;
}

// Whether the lock file |lock| in |directory| is the claim of runner
// |runner| and names the job |job|: the runner has taken the queue, found
// that job of a stopped runner still running, and waits for it.
bool claimWaitsFor(int directory, const char* lock, pid_t runner, long job) {
  const int fd = openat(directory, lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[kJobRecordAt + 400];
  const ssize_t n = pread(fd, text, sizeof text, 0);
  close(fd);
  const std::string_view claim(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string_view pid;
  std::string_view host;
  JobProcess named;
  char ours[24];
  TextBuffer shown{ours};
  appendDecimal(shown, runner);
  return parseClaim(claim, pid, host) && pid == std::string_view(ours, shown.used) &&
         parseJobRecord(claim, named) && named.pid == job;
}

}  // namespace

Start startRunner(int directory, const char* queue, dev_t device, ino_t inode, mode_t mode, long leftJob) {
  Start start;
  if (!findRunner(start.program)) {
    start.how = Start::How::kNoProgram;
    return start;
  }
  const int log = openLog(directory, mode, start);
  if (log < 0) {
    start.how = log == -2 ? Start::How::kOthersLog : Start::How::kNoLog;
    return start;
  }
  // A session of its own (no terminal, no hang-up or Ctrl-C of this one's),
  // the signals it handles at their defaults and none blocked, whatever
  // zarvo_add was started with (nohup, a shell's '&'), nothing open but its
  // three standard descriptors.
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  posix_spawn_file_actions_addfchdir_np(&actions, directory);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  char name[] = "zarvo_executor";
  char* argv[] = {name, nullptr};
  const int refused = posix_spawn(&start.pid, start.program, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(log);
  if (refused != 0) {
    start.error = refused;
    start.how = Start::How::kNotStarted;
    return start;
  }
  // Watched until its first pass has put its copy in place of the file the
  // line went to: by then it has passed every check of its start. Asked
  // often at first, as most starts get there in a few milliseconds.
  long pauseNs = 100'000;
  timespec began{};
  clock_gettime(CLOCK_MONOTONIC, &began);
  for (;;) {
    int status = 0;
    if (waitpid(start.pid, &status, WNOHANG) == start.pid) {
      start.status = status;
      const bool exited = WIFEXITED(status);
      start.how = exited && WEXITSTATUS(status) == 0             ? Start::How::kRanAll
                  : exited && WEXITSTATUS(status) == kQueueInUse ? Start::How::kRefused
                                                                 : Start::How::kFailed;
      return start;
    }
    struct stat st;
    if (fstatat(directory, queue, &st, 0) == 0 && (st.st_dev != device || st.st_ino != inode)) break;
    // Waiting, it gets no further until that job ends, which may be hours:
    // said at once, not after the watch.
    if (leftJob > 0 && claimWaitsFor(directory, kLockName, start.pid, leftJob)) {
      start.how = Start::How::kWaiting;
      return start;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsedMs = (now.tv_sec - began.tv_sec) * 1000 + (now.tv_nsec - began.tv_nsec) / 1'000'000;
    if (elapsedMs >= kStartWatchMilliseconds) break;
    timespec pause{0, pauseNs};
    nanosleep(&pause, nullptr);
    if (pauseNs < 10'000'000) pauseNs *= 2;
  }
  start.how = Start::How::kRunning;
  return start;
}

void reapEndedRunners() {
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

}  // namespace zarvo
