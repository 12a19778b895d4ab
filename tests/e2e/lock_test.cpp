// The one-runner rule against a hostile neighbour: what others may leave at
// the lock file's name or do to it during a run, a directory whose name is
// swapped under a runner, and what a refused runner says of the holder. In
// each case three runners are started together on one queue, as often as
// not by another user than the one whose files lie there, and every line
// must run exactly once.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

// A runner still going after the harness's deadline hangs; it is killed so
// that the test can say so (its status then shows as 137).
constexpr int kDeadlineSeconds = static_cast<int>(kDeadline.count());
constexpr int kLines = 150;
constexpr int kTrials = 3;

// Who the runners are: the test's own user, or an ordinary one whose files
// lie in a directory that root's files lie in too.
enum class Runners { kTestUser, kOrdinaryUser };

struct LockCase {
  const char* what;
  Runners runners;
  // Makes the scene in |dir|, the queue's directory, which holds the queue.
  std::function<void(const std::string& dir)> make;
  // The exit status every runner ends with when none may work; 0 when one works.
  int refusedWith = 0;
  // Runs while the first runner runs its first job, which waits for the
  // file "go"; then three more runners are started together.
  std::function<void(const std::string& dir)> duringRun{};
  // The exit status of that first runner, when it is not to go on to the end.
  int firstEndsWith = 0;
  // The queue's directory: sticky and open to all, as /tmp is; with 0333,
  // the runners' own, which they may search and write but not read, so that
  // the system gives them no lock on it; 01333 is the same, root's, sticky.
  mode_t dirMode = 01777;
  // Run as a neighbour of another user than the runners' and than the
  // directory's, which holds what it took while the runners run.
  std::function<void(const std::string& dir)> neighbourHolds{};
  // The runners' own directory, whatever its mode.
  bool runnersOwnTheDirectory = false;
};

// What a neighbour who may only read the directory may take: a shared lock
// on the directory itself.
void sharedLockOnTheDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) failInChild("flock(LOCK_SH) of the queue's directory");
}

// A lock of an open file description, of |type|, on all of the lock file.
void lockTheLockFile(const std::string& dir, short type) {
  const int fd = open((dir + "/zarvo_batch.lock").c_str(), (type == F_RDLCK ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) failInChild("a lock on the neighbour's lock file");
}

// The neighbour's own lock file, with |mode| and a claim of process 1 of
// this host, which a runner must not advise to kill.
void plantLockFile(const std::string& dir, mode_t mode) {
  const std::string lock = dir + "/zarvo_batch.lock";
  const std::string claim = "1 " + hostName() + "\n";
  int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, claim.data(), claim.size()), static_cast<ssize_t>(claim.size()));
  close(fd);
  ASSERT_EQ(chmod(lock.c_str(), mode), 0);
  ASSERT_EQ(lchown(lock.c_str(), kNeighbourUserId, kNeighbourUserId), 0);
}

// Run by an ordinary user, the test's files are that user's already.
void giveAway(const std::string& path, uid_t user) {
  if (geteuid() != 0) return;
  if (lchown(path.c_str(), user, user) != 0) ADD_FAILURE() << "cannot give " << path << " away";
}

// The shell text that starts runner |n| in the background, as |runners|,
// with its streams and status in files named by |n|.
std::string startLine(const Sandbox& box, Runners runners, const std::string& n) {
  std::string binary = std::string("'") + runnerPath() + "'";
  if (runners == Runners::kOrdinaryUser && geteuid() == 0) {
    binary = "setpriv --reuid=" + std::to_string(kOrdinaryUserId) +
             " --regid=" + std::to_string(kOrdinaryUserId) + " --clear-groups '" + box.ordinaryRunner + "'";
  }
  return " (timeout -s KILL " + std::to_string(kDeadlineSeconds) + " " + binary + " > ../out" + n +
         " 2> ../err" + n + " < /dev/null; echo $? > ../status" + n + ") > /dev/null 2>&1 &";
}

const LockCase kLockCases[] = {
    // Another user's FIFO, which the runners may not open for writing: an
    // open for reading would wait for a writer for ever.
    {"fifo of another user", Runners::kOrdinaryUser,
     [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/zarvo_batch.lock").c_str(), 0644), 0); }, 44},
    // A stale lock file of another user that the runners may only read,
    // and may not remove from the sticky directory: read locks keep no
    // one off.
    {"read-only lock file of another user", Runners::kOrdinaryUser,
     [](const std::string& dir) {
       const std::string lock = dir + "/zarvo_batch.lock";
       int fd = open(lock.c_str(), O_WRONLY | O_CREAT, 0444);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(write(fd, "4242 elsewhere\n", 15), 15);
       close(fd);
       ASSERT_EQ(chmod(lock.c_str(), 0444), 0);
     }},
    // The runners' own stale lock file, made read-only by hand.
    {"read-only lock file of their own", Runners::kTestUser,
     [](const std::string& dir) {
       const std::string lock = dir + "/zarvo_batch.lock";
       int fd = open(lock.c_str(), O_WRONLY | O_CREAT, 0444);
       ASSERT_GE(fd, 0);
       close(fd);
     }},
    // Closing any descriptor of a file lets go of the process's record
    // locks on it: the queue's, when the lock file is its second name.
    {"lock file is a second name of the queue", Runners::kTestUser,
     [](const std::string& dir) {
       ASSERT_EQ(link((dir + "/zarvo_batch.lst").c_str(), (dir + "/zarvo_batch.lock").c_str()), 0);
     }},
    // Anyone who may write the directory may remove the lock file while a
    // runner works; the runners started then must still be kept off.
    {"lock file removed during a run", Runners::kTestUser, [](const std::string&) {}, 0,
     [](const std::string& dir) { ASSERT_EQ(unlink((dir + "/zarvo_batch.lock").c_str()), 0); }},
    {"lock file removed during a run by another user", Runners::kOrdinaryUser, [](const std::string&) {}, 0,
     [](const std::string& dir) { ASSERT_EQ(unlink((dir + "/zarvo_batch.lock").c_str()), 0); }},
    // Where the directory cannot be locked, only the lock file keeps
    // runners off: removed, the first runner stops before its next pass
    // (57), and those started since take a lock file of their own.
    {"lock file removed where the directory cannot be locked", Runners::kOrdinaryUser,
     [](const std::string&) {}, 0,
     [](const std::string& dir) { ASSERT_EQ(unlink((dir + "/zarvo_batch.lock").c_str()), 0); }, 57, 0333},
    // There, a lock file that may only be read, or that is a second name
    // of another file, is no lock: the runners refuse to start.
    {"read-only lock file where the directory cannot be locked",
     Runners::kOrdinaryUser,
     [](const std::string& dir) {
       const std::string lock = dir + "/zarvo_batch.lock";
       int fd = open(lock.c_str(), O_WRONLY | O_CREAT, 0444);
       ASSERT_GE(fd, 0);
       close(fd);
       giveAway(lock, 0);
     },
     56,
     {},
     0,
     01333},
    {"second name of the queue where the directory cannot be locked",
     Runners::kOrdinaryUser,
     [](const std::string& dir) {
       ASSERT_EQ(link((dir + "/zarvo_batch.lst").c_str(), (dir + "/zarvo_batch.lock").c_str()), 0);
     },
     58,
     {},
     0,
     0333},
    // Put back by someone else at once, as a file of its own.
    // Only a runner may keep a runner out. A neighbour who may only read
    // the runners' directory, or who may write a sticky one but not
    // replace the queue file in it, locks the directory: one runner works
    // all the same, the lock file keeping the others off.
    {.what = "a neighbour who may only read the directory holds a shared lock on it",
     .runners = Runners::kOrdinaryUser,
     .make = [](const std::string&) {},
     .dirMode = 0755,
     .neighbourHolds = sharedLockOnTheDirectory,
     .runnersOwnTheDirectory = true},
    {.what = "a neighbour holds a shared lock on a sticky directory",
     .runners = Runners::kOrdinaryUser,
     .make = [](const std::string&) {},
     .neighbourHolds = sharedLockOnTheDirectory},
    {.what = "a neighbour holds a shared lock on a sticky directory root runs a queue in",
     .runners = Runners::kTestUser,
     .make = [](const std::string&) {},
     .neighbourHolds = sharedLockOnTheDirectory},
    // A neighbour's FIFO, which a runner may neither remove from the sticky
    // directory nor open without the risk of waiting: left as it is.
    {.what = "a neighbour's FIFO at the lock file's name",
     .runners = Runners::kOrdinaryUser,
     .make =
         [](const std::string& dir) {
           const std::string lock = dir + "/zarvo_batch.lock";
           ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
           ASSERT_EQ(lchown(lock.c_str(), kNeighbourUserId, kNeighbourUserId), 0);
         }},
    {"a neighbour's FIFO at the lock file's name where the directory cannot be locked",
     Runners::kOrdinaryUser,
     [](const std::string& dir) {
       const std::string lock = dir + "/zarvo_batch.lock";
       ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
       ASSERT_EQ(lchown(lock.c_str(), kNeighbourUserId, kNeighbourUserId), 0);
     },
     72,
     {},
     0,
     01333},
    // A lock file of a neighbour's, planted in a sticky directory before any
    // runner made one, and locked by it: not the runners', nor are its
    // locks; the directory's lock holds alone.
    {.what = "a neighbour's read-only lock file with a read lock on it",
     .runners = Runners::kOrdinaryUser,
     .make = [](const std::string& dir) { plantLockFile(dir, 0644); },
     .neighbourHolds = [](const std::string& dir) { lockTheLockFile(dir, F_RDLCK); }},
    {.what = "a neighbour's lock file that anyone may write, with its write lock on it",
     .runners = Runners::kOrdinaryUser,
     .make = [](const std::string& dir) { plantLockFile(dir, 0666); },
     .neighbourHolds = [](const std::string& dir) { lockTheLockFile(dir, F_WRLCK); }},
    // What is not a lock file at the name is left as it is: the directory's
    // lock holds alone; where the directory cannot be locked, the runners
    // refuse (72), as nothing would keep them off each other.
    {"a symbolic link at the lock file's name", Runners::kOrdinaryUser,
     [](const std::string& dir) {
       ASSERT_EQ(symlink("/etc/passwd", (dir + "/zarvo_batch.lock").c_str()), 0);
     }},
    {"a directory at the lock file's name", Runners::kOrdinaryUser,
     [](const std::string& dir) { ASSERT_EQ(mkdir((dir + "/zarvo_batch.lock").c_str(), 0755), 0); }},
    {"a socket at the lock file's name", Runners::kOrdinaryUser,
     [](const std::string& dir) { makeSocket(dir + "/zarvo_batch.lock"); }},
    {"a symbolic link at the lock file's name where the directory cannot be locked",
     Runners::kOrdinaryUser,
     [](const std::string& dir) {
       ASSERT_EQ(symlink("/etc/passwd", (dir + "/zarvo_batch.lock").c_str()), 0);
     },
     72,
     {},
     0,
     0333},
    {"a directory at the lock file's name where the directory cannot be locked",
     Runners::kOrdinaryUser,
     [](const std::string& dir) { ASSERT_EQ(mkdir((dir + "/zarvo_batch.lock").c_str(), 0755), 0); },
     72,
     {},
     0,
     0333},
    {"a socket at the lock file's name where the directory cannot be locked",
     Runners::kOrdinaryUser,
     [](const std::string& dir) { makeSocket(dir + "/zarvo_batch.lock"); },
     72,
     {},
     0,
     0333},
    {"lock file replaced during a run", Runners::kTestUser, [](const std::string&) {}, 0,
     [](const std::string& dir) {
       const std::string lock = dir + "/zarvo_batch.lock";
       ASSERT_EQ(unlink(lock.c_str()), 0);
       int fd = open(lock.c_str(), O_WRONLY | O_CREAT, 0644);
       ASSERT_GE(fd, 0);
       close(fd);
     }},
};

class OneRunner : public ::testing::TestWithParam<LockCase> {};

TEST_P(OneRunner, ThreeStartedTogetherRunEachLineOnce) {
  const LockCase& c = GetParam();
  // A directory of the runners' own needs no other user.
  if (c.runners == Runners::kOrdinaryUser && geteuid() != 0 && c.dirMode != 0333) {
    GTEST_SKIP() << "needs root, to leave files of another user than the runners'";
  }
  if (c.neighbourHolds && geteuid() != 0) GTEST_SKIP() << "needs root, for a neighbour of another user";
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // Made for the ordinary user, a sandbox is within others' reach: the
    // neighbour's too.
    const bool reachable = c.runners == Runners::kOrdinaryUser || c.neighbourHolds;
    Sandbox box(reachable ? SandboxFor::kOrdinaryUser : SandboxFor::kTestUser);
    if (reachable) {
      if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
    }
    const std::string dir = box.path("q");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (((c.dirMode & 0777) == 0333 && c.dirMode != 01333) || c.runnersOwnTheDirectory) {
      giveAway(dir, kOrdinaryUserId);
    }
    std::string queue, log;
    if (c.duringRun)
      queue += ": > waiting; i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
    for (int i = 1; i <= kLines; ++i) {
      queue += "echo " + std::to_string(i) + " >> log\n";
      log += std::to_string(i) + "\n";
    }
    box.write("q/zarvo_batch.lst", queue);
    if (c.runners == Runners::kOrdinaryUser) giveAway(dir + "/zarvo_batch.lst", kOrdinaryUserId);
    c.make(dir);
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    std::optional<NeighbourProcess> neighbour;
    if (c.neighbourHolds) neighbour.emplace([&] { c.neighbourHolds(dir); });
    int started = 3;
    if (c.duringRun) {
      started = 4;
      shell("cd '" + dir + "' && {" + startLine(box, c.runners, "0") + " }");
      ASSERT_TRUE(waitUntil([&] { return box.exists("q/waiting"); }))
          << "the first runner's first job did not start within " << kDeadline.count() << " s";
      c.duringRun(dir);
    }
    std::string start = "cd '" + dir + "' && {";
    for (int n = 1; n <= 3; ++n) start += startLine(box, c.runners, std::to_string(n));
    shell(start + " wait; }");
    if (c.duringRun) {
      box.write("q/go", "");
      // The first runner ends within the deadline of its own start line. Its
      // status is whole once its line feed is there: the shell makes the
      // file before it writes to it.
      ASSERT_TRUE(waitFor(
          [&] {
            const std::string status = box.read("status0");
            return !status.empty() && status.back() == '\n';
          },
          "the first runner to end and its status to be written"));
    }
    int worked = 0, refused = 0;
    for (int n = 4 - started; n <= 3; ++n) {
      const std::string k = std::to_string(n);
      SCOPED_TRACE("runner " + k);
      const std::string status = box.read("status" + k);
      const std::string err = box.read("err" + k);
      const std::string out = box.read("out" + k);
      if (c.refusedWith != 0) {
        // Or kept off by one that held the lock on its way to that end.
        if (status != "52\n") {
          EXPECT_EQ(status, std::to_string(c.refusedWith) + "\n") << err;
        }
        refused += status == std::to_string(c.refusedWith) + "\n";
        EXPECT_EQ(out, "");
        continue;
      }
      if (!out.empty()) ++worked;
      if (n == 0 && c.firstEndsWith != 0) {
        EXPECT_EQ(status, std::to_string(c.firstEndsWith) + "\n") << err;
        --worked;
        continue;
      }
      if (status == "0\n") {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_EQ(status, "52\n") << err;
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find("queue in use by another runner ("), std::string::npos) << err;
        // Only a runner keeps a runner out, and no advice is to signal the
        // system's first process.
        EXPECT_EQ(err.find("kill 1)"), std::string::npos) << err;
      }
    }
    const std::string ran = box.read("q/log");
    for (const auto& [line, times] : lineCounts(ran))
      EXPECT_EQ(times, 1) << line << " ran " << times << " times";
    if (c.refusedWith != 0) {
      EXPECT_GE(refused, 1);
      EXPECT_EQ(ran, "<missing>");
      EXPECT_EQ(box.read("q/zarvo_batch.lst"), queue);
    } else {
      EXPECT_EQ(worked, 1) << "runners that ran lines";
      EXPECT_EQ(ran, log);
      EXPECT_FALSE(box.exists("q/tmp_zarvo_batch.lst"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lock, OneRunner, ::testing::ValuesIn(kLockCases), NamedByWhat());

// A neighbour's lock on the queue's directory dressed up as a runner's:
// the system's list of locks names a process for it that is no runner, or
// that no longer holds it. Only a process proven to hold that lock now,
// whose real user could run the queue, keeps a runner out, and zarvo_status
// judges it as a runner does. A is the queue's owner (the ordinary user), B
// the neighbour, who may only read A's directory, or write a sticky one.
struct NeighbourLockCase {
  const char* what;
  // Takes the neighbour's lock on |dir|, in the neighbour's process, and
  // writes the process ID the system's list names for it to |tell|.
  void (*hold)(const std::string& dir, int tell);
  // Who has that process ID when the runner starts.
  enum class Named { kTheNeighbour, kARootProcess, kTheRunner } named = Named::kTheNeighbour;
  Runners runners = Runners::kOrdinaryUser;  // A, or root running A's queue
  mode_t dirMode = 0755;                     // A's own directory, or a sticky one A's queue is in
};

// Tells the test process |pid| on |tell|.
void tellPid(int tell, pid_t pid) {
  const std::string text = std::to_string(pid) + "\n";
  if (::write(tell, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    failInChild("write(tell)");
}

// A shared flock of the directory and a read lock of the same open file
// description on it, which the system lists for no process.
void sharedFlockAndOfdLock(const std::string& dir, int tell) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) failInChild("flock(LOCK_SH) of the queue's directory");
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) failInChild("F_OFD_SETLK of the queue's directory");
  tellPid(tell, getpid());
}

// An exclusive flock of the directory, kept across the exec of su, which
// waits at its prompt for as long as its input stays open (until the
// neighbour goes): a setuid program, its file system user root.
void flockKeptBySu(const std::string& dir, int tell) {
  int input[2];
  if (pipe(input) != 0) failInChild("pipe");
  const pid_t su = fork();
  if (su < 0) failInChild("fork");
  if (su == 0) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(124);
    dup2(input[0], STDIN_FILENO);
    close(input[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl("/usr/bin/su", "su", "root", "-c", "true", static_cast<char*>(nullptr));
    _exit(124);
  }
  close(input[0]);
  // Waits for the exec: until then the process acts as the neighbour.
  const std::string status = "/proc/" + std::to_string(su) + "/status";
  const Deadline deadline;
  while (readFile(status).find("\nUid:\t" + std::to_string(kNeighbourUserId) + "\t0\t") ==
         std::string::npos) {
    if (deadline.passed() || waitpid(su, nullptr, WNOHANG) != 0) failInChild("su to wait at its prompt");
    usleep(2000);
  }
  tellPid(tell, su);
}

// An exclusive flock of the directory taken by a process that ended: the
// neighbour's own descriptor of the same open file keeps the lock, and the
// list still names the process that took it.
void flockOfAnEndedProcess(const std::string& dir, int tell) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) failInChild("open of the queue's directory");
  const pid_t taker = fork();
  if (taker < 0) failInChild("fork");
  if (taker == 0) _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  int status = 0;
  if (waitpid(taker, &status, 0) != taker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    failInChild("flock(LOCK_EX) of the queue's directory by a child");
  }
  tellPid(tell, taker);
}

// The next process made on this host gets |pid|, as far as the system's
// counter goes (another process may take it first): false where the
// counter may not be set.
bool nextProcessGets(pid_t pid) {
  const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string last = std::to_string(pid - 1);
  const bool set = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  close(fd);
  return set;
}

// How often the test tries to give a process the listed ID, as other
// processes of the machine may take it first.
constexpr int kReuseTries = 50;

// A process of root's that waits, given a process ID; killed when it goes.
class RootProcessWithId {
 public:
  RootProcessWithId() = default;
  ~RootProcessWithId() { release(); }
  RootProcessWithId(const RootProcessWithId&) = delete;
  RootProcessWithId& operator=(const RootProcessWithId&) = delete;
  // Makes it with the process ID |pid|; false where it could not be had.
  bool take(pid_t pid) {
    for (int i = 0; i < kReuseTries && child_ != pid; ++i) {
      release();
      if (!nextProcessGets(pid)) return false;
      child_ = fork();
      if (child_ == 0) {
        for (;;) pause();
      }
    }
    if (child_ != pid) release();
    return child_ > 0;
  }
  void release() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
};

const NeighbourLockCase kNeighbourLocks[] = {
    {.what = "a shared flock and a lock of its open file description", .hold = sharedFlockAndOfdLock},
    {.what = "a shared flock and a lock of its open file description, root running the queue",
     .hold = sharedFlockAndOfdLock,
     .runners = Runners::kTestUser},
    {.what = "a shared flock and a lock of its open file description on a sticky directory",
     .hold = sharedFlockAndOfdLock,
     .dirMode = 01777},
    {.what = "a flock kept by su waiting at its prompt", .hold = flockKeptBySu},
    {.what = "a flock kept by su waiting at its prompt, root running the queue",
     .hold = flockKeptBySu,
     .runners = Runners::kTestUser},
    {.what = "a flock of an ended process whose ID a root process has now",
     .hold = flockOfAnEndedProcess,
     .named = NeighbourLockCase::Named::kARootProcess},
    {.what = "a flock of an ended process whose ID a root process has now, root running the queue",
     .hold = flockOfAnEndedProcess,
     .named = NeighbourLockCase::Named::kARootProcess,
     .runners = Runners::kTestUser},
    {.what = "a flock of an ended process whose ID the runner gets",
     .hold = flockOfAnEndedProcess,
     .named = NeighbourLockCase::Named::kTheRunner},
    {.what = "a flock of an ended process whose ID the runner gets, root running the queue",
     .hold = flockOfAnEndedProcess,
     .named = NeighbourLockCase::Named::kTheRunner,
     .runners = Runners::kTestUser},
};

class NeighbourLock : public ::testing::TestWithParam<NeighbourLockCase> {};

TEST_P(NeighbourLock, KeepsNoRunnerOut) {
  const NeighbourLockCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a neighbour of another user than the queue's";
  if (c.hold == flockKeptBySu && access("/usr/bin/su", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/su here";
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  const std::string dir = box.path("q");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  giveAway(dir, kOrdinaryUserId);
  ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
  const std::string queue = "echo 1 >> log\necho 2 >> log\n";
  // The neighbour's lock, and the process ID the list names for it. Where
  // that ID is to be a root process's and another process of the machine
  // took it first, the scene is made anew.
  std::optional<NeighbourProcess> neighbour;
  RootProcessWithId reused;
  const bool reuse = c.named == NeighbourLockCase::Named::kARootProcess;
  pid_t listed = 0;
  bool ready = false;
  for (int scene = 0; scene < kReuseTries && !ready; ++scene) {
    reused.release();
    neighbour.reset();
    int tell[2];
    ASSERT_EQ(pipe2(tell, O_CLOEXEC), 0);
    neighbour.emplace([&] { c.hold(dir, tell[1]); });
    close(tell[1]);
    // Told before the neighbour said it was ready, which the constructor
    // waited for: there, or never.
    char told[32] = "";
    fcntl(tell[0], F_SETFL, O_NONBLOCK);
    const ssize_t n = read(tell[0], told, sizeof told - 1);
    close(tell[0]);
    if (n > 0) told[n] = '\0';
    listed = static_cast<pid_t>(std::atol(told));
    ASSERT_GT(listed, 1) << "the neighbour said no process ID: " << told;
    ready = !reuse || reused.take(listed);
  }
  if (!ready)
    GTEST_SKIP() << "no listed process ID could be given to a root process in " << kReuseTries << " scenes";
  RunOptions options;
  options.cwd = dir;
  options.asOrdinaryUser = c.runners == Runners::kOrdinaryUser;
  auto writeQueue = [&] {
    unlink((dir + "/log").c_str());
    box.write("q/zarvo_batch.lst", queue);
    giveAway(dir + "/zarvo_batch.lst", kOrdinaryUserId);
  };
  writeQueue();
  // Asked as the runner's user, zarvo_status sees no runner either.
  const Result status = runStatus(box, {}, options);
  EXPECT_TRUE(status.exited(0)) << status.status << status.err;
  EXPECT_NE(status.out.find("none holds the queue"), std::string::npos) << status.out;
  Result r;
  if (c.named != NeighbourLockCase::Named::kTheRunner) {
    r = runRunner(box, options);
  } else {
    // A run counts only where the runner got the listed ID; the queue is
    // made anew for each try.
    bool got = false;
    for (int i = 0; i < kReuseTries && !got; ++i) {
      writeQueue();
      if (!nextProcessGets(listed)) GTEST_SKIP() << "the system's process counter may not be set here";
      options.whileRunning = [&](pid_t pid) { got = pid == listed; };
      r = runRunner(box, options);
    }
    if (!got)
      GTEST_SKIP() << "the runner never got process ID " << listed << " in " << kReuseTries << " tries";
  }
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("q/log"), "1\n2\n");
  EXPECT_EQ(box.read("q/zarvo_batch.lst"), record("**echo 1 >> log") + record("**echo 2 >> log"));
}

INSTANTIATE_TEST_SUITE_P(Lock, NeighbourLock, ::testing::ValuesIn(kNeighbourLocks), NamedByWhat());

// A runner whose user could not run the queue (in a sticky directory, the
// queue file another user's) makes the lock file and then cannot use it: it
// removes what it made, which the queue's owner may not remove there, and
// ends as it would have (51: its copy cannot replace the queue file; 82
// where the directory cannot be locked either, which says why). A is the
// neighbour, whose queue it is; the runner the ordinary user's.
struct UnusableLockFileCase {
  const char* what;
  mode_t dirMode;  // root's, sticky
  int status;
  std::string err;  // its diagnostic's line; %q the queue file, %l the lock file
};

const UnusableLockFileCase kUnusableLockFiles[] = {
    {"a sticky directory", 01777, 51, "zarvo: severe (51): cannot replace queue file, unit 110, file %q\n"},
    {"a sticky directory the runner may not read", 01333, 82,
     "zarvo: severe (82): queue may not be run by this user (in a sticky directory, only the queue file's "
     "owner or the directory's may) and the directory cannot be locked, unit 112, file %l\n"},
};

class UnusableLockFile : public ::testing::TestWithParam<UnusableLockFileCase> {};

TEST_P(UnusableLockFile, IsRemovedByTheRunnerThatMadeIt) {
  const UnusableLockFileCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a queue of another user than the runner's";
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  const std::string dir = box.path("q");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
  const std::string queue = "echo ran >> log\n";
  box.write("q/zarvo_batch.lst", queue);
  giveAway(dir + "/zarvo_batch.lst", kNeighbourUserId);
  RunOptions options;
  options.cwd = dir;
  options.asOrdinaryUser = true;
  options.waitedFor = "a runner of the ordinary user on the neighbour's queue";
  const Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(c.status)) << r.status << "\n" << r.err;
  EXPECT_NE(r.err.find(withPaths(c.err, dir)), std::string::npos) << r.err;
  EXPECT_EQ(describeEntry(dir + "/zarvo_batch.lock"), "missing");
  EXPECT_EQ(box.read("q/zarvo_batch.lst"), queue);
  EXPECT_EQ(describeEntry(dir + "/log"), "missing");
}

INSTANTIATE_TEST_SUITE_P(Lock, UnusableLockFile, ::testing::ValuesIn(kUnusableLockFiles), NamedByWhat());

// A runner of another user than the queue's who could run it (root) holds
// A's queue: whose descriptors A may not read, it is a runner by its
// program, and keeps A's runner out, by the directory's lock alone where
// the lock file was removed during its run; zarvo_status names it to A.
struct OtherUsersRunnerCase {
  const char* what;
  bool lockFileRemoved;
};

const OtherUsersRunnerCase kOtherUsersRunners[] = {
    {"root's runner holds the queue", false},
    {"root's runner holds the queue, its lock file removed during its run", true},
};

class OtherUsersRunner : public ::testing::TestWithParam<OtherUsersRunnerCase> {};

TEST_P(OtherUsersRunner, KeepsTheQueuesOwnerOut) {
  const OtherUsersRunnerCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a runner of another user than the queue's";
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  const std::string dir = box.path("q");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  giveAway(dir, kOrdinaryUserId);
  box.write("q/zarvo_batch.lst",
            ": > waiting; i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
            "echo 1 >> log\n");
  giveAway(dir + "/zarvo_batch.lst", kOrdinaryUserId);
  Result refused, status;
  pid_t holder = 0;
  RunOptions root;
  root.cwd = dir;
  root.whileRunning = [&](pid_t pid) {
    holder = pid;
    if (waitFor([&] { return box.exists("q/waiting"); }, "root's runner to start its first job")) {
      if (c.lockFileRemoved) {
        EXPECT_EQ(unlink((dir + "/zarvo_batch.lock").c_str()), 0);
      }
      RunOptions owner;
      owner.cwd = dir;
      owner.asOrdinaryUser = true;
      refused = runRunner(box, owner);
      status = runStatus(box, {}, owner);
    }
    box.write("q/go", "");
  };
  const Result r = runRunner(box, root);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_TRUE(refused.exited(52)) << refused.status << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "zarvo: severe (52): queue in use by another runner (process " +
                             std::to_string(holder) + " on host " + hostName() +
                             "; wait for it to end), unit 112, file " + dir + "/zarvo_batch.lock\n");
  EXPECT_NE(status.out.find(std::to_string(holder)), std::string::npos) << status.out;
  EXPECT_EQ(box.read("q/log"), "1\n");
}

INSTANTIATE_TEST_SUITE_P(Lock, OtherUsersRunner, ::testing::ValuesIn(kOtherUsersRunners), NamedByWhat());

// A refusal names the runner that holds the queue the same way whether or
// not the system's list of locks showed its lock at the moment it was read:
// the list comes in blocks, and a line may be missed where other locks come
// and go between two reads. Hidden here from the second runner: an empty
// file mounted over it, in a mount namespace of its own.
struct ListCase {
  const char* what;
  bool listHidden;
};

const ListCase kLists[] = {
    {"the list shows the holder", false},
    {"the list misses the holder's line", true},
};

class RefusedRunner : public ::testing::TestWithParam<ListCase> {};

TEST_P(RefusedRunner, NamesTheHolderWhateverTheListShowed) {
  const ListCase& c = GetParam();
  const std::string kHide = "mount --bind /dev/null /proc/locks";
  if (c.listHidden) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to hide the system's list of locks (a mount namespace)";
    if (shell("unshare -m sh -c '" + kHide + "' 2>&1 && echo hidden") != "hidden\n") {
      GTEST_SKIP() << "no mount namespace here to hide the system's list of locks in";
    }
  }
  Sandbox box;
  box.write("zarvo_batch.lst",
            ": > waiting; i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
  Result refused;
  pid_t holder = 0;
  RunOptions first;
  first.whileRunning = [&](pid_t pid) {
    holder = pid;
    if (waitFor([&] { return box.exists("waiting"); }, "the first runner to start its job")) {
      RunOptions second;
      if (c.listHidden) second.launcher = {"unshare", "-m", "sh", "-c", kHide + " && exec \"$0\""};
      refused = runRunner(box, second);
    }
    box.write("go", "");
  };
  const Result r = runRunner(box, first);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  const std::string pid = std::to_string(holder);
  EXPECT_TRUE(refused.exited(52)) << refused.status << refused.err;
  EXPECT_EQ(refused.err, "zarvo: severe (52): queue in use by another runner (process " + pid + " on host " +
                             hostName() + "; wait for it to end, or stop it with kill " + pid +
                             "), unit 112, file " + box.path("zarvo_batch.lock") + "\n");
}

INSTANTIATE_TEST_SUITE_P(Lock, RefusedRunner, ::testing::ValuesIn(kLists), NamedByWhat());

// Two views of one directory: a FUSE view (bindfs) and the directory itself.
// The view's locks reach the directory only when its program passes them on
// (bindfs --enable-lock-forwarding), and even then bindfs holds them as
// record locks of its own process, which it lets go of when it closes any
// other descriptor of the same file: runners through both are mostly, not
// always, kept off each other (bench/appends.sh counts it). Without, the
// runners through the view are not kept off by those on the directory at
// all. The runner cannot tell either from the file system: it says,
// through the view, that its lock may keep no one off there (warning 65),
// and the documents say the rest.
struct ViewCase {
  const char* what;
  std::string options;  // bindfs's
};

const ViewCase kViews[] = {
    {"locks passed on", "--enable-lock-forwarding --multithreaded"},
    {"locks kept in the view", ""},
};

class TwoViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(TwoViews, OfOneDirectory) {
  const ViewCase& c = GetParam();
  // Runners that are not kept off wait out each other's quiet times: one trial.
  {
    Sandbox box;
    const std::string under = box.path("under"), view = box.path("view");
    ASSERT_EQ(mkdir(under.c_str(), 0755), 0);
    FuseView fuse;
    if (std::string why = mountFuseView(fuse, under, view, c.options); !why.empty()) GTEST_SKIP() << why;
    std::string queue, log;
    for (int i = 1; i <= kLines; ++i) {
      queue += "echo " + std::to_string(i) + " >> log\n";
      log += std::to_string(i) + "\n";
    }
    box.write("under/zarvo_batch.lst", queue);
    const std::string runner = std::string("'") + runnerPath() + "'";
    std::string start = "{";
    for (int n = 1; n <= 3; ++n) {
      const std::string k = std::to_string(n);
      start += " (cd '" + (n == 2 ? under : view) + "' && timeout -s KILL " +
               std::to_string(kDeadlineSeconds) + " " + runner + " > ../out" + k + " 2> ../err" + k +
               " < /dev/null; echo $? > ../status" + k + ") > /dev/null 2>&1 &";
    }
    shell(start + " wait; }");
    const std::string kWarning =
        "zarvo: warning (65): the lock may keep off only runners on this host that reach the directory the "
        "same way (a FUSE file system), unit 112, file " +
        view + "/zarvo_batch.lock\n";
    int worked = 0;
    for (int n = 1; n <= 3; ++n) {
      const std::string k = std::to_string(n);
      SCOPED_TRACE("runner " + k + (n == 2 ? ", on the directory" : ", through the view"));
      const std::string status = box.read("status" + k);
      const std::string err = box.read("err" + k);
      if (!box.read("out" + k).empty()) ++worked;
      // What else such runners end with, working one queue at once, is the
      // fault the warning is about; one kept off by another through the same
      // view says no more.
      if (n != 2 && status != "52\n") {
        EXPECT_EQ(err.substr(0, kWarning.size()), kWarning);
      }
    }
    EXPECT_GE(worked, 1) << "runners that ran lines";
  }
}

INSTANTIATE_TEST_SUITE_P(Lock, TwoViews, ::testing::ValuesIn(kViews), NamedByWhat());

// A lock file that a runner on the directory removed as it ended, while the
// view still had its name from a look-up just before: for about a second
// the view opens the name it keeps, and the open, O_CREAT or not, says the
// file is gone. A runner through the view tries again until the view looks
// anew and makes the file, and runs its queue.
TEST(Lock, LockFileRemovedBeneathAViewThatStillKeepsItsName) {
  Sandbox box;
  const std::string under = box.path("under"), view = box.path("view");
  ASSERT_EQ(mkdir(under.c_str(), 0755), 0);
  FuseView fuse;
  if (std::string why = mountFuseView(fuse, under, view); !why.empty()) GTEST_SKIP() << why;
  box.write("under/zarvo_batch.lst", "echo ran >> log\n");
  box.write("under/zarvo_batch.lock", "");
  struct stat st;
  ASSERT_EQ(stat((view + "/zarvo_batch.lock").c_str(), &st), 0);
  ASSERT_EQ(unlink((under + "/zarvo_batch.lock").c_str()), 0);
  RunOptions options;
  options.cwd = view;
  const Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(
      r.err,
      "zarvo: warning (65): the lock may keep off only runners on this host that reach the directory the "
      "same way (a FUSE file system), unit 112, file " +
          view + "/zarvo_batch.lock\n");
  EXPECT_EQ(box.read("under/log"), "ran\n");
}

// Root started in a user's directory, while that user swaps the directory's
// name with a link to a directory only root may enter: every file the runner
// opens, makes or removes, and every job, stays in the directory it started
// in, and nothing reaches the other one.
TEST(Lock, RootFollowsNoSwappedDirectoryName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the case is a runner of root's in a user's directory";
#ifndef SYS_renameat2
  GTEST_SKIP() << "no renameat2 on this system";
#else
  constexpr int kRuns = 6;
  constexpr int kJobs = 40;
  int swapped = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Sandbox box;
    const std::string dir = box.path("user"), secret = box.path("secret"), link = box.path("swap");
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    std::string queue, log;
    for (int i = 1; i <= kJobs; ++i) {
      queue += "echo " + std::to_string(i) + " >> log\n";
      log += std::to_string(i) + "\n";
    }
    box.write("user/zarvo_batch.lst", queue);
    const std::string secretQueue = "touch '" + box.path("secret-ran") + "'\n";
    box.write("secret/zarvo_batch.lst", secretQueue);
    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0};
    std::thread swapper;
    RunOptions options;
    options.cwd = dir;
    options.whileRunning = [&](pid_t) {
      // Only once the runner is at work in the user's directory: before, the
      // child might enter the other one by the swapped name.
      waitFor([&] { return box.exists("user/log"); }, "the runner's first job to run");
      swapper = std::thread([&] {
        while (!stop) {
          if (syscall(SYS_renameat2, AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(),
                      2 /* RENAME_EXCHANGE */) == 0) {
            ++exchanges;
          }
        }
      });
    };
    Result r = runRunner(box, options);
    stop = true;
    if (swapper.joinable()) swapper.join();
    // The names back as they were, an even number of exchanges from the start.
    if (exchanges % 2 != 0) {
      ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), 2), 0);
    }
    if (exchanges > 0) ++swapped;
    EXPECT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("user/log"), log);
    std::error_code ec;
    std::vector<std::string> inSecret;
    for (const auto& entry : std::filesystem::directory_iterator(secret, ec)) {
      inSecret.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(inSecret, std::vector<std::string>{"zarvo_batch.lst"});
    EXPECT_EQ(box.read("secret/zarvo_batch.lst"), secretQueue);
    EXPECT_FALSE(box.exists("secret-ran"));
  }
  EXPECT_GT(swapped, 0) << "the name was never swapped during a run";
#endif
}

}  // namespace
}  // namespace zarvo::e2e
