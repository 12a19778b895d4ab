// zarvo_status through the real binaries: against queues, locks and
// histories that real runs of the runner made (empty runs, stops, kill -9, a
// runner at work, a refused one, no history), against hostile files put in
// their place, and --wait ending as a runner ends by each route.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "syscall_log.hpp"

namespace zarvo::e2e {
namespace {

const std::string kHistory = "zarvo_batch.history";

// The tab-separated lines of |out| with the history's times as "<time>" and
// the seconds as "<s>".
std::string foldedTimes(const std::string& out) {
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  static const std::regex kSeconds(R"(\t\d+\.\d{3}\t)");
  return std::regex_replace(std::regex_replace(out, kTime, "<time>"), kSeconds, "\t<s>\t");
}

// The lines of |out| that begin with |kind| and a tab.
std::string linesOfKind(const std::string& out, const std::string& kind) {
  std::string kept;
  for (const std::string& line : linesOf(out)) {
    if (line.rfind(kind + "\t", 0) == 0) kept += line + "\n";
  }
  return kept;
}

std::string ended(int line, const std::string& ending, const std::string& command) {
  const bool unknown = ending.rfind("unknown (", 0) == 0;
  return "ended\t<time>\t" + std::to_string(line) + "\t" + ending + (unknown ? "\t-\t" : "\t<s>\t") +
         command + "\n";
}

// Runs zarvo_status with |arguments| in |box| and expects it to end with
// |status| and nothing on standard error; |options| as runStatus takes them.
Result status(const Sandbox& box, const std::vector<std::string>& arguments, int code = 0,
              RunOptions options = {}) {
  options.waitedFor = "zarvo_status";
  Result r = runStatus(box, arguments, options);
  EXPECT_TRUE(r.exited(code)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  return r;
}

// A job that notes its shell's process ID and then waits until the test
// makes the file "go".
const std::string kHeldJob = "echo $$ > job.pid; while [ ! -e go ]; do sleep 0.01; done";

// Runs the runner on |box|'s queue and, once the job kHeldJob has started,
// calls |during| with the runner's process ID, then lets the job end.
Result runHoldingTheQueue(const Sandbox& box, const std::function<void(pid_t)>& during) {
  RunOptions options;
  options.waitedFor = "the runner with a job held";
  options.whileRunning = [&box, &during](pid_t pid) {
    const bool started = waitFor([&] { return notedPid(box, "job.pid") != 0; }, "the held job's start");
    if (started) during(pid);
    box.write("go", "");
  };
  return runRunner(box, options);
}

// The jobs of real runs, as the report and --failed give them: a job killed
// inside its shell shows as an exit of 128 + its signal, said as such.
TEST(Status, ReportsTheJobsOfRealRuns) {
  Sandbox box;
  box.write(kHistory, "");
  box.write("zarvo_batch.lst", "true\nexit 3\nsh -c 'kill -KILL $$'\n");
  Result r = runRunner(box);
  ASSERT_TRUE(r.exited(0)) << r.status << r.err;
  // Empty runs after it, as a keep-alive loop makes them: they hide nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runRunner(box).exited(0));
  const std::string killed = "sh -c 'kill -KILL $$'";

  Result tsv = status(box, {"--tsv"});
  EXPECT_EQ(foldedTimes(tsv.out), "queue\t0\t3\nrunner\tnone\t-\t-\tsystem\n" + ended(1, "exit 0", "true") +
                                      ended(2, "exit 3", "exit 3") + ended(3, "exit 137", killed));
  Result failed = status(box, {"--failed", "--tsv"});
  EXPECT_EQ(foldedTimes(failed.out), ended(2, "exit 3", "exit 3") + ended(3, "exit 137", killed));
  Result plain = status(box, {});
  EXPECT_NE(plain.out.find("0 lines pending, 3 done"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("none holds the queue"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("exit 137 (SIGKILL inside the job?)"), std::string::npos) << plain.out;

  // --since: a time after them all, in local time and in UTC, and one long ago.
  for (const char* later : {"2099-01-01", "2099-01-01 00:00", "2099-01-01T00:00:00Z"}) {
    SCOPED_TRACE(later);
    EXPECT_EQ(status(box, {"--failed", "--since", later, "--tsv"}).out, "");
  }
  EXPECT_EQ(status(box, {"--failed", "--since", "1d", "--tsv"}).out, failed.out);
  EXPECT_EQ(status(box, {"--failed", "--since", "2000-01-01", "--tsv"}).out, failed.out);
}

// A job whose runner stopped while it ran: told by the runner on its way
// out (SIGTERM), or by the next runner after a kill -9, which the report
// shows as left meanwhile.
TEST(Status, ShowsJobsWhoseRunnerStopped) {
  Sandbox box;
  box.write(kHistory, "");
  box.write("zarvo_batch.lst", kHeldJob + "\n" + "true\n");
  Result r = runHoldingTheQueue(box, [](pid_t pid) { kill(pid, SIGTERM); });
  EXPECT_TRUE(r.exited(1)) << r.status;
  EXPECT_EQ(foldedTimes(status(box, {"--failed", "--tsv"}).out),
            ended(1, "unknown (runner stopped: exit 1, diagnostic 78)", kHeldJob));

  unlink(box.path("job.pid").c_str());
  unlink(box.path("go").c_str());
  box.write("zarvo_batch.lst", box.read("zarvo_batch.lst") + kHeldJob + "\n");
  r = runHoldingTheQueue(box, [](pid_t pid) { kill(pid, SIGKILL); });
  EXPECT_TRUE(r.killedBy(SIGKILL)) << r.status;
  // Its lock file stays after kill -9, with no lock on it.
  Result left = status(box, {"--tsv"});
  EXPECT_EQ(linesOfKind(left.out, "runner"), "runner\tnone\t-\t-\tsystem\n");
  EXPECT_EQ(foldedTimes(linesOfKind(left.out, "left")), "left\t3\t<time>\t" + kHeldJob + "\n");
  Result plain = status(box, {});
  EXPECT_NE(plain.out.find("its runner is gone without writing its end"), std::string::npos) << plain.out;

  box.write("zarvo_batch.lst", box.read("zarvo_batch.lst") + "exit 5\n");
  r = runRunner(box);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(foldedTimes(status(box, {"--failed", "--tsv"}).out),
            ended(1, "unknown (runner stopped: exit 1, diagnostic 78)", kHeldJob) +
                ended(3, "unknown (runner gone)", kHeldJob) + ended(4, "exit 5", "exit 5"));
  EXPECT_EQ(linesOfKind(status(box, {"--tsv"}).out, "left"), "");
}

// The bytes of the files zarvo_status may look at, and their times.
std::string filesAsTheyAre(const Sandbox& box) {
  std::string all;
  for (const char* name : {"zarvo_batch.lst", "zarvo_batch.lock", "zarvo_batch.history"}) {
    struct stat st {};
    const bool there = lstat(box.path(name).c_str(), &st) == 0;
    all += std::string(name) + ": " + describeEntry(box.path(name)) + " " +
           (there ? std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) : "") + "\n";
  }
  return all;
}

// A runner at work: its process and host from the lock, the job running
// now and since when, the lines pending; with and without a history (the
// job then from the queue file and the lock's record of it). The plain
// view says one thing of the job in either case: its line, since when and
// its command, as the job's own line gives its process. A second runner is
// refused meanwhile and shown nowhere. No file is changed.
// The system's list of locks comes in blocks, and a line may be missed
// where other locks come and go between two reads: hidden from zarvo_status
// in a row here (an empty file mounted over it, in a mount namespace of its
// own), the runner is still named as the system's, proven by its own
// descriptors, and not as the lock file's claim.
struct AtWork {
  const char* what;
  bool history;
  std::string running;  // the "running" line, times folded
  bool listHidden = false;
};

const AtWork kAtWork[] = {
    {"with a history", true, "running\t1\t<time>\t" + kHeldJob + "\n"},
    {"without a history", false, "running\t1\t-\t" + kHeldJob + "\n"},
    {"the list of locks missing the runner's lines", false, "running\t1\t-\t" + kHeldJob + "\n", true},
};

class RunnerAtWork : public ::testing::TestWithParam<AtWork> {};

TEST_P(RunnerAtWork, IsShownFromTheLockAndTheFiles) {
  const AtWork& c = GetParam();
  RunOptions reader;
  if (c.listHidden) {
    const std::string kHide = "mount --bind /dev/null /proc/locks";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to hide the system's list of locks (a mount namespace)";
    if (shell("unshare -m sh -c '" + kHide + "' 2>&1 && echo hidden") != "hidden\n") {
      GTEST_SKIP() << "no mount namespace here to hide the system's list of locks in";
    }
    reader.launcher = {"unshare", "-m", "sh", "-c", kHide + " && exec \"$0\" \"$@\""};
  }
  Sandbox box;
  if (c.history) box.write(kHistory, "");
  box.write("zarvo_batch.lst", kHeldJob + "\ntrue\nexit 2\n");
  Result during;
  Result plain;
  Result refused;
  std::string before;
  std::string after;
  pid_t runner = 0;
  Result r = runHoldingTheQueue(box, [&](pid_t pid) {
    runner = pid;
    refused = runRunner(box);
    before = filesAsTheyAre(box);
    during = status(box, {"--tsv"}, 0, reader);
    plain = status(box, {}, 0, reader);
    after = filesAsTheyAre(box);
  });
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_TRUE(refused.exited(52)) << refused.status;
  EXPECT_EQ(before, after) << "zarvo_status changed a file";
  EXPECT_EQ(linesOfKind(during.out, "queue"), "queue\t2\t1\n");
  EXPECT_EQ(linesOfKind(during.out, "runner"),
            "runner\theld\t" + std::to_string(runner) + "\t" + hostName() + "\tsystem\n");
  EXPECT_EQ(foldedTimes(linesOfKind(during.out, "running")), c.running);
  EXPECT_EQ(linesOfKind(during.out, "history"), c.history ? "" : "history\tnone\n");
  EXPECT_NE(
      plain.out.find("process " + std::to_string(runner) + " on host " + hostName() + " holds the queue"),
      std::string::npos)
      << plain.out;
  std::string running;
  for (const std::string& line : linesOf(plain.out)) {
    if (line.rfind("running: ", 0) == 0) running = line;
  }
  EXPECT_NE(plain.out.find("job: process "), std::string::npos) << plain.out;
  static const std::string kCommand =
      std::regex_replace(kHeldJob, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  EXPECT_TRUE(std::regex_match(
      running, std::regex(R"(running: line 1, since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+ s\): )" + kCommand)))
      << plain.out;
  EXPECT_EQ(plain.out.find("since when is not known"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("probably"), std::string::npos) << plain.out;
}

INSTANTIATE_TEST_SUITE_P(Status, RunnerAtWork, ::testing::ValuesIn(kAtWork), NamedByWhat());

// Files that are not what they seem: none is followed, opened blocking or
// shown raw. Each case puts its files and says what the report must hold.
struct Hostile {
  const char* what;
  std::function<void(const Sandbox&)> put;
  std::vector<std::string> shown;  // parts of the plain report
  std::string history;             // its "history" line in the tab-separated form
};

const std::string kEscapes = "printf '\033[2J\033]0;owned\007'; \x7f";

const Hostile kHostile[] = {
    {"a history that is a link",
     [](const Sandbox& box) {
       box.write("secret", "2027-01-01T00:00:00.000Z\tjob-end\t1\texit 9\t0.001\tsecret\n");
       ASSERT_EQ(symlink("secret", box.path(kHistory).c_str()), 0);
     },
     {"history: a symbolic link, not read"},
     "history\tlink\n"},
    {"a history that is a FIFO",
     [](const Sandbox& box) { ASSERT_EQ(mkfifo(box.path(kHistory).c_str(), 0644), 0); },
     {"history: not a regular file, not read"},
     "history\tnot-regular\n"},
    {"a queue file and a lock file that are FIFOs",
     [](const Sandbox& box) {
       ASSERT_EQ(unlink(box.path("zarvo_batch.lst").c_str()), 0);
       ASSERT_EQ(mkfifo(box.path("zarvo_batch.lst").c_str(), 0644), 0);
       ASSERT_EQ(mkfifo(box.path("zarvo_batch.lock").c_str(), 0644), 0);
     },
     {"zarvo_batch.lst is not a regular file, not read", "runner: none holds the queue"},
     "history\tnone\n"},
    {"control bytes in a history, a lock file's claim with no lock",
     [](const Sandbox& box) {
       box.write(kHistory, "2027-01-01T00:00:00.000Z\tjob-end\t1\texit 0\t0.001\t" + kEscapes +
                               "\n2027-01-01T00:00:00.000Z\tjob-start\t2\t-\t-\t\033[31m\n");
       box.write("zarvo_batch.lock", "1 \033]0;host\007\n");
     },
     {"printf '?[2J?]0;owned?'; ?", "runner: none holds the queue", "?[31m"},
     ""},
};

class HostileFiles : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileFiles, AreShownForWhatTheyAre) {
  const Hostile& c = GetParam();
  Sandbox box;
  box.write("zarvo_batch.lst", record("**true"));
  c.put(box);
  const std::string before = filesAsTheyAre(box);
  Result plain = status(box, {});
  for (const std::string& part : c.shown) EXPECT_NE(plain.out.find(part), std::string::npos) << plain.out;
  for (const char byte : plain.out) {
    const unsigned char b = static_cast<unsigned char>(byte);
    EXPECT_TRUE(b == '\n' || (b >= 32 && b != 127)) << "a raw control byte " << int(b) << " in\n"
                                                    << plain.out;
  }
  EXPECT_EQ(linesOfKind(status(box, {"--tsv"}).out, "history"), c.history);
  status(box, {"--failed"});
  status(box, {"--wait"});
  EXPECT_EQ(filesAsTheyAre(box), before) << "zarvo_status changed a file";
}

INSTANTIATE_TEST_SUITE_P(Status, HostileFiles, ::testing::ValuesIn(kHostile), NamedByWhat());

// What a neighbour who could not run the queue holds is no runner: a shared
// lock on the directory, which anyone who may read it may take, or a read
// lock on the lock file. zarvo_status says none holds the queue, as a
// runner started then would find.
struct NeighboursLock {
  const char* what;
  std::function<void(const std::string& dir)> hold;  // as the neighbour
};

const NeighboursLock kNeighboursLocks[] = {
    {"a shared lock on the directory",
     [](const std::string& dir) {
       const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) failInChild("flock(LOCK_SH) of the directory");
     }},
    {"a read lock on the lock file",
     [](const std::string& dir) {
       const int fd = open((dir + "/zarvo_batch.lock").c_str(), O_RDONLY | O_CLOEXEC);
       struct flock lock {};
       lock.l_type = F_RDLCK;
       lock.l_whence = SEEK_SET;
       if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) failInChild("a read lock on the lock file");
     }},
};

class NeighbourHolding : public ::testing::TestWithParam<NeighboursLock> {};

TEST_P(NeighbourHolding, IsNoRunner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a neighbour of another user";
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (!box.unreachable.empty()) GTEST_SKIP() << box.unreachable;
  box.write("zarvo_batch.lst", "true\n");
  box.write("zarvo_batch.lock", "1 " + hostName() + "\n");
  NeighbourProcess neighbour([&] { GetParam().hold(box.dir); });
  EXPECT_EQ(linesOfKind(status(box, {"--tsv"}).out, "runner"), "runner\tnone\t-\t-\tsystem\n");
  EXPECT_NE(status(box, {}).out.find("runner: none holds the queue"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Status, NeighbourHolding, ::testing::ValuesIn(kNeighboursLocks), NamedByWhat());

// Another user's history is read, and said to be that user's word.
TEST(Status, AnotherUsersHistoryIsSaidToBeTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root may make a file another user's";
  Sandbox box;
  box.write(kHistory, "2027-01-01T00:00:00.000Z\tjob-end\t1\texit 4\t0.001\tplanted\n");
  ASSERT_EQ(chown(box.path(kHistory).c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
  Result tsv = status(box, {"--tsv"});
  EXPECT_EQ(linesOfKind(tsv.out, "history"), "history\tother-user\t65534\n");
  EXPECT_EQ(linesOfKind(tsv.out, "ended"), "ended\t2027-01-01T00:00:00.000Z\t1\texit 4\t0.001\tplanted\n");
  EXPECT_NE(status(box, {}).out.find("user 65534's file, not yours"), std::string::npos);
  // --failed too, whose jobs go back into a queue: the commands would run
  // as this user. Said on standard error as well, which a pipe leaves seen.
  for (const bool tabs : {false, true}) {
    RunOptions options;
    options.waitedFor = "zarvo_status --failed";
    Result r = runStatus(
        box, tabs ? std::vector<std::string>{"--failed", "--tsv"} : std::vector<std::string>{"--failed"},
        options);
    EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
    EXPECT_EQ(r.err,
              "zarvo_status: zarvo_batch.history is user 65534's file, not yours: the jobs it lists "
              "are that user's word\n");
    if (tabs) {
      EXPECT_EQ(r.out,
                "history\tother-user\t65534\nended\t2027-01-01T00:00:00.000Z\t1\texit 4\t0.001\tplanted\n");
    } else {
      EXPECT_NE(r.out.find("user 65534's file, not yours"), std::string::npos) << r.out;
    }
  }
}

// Whatever stands at the queue's names, zarvo_status neither opens what is
// not a regular file (an open of a FIFO lets a writer waiting at it go on)
// nor looks through a link, in any of its forms. It opens a name only to
// look at it (O_PATH, which reads nothing and opens no FIFO), and reads the
// very file it looked at: a FIFO put at the name between the look and the
// open (a neighbour swapping the two) is never the file opened.
struct NamesScene {
  const char* what;
  std::function<void(const Sandbox&)> make;
  std::set<std::string> names;  // those never opened but to look at them
};

const NamesScene kNamesScenes[] = {
    {"a link, FIFOs",
     [](const Sandbox& box) {
       box.write("elsewhere", record("true"));
       ASSERT_EQ(symlink("elsewhere", box.path("zarvo_batch.lst").c_str()), 0);
       ASSERT_EQ(mkfifo(box.path("zarvo_batch.lock").c_str(), 0666), 0);
       ASSERT_EQ(mkfifo(box.path(kHistory).c_str(), 0666), 0);
     },
     {"zarvo_batch.lst", "zarvo_batch.lock", kHistory}},
    {"regular files, which may be swapped for a FIFO",
     [](const Sandbox& box) {
       box.write("zarvo_batch.lst", record("true"));
       box.write(kHistory, "2027-01-01T00:00:00.000Z\tjob-end\t1\texit 4\t0.001\tfalse\n");
     },
     {"zarvo_batch.lst", kHistory}},
};

class QueueNames : public ::testing::TestWithParam<NamesScene> {};

TEST_P(QueueNames, AreOpenedOnlyToLookAndNeverThroughALink) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  GetParam().make(box);
  const std::set<std::string>& names = GetParam().names;
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"--tsv"}, {"--failed"}, {"--wait"}}) {
    RunOptions options;
    options.waitedFor = "zarvo_status under strace";
    options.inChild = [] { noLeakCheckUnderTrace(); };
    options.launcher = {"strace", "-f", "-qq", "-xx", "-o", box.path("trace"), "-e", "trace=%file"};
    Result r = runStatus(box, arguments, options);
    EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
    const std::string shown = arguments.empty() ? "the default form" : arguments[0];
    for (const Syscall& call : parseStraceLog(readFile(box.path("trace")))) {
      for (std::size_t i = 0; i < call.args.size(); ++i) {
        if (call.args[i].rfind("\"", 0) != 0 || names.count(decodeString(call.args[i])) == 0) continue;
        const std::string flags = i + 1 < call.args.size() ? call.args[i + 1] : "";
        const std::string rest = i + 2 < call.args.size() ? call.args[i + 2] : "";
        EXPECT_TRUE((call.name != "open" && call.name != "openat") ||
                    flags.find("O_PATH") != std::string::npos)
            << shown << ": opened " << decodeString(call.args[i])
            << " by its name, not to look at it: " << flags;
        EXPECT_TRUE(flags.find("NOFOLLOW") != std::string::npos || rest.find("NOFOLLOW") != std::string::npos)
            << shown << ": " << call.name << " of " << decodeString(call.args[i]) << " through a link";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Status, QueueNames, ::testing::ValuesIn(kNamesScenes), NamedByWhat());

// A history of any size costs its reader the same memory: zarvo_status
// reads it through a window and keeps only the lines it shows, so that a
// neighbour's sparse file of gigabytes, which costs its maker no disk, or a
// long history, is read under an address-space limit far below its size.
// Each view, against histories whose last job end, a failed one, every
// view shows.
struct LargeHistory {
  const char* what;
  std::function<void(const Sandbox&)> make;
  std::string lastEnded;  // the tab-separated form's last "ended" line
};

// The limit the reader runs under: above what zarvo_status needs, below
// every history of the table.
constexpr rlim_t kReaderSpace = 16 << 20;

const std::string kFailedEnd = "2027-01-01T00:00:02.000Z\tjob-end\t9\texit 5\t0.001\tfalse";

const LargeHistory kLargeHistories[] = {
    {"a sparse history of 8 GiB",
     [](const Sandbox& box) {
       const int fd = open(box.path(kHistory).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(ftruncate(fd, off_t{8} << 30), 0);
       const std::string line = "\n" + kFailedEnd + "\n";
       ASSERT_EQ(pwrite(fd, line.data(), line.size(), off_t{8} << 30), static_cast<ssize_t>(line.size()));
       close(fd);
     },
     "ended\t2027-01-01T00:00:02.000Z\t9\texit 5\t0.001\tfalse"},
    {"a history of 32 MiB of lines",
     [](const Sandbox& box) {
       const std::string ok = "2027-01-01T00:00:01.000Z\tjob-end\t1\texit 0\t0.001\ttrue\n";
       std::string lines;
       while (lines.size() < (32u << 20)) lines += ok;
       box.write(kHistory, lines + kFailedEnd + "\n");
     },
     "ended\t2027-01-01T00:00:02.000Z\t9\texit 5\t0.001\tfalse"},
    {"a command of 24 MiB",
     [](const Sandbox& box) {
       box.write(kHistory, "2027-01-01T00:00:02.000Z\tjob-end\t9\texit 5\t0.001\techo " +
                               std::string(24u << 20, 'x') + "\n");
     },
     "ended\t2027-01-01T00:00:02.000Z\t9\texit 5\t0.001\techo " + std::string(24u << 20, 'x')},
};

class LargeHistories : public ::testing::TestWithParam<LargeHistory> {};

TEST_P(LargeHistories, AreReadInBoundedMemory) {
  if (std::string why = whyNoProcessLimit(); !why.empty()) GTEST_SKIP() << why;
  auto limited = [] {
    const rlimit limit{kReaderSpace, kReaderSpace};
    if (setrlimit(RLIMIT_AS, &limit) != 0) failInChild("setrlimit(RLIMIT_AS)");
  };
  Sandbox box;
  {
    RunOptions options;
    options.waitedFor = "zarvo_status under an address-space limit, with no history";
    options.inChild = limited;
    if (!runStatus(box, {}, options).exited(0)) GTEST_SKIP() << "zarvo_status does not start within 16 MiB";
  }
  GetParam().make(box);
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--tsv"}, {"--failed", "--tsv"}, {}, {"--failed"}}) {
    RunOptions options;
    options.waitedFor = "zarvo_status under an address-space limit";
    options.inChild = limited;
    Result r = runStatus(box, arguments, options);
    const bool tabs = !arguments.empty() && arguments.back() == "--tsv";
    std::string shown = arguments.empty() ? "the default form" : "";
    for (const std::string& argument : arguments) shown += argument + " ";
    EXPECT_TRUE(r.exited(0)) << shown << ": " << r.status << "\n" << r.err;
    EXPECT_EQ(r.err, "") << shown;
    if (!tabs) {
      EXPECT_NE(r.out.find("  line 9  exit 5  0.001 s  "), std::string::npos)
          << shown << ": " << r.out.substr(0, 400);
      continue;
    }
    const std::vector<std::string> ended = linesOf(linesOfKind(r.out, "ended"));
    ASSERT_FALSE(ended.empty()) << shown << ": " << r.out.substr(0, 400);
    EXPECT_TRUE(ended.back() == GetParam().lastEnded) << shown << ": " << ended.back().substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Status, LargeHistories, ::testing::ValuesIn(kLargeHistories), NamedByWhat());

// A queue file of any size is counted through a window as the history is
// read, never mapped: one of gigabytes, sparse or of lines, under the same
// address-space limit, in both forms. Each queue ends in a pending line.
struct LargeQueue {
  const char* what;
  std::function<void(const Sandbox&)> make;
  std::int64_t pending;
  std::int64_t done;
};

const LargeQueue kLargeQueues[] = {
    // The hole reads as one line of zeros, which is pending.
    {"a sparse queue file of 8 GiB",
     [](const Sandbox& box) {
       const int fd = open(box.path("zarvo_batch.lst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(ftruncate(fd, off_t{8} << 30), 0);
       const std::string lines = "\n" + marked("echo done") + "echo next\n";
       ASSERT_EQ(pwrite(fd, lines.data(), lines.size(), off_t{8} << 30), static_cast<ssize_t>(lines.size()));
       close(fd);
     },
     2, 1},
    {"a queue file of 32 MiB of lines",
     [](const Sandbox& box) {
       std::string lines;
       const std::string done = marked("echo done");
       for (int i = 0; i < 160000; ++i) lines += done;
       box.write("zarvo_batch.lst", lines + "echo next");
     },
     1, 160000},
    // Lines as short as the mark or shorter, which the window's end cuts
    // anywhere: only "**" is marked done.
    {"a queue file of 1 MiB of lines of one and two bytes",
     [](const Sandbox& box) {
       std::string lines;
       for (int i = 0; i < 200000; ++i) lines += "*\n**\n";
       box.write("zarvo_batch.lst", lines + "*");
     },
     200001, 200000},
};

class LargeQueues : public ::testing::TestWithParam<LargeQueue> {};

TEST_P(LargeQueues, AreCountedInBoundedMemory) {
  const LargeQueue& c = GetParam();
  if (std::string why = whyNoProcessLimit(); !why.empty()) GTEST_SKIP() << why;
  auto limited = [] {
    const rlimit limit{kReaderSpace, kReaderSpace};
    if (setrlimit(RLIMIT_AS, &limit) != 0) failInChild("setrlimit(RLIMIT_AS)");
  };
  Sandbox box;
  {
    RunOptions options;
    options.waitedFor = "zarvo_status under an address-space limit, with no queue";
    options.inChild = limited;
    if (!runStatus(box, {}, options).exited(0)) GTEST_SKIP() << "zarvo_status does not start within 16 MiB";
  }
  c.make(box);
  RunOptions options;
  options.waitedFor = "zarvo_status under an address-space limit, on a large queue file";
  options.inChild = limited;
  const Result tabbed = runStatus(box, {"--tsv"}, options);
  EXPECT_TRUE(tabbed.exited(0)) << tabbed.status << "\n" << tabbed.err;
  EXPECT_EQ(tabbed.err, "");
  EXPECT_EQ(linesOfKind(tabbed.out, "queue"),
            "queue\t" + std::to_string(c.pending) + "\t" + std::to_string(c.done) + "\n");
  const Result plain = runStatus(box, {}, options);
  EXPECT_TRUE(plain.exited(0)) << plain.status << "\n" << plain.err;
  const std::string counted = "queue: " + std::to_string(c.pending) + (c.pending == 1 ? " line" : " lines") +
                              " pending, " + std::to_string(c.done) + " done\n";
  EXPECT_NE(plain.out.find(counted), std::string::npos) << plain.out;
}

INSTANTIATE_TEST_SUITE_P(Status, LargeQueues, ::testing::ValuesIn(kLargeQueues), NamedByWhat());

// On a terminal (a pseudo-terminal of script(1)) the tab-separated form
// shows no byte of a file raw either; into a pipe it gives them as they are.
TEST(Status, TabSeparatedFormShowsNoControlByteOnATerminal) {
  Sandbox box;
  const std::string line = "2027-01-01T00:00:00.000Z\tjob-end\t1\texit 3\t0.001\t" + kEscapes + "\n";
  box.write(kHistory, line);
  const std::string onTerminal =
      shell("cd '" + box.dir + "' && script -qec \"'" + statusPath() + "' --tsv\" /dev/null < /dev/null");
  EXPECT_NE(onTerminal.find("\tprintf '?[2J?]0;owned?'; ?"), std::string::npos) << onTerminal;
  for (const char byte : onTerminal) {
    const unsigned char b = static_cast<unsigned char>(byte);
    EXPECT_TRUE(b == '\n' || b == '\r' || b == '\t' || (b >= 32 && b < 127)) << "a raw byte " << int(b);
  }
  EXPECT_EQ(linesOfKind(status(box, {"--tsv"}).out, "ended"),
            "ended\t2027-01-01T00:00:00.000Z\t1\texit 3\t0.001\t" + kEscapes + "\n");
}

// The commands the tab-separated form gives go back into the queue whole:
// raw bytes where standard output is no terminal, a tab included.
TEST(Status, FailedCommandsQueueAgainWhole) {
  Sandbox box;
  box.write(kHistory, "");
  const std::string tabbed = "printf 'a\tb' > /dev/null; exit 2";
  box.write("zarvo_batch.lst", tabbed + "\n");
  ASSERT_TRUE(runRunner(box).exited(0));
  Result r = status(box, {"--failed", "--tsv"});
  EXPECT_EQ(shell("printf '%s' '" + replaced(r.out, "'", "'\\''") + "' | cut -f6-"), tabbed + "\n");
}

// --wait returns once the runner it found has ended, with its run's end
// where the history has it, by each route. The job starts the waiter itself
// (so that the runner surely holds the queue then), waits for its first
// line, and then ends the run as the case says.
struct WaitRoute {
  const char* what;
  std::string then;   // shell commands of the job after the waiter is waiting
  int code;           // the waiter's status
  std::string ended;  // its lines after "waiting", tab-separated, the runner's pid as <pid>
  bool history = true;
  std::string before = "";     // shell commands of the job before the waiter starts
  bool othersHistory = false;  // the history is another user's (a case for root)
  // The runner was stopped while its job ran: the lock file stays, naming
  // the job, for the next runner to wait for.
  bool jobLeft = false;
  std::string err = "";  // the waiter's standard error
  // What a second waiter, in the plain form, says of the run's end; its
  // status is the first's.
  std::string plainSays = "";
};

// What the waiter says on standard error of a history of uid 65534's,
// which a runner of root's queue never writes to.
const std::string kNotTheRunnersHistory =
    "zarvo_status: zarvo_batch.history is user 65534's file, not the runner's: how its run ended cannot be "
    "told from it\n";

// Shell commands that append to the history the start and end ("exit 0")
// of a run of the runner's process ID on host |host| ("$(uname -n)": this
// one) at |time|: an older run whose process ID the runner got again, or a
// run of another host that shares the directory.
std::string otherRun(const std::string& time, const std::string& host) {
  return "printf '%s\\trun-start\\t%s\\t-\\t-\\t%s\\n%s\\trun-end\\t%s\\texit 0\\t1.000\\t%s\\n' " + time +
         " $PPID \"" + host + "\" " + time + " $PPID \"" + host + "\" >> " + kHistory + ";";
}

const WaitRoute kWaitRoutes[] = {
    {"a normal end", "true", 0, "ended\t<pid>\t<host>\texit 0"},
    {"a failure of the runner", "mkdir tmp_zarvo_batch.lst", 1,
     "ended\t<pid>\t<host>\texit 30, diagnostic 30"},
    {"SIGTERM", "kill -TERM $PPID", 1, "ended\t<pid>\t<host>\texit 1, diagnostic 78", true, "", false, true},
    {"kill -9", "kill -KILL $PPID", 3, "ended\t<pid>\t<host>\t-"},
    {"a normal end without a history", "true", 3, "history\tnone\nended\t<pid>\t<host>\t-", false},
    // A runner that wrote no line (here killed before the history was
    // there for its first line) beside an older run of its process ID: not
    // that run's end, which is no word of this one.
    {"kill -9 of a runner that wrote no line, after an older run of its process ID", "kill -KILL $PPID", 3,
     "ended\t<pid>\t<host>\t-", false, otherRun("2020-01-01T00:00:00.000Z", "$(uname -n)")},
    {"kill -9 of a runner that wrote no line, beside a run of its process ID on another host",
     otherRun("$(date -u +%Y-%m-%dT%H:%M:%S.999Z)", "elsewhere") + " kill -KILL $PPID", 3,
     "ended\t<pid>\t<host>\t-", false, ": > " + kHistory + ";"},
    {"a history of another user's: said so, as the plain form does", "true", 3,
     "history\tother-user\t65534\nended\t<pid>\t<host>\t-", true, "", true, false, kNotTheRunnersHistory},
    // A neighbour who planted the history (a sticky directory lets anyone
    // make a name) writes the runner's start and a clean end into it, then
    // the runner is stopped: its run failed, and the neighbour's word is no
    // answer for it.
    {"a neighbour's history that says the stopped run ended with exit 0",
     otherRun("$(date -u +%Y-%m-%dT%H:%M:%S.999Z)", "$(uname -n)") + " kill -TERM $PPID", 3,
     "history\tother-user\t65534\nended\t<pid>\t<host>\t-", true, "", true, true, kNotTheRunnersHistory,
     "how cannot be told: zarvo_batch.history is user 65534's file, not the runner's"},
    // The runner's start and its first job's went with the cut: the run
    // ran a job, and what the history lost is not said to be "no job".
    {"a history cut short while the waiter waited", ": > " + kHistory, 3, "ended\t<pid>\t<host>\t-", true, "",
     false, false, "", "how is not known: the history was cut short while this waited"},
};

class WaitEnds : public ::testing::TestWithParam<WaitRoute> {};

TEST_P(WaitEnds, WhenTheRunnerEnds) {
  const WaitRoute& c = GetParam();
  if (c.othersHistory && geteuid() != 0)
    GTEST_SKIP() << "needs root: only root may make a file another user's";
  Sandbox box;
  if (c.history) box.write(kHistory, "");
  if (c.othersHistory) {
    ASSERT_EQ(chown(box.path(kHistory).c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
  }
  const std::string waiters = "('" + std::string(statusPath()) +
                              "' --wait --tsv > wait.out 2> wait.err; echo $? > wait.rc) < /dev/null & ('" +
                              std::string(statusPath()) +
                              "' --wait > plain.out 2> /dev/null; echo $? > plain.rc) < /dev/null &";
  box.write("zarvo_batch.lst", c.before + waiters +
                                   " while [ ! -s wait.out ] || [ ! -s plain.out ]; do sleep 0.01; done; " +
                                   c.then + "\ntrue\n");
  RunOptions options;
  options.waitedFor = "the runner the waiter waits for";
  pid_t runner = 0;
  options.whileRunning = [&runner](pid_t pid) { runner = pid; };
  runRunner(box, options);
  ASSERT_TRUE(waitFor([&] { return box.read("wait.rc").find('\n') != std::string::npos; },
                      "zarvo_status --wait --tsv to return"));
  ASSERT_TRUE(waitFor([&] { return box.read("plain.rc").find('\n') != std::string::npos; },
                      "zarvo_status --wait to return"));
  EXPECT_EQ(box.read("wait.rc"), std::to_string(c.code) + "\n") << box.read("wait.err");
  EXPECT_EQ(box.read("plain.rc"), box.read("wait.rc")) << box.read("plain.out");
  EXPECT_NE(box.read("plain.out").find(c.plainSays), std::string::npos) << box.read("plain.out");
  EXPECT_EQ(box.read("wait.err"), c.err);
  const std::string pid = std::to_string(runner);
  EXPECT_EQ(box.read("wait.out"), "waiting\t" + pid + "\t" + hostName() + "\n" +
                                      replaced(replaced(c.ended, "<pid>", pid), "<host>", hostName()) + "\n");
  // The runner had ended when the waiter returned.
  EXPECT_FALSE(box.exists("zarvo_batch.lock") && c.code != 3 && !c.jobLeft) << "the lock file is still there";
}

INSTANTIATE_TEST_SUITE_P(Status, WaitEnds, ::testing::ValuesIn(kWaitRoutes), NamedByWhat());

// --since in local time across the night the clocks change (Berlin, 2027:
// 02:00 becomes 03:00 on 28 March, 03:00 becomes 02:00 on 31 October): a
// time the clock skips counts from the jump, one it shows twice from its
// first showing, so that no job that ended after it by the clock is left
// out.
struct SinceRow {
  const char* what;
  const char* since;
  const char* listed;  // the commands listed, in order
};

const SinceRow kSinceRows[] = {
    {"a time before the jump ahead", "2027-03-28 01:59:59", "after first0230 second0230 "},
    {"a time the jump ahead skips", "2027-03-28 02:30", "after first0230 second0230 "},
    {"the time the jump ahead ends at", "2027-03-28 03:00", "after first0230 second0230 "},
    {"a time shown twice", "2027-10-31 02:30", "first0230 second0230 "},
    {"a time shown twice, after the first job", "2027-10-31 02:59", "second0230 "},
    {"the time after the clock went back", "2027-10-31 03:00", ""},
};

class SinceLocalTime : public ::testing::TestWithParam<SinceRow> {};

TEST_P(SinceLocalTime, LeavesOutNoJobAcrossAClockChange) {
  const SinceRow& c = GetParam();
  struct stat zone;
  if (stat("/usr/share/zoneinfo/Europe/Berlin", &zone) != 0)
    GTEST_SKIP() << "no time zone Europe/Berlin here";
  Sandbox box;
  box.write(kHistory,
            "2027-03-28T00:59:00.000Z\tjob-end\t1\texit 4\t0.001\tbefore\n"        // 01:59 CET
            "2027-03-28T01:01:00.000Z\tjob-end\t2\texit 5\t0.001\tafter\n"         // 03:01 CEST
            "2027-10-31T00:30:00.000Z\tjob-end\t3\texit 6\t0.001\tfirst0230\n"     // 02:30 CEST
            "2027-10-31T01:30:00.000Z\tjob-end\t4\texit 7\t0.001\tsecond0230\n");  // 02:30 CET
  RunOptions options;
  options.waitedFor = "zarvo_status --failed --since in Berlin";
  options.inChild = [] { setenv("TZ", "Europe/Berlin", 1); };
  Result r = runStatus(box, {"--failed", "--since", c.since, "--tsv"}, options);
  ASSERT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  std::string listed;
  for (const std::string& line : linesOf(r.out)) listed += line.substr(line.rfind('\t') + 1) + " ";
  EXPECT_EQ(listed, c.listed) << "since " << c.since;
}

INSTANTIATE_TEST_SUITE_P(Status, SinceLocalTime, ::testing::ValuesIn(kSinceRows), NamedByWhat());

// With no runner, --wait returns at once; a wrong argument is said.
TEST(Status, WaitWithoutARunnerAndWrongArguments) {
  Sandbox box;
  EXPECT_EQ(status(box, {"--wait", "--tsv"}).out, "ended\t-\t-\t-\n");
  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{"--nonsense"},
                                             {"--since", "1h"},
                                             {"--failed", "--since", "soon"},
                                             // No such day, though mktime would make one of it.
                                             {"--failed", "--since", "2027-02-31"},
                                             {"--failed", "--since", "2027-01-02T"},
                                             // UTC with a full date only, as the page gives it.
                                             {"--failed", "--since", "21:30Z"},
                                             {"--failed", "--since", ""},
                                             {"--wait", "--failed"},
                                             {"a", "b"}}) {
    RunOptions options;
    options.waitedFor = "zarvo_status with a wrong argument";
    Result r = runStatus(box, wrong, options);
    EXPECT_TRUE(r.exited(2)) << wrong[0] << ": " << r.status;
    EXPECT_NE(r.err.find("usage: zarvo_status"), std::string::npos) << r.err;
  }
  RunOptions options;
  options.waitedFor = "zarvo_status on a directory that is not there";
  Result r = runStatus(box, {box.path("none")}, options);
  EXPECT_TRUE(r.exited(2)) << r.status;
}

// A report that cannot be written is none: status 2, save with --wait,
// whose status is the run's. /dev/full refuses every write.
TEST(Status, AReportNotWrittenIsNoReport) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full to write to here";
  Sandbox box;
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"--failed", "--tsv"}, {"--wait"}}) {
    RunOptions options;
    options.waitedFor = "zarvo_status into a full device";
    options.collectOutput = false;
    options.inChild = [] {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, STDOUT_FILENO) < 0) failInChild("open /dev/full");
    };
    Result r = runStatus(box, arguments, options);
    const bool wait = !arguments.empty() && arguments[0] == "--wait";
    EXPECT_TRUE(r.exited(wait ? 0 : 2)) << (arguments.empty() ? "" : arguments[0]) << ": " << r.status;
    EXPECT_EQ(r.err, "zarvo_status: standard output: No space left on device\n");
  }
}

// How often |text| holds |part|.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A runner under strace that is stopped just after it has let go of the
// directory's lock, the last of its locks, as it ends with nothing pending
// (the second flock: the first took it): it then looks at the queue file
// once more, and takes the queue again where the file changed. |trace| gets
// strace's words.
RunOptions stoppedAsItLetsGo(const std::string& trace) {
  RunOptions options;
  options.launcher = {"strace", "-o", trace, "-e", "trace=flock", "-e", "inject=flock:signal=SIGSTOP:when=2",
                      "--"};
  options.inChild = noLeakCheckUnderTrace;
  return options;
}

// Starts zarvo_status --wait --tsv in |box|, in the background: its output
// to wait.out, its status to wait.rc, and then "W" to the jobs' log, so
// that the log's order shows whether it returned before a job ran. With
// |trace|, under strace, which notes there each file it opens.
void startWaiter(const Sandbox& box, const std::string& trace = "") {
  // LeakSanitizer cannot work under a tracer, so a sanitizer build's
  // waiter looks for no leaks there.
  const std::string tracer =
      trace.empty() ? ""
                    : "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -o '" +
                          trace + "' -e trace=openat ";
  shell("cd '" + box.dir + "' && (" + tracer + "'" + statusPath() +
        "' --wait --tsv > wait.out 2> wait.err; echo $? > wait.rc; echo W >> log) < /dev/null > /dev/null "
        "2>&1 &");
}

// Inside a let-go test's run: waits for the runner's first job to note the
// runner's process, into |runner|; where |waiter| says so starts the waiter
// (under strace where |waiterTrace| is given) and waits for it to wait;
// then lets the job end and waits for the runner to stop as it lets go of
// the directory's lock (|trace| has strace's words). False where a wait
// ran out, which it said.
enum class Waiter { kBefore, kNotYet };
bool stopAtTheLetGo(const Sandbox& box, const std::string& trace, pid_t& runner, Waiter waiter,
                    const std::string& waiterTrace = "") {
  if (!waitFor([&] { return notedPid(box, "runner") != 0; }, "the runner's first job to note its process"))
    return false;
  runner = notedPid(box, "runner");
  if (waiter == Waiter::kBefore) {
    startWaiter(box, waiterTrace);
    if (!waitFor([&] { return box.read("wait.out").rfind("waiting\t", 0) == 0; },
                 "the waiter to wait for the runner"))
      return false;
  }
  box.write("go", "");
  return waitFor([&] { return readFile(trace).find("--- stopped by SIGSTOP ---") != std::string::npos; },
                 "the runner to stop as it lets go of the directory's lock");
}

// The job a runner of these tests starts with: it notes the runner's
// process, waits until the test makes "go", and logs "one".
const std::string kFirstJob = "echo $PPID > runner; while [ ! -e go ]; do sleep 0.01; done; echo one >> log";

struct LetGo {
  const char* what;
  bool history;
  std::string ended;  // what the waiter says last, the runner's pid as <pid>
  int code;
};

const LetGo kLetGoes[] = {
    {"with a history", true, "ended\t<pid>\t<host>\texit 0", 0},
    {"without a history", false, "history\tnone\nended\t<pid>\t<host>\t-", 3},
};

class WaitAsTheRunnerLetsGo : public ::testing::TestWithParam<LetGo> {};

// A waiter that looks in the moment the runner it waits for has let go of
// the queue, before it takes it again for a line added then, does not take
// it for ended: it returns once that runner has run the line and ended.
// The waiter's own looks are counted under strace (its opens of the
// system's list of locks), so that two of them are sure to fall while the
// runner is stopped there.
TEST_P(WaitAsTheRunnerLetsGo, IsNoEnd) {
  const LetGo& c = GetParam();
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  if (c.history) box.write(kHistory, "");
  box.write("zarvo_batch.lst", kFirstJob + "\n");
  const std::string trace = box.dir + ".trace";
  const std::string waiterTrace = box.dir + ".waiter";
  RunOptions options = stoppedAsItLetsGo(trace);
  options.waitedFor = "the runner, stopped as it let go of the queue, to end once let go on";
  pid_t runner = 0;
  options.whileRunning = [&](pid_t) {
    if (!stopAtTheLetGo(box, trace, runner, Waiter::kBefore, waiterTrace)) return;
    const std::size_t looked = countOf(readFile(waiterTrace), "\"/proc/locks\"");
    waitFor(
        [&] {
          return countOf(readFile(waiterTrace), "\"/proc/locks\"") >= looked + 2 || box.exists("wait.rc");
        },
        "the waiter to look at the queue's lock twice while the runner has let go of it");
    std::ofstream(box.path("zarvo_batch.lst"), std::ios::app) << "echo two >> log\n";
    kill(runner, SIGCONT);
  };
  const Result run = runRunner(box, options);
  EXPECT_TRUE(run.exited(0)) << run.status << "\n" << run.err;
  // The waiter's "W" comes after its status: once it is in the log, both
  // are written.
  ASSERT_TRUE(waitFor([&] { return box.read("log").find("W\n") != std::string::npos; },
                      "zarvo_status --wait to return and its shell to note it in the log"));
  EXPECT_EQ(box.read("log"), "one\ntwo\nW\n");
  const std::string pid = std::to_string(runner);
  EXPECT_EQ(box.read("wait.out"), "waiting\t" + pid + "\t" + hostName() + "\n" +
                                      replaced(replaced(c.ended, "<pid>", pid), "<host>", hostName()) + "\n");
  EXPECT_EQ(box.read("wait.rc"), std::to_string(c.code) + "\n") << box.read("wait.err");
  EXPECT_EQ(box.read("wait.err"), "");
  unlink(trace.c_str());
  unlink(waiterTrace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Status, WaitAsTheRunnerLetsGo, ::testing::ValuesIn(kLetGoes), NamedByWhat());

// The kinds of the history's lines and their process IDs as |names| name
// them ("A", "B"), one line each: "run-start A", "job-end 1".
std::string kindsOf(const std::string& history, const std::vector<std::pair<pid_t, std::string>>& names) {
  std::string kinds;
  for (const std::string& line : linesOf(history)) {
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (std::size_t tab; fields.size() < 3 && (tab = line.find('\t', begin)) != std::string::npos;
         begin = tab + 1) {
      fields.push_back(line.substr(begin, tab - begin));
    }
    if (fields.size() < 3) {
      kinds += "<bad> " + line + "\n";
      continue;
    }
    std::string number = fields[2];
    if (fields[1] == "run-start" || fields[1] == "run-end") {
      for (const auto& [pid, name] : names) {
        if (number == std::to_string(pid)) number = name;
      }
    }
    kinds += fields[1] + " " + number + "\n";
  }
  return kinds;
}

// A runner lets go of the queue (stopped there), a line is added, and a
// second runner takes the queue and starts it before the first goes on and
// finds the queue held: the first runner's end stands in the history before
// the second's run, and a waiter that waited for the first is told how it
// ended, not that it went without a word.
TEST(Status, ARunnerThatTakesTheQueueAsAnotherLetsGoWritesAfterItsEnd) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  box.write(kHistory, "");
  box.write("zarvo_batch.lst", kFirstJob + "\n");
  const std::string trace = box.dir + ".trace";
  RunOptions options = stoppedAsItLetsGo(trace);
  options.waitedFor = "the first runner, stopped as it let go of the queue, to end once let go on";
  pid_t first = 0;
  pid_t second = 0;
  Result secondRun;
  std::string whileSecondRan;
  options.whileRunning = [&](pid_t) {
    if (!stopAtTheLetGo(box, trace, first, Waiter::kBefore)) return;
    std::ofstream(box.path("zarvo_batch.lst"), std::ios::app)
        << "touch started; while [ ! -e go2 ]; do sleep 0.01; done; echo two >> log\n";
    RunOptions holding;
    holding.waitedFor = "the second runner to run the added line";
    holding.whileRunning = [&](pid_t pid) {
      second = pid;
      if (!waitFor([&] { return box.exists("started"); }, "the second runner to start the added line"))
        return;
      kill(first, SIGCONT);
      if (!waitFor([&] { return readFile(trace).find("+++ exited with") != std::string::npos; },
                   "the first runner to end while the second holds the queue"))
        return;
      waitFor([&] { return box.read("log").find("W") != std::string::npos; },
              "zarvo_status --wait to return once the first runner ended");
      whileSecondRan = box.read("wait.out");
      box.write("go2", "");
    };
    secondRun = runRunner(box, holding);
  };
  const Result run = runRunner(box, options);
  EXPECT_TRUE(run.exited(0)) << run.status << "\n" << run.err;
  EXPECT_TRUE(secondRun.exited(0)) << secondRun.status << "\n" << secondRun.err;
  const std::string firstPid = std::to_string(first);
  EXPECT_EQ(whileSecondRan, "waiting\t" + firstPid + "\t" + hostName() + "\nended\t" + firstPid + "\t" +
                                hostName() + "\texit 0\n");
  EXPECT_EQ(box.read("wait.rc"), "0\n") << box.read("wait.err");
  EXPECT_EQ(box.read("log"), "one\nW\ntwo\n");
  EXPECT_EQ(
      kindsOf(box.read(kHistory), {{first, "A"}, {second, "B"}}),
      "run-start A\njob-start 1\njob-end 1\nrun-end A\nrun-start B\njob-start 2\njob-end 2\nrun-end B\n");
  unlink(trace.c_str());
}

// A waiter that starts in the moment the runner has let go of the queue,
// a line added just then, before the runner looks at the queue file once
// more: no one holds the queue, but the history ends with that runner's
// run end, its process runs and a line is pending. It waits for that
// runner, which takes the queue again and runs the line, and is told how
// its run ended.
TEST(Status, AWaiterStartedAsTheRunnerLetsGoWaitsForIt) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  box.write(kHistory, "");
  box.write("zarvo_batch.lst", kFirstJob + "\n");
  const std::string trace = box.dir + ".trace";
  RunOptions options = stoppedAsItLetsGo(trace);
  options.waitedFor = "the runner, stopped as it let go of the queue, to end once let go on";
  pid_t runner = 0;
  options.whileRunning = [&](pid_t) {
    if (!stopAtTheLetGo(box, trace, runner, Waiter::kNotYet)) return;
    std::ofstream(box.path("zarvo_batch.lst"), std::ios::app) << "echo two >> log\n";
    startWaiter(box);
    waitFor([&] { return box.read("wait.out").rfind("waiting\t", 0) == 0 || box.exists("wait.rc"); },
            "the waiter to wait for the runner, or to return");
    kill(runner, SIGCONT);
  };
  const Result run = runRunner(box, options);
  EXPECT_TRUE(run.exited(0)) << run.status << "\n" << run.err;
  // The waiter's "W" comes after its status: once it is in the log, both
  // are written.
  ASSERT_TRUE(waitFor([&] { return box.read("log").find("W\n") != std::string::npos; },
                      "zarvo_status --wait to return and its shell to note it in the log"));
  EXPECT_EQ(box.read("log"), "one\ntwo\nW\n");
  const std::string pid = std::to_string(runner);
  EXPECT_EQ(box.read("wait.out"),
            "waiting\t" + pid + "\t" + hostName() + "\nended\t" + pid + "\t" + hostName() + "\texit 0\n");
  EXPECT_EQ(box.read("wait.rc"), "0\n") << box.read("wait.err");
  unlink(trace.c_str());
}

// The field |n| (from 0) of a history's |line|, the last one whole.
std::string fieldOf(const std::string& line, int n) {
  std::size_t begin = 0;
  for (int i = 0; i < n; ++i) {
    const std::size_t tab = line.find('\t', begin);
    if (tab == std::string::npos) return "<none>";
    begin = tab + 1;
  }
  const std::size_t end = n < 5 ? line.find('\t', begin) : std::string::npos;
  return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

struct StopAsItLetsGo {
  const char* what;
  bool lineAdded;      // a line is added while the runner is held as it lets go
  int runnerStatus;    // the runner's exit status
  std::string kinds;   // the history's lines, the runner as A
  std::string ending;  // how its last run end says it ended, and the waiter with it
  int waiterStatus;
};

const StopAsItLetsGo kStopsAsItLetsGo[] = {
    {"a line added: the queue taken again, the stop a run of its own", true, 1,
     "run-start A\njob-start 1\njob-end 1\nrun-end A\nrun-start A\nrun-end A\n", "exit 1, diagnostic 78", 1},
    {"nothing added: the runner ends as its run did", false, 0,
     "run-start A\njob-start 1\njob-end 1\nrun-end A\n", "exit 0", 0},
};

class StopAsTheRunnerLetsGo : public ::testing::TestWithParam<StopAsItLetsGo> {};

// A runner stopped (SIGTERM) once it has written its run's end and let go
// of the queue, before it looks at the queue file once more: the history's
// last end of its process is how the process ended, and a waiter is told
// that. Where a line was added meanwhile, the runner takes the queue again
// and the stop ends it there, before the line, with a run of its own;
// where none was, it ends with 0, as its run did.
TEST_P(StopAsTheRunnerLetsGo, EndsAsTheHistorySays) {
  const StopAsItLetsGo& c = GetParam();
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  box.write(kHistory, "");
  box.write("zarvo_batch.lst", kFirstJob + "\n");
  const std::string trace = box.dir + ".trace";
  RunOptions options = stoppedAsItLetsGo(trace);
  options.waitedFor = "the runner, stopped with SIGTERM as it let go of the queue, to end once let go on";
  pid_t runner = 0;
  options.whileRunning = [&](pid_t) {
    if (!stopAtTheLetGo(box, trace, runner, Waiter::kBefore)) return;
    if (c.lineAdded) std::ofstream(box.path("zarvo_batch.lst"), std::ios::app) << "echo two >> log\n";
    kill(runner, SIGTERM);
    kill(runner, SIGCONT);
  };
  const Result run = runRunner(box, options);
  EXPECT_TRUE(run.exited(c.runnerStatus)) << run.status << "\n" << run.err;
  EXPECT_EQ(run.err.find("(78)") != std::string::npos, c.runnerStatus != 0) << run.err;
  // The waiter's "W" comes after its status: once it is in the log, both
  // are written.
  ASSERT_TRUE(waitFor([&] { return box.read("log").find("W\n") != std::string::npos; },
                      "zarvo_status --wait to return and its shell to note it in the log"));
  EXPECT_EQ(box.read("log"), "one\nW\n");
  const std::string history = box.read(kHistory);
  EXPECT_EQ(kindsOf(history, {{runner, "A"}}), c.kinds) << history;
  const std::vector<std::string> lines = linesOf(history);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(fieldOf(lines.back(), 3), c.ending) << history;
  if (c.lineAdded) {
    // The new run begins where the last ended, and the line added is left
    // pending for the next runner.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(fieldOf(lines[lines.size() - 2], 0), fieldOf(lines[lines.size() - 3], 0)) << history;
    EXPECT_EQ(linesOf(box.read("zarvo_batch.lst")).back(), "echo two >> log");
  }
  const std::string pid = std::to_string(runner);
  EXPECT_EQ(box.read("wait.out"), "waiting\t" + pid + "\t" + hostName() + "\nended\t" + pid + "\t" +
                                      hostName() + "\t" + c.ending + "\n");
  EXPECT_EQ(box.read("wait.rc"), std::to_string(c.waiterStatus) + "\n") << box.read("wait.err");
  unlink(trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Status, StopAsTheRunnerLetsGo, ::testing::ValuesIn(kStopsAsItLetsGo), NamedByWhat());

}  // namespace
}  // namespace zarvo::e2e
