// A runner stopped while its job runs (kill, kill -9, a hang-up of the
// runner alone) leaves the job running. The next runner must not run a line
// beside it: it waits for that very process, told by its ID and start time,
// and a stop while it waits ends it with no line started. The old job waits
// on a FIFO the test releases; the jobs append to one file, whose order is
// the order they ran in.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

// The old job notes its process, says it started, waits to be released and
// says it ended; its shell's own output goes nowhere, so that no pipe of the
// runner stays open with it. The next line says it started.
const std::string kOldJob =
    "exec >/dev/null 2>&1; echo $$ > job.pid; echo A-start >> order; read x < release; echo A-end >> order";
const std::string kNextJob = "echo B-start >> order";

// The warning of a runner that waits for job |pid|, the time it names as
// <time>.
std::string waitingWarning(pid_t pid, const std::string& dir) {
  return "zarvo: warning (71): a stopped runner's job still runs (process " + std::to_string(pid) +
         " since <time>, line 1, \"" + kOldJob.substr(0, 60) + "...\"; stop it with kill " +
         std::to_string(pid) + "); waiting for it to end before the next line, unit 112, file " + dir +
         "/zarvo_batch.lock\n";
}

std::string withTimesFolded(const std::string& err) {
  static const std::regex kTime(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)");
  return std::regex_replace(err, kTime, "<time>");
}

// For inChild: the runner sees SIGINT and SIGQUIT, whatever the test was
// started with.
void defaultStops() {
  signal(SIGINT, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
}

// A queue whose first job is left running by a runner stopped with
// |signal|, waiting on the FIFO "release" until release() is called.
class LeftJob {
 public:
  /// |beforeStop|, when given, runs once the old job has started, before
  /// its runner is stopped. With |history|, the runs keep a job history.
  explicit LeftJob(int signal, const std::function<void(pid_t, const Sandbox&)>& beforeStop = {},
                   bool history = false) {
    if (mkfifo(box.path("release").c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
      return;
    }
    if (history) box.write("zarvo_batch.history", "");
    box.write("zarvo_batch.lst", kOldJob + "\n" + kNextJob + "\n");
    RunOptions options;
    options.waitedFor = "the first runner, stopped while its job runs";
    options.inChild = defaultStops;
    options.whileRunning = [&](pid_t runner) {
      if (!waitFor([&] { return notedPid(box, "job.pid") != 0 && box.read("order") == "A-start\n"; },
                   "the old job to start"))
        return;
      job = notedPid(box, "job.pid");
      stoppedRunner = runner;
      // The runner names the job in its claim a moment after the start; a
      // kill -9 before that is the one moment no one can know of the job.
      const std::string named = "\njob " + std::to_string(job) + " ";
      if (!waitFor([&] { return box.read("zarvo_batch.lock").find(named) != std::string::npos; },
                   "the lock file to name the old job"))
        return;
      if (beforeStop) beforeStop(runner, box);
      kill(runner, signal);
    };
    stopped = runRunner(box, options);
  }
  ~LeftJob() {
    // Whatever the test got to, the job it started does not outlive it.
    if (job > 0 && kill(job, 0) == 0) kill(job, SIGKILL);
  }
  LeftJob(const LeftJob&) = delete;
  LeftJob& operator=(const LeftJob&) = delete;

  /// Lets the old job go on to its end.
  void release() {
    waitFor(
        [&] {
          const int fd = open(box.path("release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return false;
          const bool written = write(fd, "\n", 1) == 1;
          close(fd);
          return written;
        },
        "the old job to read the FIFO");
  }

  /// Whether runner |pid| holds the queue and its claim names the old job,
  /// as a runner that waits for it leaves it; or whether the next line has
  /// started after all, which no wait would let happen.
  bool waitingOrRan(pid_t pid) const {
    const std::string lock = box.read("zarvo_batch.lock");
    return (lock.rfind(std::to_string(pid) + " ", 0) == 0 &&
            lock.find("\njob " + std::to_string(job) + " ") != std::string::npos) ||
           box.read("order").find("B-start") != std::string::npos;
  }

  /// Whether a runner other than the stopped one holds the queue and its
  /// claim names the old job, as a runner that waits for it leaves it; or
  /// whether the next line has started after all.
  bool waitedForOrRan() const {
    const std::string lock = box.read("zarvo_batch.lock");
    return (lock.rfind(std::to_string(stoppedRunner) + " ", 0) != 0 &&
            lock.find("\njob " + std::to_string(job) + " ") != std::string::npos) ||
           box.read("order").find("B-start") != std::string::npos;
  }

  Sandbox box;
  pid_t job = 0;
  pid_t stoppedRunner = 0;
  Result stopped;
};

struct Stop {
  const char* what;
  int signal;
  int status;  // the exit status of a runner with a handler for it; -1: ended by the signal
};

bool endedAsStopped(const Result& r, const Stop& stop) {
  return stop.status >= 0 ? r.exited(stop.status) : r.killedBy(stop.signal);
}

const Stop kRunnerStops[] = {
    {"kill", SIGTERM, 1},
    {"kill -9", SIGKILL, -1},
    {"a hang-up of the runner alone", SIGHUP, -1},
};

class StoppedRunner : public ::testing::TestWithParam<Stop> {};

TEST_P(StoppedRunner, NextRunnerStartsItsFirstLineOnlyAfterTheOldJobsEnd) {
  LeftJob left(GetParam().signal);
  ASSERT_GT(left.job, 0);
  ASSERT_TRUE(endedAsStopped(left.stopped, GetParam())) << left.stopped.status << "\n" << left.stopped.err;
  ASSERT_EQ(kill(left.job, 0), 0) << "the old job ended with its runner";
  RunOptions options;
  options.waitedFor = "the next runner, after the old job's end";
  options.whileRunning = [&](pid_t runner) {
    waitFor([&] { return left.waitingOrRan(runner); }, "the next runner to wait for the old job");
    left.release();
  };
  const Result r = runRunner(left.box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(left.box.read("order"), "A-start\nA-end\nB-start\n");
  EXPECT_EQ(withTimesFolded(r.err), waitingWarning(left.job, left.box.dir));
  EXPECT_EQ(r.out, marked(kNextJob));
  EXPECT_FALSE(left.box.exists("zarvo_batch.lock"));
}

INSTANTIATE_TEST_SUITE_P(OneJobAtATime, StoppedRunner, ::testing::ValuesIn(kRunnerStops), NamedByWhat());

// zarvo_add starts a runner where none holds the queue: that one waits for
// the old job too.
class AddAfterAStop : public ::testing::TestWithParam<Stop> {};

TEST_P(AddAfterAStop, StartsNoSecondJobBesideTheOldOne) {
  LeftJob left(GetParam().signal);
  ASSERT_GT(left.job, 0);
  ASSERT_EQ(kill(left.job, 0), 0) << "the old job ended with its runner";
  RunOptions options;
  options.waitedFor = "zarvo_add, after the old job's end";
  options.whileRunning = [&](pid_t) {
    waitFor([&] { return left.waitedForOrRan(); }, "the runner zarvo_add started to wait for the old job");
    left.release();
  };
  const Result r = runAdd(left.box, {"-c", "echo C-added >> order"}, options);
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  ASSERT_TRUE(waitFor([&] { return left.box.read("order").find("C-added") != std::string::npos; },
                      "the runner zarvo_add started to run the added line"));
  EXPECT_EQ(left.box.read("order"), "A-start\nA-end\nB-start\nC-added\n");
  EXPECT_NE(withTimesFolded(left.box.read("zarvo_batch.log")).find(waitingWarning(left.job, left.box.dir)),
            std::string::npos)
      << left.box.read("zarvo_batch.log");
}

INSTANTIATE_TEST_SUITE_P(OneJobAtATime, AddAfterAStop, ::testing::ValuesIn(kRunnerStops), NamedByWhat());

// zarvo_add says at once, in its one line, that the runner it started waits
// for the old job, and so does a second add, which finds that runner
// holding the queue: both return while the old job still runs, naming it as
// the runner's warning does.
class AddWhileTheOldJobRuns : public ::testing::TestWithParam<Stop> {};

TEST_P(AddWhileTheOldJobRuns, SaysThatTheRunnerWaitsForIt) {
  LeftJob left(GetParam().signal);
  ASSERT_GT(left.job, 0);
  ASSERT_EQ(kill(left.job, 0), 0) << "the old job ended with its runner";
  const Sandbox& box = left.box;
  const std::string dir = std::filesystem::canonical(box.dir).string();
  const std::string job = std::to_string(left.job);
  const std::string waits = "; it waits for a stopped runner's job to end before the next line (process " +
                            job + " since <time>, line 1, \"" + kOldJob.substr(0, 60) +
                            "...\"; stop it with kill " + job + ")\n";
  const Result first = runAdd(box, {"-c", "echo C-added >> order"});
  const Result second = runAdd(box, {"-c", "echo D-added >> order"});
  // Both said it before the old job's end, which nothing has let come.
  EXPECT_EQ(box.read("order"), "A-start\n");
  EXPECT_TRUE(first.exited(0)) << first.status << "\n" << first.err;
  EXPECT_TRUE(second.exited(0)) << second.status << "\n" << second.err;
  static const std::regex kStarted(
      R"(zarvo_add: queued; started .*/zarvo_executor \(process ([0-9]+)\) in )");
  std::smatch started;
  ASSERT_TRUE(std::regex_search(first.out, started, kStarted)) << first.out;
  const std::string runner = started[1];
  EXPECT_EQ(withTimesFolded(first.out),
            started[0].str() + dir + ", output appended to " + dir + "/zarvo_batch.log" + waits);
  EXPECT_EQ(withTimesFolded(second.out), "zarvo_add: queued; process " + runner + " on host " + hostName() +
                                             " runs the queue, output to " + dir + "/zarvo_batch.log" +
                                             waits);
  EXPECT_EQ(first.err + second.err, "");
  left.release();
  ASSERT_TRUE(waitFor([&] { return box.read("order").find("D-added") != std::string::npos; },
                      "the runner zarvo_add started to run the added lines"));
  EXPECT_EQ(box.read("order"), "A-start\nA-end\nB-start\nC-added\nD-added\n");
  ASSERT_TRUE(waitFor([&] { return processEnded(static_cast<pid_t>(std::stol(runner))); },
                      "the runner zarvo_add started to end"));
}

INSTANTIATE_TEST_SUITE_P(OneJobAtATime, AddWhileTheOldJobRuns, ::testing::ValuesIn(kRunnerStops),
                         NamedByWhat());

const Stop kStopsWhileWaiting[] = {
    {"SIGTERM", SIGTERM, 1},
    {"SIGINT", SIGINT, 1},
    {"SIGHUP", SIGHUP, -1},
    {"SIGKILL", SIGKILL, -1},
};

class StopWhileWaiting : public ::testing::TestWithParam<Stop> {};

// A stop ends the waiting runner as any stop does, with no line started,
// and leaves the lock file naming the old job, so that the runner after it
// waits for that job too.
TEST_P(StopWhileWaiting, EndsTheRunnerWithNoLineStartedAndTheJobStillNamed) {
  const Stop& stop = GetParam();
  LeftJob left(SIGKILL);
  ASSERT_GT(left.job, 0);
  RunOptions options;
  options.waitedFor = "the waiting runner, stopped";
  // Its standard error goes to a file, so that the test sees the warning
  // that it waits before it stops it.
  const std::string errFile = left.box.path("err");
  options.inChild = [&errFile] {
    defaultStops();
    const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) failInChild("standard error to a file");
  };
  options.whileRunning = [&](pid_t runner) {
    if (waitFor(
            [&] {
              return left.box.read("err").find("warning (71)") != std::string::npos ||
                     left.box.read("order").find("B-start") != std::string::npos;
            },
            "the runner to say it waits for the old job")) {
      kill(runner, stop.signal);
    }
  };
  const Result r = runRunner(left.box, options);
  EXPECT_TRUE(endedAsStopped(r, stop)) << r.status << "\n" << left.box.read("err");
  EXPECT_EQ(r.out, "");
  const std::string err = left.box.read("err");
  EXPECT_EQ(withTraceFolded(withTimesFolded(err)).rfind(waitingWarning(left.job, left.box.dir), 0), 0u)
      << err;
  EXPECT_EQ(left.box.read("order"), "A-start\n");
  EXPECT_EQ(left.box.read("zarvo_batch.lst"), marked(kOldJob) + record(kNextJob));
  EXPECT_NE(left.box.read("zarvo_batch.lock").find("\njob " + std::to_string(left.job) + " "),
            std::string::npos)
      << "the lock file no longer names the old job";

  RunOptions after;
  after.waitedFor = "the runner after the stopped one";
  after.whileRunning = [&](pid_t runner) {
    waitFor([&] { return left.waitingOrRan(runner); }, "the runner after it to wait for the old job too");
    left.release();
  };
  const Result next = runRunner(left.box, after);
  EXPECT_TRUE(next.exited(0)) << next.status << "\n" << next.err;
  EXPECT_EQ(left.box.read("order"), "A-start\nA-end\nB-start\n");
}

INSTANTIATE_TEST_SUITE_P(OneJobAtATime, StopWhileWaiting, ::testing::ValuesIn(kStopsWhileWaiting),
                         NamedByWhat());

// The start time (field 22) of process |pid| from /proc; empty when it
// cannot be read.
std::string startTicks(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::string rest = stat.substr(close + 2);
  for (int field = 3; field < 22; ++field) {
    const std::size_t blank = rest.find(' ');
    if (blank == std::string::npos) return "";
    rest = rest.substr(blank + 1);
  }
  return rest.substr(0, rest.find(' '));
}

// A lock file left by a stopped runner whose job's process ID now belongs
// to another process: that process is not waited for.
struct ReusedId {
  const char* what;
  bool laterStart;  // the claim's start time is not the process's
  bool otherBoot;   // the claim's boot is not this one
};

const ReusedId kReusedIds[] = {
    {"the same process ID, started at another time", true, false},
    {"the same process ID and start time, of another boot", false, true},
};

class ReusedProcessId : public ::testing::TestWithParam<ReusedId> {};

TEST_P(ReusedProcessId, IsNotWaitedFor) {
  const ReusedId& c = GetParam();
  const std::string boot = readFile("/proc/sys/kernel/random/boot_id");
  if (boot.size() < 2 || startTicks(getpid()).empty()) GTEST_SKIP() << "no /proc to read start times from";
  Sandbox box;
  // A live process, the test's own, that is not the job the claim names.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    pause();
    _exit(0);
  }
  const std::string ticks = startTicks(other);
  ASSERT_FALSE(ticks.empty());
  const std::string claimed = c.laterStart ? std::to_string(std::stoull(ticks) + 1) : ticks;
  const std::string claimedBoot =
      c.otherBoot ? "00000000-0000-0000-0000-000000000000" : boot.substr(0, boot.size() - 1);
  std::string lock = "4242 " + hostName() + "\n";
  lock += std::string(255 - lock.size(), ' ') + "\n";
  lock += "job " + std::to_string(other) + " 4242 " + claimed + " " + claimedBoot +
          " 1799000000000 1 sleep 100\n";
  box.write("zarvo_batch.lock", lock);
  box.write("zarvo_batch.lst", "echo ran >> order\n");
  RunOptions options;
  options.waitedFor = "a runner that waits for no one";
  const Result r = runRunner(box, options);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("order"), "ran\n");
}

INSTANTIATE_TEST_SUITE_P(OneJobAtATime, ReusedProcessId, ::testing::ValuesIn(kReusedIds), NamedByWhat());

// The record of a job says which queue's job it is: the device and inode of
// its runner's directory. One that names another directory of the same file
// system is another queue's, as a lock file moved from there says, and is
// not waited for; one that names no queue (as runners before wrote it) or a
// directory of another file system (as a FUSE view of this one is) may be
// this queue's, and is. The job is a live process of the test's own, with
// its true start time, so that only the queue decides.
struct RecordQueue {
  const char* what;
  // The record's queue line for the queue's directory |dir|; empty: none.
  std::string (*line)(const struct stat& dir, const struct stat& other);
  bool waited;
};

const RecordQueue kRecordQueues[] = {
    {"names no queue, as runners before wrote it",
     [](const struct stat&, const struct stat&) { return std::string(); }, true},
    {"names this queue's directory",
     [](const struct stat& dir, const struct stat&) {
       return "queue " + std::to_string(dir.st_dev) + " " + std::to_string(dir.st_ino) + "\n";
     },
     true},
    {"names a directory of another file system",
     [](const struct stat& dir, const struct stat&) {
       return "queue " + std::to_string(dir.st_dev + 1) + " " + std::to_string(dir.st_ino) + "\n";
     },
     true},
    {"names another directory of the same file system",
     [](const struct stat&, const struct stat& other) {
       return "queue " + std::to_string(other.st_dev) + " " + std::to_string(other.st_ino) + "\n";
     },
     false},
};

class RecordOfAQueue : public ::testing::TestWithParam<RecordQueue> {};

TEST_P(RecordOfAQueue, IsWaitedForOnlyWhereItMayBeThisQueuesJob) {
  const RecordQueue& c = GetParam();
  const std::string boot = readFile("/proc/sys/kernel/random/boot_id");
  if (boot.size() < 2 || startTicks(getpid()).empty()) GTEST_SKIP() << "no /proc to read start times from";
  Sandbox box;
  ASSERT_EQ(mkdir(box.path("other").c_str(), 0755), 0);
  struct stat dir, other;
  ASSERT_EQ(stat(box.dir.c_str(), &dir), 0);
  ASSERT_EQ(stat(box.path("other").c_str(), &other), 0);
  const pid_t job = fork();
  ASSERT_GE(job, 0);
  if (job == 0) {
    pause();
    _exit(0);
  }
  std::string lock = "4242 " + hostName() + "\n";
  lock += std::string(255 - lock.size(), ' ') + "\n";
  lock += "job " + std::to_string(job) + " 4242 " + startTicks(job) + " " + boot.substr(0, boot.size() - 1) +
          " 1799000000000 1 sleep 100\n" + c.line(dir, other);
  box.write("zarvo_batch.lock", lock);
  box.write("zarvo_batch.lst", "echo ran >> order\n");
  // zarvo_status names the job only where a runner would wait for it.
  const Result status = runStatus(box, {"--tsv"});
  EXPECT_EQ(status.out.find("\njob\t" + std::to_string(job) + "\t") != std::string::npos, c.waited)
      << status.out;
  bool ranBesideTheJob = false;
  RunOptions options;
  options.waitedFor = "a runner after a record of a job";
  options.whileRunning = [&](pid_t runner) {
    // A runner that waits names the job in its own claim.
    const std::string named = "\njob " + std::to_string(job) + " ";
    waitFor(
        [&] {
          const std::string claim = box.read("zarvo_batch.lock");
          return box.read("order") == "ran\n" || (claim.rfind(std::to_string(runner) + " ", 0) == 0 &&
                                                  claim.find(named) != std::string::npos);
        },
        "the runner to run its line or to wait for the job");
    ranBesideTheJob = box.read("order") == "ran\n";
    kill(job, SIGKILL);
  };
  const Result r = runRunner(box, options);
  kill(job, SIGKILL);
  waitpid(job, nullptr, 0);
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(box.read("order"), "ran\n");
  EXPECT_EQ(ranBesideTheJob, !c.waited);
  EXPECT_EQ(withTimesFolded(r.err),
            c.waited
                ? "zarvo: warning (71): a stopped runner's job still runs (process " + std::to_string(job) +
                      " since <time>, line 1, \"sleep 100\"; stop it with kill " + std::to_string(job) +
                      "); waiting for it to end before the next line, unit 112, file " + box.dir +
                      "/zarvo_batch.lock\n"
                : "");
}

INSTANTIATE_TEST_SUITE_P(OneJobAtATime, RecordOfAQueue, ::testing::ValuesIn(kRecordQueues), NamedByWhat());

// Two of A's queues in directories a neighbour B may write, not sticky: A's
// runner in the first is killed while its job runs, and B moves the lock
// file that names the job into the second directory with mv. A's runner
// there runs its line beside that job, which is no job of its queue. A is
// the ordinary user, B the neighbour.
TEST(OneJobAtATime, ALockFileMovedFromAnotherQueuesDirectoryKeepsNoRunnerWaiting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a neighbour of another user than the queues'";
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  const std::string first = box.path("q1"), second = box.path("q2");
  for (const std::string& dir : {first, second}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chown(dir.c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  }
  // The job's output goes nowhere, so that no pipe of the runner stays open
  // with it.
  box.write("q1/zarvo_batch.lst", "exec >/dev/null 2>&1; echo $$ > job.pid; exec sleep 100\n");
  box.write("q2/zarvo_batch.lst", "echo ran >> order\n");
  for (const char* queue : {"q1/zarvo_batch.lst", "q2/zarvo_batch.lst"}) {
    ASSERT_EQ(chown(box.path(queue).c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
  }
  pid_t job = 0;
  RunOptions killed;
  killed.cwd = first;
  killed.asOrdinaryUser = true;
  killed.waitedFor = "A's runner in the first directory, killed while its job runs";
  killed.whileRunning = [&](pid_t runner) {
    if (!waitFor([&] { return notedPid(box, "q1/job.pid") != 0; }, "the first queue's job to start")) return;
    job = notedPid(box, "q1/job.pid");
    const std::string named = "\njob " + std::to_string(job) + " ";
    waitFor([&] { return box.read("q1/zarvo_batch.lock").find(named) != std::string::npos; },
            "the lock file to name the job");
    kill(runner, SIGKILL);
  };
  const Result stopped = runRunner(box, killed);
  // Whatever the test got to, the job does not outlive it.
  const std::unique_ptr<pid_t, void (*)(pid_t*)> ending(&job, [](pid_t* left) {
    if (*left > 0) kill(*left, SIGKILL);
  });
  ASSERT_GT(job, 0);
  ASSERT_TRUE(stopped.killedBy(SIGKILL)) << stopped.status << "\n" << stopped.err;
  ASSERT_EQ(kill(job, 0), 0) << "the job ended with its runner";
  EXPECT_EQ(shell("cd '" + box.dir + "' && setpriv --reuid=" + std::to_string(kNeighbourUserId) +
                  " --regid=" + std::to_string(kNeighbourUserId) +
                  " --clear-groups mv q1/zarvo_batch.lock q2/zarvo_batch.lock 2>&1; echo $?"),
            "0\n");
  bool ranBesideTheJob = false;
  RunOptions next;
  next.cwd = second;
  next.asOrdinaryUser = true;
  next.waitedFor = "A's runner in the second directory";
  next.whileRunning = [&](pid_t runner) {
    const std::string named = "\njob " + std::to_string(job) + " ";
    waitFor(
        [&] {
          const std::string claim = box.read("q2/zarvo_batch.lock");
          return box.read("q2/order") == "ran\n" || (claim.rfind(std::to_string(runner) + " ", 0) == 0 &&
                                                     claim.find(named) != std::string::npos);
        },
        "the second queue's runner to run its line or to wait for the first queue's job");
    ranBesideTheJob = box.read("q2/order") == "ran\n" && kill(job, 0) == 0;
    kill(job, SIGKILL);
  };
  const Result r = runRunner(box, next);
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ranBesideTheJob) << "the second queue's runner waited for the first queue's job";
  EXPECT_EQ(box.read("q2/order"), "ran\n");
  EXPECT_FALSE(box.exists("q2/zarvo_batch.lock"));
}

// zarvo_status names the job's process, and --wait waits for it, whether
// the runner was stopped before the waiter started or while it waited.
struct Waiter {
  const char* what;
  bool startedBeforeTheStop;
};

const Waiter kWaiters[] = {
    {"started after the runner was stopped", false},
    {"waiting for the runner when it was stopped", true},
};

class StatusOfALeftJob : public ::testing::TestWithParam<Waiter> {};

TEST_P(StatusOfALeftJob, NamesItsProcessAndWaitWaitsForIt) {
  const Waiter& c = GetParam();
  // The waiter notes that it returned in the jobs' own file, so that the
  // order shows whether it returned before the old job's end.
  const auto startWaiter = [](const Sandbox& box) {
    shell(
        "cd '" + box.dir + "' && ('" + statusPath() +
        "' --wait --tsv > wait.out 2> wait.err; echo $? > wait.rc; echo W >> order) < /dev/null > /dev/null "
        "2>&1 &");
  };
  pid_t stoppedRunner = 0;
  const auto left = std::make_unique<LeftJob>(SIGKILL, [&](pid_t runner, const Sandbox& box) {
    stoppedRunner = runner;
    if (!c.startedBeforeTheStop) return;
    startWaiter(box);
    waitFor([&] { return box.read("wait.out").rfind("waiting\t", 0) == 0; },
            "the waiter to wait for the runner");
  });
  ASSERT_GT(left->job, 0);
  const Sandbox& box = left->box;
  const std::string job = std::to_string(left->job);
  const std::string runner = std::to_string(stoppedRunner);

  const Result plain = runStatus(box, {});
  EXPECT_NE(plain.out.find("job: process " + job + ", left running by a stopped runner (process " + runner +
                           "), since "),
            std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find(", line 1; a runner runs no line before it ends; stop it with kill " + job + "\n"),
            std::string::npos)
      << plain.out;
  const Result tabbed = runStatus(box, {"--tsv"});
  EXPECT_TRUE(
      std::regex_search(tabbed.out, std::regex("\njob\t" + job + "\t[0-9T:.-]+Z\t" + runner + "\tstopped\n")))
      << tabbed.out;

  if (!c.startedBeforeTheStop) startWaiter(box);
  waitFor(
      [&] {
        return box.read("wait.out").find("waiting-job\t" + job + "\n") != std::string::npos ||
               box.read("order").find("W") != std::string::npos;
      },
      "the waiter to wait for the old job");
  left->release();
  ASSERT_TRUE(
      waitFor([&] { return box.read("order").find("W") != std::string::npos; }, "the waiter to return"));
  EXPECT_EQ(box.read("order"), "A-start\nA-end\nW\n");
  EXPECT_EQ(box.read("wait.err"), "");
  const std::string waitedRunner =
      c.startedBeforeTheStop ? "waiting\t" + runner + "\t" + hostName() + "\n" : "";
  // How the runner's run ended is not known: it was killed, and there is no history.
  const std::string ended = c.startedBeforeTheStop
                                ? "history\tnone\nended\t" + runner + "\t" + hostName() + "\t-\n"
                                : "ended\t-\t-\t-\n";
  EXPECT_EQ(box.read("wait.out"), waitedRunner + "waiting-job\t" + job + "\n" + ended);
  EXPECT_EQ(box.read("wait.rc"), c.startedBeforeTheStop ? "3\n" : "0\n");
}

INSTANTIATE_TEST_SUITE_P(OneJobAtATime, StatusOfALeftJob, ::testing::ValuesIn(kWaiters), NamedByWhat());

// A job start that the history holds without its end, its runner killed
// with -9: while the job still runs, zarvo_status says that the next runner
// waits for it before it writes that end; once it has ended, that the next
// runner writes it.
TEST(OneJobAtATime, AStartLeftOpenSaysThatTheNextRunnerWaitsForItsJob) {
  LeftJob left(SIGKILL, {}, true);
  ASSERT_GT(left.job, 0);
  const std::string job = std::to_string(left.job);
  const Result running = runStatus(left.box, {});
  EXPECT_TRUE(running.exited(0)) << running.status << "\n" << running.err;
  EXPECT_NE(running.out.find("\nleft: line 1, started "), std::string::npos) << running.out;
  EXPECT_NE(running.out.find(
                "\n  its runner is gone without writing its end, and its job still runs (process " + job +
                "): the next runner to start waits for it to end, then writes its end, unknown\n"),
            std::string::npos)
      << running.out;
  left.release();
  ASSERT_TRUE(waitFor([&] { return processEnded(left.job); }, "the old job to end"));
  const Result ended = runStatus(left.box, {});
  EXPECT_NE(
      ended.out.find("\n  its runner is gone without writing its end; the next runner to start writes it, "
                     "unknown\n"),
      std::string::npos)
      << ended.out;
}

// A lock file that cannot take the job's record (strace refuses the write
// that names the job, the runner's second pwrite, with ENOSPC): the job runs
// as ever, and the warning says that a runner started after a stop would
// not wait for it.
TEST(OneJobAtATime, AClaimThatCannotNameTheJobIsSaid) {
  if (const std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  box.write("zarvo_batch.lst", "echo ran\n");
  RunOptions options;
  options.waitedFor = "a run whose claim cannot name its job";
  options.launcher = {"strace", "-qq",
                      "-o",     box.path("trace"),
                      "-e",     "trace=pwrite64",
                      "-e",     "inject=pwrite64:error=ENOSPC:when=2",
                      "--"};
  options.inChild = noLeakCheckUnderTrace;
  const Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.out, marked("echo ran") + "ran\n");
  EXPECT_EQ(r.err,
            "zarvo: warning (73): the lock file cannot name the job's process (No space left on device), "
            "a runner started after a stop will not wait for it, unit 112, file " +
                box.dir + "/zarvo_batch.lock\n");
  EXPECT_FALSE(box.exists("zarvo_batch.lock"));
}

}  // namespace
}  // namespace zarvo::e2e
