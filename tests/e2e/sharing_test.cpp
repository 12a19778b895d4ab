// Others at the queue: a producer that keeps the queue file open, writers
// that change it during a pass, a "mv" that lies, and more runners than one.
// Every wait has a deadline and says what it waited for; nothing here
// depends on how long anything takes.

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

// Starts /bin/sh -c |script| in |dir|, in a process group of its own.
pid_t startShell(const std::string& dir, const std::string& script) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(dir.c_str()) != 0) _exit(125);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(126);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// A producer that holds the queue file open with ">>" longer than the queue
// takes: it writes a line only once the runner has run the one before, so
// the runner finds nothing pending again and again while the producer still
// writes. The run must take every line, and end only once the producer has
// closed the file and the queue is done.
struct Producer {
  const char* what;
  int lines;
  bool lastUnended;  // the last line without a line feed, ended by the close
};

const Producer kProducers[] = {
    {.what = "every line ended by a line feed", .lines = 12, .lastUnended = false},
    {.what = "the last line unended until the producer closes", .lines = 5, .lastUnended = true},
};

class ProducerHoldingTheQueueOpen : public ::testing::TestWithParam<Producer> {};

TEST_P(ProducerHoldingTheQueueOpen, HasEveryLineRun) {
  const Producer& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  box.write("zarvo_batch.lst", "echo start >> log\n");
  // Each line waits, with a deadline, for the one before it to have run.
  std::string script =
      "exec 3>> zarvo_batch.lst; : > opened; i=1; while [ $i -le " + std::to_string(c.lines) + " ]; do\n";
  script += "  if [ $i -eq " + std::to_string(c.lines) + " ] && [ " + (c.lastUnended ? "1" : "0") +
            " = 1 ]; then printf 'echo P%d >> log' $i >&3; else echo \"echo P$i >> log\" >&3; fi\n";
  script +=
      "  n=0; until [ \"$(grep -c \"^P$i\\$\" log 2>/dev/null)\" = 1 ] || [ $i -eq " +
      std::to_string(c.lines) +
      " ]; do n=$((n+1)); [ $n -gt 30000 ] && { echo timeout > producer.err; exit 1; }; sleep 0.002; done\n"
      "  i=$((i+1))\ndone\n"
      // The last line is pending while the file is still held: the runner
      // must not end before the producer has closed it.
      "sleep 0.2; : > closing; exec 3>&-\n";
  pid_t producer = startShell(box.dir, script);
  ASSERT_GT(producer, 0);
  ASSERT_TRUE(waitFor([&] { return box.exists("opened"); }, "the producer to open the queue file"));
  Result r = runRunner(box);
  EXPECT_EQ(finish(producer, "the producer to end"), 0);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("producer.err"), "<missing>");
  std::string log = "start\n";
  std::string left = record("**echo start >> log");
  for (int i = 1; i <= c.lines; ++i) {
    // Appended piece by piece: g++ 12 at -O3 warns of an overlap (-Wrestrict)
    // that is not there when a temporary "P" + std::string is built here.
    log += 'P';
    log += std::to_string(i);
    log += '\n';
    left += record("**echo P" + std::to_string(i) + " >> log");
  }
  EXPECT_EQ(box.read("log"), log);
  EXPECT_EQ(box.read("zarvo_batch.lst"), left);
  EXPECT_TRUE(box.exists("closing")) << "the runner ended while the producer still held the file";
}

INSTANTIATE_TEST_SUITE_P(Sharing, ProducerHoldingTheQueueOpen, ::testing::ValuesIn(kProducers),
                         NamedByWhat());

// Whether the runner may ask the system who writes to a file (a lease), or
// must go by how long the file has been quiet, as on a file system without
// leases.
enum class Leases { kOn, kOff };

const char* nameOf(Leases leases) { return leases == Leases::kOn ? "with leases" : "without leases"; }

// Sets up |options| so that the runner in |box| works |leases|; returns why
// that cannot be had here, empty when it can. Without leases the queue file
// is another user's and the runner, root, lacks the right to lease a file it
// does not own: its copies go to that user too.
std::string arrangeLeases(Leases leases, const Sandbox& box, RunOptions& options) {
  if (leases == Leases::kOn) return "";
  if (geteuid() != 0) return "a runner without leases is set up by root only (another user's queue file)";
  if (chown(box.path("zarvo_batch.lst").c_str(), kOrdinaryUserId, kOrdinaryUserId) != 0)
    return std::string("cannot give the queue file away: ") + std::strerror(errno);
  options.inChild = [inner = options.inChild] {
    if (inner) inner();
    if (prctl(PR_CAPBSET_DROP, CAP_LEASE, 0, 0, 0) != 0) failInChild("dropping CAP_LEASE");
  };
  return "";
}

// A last line without its line feed while the pass reads it: when a writer
// still holds the file, it may be in the middle of the line, and the line
// must run once and whole, after the writer has finished it; when no one
// writes (an editor that saves without a final line feed), it runs as it
// stands.
// The first job starts a writer that holds the queue file with ">>", writes
// half a line and finishes it only once the second job has run, after the
// pass that ran the second job read the half.
const std::string kHalf =
    "( printf 'echo hel' >&3; : > half; n=0; until [ -e go ] || [ $n -gt 30000 ]; do n=$((n+1)); sleep "
    "0.002; done; printf 'lo >> log\\n' >&3 ) 3>> zarvo_batch.lst >/dev/null 2>&1 & n=0; until [ -e half ] "
    "|| [ $n -gt 30000 ]; do n=$((n+1)); sleep 0.002; done";

// The same with a line longer than the runner's read block (64 KiB): the
// part written first is more than a block, and none of it may go before
// its line feed. Its writer finishes the line once a piece of it has run
// (log is there), or after a second or two.
const std::string kLongHalf =
    "( printf 'echo long >> log; : ' >&3; head -c 70000 /dev/zero | tr '\\0' x >&3; : > half; n=0; "
    "until [ -e log ] || [ $n -gt 500 ]; do n=$((n+1)); sleep 0.002; done; printf ' done\\n' >&3 ) "
    "3>> zarvo_batch.lst >/dev/null 2>&1 & n=0; until [ -e half ] || [ $n -gt 30000 ]; do n=$((n+1)); "
    "sleep 0.002; done";

struct LineBeingWrittenCase {
  const char* what;
  std::string queue;
  std::string log;
  std::string left;
};

const LineBeingWrittenCase kLinesBeingWritten[] = {
    {.what = "half a line, its writer holding the file",
     .queue = kHalf + "\n: > go\n",
     .log = "hello\n",
     .left = record("**" + kHalf) + record("**: > go") + record("**echo hello >> log")},
    {.what = "a line longer than a read block, its writer holding the file",
     .queue = kLongHalf + "\n",
     .log = "long\n",
     .left = record("**" + kLongHalf) + record("**echo long >> log; : " + std::string(70000, 'x') + " done")},
    {.what = "a last line without a line feed that no one writes",
     .queue = "echo A >> log\necho B >> log",
     .log = "A\nB\n",
     .left = record("**echo A >> log") + record("**echo B >> log")},
};

class LineBeingWritten : public ::testing::TestWithParam<std::tuple<Leases, LineBeingWrittenCase>> {};

TEST_P(LineBeingWritten, RunsOnceAndWhole) {
  const auto& [leases, c] = GetParam();
  SCOPED_TRACE(std::string(c.what) + ", " + nameOf(leases));
  Sandbox box;
  box.write("zarvo_batch.lst", c.queue);
  RunOptions options;
  if (std::string why = arrangeLeases(leases, box, options); !why.empty()) GTEST_SKIP() << why;
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("log"), c.log);
  EXPECT_EQ(box.read("zarvo_batch.lst"), c.left);
}

std::string lineBeingWrittenName(const ::testing::TestParamInfo<LineBeingWritten::ParamType>& info) {
  const auto& [leases, c] = info.param;
  return rowName(std::string(c.what) + " " + nameOf(leases));
}

INSTANTIATE_TEST_SUITE_P(Sharing, LineBeingWritten,
                         ::testing::Combine(::testing::Values(Leases::kOn, Leases::kOff),
                                            ::testing::ValuesIn(kLinesBeingWritten)),
                         lineBeingWrittenName);

// The names of replaced queue files the runner holds, as they stand in |box|.
std::vector<std::string> heldNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("zarvo_batch.lst.held.", 0) == 0) names.push_back(name);
  }
  return names;
}

std::vector<std::string> heldNames(const Sandbox& box) { return heldNames(box.dir); }

// A waiting loop for the shell: until FILE is there, with a deadline.
std::string shellWaitFor(const std::string& file) {
  return "n=0; until [ -e " + file + " ] || [ $n -gt 30000 ]; do n=$((n+1)); sleep 0.002; done";
}

// Shell words that write, as |file|, the inode number of the file the shell
// holds on descriptor 3, whole once |file| is there (shellWaitFor). The
// file held, not the one at the queue's name: a pass may replace the queue
// file between the open and this note, and its copy may get the number of
// a file it replaced and let go. The held file keeps its number while held.
std::string shellNoteHeld(const std::string& file) {
  return "stat -L -c %i /proc/$$/fd/3 > " + file + ".part && mv " + file + ".part " + file;
}

// Waits until a holder has noted the file it holds as |note| in |dir|
// (shellNoteHeld) and a pass has replaced that file, so that the queue file
// there is another one; |holder| and |pass| say what was waited for.
bool awaitHeldFileReplaced(const std::string& dir, const std::string& note, const std::string& holder,
                           const std::string& pass) {
  std::string opened;
  if (!waitFor([&] { return (opened = readFile(dir + "/" + note)).size() > 1 && opened.back() == '\n'; },
               holder)) {
    return false;
  }
  return waitFor(
      [&] {
        struct stat st;
        return stat((dir + "/zarvo_batch.lst").c_str(), &st) == 0 &&
               std::to_string(st.st_ino) + "\n" != opened;
      },
      pass);
}

// However the runner ends, what a producer holding ">>" open wrote into a
// replaced queue file, before the end and after it, runs in the next run,
// once: the file keeps a name beside the queue file while it is held.
// The first job starts the producer on the queue file the first pass put
// in place, which the second pass replaces; the second job waits while the
// producer writes into the replaced file, and the runner is ended.
struct RunnerEnd {
  const char* what;
  std::function<void(const Sandbox&, pid_t)> end;
  int signal;      // the signal that ends the runner, 0 for an exit
  int status = 0;  // the exit status otherwise
};

const RunnerEnd kRunnerEnds[] = {
    {.what = "SIGTERM",
     .end = [](const Sandbox&, pid_t pid) { kill(pid, SIGTERM); },
     .signal = 0,
     .status = 1},
    {.what = "SIGHUP", .end = [](const Sandbox&, pid_t pid) { kill(pid, SIGHUP); }, .signal = SIGHUP},
    {.what = "kill -9", .end = [](const Sandbox&, pid_t pid) { kill(pid, SIGKILL); }, .signal = SIGKILL},
    {.what = "a fatal failure (30) in the next pass",
     .end =
         [](const Sandbox& box, pid_t) {
           box.blockTemporaryFile();
           box.write("release", "");
         },
     .signal = 0,
     .status = 30},
};

class ProducerLines : public ::testing::TestWithParam<RunnerEnd> {};

TEST_P(ProducerLines, SurviveEveryEndOfTheRunner) {
  const RunnerEnd& c = GetParam();
  const std::string kProducer = "sh -c 'exec 3>> zarvo_batch.lst; : > opened; " + shellWaitFor("go1") +
                                "; echo \"echo P1 >> log\" >&3; : > wrote1; " + shellWaitFor("go2") +
                                "; echo \"echo P2 >> log\" >&3; exec 3>&-; : > closed' >/dev/null 2>&1 & " +
                                shellWaitFor("opened");
  // Its shell lets go of the runner's output, which the harness reads to the end.
  const std::string kWait = "exec >/dev/null 2>&1; echo $$ > wait.pid; : > ready; " + shellWaitFor("release");
  Sandbox box;
  box.write("zarvo_batch.lst", kProducer + "\n" + kWait + "\n");
  RunOptions options;
  options.whileRunning = [&](pid_t pid) {
    if (!waitFor([&] { return box.exists("ready"); }, "the second job")) return;
    box.write("go1", "");
    if (!waitFor([&] { return box.exists("wrote1"); }, "the producer's first line")) return;
    EXPECT_EQ(heldNames(box).size(), 1u) << "the replaced file has no name beside the queue file";
    c.end(box, pid);
  };
  Result first = runRunner(box, options);
  if (c.signal != 0) {
    EXPECT_TRUE(first.killedBy(c.signal)) << first.status << first.err;
  } else {
    EXPECT_TRUE(first.exited(c.status)) << first.status << first.err;
  }
  box.write("go2", "");
  box.write("release", "");
  ASSERT_TRUE(waitFor([&] { return box.exists("closed"); }, "the producer to close the file"));
  // Its job ended too, else the next runner would wait for it (71).
  ASSERT_TRUE(
      waitFor([&] { return notedPid(box, "wait.pid") != 0 && processEnded(notedPid(box, "wait.pid")); },
              "the second job to end"));
  if (c.status == 30) {
    ASSERT_EQ(rmdir(box.path("tmp_zarvo_batch.lst").c_str()), 0);
  }
  EXPECT_EQ(box.read("log"), "<missing>");
  Result next = runRunner(box);
  EXPECT_TRUE(next.exited(0)) << next.status << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(box.read("log"), "P1\nP2\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**" + kProducer) + record("**" + kWait) +
                                             record("**echo P1 >> log") + record("**echo P2 >> log"));
  EXPECT_EQ(heldNames(box), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sharing, ProducerLines, ::testing::ValuesIn(kRunnerEnds), NamedByWhat());

// A runner killed while its pass replaces the queue file, lines appended
// to the old file meanwhile, and the queue file maybe replaced again by
// hand before the next start, as one clears done lines with "sed -i": the
// next runner runs each of those lines once, from the queue file where it
// holds them and carried from the old file where it does not, and where
// that cannot be told it runs none of them and says so (68). The stand-in
// mv appends the lines, moves or not, and kills the runner before it sees
// the move.
struct EndWhileReplacing {
  const char* what;
  FirstMove move;
  bool edited;               // the queue file written anew, done lines left out
  const char* log;           // what the jobs wrote in both runs
  bool warned = false;       // warning 68, the old file's name left, marked for good
  const char* dropped = "";  // a line the edit leaves out too
  const char* appended = "echo 'echo X >> log' >> zarvo_batch.lst";
};

const EndWhileReplacing kEndsWhileReplacing[] = {
    {"before the move, queue as left", FirstMove::kInstead, false, "A\nB\nX\n"},
    // The queue file made from the old one holds the line: it runs from there.
    {"before the move, queue written anew", FirstMove::kInstead, true, "A\nB\nX\n"},
    // The first line is marked and its job not started: lost to the kill,
    // as any kill between the two.
    {"after the move, queue as left", FirstMove::kAround, false, "B\nX\n"},
    // The queue file made from the copy lacks the line: it is carried.
    {"after the move, queue written anew", FirstMove::kAround, true, "B\nX\n"},
    // One of two lines left out of the queue file made from the old one:
    // whether that was meant cannot be told, and neither is carried.
    {"before the move, queue written anew without one of two lines", FirstMove::kInstead, true, "A\nB\nX\n",
     true, "echo Y >> log", "printf 'echo X >> log\\necho Y >> log\\n' >> zarvo_batch.lst"},
};

class RunnerKilled : public ::testing::TestWithParam<EndWhileReplacing> {};

// The file killing runner leaves: the stand-in mv appends |appended|, moves
// or not as |move| says, and kills the runner.
void killWhileReplacing(const Sandbox& box, FirstMove move, const std::string& appended) {
  installStandInMove(box, appended, move,
                     "p=$PPID; n=0\n"
                     "while [ \"$(ps -o comm= -p $p)\" != zarvo_executor ] && [ $n -lt 5 ]; do "
                     "p=$(ps -o ppid= -p $p); n=$((n+1)); done\nkill -9 $p");
  box.write("zarvo_batch.lst", "echo A >> log\necho B >> log\n");
  RunOptions options;
  options.pathPrefix = box.standIns();
  Result first = runRunner(box, options);
  ASSERT_TRUE(first.killedBy(SIGKILL)) << first.status << first.err;
  ASSERT_EQ(heldNames(box).size(), 1u) << "the old queue file has no name beside it";
}

// A held file's name up to its |count|th field after ".held.".
std::string heldNameFields(const std::string& name, int count) {
  std::size_t end = name.find(".held.") + 5;
  for (int i = 0; i < count && end != std::string::npos; ++i) end = name.find('.', end + 1);
  return name.substr(0, end);
}

// The queue file written anew without its done lines, and without |dropped|.
void clearDoneLines(const Sandbox& box, const std::string& dropped = "") {
  std::string kept;
  for (const std::string& line : linesOf(box.read("zarvo_batch.lst"))) {
    if (line.rfind("**", 0) != 0 && line != dropped) kept += line + "\n";
  }
  box.write("edited", kept);
  ASSERT_EQ(rename(box.path("edited").c_str(), box.path("zarvo_batch.lst").c_str()), 0);
}

TEST_P(RunnerKilled, WhileReplacingRunsEachLineOnce) {
  const EndWhileReplacing& c = GetParam();
  Sandbox box;
  ASSERT_NO_FATAL_FAILURE(killWhileReplacing(box, c.move, c.appended));
  if (c.edited) {
    ASSERT_NO_FATAL_FAILURE(clearDoneLines(box, c.dropped));
  }
  const std::string left = heldNames(box).front();
  Result next = runRunner(box);
  EXPECT_TRUE(next.exited(0)) << next.status << next.err;
  EXPECT_EQ(box.read("log"), c.log);
  if (!c.warned) {
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(heldNames(box), std::vector<std::string>{});
    return;
  }
  // Marked for good: "<inode>.<bytes>.x68", whatever file gets its numbers later.
  const std::string refused = heldNameFields(left, 2) + ".x68";
  const std::string warning =
      "zarvo: warning (68): lines left in a queue file whose replacing a runner did not "
      "finish are not run (" +
      refused + "), unit 110, file " + box.path("zarvo_batch.lst") + "\n";
  EXPECT_EQ(next.err, warning);
  EXPECT_EQ(heldNames(box), std::vector<std::string>{refused});
  // Said again at every start while the file is there, and nothing more runs.
  Result again = runRunner(box);
  EXPECT_TRUE(again.exited(0)) << again.status << again.err;
  EXPECT_EQ(again.err, warning);
  EXPECT_EQ(box.read("log"), c.log);
}

INSTANTIATE_TEST_SUITE_P(Sharing, RunnerKilled, ::testing::ValuesIn(kEndsWhileReplacing), NamedByWhat());

// A stop of the runner alone (a kill, a hang-up, kill -9) while its "mv"
// runs. The runner ended at once and left "mv" running, which put the copy
// in place only after the next runner had taken the queue and read the old
// file, still at the queue's name: a line appended to the queue file
// meanwhile went into that copy, which the next pass replaced, and was
// lost. A kill or hang-up now waits until "mv" has ended and the old file's
// name says what it did; after kill -9 the next runner takes the copy from
// the temporary name before it lets the old file's name go, so that the
// "mv" left running finds nothing to put in place. The stand-in mv waits
// until the test lets it go, and so does the next runner's stand-in rm
// (its first pass removes a stale copy) where it is called, the line
// appended between the two; a last run runs what is left.
struct StopDuringMove {
  const char* what;
  int signal;
};

const StopDuringMove kStopsDuringMove[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"kill -9", SIGKILL}};

class StopWhileMoving : public ::testing::TestWithParam<StopDuringMove> {};

// Whether process |pid| holds |signal| off: blocked and pending.
bool holdsOff(pid_t pid, int signal) {
  const unsigned long long bit = 1ULL << (signal - 1);
  bool blocked = false, pending = false;
  for (const std::string& line : linesOf(readFile("/proc/" + std::to_string(pid) + "/status"))) {
    auto has = [&] { return (std::stoull(line.substr(7), nullptr, 16) & bit) != 0; };
    if (line.rfind("SigBlk:", 0) == 0) blocked = has();
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) pending = pending || has();
  }
  return blocked && pending;
}

// Whether the child |pid| has ended, left for runRunner to collect.
bool childEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST_P(StopWhileMoving, LeavesNoMoveBehindToReplaceTheQueueLater) {
  const StopDuringMove& c = GetParam();
  Sandbox box;
  installStandInMove(box, ": > mv.waiting; " + shellWaitFor("mv.go"), FirstMove::kInstead,
                     "/bin/mv \"$@\"; moved=$?; : > mv.done; exit $moved");
  installStandIn(box, "rm",
                 "if [ -e .removed ]; then exec /bin/rm \"$@\"; fi\n: > .removed; : > rm.waiting; " +
                     shellWaitFor("rm.go") + "\nexec /bin/rm \"$@\"");
  box.write("zarvo_batch.lst", "echo A >> log\n");
  const std::string appended = "echo L >> log\n";
  const auto append = [&] {
    const int fd = open(box.path("zarvo_batch.lst").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
    close(fd);
  };
  RunOptions options;
  options.pathPrefix = box.standIns();
  options.inChild = [] { signal(SIGHUP, SIG_DFL); };
  options.waitedFor = "the runner stopped while its mv runs";
  Result next;
  options.whileRunning = [&](pid_t pid) {
    if (!waitFor([&] { return box.exists("mv.waiting"); }, "the runner's mv to start")) return;
    kill(pid, c.signal);
    if (!waitFor([&] { return childEnded(pid) || holdsOff(pid, c.signal); },
                 "the runner to end or to hold the stop off")) {
      return;
    }
    if (!childEnded(pid)) {
      // Held off: mv ends, and then the stop takes its course.
      box.write("mv.go", "");
      return;
    }
    // Ended at once, its mv still waiting: the next runner, held at its rm,
    // has read the old queue file; the mv puts the copy in place and a line
    // is appended to it, before the next pass goes on.
    RunOptions holding;
    holding.pathPrefix = box.standIns();
    holding.waitedFor = "the next runner, started while the stopped one's mv waits";
    holding.whileRunning = [&](pid_t runner) {
      if (!waitFor([&] { return box.exists("rm.waiting") || childEnded(runner); },
                   "the next runner's rm, or its end")) {
        return;
      }
      box.write("mv.go", "");
      if (waitFor([&] { return box.exists("mv.done"); }, "the stopped runner's mv to put its copy in place"))
        append();
      box.write("rm.go", "");
    };
    next = runRunner(box, holding);
  };
  const Result first = runRunner(box, options);
  if (c.signal == SIGTERM) {
    EXPECT_TRUE(first.exited(1)) << first.status << first.err;
  } else {
    EXPECT_TRUE(first.killedBy(c.signal)) << first.status << first.err;
  }
  if (!box.exists("rm.go")) {
    // The stop waited for mv: the next runner comes after it, as a restart would.
    ASSERT_NO_FATAL_FAILURE(append());
    box.write("rm.go", "");
    RunOptions after;
    after.pathPrefix = box.standIns();
    after.waitedFor = "the next runner, after the stopped one";
    next = runRunner(box, after);
  }
  EXPECT_TRUE(next.exited(0)) << next.status << next.err;
  EXPECT_EQ(next.err, "");
  const Result last = runRunner(box);
  EXPECT_TRUE(last.exited(0)) << last.status << last.err;
  EXPECT_EQ(last.err, "");
  // A was marked in the copy and not run, as a stop may leave one line; L
  // runs once, and nothing is left pending or held.
  const std::map<std::string, int> runs = lineCounts(box.read("log"));
  EXPECT_EQ(runs.count("L") ? runs.at("L") : 0, 1) << "the appended line ran not once\n"
                                                   << box.read("zarvo_batch.lst");
  EXPECT_LE(runs.count("A") ? runs.at("A") : 0, 1);
  for (const std::string& line : linesOf(box.read("zarvo_batch.lst"))) {
    EXPECT_EQ(line.rfind("**", 0), 0u) << "still pending: " << line;
  }
  EXPECT_EQ(heldNames(box), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sharing, StopWhileMoving, ::testing::ValuesIn(kStopsDuringMove), NamedByWhat());

// A start that took a name as "mv was done" by the inode number of the copy
// alone ran a line twice once a later queue file got that number again (a
// file system hands freed numbers out again). Made certain here: the name
// left by a runner killed before "mv" is given the number of the queue file
// in place, as reuse would, after the queue file was cleared by hand and,
// in the second row, the stale copy removed too. Each line runs once.
struct ReusedNumber {
  const char* what;
  bool copyRemoved;
};

const ReusedNumber kReusedNumbers[] = {
    {"the copy still at its name", false},
    {"the copy removed", true},
};

class ReusedInodeNumber : public ::testing::TestWithParam<ReusedNumber> {};

TEST_P(ReusedInodeNumber, RunsNoLineTwice) {
  Sandbox box;
  ASSERT_NO_FATAL_FAILURE(
      killWhileReplacing(box, FirstMove::kInstead, "echo 'echo X >> log' >> zarvo_batch.lst"));
  ASSERT_NO_FATAL_FAILURE(clearDoneLines(box));
  if (GetParam().copyRemoved) {
    ASSERT_EQ(unlink(box.path("tmp_zarvo_batch.lst").c_str()), 0);
  }
  // The name of a pass that never saw its copy in place: "<inode>.<bytes>.<copy>...".
  const std::string left = heldNames(box).front();
  const std::string head = heldNameFields(left, 2);
  const std::string copy = heldNameFields(left, 3);
  struct stat queue;
  ASSERT_EQ(stat(box.path("zarvo_batch.lst").c_str(), &queue), 0);
  const std::string reused = head + "." + std::to_string(queue.st_ino) + left.substr(copy.size());
  ASSERT_EQ(rename(box.path(left).c_str(), box.path(reused).c_str()), 0);
  Result next = runRunner(box);
  EXPECT_TRUE(next.exited(0)) << next.status << next.err;
  EXPECT_EQ(lineCounts(box.read("log")), (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"X", 1}}));
  EXPECT_EQ(next.err, "");
}

INSTANTIATE_TEST_SUITE_P(Sharing, ReusedInodeNumber, ::testing::ValuesIn(kReusedNumbers), NamedByWhat());

// A stop request that comes while a carry is under way (strace sends it at
// the runner's second rename, the one that begins the carry of the line a
// producer wrote into the replaced file it holds) waits until the carry is
// done: the line is in the queue file, its name says so, and the next run
// runs it once. Before, the name said the line was carried before it was,
// and the stop lost it.
struct StopInCarry {
  const char* what;
  const char* signal;
  int number;
};

const StopInCarry kStopsInCarry[] = {
    {"SIGTERM", "SIGTERM", SIGTERM},
    {"SIGINT", "SIGINT", SIGINT},
    {"SIGHUP", "SIGHUP", SIGHUP},
    {"SIGQUIT", "SIGQUIT", SIGQUIT},
};

class StopRequestInTheCarry : public ::testing::TestWithParam<StopInCarry> {};

TEST_P(StopRequestInTheCarry, WaitsUntilTheLineIsCarried) {
  const StopInCarry& c = GetParam();
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  // The producer holds the queue file from before the start, which the
  // first pass replaces, and writes into it while the first job runs; the
  // job ends once it has. The runner starts once the producer has opened
  // the file: opened after the first pass, it held the copy, its line was
  // a line of the queue file itself, and the stop marked it and never ran it.
  box.write("zarvo_batch.lst", ": > go; " + shellWaitFor("wrote") + "\n");
  const std::string kProducer = "( exec 3>> zarvo_batch.lst; : > opened; " + shellWaitFor("go") +
                                "; echo 'echo X >> log' >&3; : > wrote; " + shellWaitFor("done") +
                                " ) >/dev/null 2>&1 &\n" + shellWaitFor("opened") + "\nexec \"$0\"\n";
  RunOptions options;
  options.launcher = {
      "strace", "-qq",
      "-o",     box.path("trace"),
      "-e",     "trace=rename,renameat,renameat2",
      "-e",     std::string("inject=rename,renameat,renameat2:signal=") + c.signal + ":when=2",
      "--",     "/bin/sh",
      "-c",     kProducer};
  options.inChild = noLeakCheckUnderTrace;
  Result first = runRunner(box, options);
  EXPECT_NE(readFile(box.path("trace")).find(std::string("--- ") + c.signal), std::string::npos)
      << "the signal was not sent\n"
      << readFile(box.path("trace"));
  EXPECT_FALSE(first.exited(0)) << "the runner did not stop\n" << first.err;
  box.write("done", "");
  Result next = runRunner(box);
  EXPECT_TRUE(next.exited(0)) << next.status << next.err;
  EXPECT_EQ(box.read("log"), "X\n");
  EXPECT_EQ(heldNames(box), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sharing, StopRequestInTheCarry, ::testing::ValuesIn(kStopsInCarry), NamedByWhat());

// A runner killed with -9, or a power cut, while a carry was under way
// leaves a name that says so, "<inode>.<taken>.w<bytes>.<queue size>.<queue
// file>.<mark>" (ARCHITECTURE.md): the next start finds the block in the
// queue file after that size or not, and each line runs once. A first part
// of the block that ends the queue file (a write the disk kept in part) is
// cut off and the block carried again; where the queue file was replaced
// since and holds some of the block only, none of it runs, with warning 70.
struct CarryCutShort {
  const char* what;
  const char* block;  // the held file's bytes after the line the pass read
  const char* after;  // the queue file after its first record, as the start finds it
  bool replaced;      // the queue file is not the one the carry went to
  const char* log;
  bool warned = false;
};

const CarryCutShort kCarriesCutShort[] = {
    {"the block written", "echo X >> log\n", "echo X >> log\n", false, "X\n"},
    {"the block written after others' lines", "echo X >> log\n", "echo P >> log\necho X >> log\n", false,
     "P\nX\n"},
    {"the block not written", "echo X >> log\n", "", false, "X\n"},
    {"a first part of the block written", "echo X >> log\necho Y >> log\n", "echo X >> log\necho Y", false,
     "X\nY\n"},
    {"the queue file replaced, holding the block", "echo X >> log\n", "echo X >> log\n", true, "X\n"},
    {"the queue file replaced, holding none of it", "echo X >> log\n", "", true, "X\n"},
    {"the queue file replaced, holding some of it", "echo X >> log\necho Y >> log\n", "echo X >> log\n", true,
     "X\n", true},
};

class CarryKilled : public ::testing::TestWithParam<CarryCutShort> {};

TEST_P(CarryKilled, LeavesEachLineToRunOnce) {
  const CarryCutShort& c = GetParam();
  Sandbox box;
  const std::string read = "echo A >> log\n";
  const std::string queueStart = record("**echo A >> log");
  box.write("zarvo_batch.lst", queueStart + c.after);
  box.write("old", read + c.block);
  box.write("other", "");
  struct stat old, queue, other;
  ASSERT_EQ(stat(box.path("old").c_str(), &old), 0);
  ASSERT_EQ(stat(box.path("zarvo_batch.lst").c_str(), &queue), 0);
  ASSERT_EQ(stat(box.path("other").c_str(), &other), 0);
  const std::string target = c.replaced ? box.path("other") : box.path("zarvo_batch.lst");
  const std::string name = "zarvo_batch.lst.held." + std::to_string(old.st_ino) + "." +
                           std::to_string(read.size()) + ".w" + std::to_string(std::strlen(c.block)) + "." +
                           std::to_string(queueStart.size()) + "." +
                           std::to_string(c.replaced ? other.st_ino : queue.st_ino) + heldNameMark(target);
  ASSERT_EQ(rename(box.path("old").c_str(), box.path(name).c_str()), 0);
  Result r = runRunner(box);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(box.read("log"), c.log);
  if (!c.warned) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(heldNames(box), std::vector<std::string>{});
    return;
  }
  const std::string refused = heldNameFields(name, 2) + ".x70";
  EXPECT_EQ(r.err,
            "zarvo: warning (70): lines a runner was carrying over when it ended are not run, the queue file "
            "was replaced since and holds some of them (" +
                refused + "), unit 110, file " + box.path("zarvo_batch.lst") + "\n");
  EXPECT_EQ(heldNames(box), std::vector<std::string>{refused});
}

INSTANTIATE_TEST_SUITE_P(Sharing, CarryKilled, ::testing::ValuesIn(kCarriesCutShort), NamedByWhat());

// A runner killed in a carry leaves its name under way; before the next
// start another writer queues a line that begins as the carried block does
// and parts from it right at a page boundary of the queue file, where a
// kill -9 in the middle of the carry's write (or a power cut) could have
// cut that write short. Its bytes cannot tell such a line from the
// runner's torn write glued to a later line, and lines that begin alike
// are common (commands that differ in an argument): the line runs as it
// was written, and the block once, whole. Taken for a torn write, it lost
// its head and ran the rest ("5.6 >> log" of the interrupt trials' "echo
// P5.6 >> log"). The runner's name is staged as a kill leaves it, and a
// done line of the right length puts the page boundary in place.
struct GluedCase {
  const char* what;
  const char* block;     // the held file's bytes after the line the pass read
  const char* tail;      // the queue file after the size the name records, as the start finds it
  std::size_t boundary;  // the offset within |tail| that falls on a page boundary
  const char* later;     // a line a writer holding the queue file appends once a job ran, or nullptr
  const char* log;
  const char* other;  // the other writer's line, as it stands in the queue file at the end
  const char* log2 = "";
};

const GluedCase kGlued[] = {
    {"a writer's line that begins as it does and parts from it at a page boundary, appended before the start",
     "echo P3.1 >> log\n", "echo P5.6 >> log\n", 6, nullptr, "P3.1\nP5.6\n", "echo P5.6 >> log"},
    {"a writer's line that parts from it at a page boundary, appended by a writer holding the queue file "
     "during the run",
     "echo P3.1 >> log\n", "echo P", 6, "5.6 >> log", "B\nP3.1\nP5.6\n", "echo P5.6 >> log"},
    {"a writer's own line that begins as it does across a page boundary runs as written", "echo X1 >> log\n",
     "echo X1 >> log2\n", 5, nullptr, "X1\n", "echo X1 >> log2", "X1\n"},
};

class GluedAfterACarryKill : public ::testing::TestWithParam<GluedCase> {};

TEST_P(GluedAfterACarryKill, RunsTheBlockAndTheOtherLineOnceEach) {
  const GluedCase& c = GetParam();
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  Sandbox box;
  const std::string read = "echo A >> log\n";
  // A job that lets the holding writer add its line, and waits for it.
  const std::string jobB = "touch job.ran; " + shellWaitFor("whole") + "; echo B >> log\n";
  const std::string before = c.later != nullptr ? jobB : "";
  std::string queue = record("**echo A >> log");
  // A done line of the length that puts the page boundary where the row says.
  std::size_t fill = static_cast<std::size_t>(page) -
                     (queue.size() + before.size() + c.boundary) % static_cast<std::size_t>(page);
  if (fill < 4) fill += static_cast<std::size_t>(page);
  queue += "**" + std::string(fill - 3, ':') + "\n" + before;
  const std::size_t size = queue.size();
  ASSERT_EQ((size + c.boundary) % static_cast<std::size_t>(page), 0u);
  box.write("zarvo_batch.lst", queue + c.tail);
  box.write("old", read + c.block);
  struct stat old, target;
  ASSERT_EQ(stat(box.path("old").c_str(), &old), 0);
  ASSERT_EQ(stat(box.path("zarvo_batch.lst").c_str(), &target), 0);
  const std::string name = "zarvo_batch.lst.held." + std::to_string(old.st_ino) + "." +
                           std::to_string(read.size()) + ".w" + std::to_string(std::strlen(c.block)) + "." +
                           std::to_string(size) + "." + std::to_string(target.st_ino) +
                           heldNameMark(box.path("zarvo_batch.lst"));
  ASSERT_EQ(rename(box.path("old").c_str(), box.path(name).c_str()), 0);
  pid_t writer = -1;
  if (c.later != nullptr) {
    const std::string holder = "exec 8>>zarvo_batch.lst; : > opened; " + shellWaitFor("job.ran") +
                               "; printf '%s\\n' '" + c.later + "' >&8; exec 8>&-; : > whole";
    writer = startShellInGroup(box.dir, holder);
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(waitFor([&] { return box.exists("opened"); }, "the writer to open the queue file"));
  }
  RunOptions options;
  options.waitedFor = "the run after the kill";
  Result r = runRunner(box, options);
  if (writer > 0) {
    EXPECT_EQ(finish(writer, "the holding writer to add its line"), 0);
  }
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  const std::string after = box.read("zarvo_batch.lst");
  EXPECT_EQ(lineCounts(box.read("log")), lineCounts(c.log)) << "the queue file:\n" << after;
  EXPECT_EQ(box.exists("log2") ? box.read("log2") : "", c.log2);
  EXPECT_FALSE(box.exists("echo")) << "a glued line ran";
  EXPECT_EQ(heldNames(box), std::vector<std::string>{});
  // Nothing but whole lines someone queued, each once.
  std::map<std::string, int> queued;
  for (const std::string& line : linesOf(after)) {
    std::string text = line.substr(0, line.find_last_not_of(' ') + 1);
    if (text.find("**::") == 0) continue;
    ++queued[text];
  }
  std::map<std::string, int> expected{{"**echo A >> log", 1}};
  if (c.later != nullptr) expected["**" + jobB.substr(0, jobB.size() - 1)] = 1;
  for (const std::string& job : linesOf(c.block)) ++expected["**" + job];
  ++expected[std::string("**") + c.other];
  EXPECT_EQ(queued, expected) << after;
}

INSTANTIATE_TEST_SUITE_P(Sharing, GluedAfterACarryKill, ::testing::ValuesIn(kGlued), NamedByWhat());

// Many writers each holding a replaced queue file open, more than fit in a
// small table: every line they write later runs once, also when they stay
// silent longer than the runner's quiet time and it cannot ask the system
// who writes. Where the runner can hold no more (a low limit of open
// files), it stops with 54 before it replaces the queue again, and the next
// run carries what they wrote.
struct HoldersCase {
  const char* what;
  int holders;
  rlim_t openFiles;  // the runner's limit of open files; 0 leaves it
  int status;
  Leases leases = Leases::kOn;
  int silentSeconds = 0;  // how long every holder waits before it writes, once all are held
};

const HoldersCase kHolders[] = {
    {.what = "140 holders", .holders = 140, .openFiles = 0, .status = 0},
    {.what = "140 holders silent past the quiet time without leases",
     .holders = 140,
     .openFiles = 0,
     .status = 0,
     .leases = Leases::kOff,
     .silentSeconds = 3},
    {.what = "60 holders, 64 open files", .holders = 60, .openFiles = 64, .status = 54},
};

class ManyHolders : public ::testing::TestWithParam<HoldersCase> {};

TEST_P(ManyHolders, EveryHeldFileIsHeldWhileItsWriterWrites) {
  const HoldersCase& c = GetParam();
  Sandbox box;
  ASSERT_EQ(mkfifo(box.path("gate").c_str(), 0600), 0);
  // Held open by the test, so that the holders block in their read and
  // each goes on when a line feed is written for it.
  const int gate = open(box.path("gate").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(gate, 0);
  std::string queue;
  for (int i = 1; i <= c.holders; ++i) {
    const std::string n = std::to_string(i);
    // The job ends once its holder has noted the file and let go of the
    // job's pipe: no shell polls for the note, which under load would take
    // the time the holders need from them.
    queue += ": $(sh -c 'exec 3>> zarvo_batch.lst; " + shellNoteHeld("opened." + n) +
             "; exec >/dev/null; read x < gate; echo \"echo F" + n + " >> log\" >&3' 2>/dev/null &)\n";
  }
  box.write("zarvo_batch.lst", queue);
  RunOptions options;
  if (std::string why = arrangeLeases(c.leases, box, options); !why.empty()) GTEST_SKIP() << why;
  if (c.openFiles > 0) {
    options.inChild = [&] {
      const rlimit limit{c.openFiles, c.openFiles};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) failInChild("setrlimit");
    };
  }
  int started = 0;
  options.whileRunning = [&](pid_t pid) {
    if (c.status == 0) {
      // The last holder's file is replaced too.
      awaitHeldFileReplaced(box.dir, "opened." + std::to_string(c.holders),
                            "the last holder to open the queue file", "the last pass");
    } else {
      // Seen ended, but left for the harness to collect.
      waitFor(
          [&] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid;
          },
          "the runner to stop");
    }
    for (int i = 1; i <= c.holders; ++i) started += box.exists("opened." + std::to_string(i));
    // The holders' silence, longer than the runner waits on a file it knows nothing of.
    std::this_thread::sleep_for(std::chrono::seconds(c.silentSeconds));
    const std::string feeds(static_cast<std::size_t>(c.holders), '\n');
    EXPECT_EQ(write(gate, feeds.data(), feeds.size()), static_cast<ssize_t>(feeds.size()));
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(c.status)) << r.status << r.err;
  if (c.status == 0) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(started, c.holders);
  } else {
    EXPECT_NE(
        r.err.find("zarvo: severe (54): too many replaced queue files still open for writing (48 held)"),
        std::string::npos)
        << r.err;
    // The holders write and close; the next run carries it all.
    Result next = runRunner(box);
    EXPECT_TRUE(next.exited(0)) << next.status << next.err;
    EXPECT_EQ(next.err, "");
  }
  close(gate);
  std::map<std::string, int> expected;
  // The line feeds the first run's holders left in the gate let the second
  // run's holders go on.
  for (int i = 1; i <= c.holders; ++i) expected["F" + std::to_string(i)] = 1;
  EXPECT_EQ(lineCounts(box.read("log")), expected);
  EXPECT_EQ(heldNames(box), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sharing, ManyHolders, ::testing::ValuesIn(kHolders), NamedByWhat());

// How long the runner waits on a file whose writers it cannot know of,
// after the file last grew.
constexpr int kRunnersQuietSeconds = 2;

// A writer holding a replaced queue file open and saying nothing for longer
// than that: the runner must hold the file while the writer may still
// write, and run what it writes at last. With a lease the system says who
// writes; without one (a queue file of another user's, or a FUSE view with
// the writer on the runner's side) the runner looks into the processes'
// descriptors and sees the writer there.
enum class HolderView { kLeases, kNoLeases, kFuseView };

struct SilentHolderCase {
  const char* what;
  HolderView view;
};

const SilentHolderCase kSilentHolders[] = {
    {.what = "with leases", .view = HolderView::kLeases},
    {.what = "without leases", .view = HolderView::kNoLeases},
    {.what = "through a FUSE view", .view = HolderView::kFuseView},
};

class SilentHolder : public ::testing::TestWithParam<SilentHolderCase> {};

TEST_P(SilentHolder, HasItsLastLineRun) {
  const SilentHolderCase& c = GetParam();
  Sandbox box;
  const std::string kHolder = "sh -c 'exec 3>> zarvo_batch.lst; " + shellNoteHeld("opened") + "; " +
                              shellWaitFor("go") + "; echo \"echo late >> log\" >&3' >/dev/null 2>&1 & " +
                              shellWaitFor("opened");
  std::string at = box.dir;
  FuseView fuse;
  RunOptions options;
  if (c.view == HolderView::kFuseView) {
    ASSERT_EQ(mkdir(box.path("under").c_str(), 0755), 0);
    if (std::string why = mountFuseView(fuse, box.path("under"), box.path("view")); !why.empty())
      GTEST_SKIP() << why;
    at = box.path("view");
    options.cwd = at;
  }
  writeFile(at + "/zarvo_batch.lst", kHolder + "\n");
  if (c.view == HolderView::kNoLeases) {
    if (std::string why = arrangeLeases(Leases::kOff, box, options); !why.empty()) GTEST_SKIP() << why;
  }
  options.whileRunning = [&](pid_t) {
    if (!awaitHeldFileReplaced(at, "opened", "the holder to open the queue file",
                               "the last pass to replace the held file")) {
      return;
    }
    // The holder's silence: longer than the runner would wait on a file it
    // knows nothing of.
    std::this_thread::sleep_for(std::chrono::seconds(kRunnersQuietSeconds + 1));
    writeFile(at + "/go", "");
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  if (c.view != HolderView::kFuseView) {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(readFile(at + "/log"), "late\n");
  EXPECT_EQ(readFile(at + "/zarvo_batch.lst"), record("**" + kHolder) + record("**echo late >> log"));
  EXPECT_EQ(heldNames(at), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sharing, SilentHolder, ::testing::ValuesIn(kSilentHolders), NamedByWhat());

// A script that writes its queue through a descriptor it holds and starts
// the runner with it: the runner's own copy must not keep it waiting for
// itself once the script has closed its copy, and what the script wrote
// through it runs.
// No producer at all, no leases, and few descriptors (ulimit -n 200: room
// to hold 184 replaced files), with more quick jobs than that: every pass
// replaces the queue file, and each replaced one is held until it has been
// quiet for the quiet time and a look saw no writer. A table full of them
// must not leave one behind, a whole copy of the queue on the disk, for
// each pass from then on (warning 64 each time): a pass waits for the
// quietest to be let go first. Nothing stays behind.
TEST(Sharing, QuietFilesWithoutLeasesLeaveNoCopyPerPassBehind) {
  Sandbox box;
  std::string queue;
  for (int i = 0; i < 400; ++i) queue += ":\n";
  box.write("zarvo_batch.lst", queue);
  RunOptions options;
  options.inChild = [] {
    const rlimit few{200, 200};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) failInChild("lowering the open-file limit");
  };
  if (std::string why = arrangeLeases(Leases::kOff, box, options); !why.empty()) GTEST_SKIP() << why;
  options.waitedFor = "the run of the quick jobs";
  const Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.substr(0, 2000), "");
  EXPECT_EQ(heldNames(box).size(), 0u) << "replaced files left beside the queue file";
}

TEST(Sharing, RunnerStartedWithADescriptorOfItsQueueEnds) {
  Sandbox box;
  box.write("zarvo_batch.lst", "");
  const std::string runner = std::string("'") + runnerPath() + "'";
  const pid_t script =
      startShell(box.dir, "exec 3>> zarvo_batch.lst; echo 'echo A >> log' >&3; " + runner +
                              " > out 2> err < /dev/null & r=$!; " + shellWaitFor("log") +
                              "; echo 'echo B >> log' >&3; exec 3>&-; wait $r; echo $? > status");
  ASSERT_GT(script, 0);
  EXPECT_EQ(finish(script, "the runner to end after the script closed its descriptor"), 0);
  EXPECT_EQ(box.read("status"), "0\n");
  EXPECT_EQ(box.read("err"), "");
  EXPECT_EQ(box.read("log"), "A\nB\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**echo A >> log") + record("**echo B >> log"));
}

// A view of the queue's directory through another layer (bindfs, as sshfs
// and other FUSE file systems are mounted): a lease there is granted while a
// producer on the underlying directory holds the file, so the runner goes by
// the quiet time instead and runs what the producer writes.
TEST(Sharing, ProducerBehindAFuseViewHasItsLinesRun) {
  Sandbox box;
  ASSERT_EQ(mkdir(box.path("under").c_str(), 0755), 0);
  FuseView fuse;
  if (std::string why = mountFuseView(fuse, box.path("under"), box.path("view")); !why.empty())
    GTEST_SKIP() << why;
  const std::string under = box.path("under");
  const std::string kProducer =
      "sh -c 'exec 3>> \"" + under + "/zarvo_batch.lst\"; " + shellNoteHeld("opened") + "; " +
      shellWaitFor("go") + "; for i in 1 2 3; do echo \"echo P$i >> log\" >&3; done' >/dev/null 2>&1 & " +
      shellWaitFor("opened");
  box.write("under/zarvo_batch.lst", kProducer + "\n");
  RunOptions options;
  options.cwd = box.path("view");
  options.whileRunning = [&](pid_t) {
    // The producer writes once the last pass has replaced the file it holds.
    awaitHeldFileReplaced(box.path("under"), "opened", "the producer to open the queue file",
                          "the last pass to replace the producer's file");
    box.write("under/go", "");
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  // The view may keep its locks to itself, and the runner says so.
  EXPECT_EQ(
      r.err,
      "zarvo: warning (65): the lock may keep off only runners on this host that reach the directory the "
      "same way (a FUSE file system), unit 112, file " +
          box.path("view") + "/zarvo_batch.lock\n");
  EXPECT_EQ(box.read("under/log"), "P1\nP2\nP3\n");
}

// A runner with nothing pending waits for the holder of a replaced file;
// a line appended meanwhile to the queue file itself by a short ">>" must run
// before the run ends.
TEST(Sharing, LineAppendedWhileWaitingForAHolderRuns) {
  const std::string kHolder = "sh -c 'exec 3>> zarvo_batch.lst; " + shellNoteHeld("opened") + "; " +
                              shellWaitFor("go") + "; exec 3>&-' >/dev/null 2>&1 & " + shellWaitFor("opened");
  Sandbox box;
  box.write("zarvo_batch.lst", kHolder + "\n");
  RunOptions options;
  options.whileRunning = [&](pid_t) {
    // The last pass has put its copy in place once the queue file is no
    // longer the one the holder opened.
    if (!awaitHeldFileReplaced(box.dir, "opened", "the holder to open the queue file",
                               "the last pass to replace the held file")) {
      return;
    }
    shell("echo 'echo late >> log' >> '" + box.path("zarvo_batch.lst") + "'");
    box.write("go", "");
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("log"), "late\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**" + kHolder) + record("**echo late >> log"));
}

// A script that writes its queue through a descriptor it holds and starts
// the runner hands the runner a copy of that descriptor. The script's copy
// is a writer the runner waits for; the runner's own must not be, or the run
// never ends, even once the script has closed its copy.
struct InheritedWriter {
  const char* what;
  int flags;  // how the script opened the queue file
};

class InheritedQueueDescriptor : public ::testing::TestWithParam<InheritedWriter> {};

TEST_P(InheritedQueueDescriptor, IsNoWriterOfTheRunnersOwn) {
  Sandbox box;
  box.write("zarvo_batch.lst", "echo one >> log\n");
  const int held = open(box.path("zarvo_batch.lst").c_str(), GetParam().flags | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  RunOptions options;
  options.waitedFor = "the run to end once the script has closed its descriptor of the queue";
  options.inChild = [&] {
    // Descriptor 3, open across the exec as a shell's "exec 3>>" leaves it.
    if (dup2(held, 3) != 3 || fcntl(3, F_SETFD, 0) != 0) failInChild("handing on the script's descriptor");
  };
  options.whileRunning = [&](pid_t) {
    if (waitFor([&] { return box.read("log") == "one\n"; }, "the first line to run")) {
      if ((GetParam().flags & O_APPEND) == 0) lseek(held, 0, SEEK_END);
      const std::string line = "echo two >> log\n";
      EXPECT_EQ(write(held, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      waitFor([&] { return box.read("log") == "one\ntwo\n"; }, "the line the script wrote to run");
    }
    close(held);
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("log"), "one\ntwo\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**echo one >> log") + record("**echo two >> log"));
}

INSTANTIATE_TEST_SUITE_P(Sharing, InheritedQueueDescriptor,
                         ::testing::Values(InheritedWriter{"opened to append", O_WRONLY | O_APPEND},
                                           InheritedWriter{"opened to read and write", O_RDWR}),
                         NamedByWhat());

// Writers that change the queue file while a pass rewrites it, at the one
// moment that matters, between the pass's read and "mv": what was appended
// is carried; what was rewritten is not, and a warning says so.
const std::string kWarning =
    "zarvo: warning (61): the queue file was changed during a pass and the change is overwritten, unit "
    "110, "
    "file %q\n";

struct Change {
  const char* what;
  std::string before = "";  // shell run by the stand-in mv before the real one
  std::string after = "";
  std::string err = "";  // "%q" is the queue file's path
  std::string log = "";
  std::string left = "";
};

const Change kChanges[] = {
    {.what = "truncated and written anew with a shorter line",
     .before = "echo 'echo R >> log' > zarvo_batch.lst",
     .err = kWarning,
     .log = "A\nB\n",
     .left = record("**echo A >> log") + record("**echo B >> log")},
    {.what = "written anew, longer than what the pass read",
     .before = "printf 'echo X >> log\\necho Y >> log\\necho Z >> log\\necho W >> log\\n' > zarvo_batch.lst",
     .err = kWarning,
     .log = "A\nB\n",
     .left = record("**echo A >> log") + record("**echo B >> log")},
    {.what = "appended to: carried and run",
     .before = "echo 'echo C >> log' >> zarvo_batch.lst",
     .log = "A\nB\nC\n",
     .left = record("**echo A >> log") + record("**echo B >> log") + record("**echo C >> log")},
    // Carried only once it is whole: a half line carried as it stood
    // would run as a command of its own.
    {.what = "a writer holding the old file writes half a line, and the rest after the next job",
     .before = "( printf 'echo D' >&3; : > half; n=0; while [ ! -e log ] && [ $n -lt 30000 ]; do n=$((n+1)); "
               "sleep 0.002; done; printf ' >> log\\n' >&3 ) 3>> zarvo_batch.lst >/dev/null 2>&1 &\n"
               "n=0; while [ ! -e half ] && [ $n -lt 30000 ]; do n=$((n+1)); sleep 0.002; done",
     .log = "A\nB\nD\n",
     .left = record("**echo A >> log") + record("**echo B >> log") + record("**echo D >> log")},
};

class ChangesDuringThePass : public ::testing::TestWithParam<Change> {};

TEST_P(ChangesDuringThePass, AreCarriedOnlyWhenAppended) {
  const Change& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  installStandInMove(box, c.before, FirstMove::kAround, c.after);
  box.write("zarvo_batch.lst", "echo A >> log\necho B >> log\n");
  RunOptions options;
  options.pathPrefix = box.standIns();
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, withPaths(c.err, box.dir));
  EXPECT_EQ(box.read("log"), c.log);
  EXPECT_EQ(box.read("zarvo_batch.lst"), c.left);
}

INSTANTIATE_TEST_SUITE_P(Sharing, ChangesDuringThePass, ::testing::ValuesIn(kChanges), NamedByWhat());

// A writer that ends its half line and closes the replaced file just as the
// runner looks at it, after the runner took the file's size and before its
// lease said no one writes: the line runs once, whole. Taken at the size
// seen before the lease, "echo D" ran as a command of its own and
// " >> log" was lost. Each look's fstatfs, which comes between the two, is
// held for a second (strace), and the test ends the line inside the first
// such look at the replaced file, the one the queue's name no longer leads to.
TEST(Sharing, LineEndedAndClosedAsTheRunnerLooksRunsWhole) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  box.write("zarvo_batch.lst", "echo A >> log\necho D");
  const int writer = open(box.path("zarvo_batch.lst").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  RunOptions options;
  options.launcher = {"strace",
                      "-qq",
                      "-y",
                      "-o",
                      box.path("trace"),
                      "-e",
                      "trace=fstatfs",
                      "-e",
                      "inject=fstatfs:delay_exit=1000000"};
  options.inChild = noLeakCheckUnderTrace;
  options.waitedFor = "the run to end once the writer has ended its line";
  options.whileRunning = [&](pid_t) {
    if (waitFor(
            [&] {
              const std::string trace = box.read("trace");
              const std::size_t at = trace.find("(deleted)");
              return at != std::string::npos && trace.find("(DELAYED)", at) != std::string::npos;
            },
            "the runner to look at the replaced file")) {
      const std::string rest = " >> log\n";
      EXPECT_EQ(write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    }
    close(writer);
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("log"), "A\nD\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**echo A >> log") + record("**echo D >> log"));
}

// A "mv" that says it worked must also have done it: the queue file's name
// must stand for the very file the pass wrote, or the job would run while
// its line is still pending, and again in every later pass.
struct LyingMove {
  const char* what;
  std::string script;  // what the stand-in mv does instead
};

const LyingMove kLyingMoves[] = {
    {.what = "removes its source and says it worked", .script = "rm -f tmp_zarvo_batch.lst"},
    {.what = "copies the source aside and says it worked",
     .script = "cat tmp_zarvo_batch.lst > elsewhere.lst"},
    {.what = "replaces the queue with a copy of the copy",
     .script =
         "cat tmp_zarvo_batch.lst > copy && /bin/mv -f copy zarvo_batch.lst && rm -f tmp_zarvo_batch.lst"},
};

class MoveThatDidNotPutTheCopyInPlace : public ::testing::TestWithParam<LyingMove> {};

TEST_P(MoveThatDidNotPutTheCopyInPlace, EndsWith51) {
  const LyingMove& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  installStandInMove(box, c.script, FirstMove::kInstead, "exit 0");
  box.write("zarvo_batch.lst", "echo A >> log\n");
  RunOptions options;
  options.pathPrefix = box.standIns();
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(51)) << r.status;
  EXPECT_EQ(r.out, marked("echo A >> log"));
  EXPECT_EQ(withTraceFolded(r.err), "zarvo: severe (51): cannot replace queue file, unit 110, file " +
                                        box.path("zarvo_batch.lst") + "\n<trace>\n");
  EXPECT_EQ(box.read("log"), "<missing>") << "the job ran";
}

INSTANTIATE_TEST_SUITE_P(Sharing, MoveThatDidNotPutTheCopyInPlace, ::testing::ValuesIn(kLyingMoves),
                         NamedByWhat());

// No process can be made for "mv": system() itself fails, and the 51 says
// why. The stand-in rm, the last command that can start, takes the runner's
// last free process away (a process limit binds an ordinary user only).
TEST(Sharing, MoveThatCannotStartEndsWith51AndTheSystemsReason) {
  if (std::string why = whyNoProcessLimit(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(box.dir.c_str(), 0777), 0);
  installStandIn(box, "rm", kTakeTheRunnersLastProcess + " || exit\nexec /bin/rm \"$@\"");
  box.write("zarvo_batch.lst", "echo A >> log\n");
  box.write("tmp_zarvo_batch.lst", "stale\n");
  ASSERT_EQ(chmod(box.path("tmp_zarvo_batch.lst").c_str(), 0666), 0);
  RunOptions options;
  options.pathPrefix = box.standIns();
  options.asOrdinaryUser = true;
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(51)) << r.status << r.err;
  EXPECT_EQ(r.out, marked("echo A >> log"));
  EXPECT_EQ(withTraceFolded(r.err),
            "zarvo: Resource temporarily unavailable\nzarvo: severe (51): cannot replace "
            "queue file, unit 110, file " +
                box.path("zarvo_batch.lst") + "\n<trace>\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), "echo A >> log\n");
  EXPECT_EQ(box.read("log"), "<missing>") << "the job ran";
}

// No process can be made for a job: the stand-in mv, once it has moved the
// copy in place, takes the runner's last free process away, for a moment or
// for good. The runner says so and tries again, so that a moment's refusal
// costs nothing and the lines keep their order; refused to the last, the job
// never started, so its line goes back to the queue, pending, the run ends
// with 60 and the system's reason, and a later run without the limit runs
// the line. A stop request while it waits to try again puts the line back
// the same way.
struct RefusedStart {
  const char* what;
  const char* limit;  // shell lines that limit the runner's processes, its process ID in $p
  const char* queue;
  int status;
  const char* err;  // after the warning; %q is the queue file
  const char* log;
  std::string left;  // the queue file after the run
};

class JobWhoseShellCannotStart : public ::testing::TestWithParam<RefusedStart> {};

TEST_P(JobWhoseShellCannotStart, IsTriedAgainAndNeverLost) {
  if (std::string why = whyNoProcessLimit(); !why.empty()) GTEST_SKIP() << why;
  const RefusedStart& row = GetParam();
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(box.dir.c_str(), 0777), 0);
  installStandInMove(box, "", FirstMove::kAround,
                     std::string("p=$PPID; n=0\nwhile [ \"$(ps -o comm= -p $p)\" != zarvo_executor ] && "
                                 "[ $n -lt 5 ]; do p=$(ps -o ppid= -p $p); n=$((n+1)); done\n") +
                         row.limit);
  box.write("zarvo_batch.lst", row.queue);
  RunOptions options;
  options.pathPrefix = box.standIns();
  options.asOrdinaryUser = true;
  options.waitedFor = "the runner to give up or to start the job";
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(row.status)) << r.status << r.err;
  std::string out;
  for (const std::string& line : linesOf(row.queue)) out += marked(line);
  EXPECT_EQ(r.out, row.status == 0 ? out : marked("echo A >> log"));
  EXPECT_EQ(withTraceFolded(r.err),
            withPaths("zarvo: warning (67): the job's shell could not be started (Resource temporarily "
                      "unavailable), trying again, unit 110, file %q\n" +
                          std::string(row.err),
                      box.dir));
  EXPECT_EQ(box.read("log"), row.log);
  EXPECT_EQ(box.read("zarvo_batch.lst"), row.left);
  if (row.status == 0) return;
  Result next = runRunner(box, options);
  EXPECT_TRUE(next.exited(0)) << next.status << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(box.read("log"), "A\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**echo A >> log") + record("**echo A >> log"));
}

INSTANTIATE_TEST_SUITE_P(
    Sharing, JobWhoseShellCannotStart,
    ::testing::Values(
        RefusedStart{"refused for a moment",
                     "soft=$(prlimit --pid $p --nproc --output=SOFT --noheadings | tr -d ' ')\n"
                     "prlimit --pid $p --nproc=1: || exit\n"
                     "{ sleep 0.3; prlimit --pid $p --nproc=$soft:; } </dev/null >/dev/null 2>&1 &",
                     "echo A >> log\necho B >> log\n", 0, "", "A\nB\n",
                     record("**echo A >> log") + record("**echo B >> log")},
        RefusedStart{
            "refused to the last", "exec prlimit --pid $p --nproc=1:1", "echo A >> log\n", 60,
            "zarvo: Resource temporarily unavailable\nzarvo: severe (60): job not started, its shell "
            "could not be started; its line is queued again, unit 110, file %q\n<trace>\n",
            "<missing>", marked("echo A >> log") + record("echo A >> log")},
        // A stop while the runner waits to try again: the line goes back first.
        RefusedStart{"stopped while waiting to try again",
                     "{ sleep 0.5; kill -TERM $p; } </dev/null >/dev/null 2>&1 &\n"
                     "exec prlimit --pid $p --nproc=1:1",
                     "echo A >> log\n", 1, "zarvo: error (78): process killed (SIGTERM)\n<trace>\n",
                     "<missing>", marked("echo A >> log") + record("echo A >> log")}),
    NamedByWhat());

// The refusal of a runner that meets another runner's lock. It names the
// holder as the system's list of locks shows it or, where the list did not
// show it, as the lock file claims it (the list is read a page at a time,
// and each lock another process lets go of between two reads moves the
// rest of the list back, so that an entry can be passed over); holder
// unknown where the holder had not written its claim yet either. Whichever
// it is, a process it names is the one it says to kill; the first group is
// its ID, empty for none.
std::string lockedDiagnostic(const Sandbox& box) {
  return "zarvo: severe \\(52\\): queue in use by another runner \\((?:(?:the lock file names )?process "
         "([0-9]+) on host [^ ]+; wait for it to end, or stop it with kill \\1|holder unknown; wait for it "
         "to "
         "end)\\), unit 112, file " +
         std::regex_replace(box.path("zarvo_batch.lock"), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
         "\n";
}

// Three runners started together on one queue: one works it, the others
// are refused at once and touch nothing; every line runs exactly once.
TEST(Sharing, ThreeRunnersStartedTogetherRunEachLineOnce) {
  constexpr int kLines = 300;
  constexpr int kTrials = 5;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Sandbox box;
    std::string queue, left, log;
    for (int i = 1; i <= kLines; ++i) {
      queue += "echo " + std::to_string(i) + " >> log\n";
      left += record("**echo " + std::to_string(i) + " >> log");
      log += std::to_string(i) + "\n";
    }
    box.write("zarvo_batch.lst", queue);
    const std::string runner = std::string("'") + runnerPath() + "'";
    std::string start = "cd '" + box.dir + "' && {";
    for (int n = 1; n <= 3; ++n) {
      const std::string k = std::to_string(n);
      start += " (" + runner + " > out" + k + " 2> err" + k + " < /dev/null; echo $? > status" + k + ") &";
    }
    shell(start + " wait; }");
    int worked = 0;
    std::string out;
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE("runner " + std::to_string(n));
      const std::string status = box.read("status" + std::to_string(n));
      const std::string err = box.read("err" + std::to_string(n));
      if (status == "0\n") {
        ++worked;
        EXPECT_EQ(err, "");
        continue;
      }
      EXPECT_EQ(status, "52\n") << err;
      EXPECT_EQ(box.read("out" + std::to_string(n)), "");
      EXPECT_TRUE(std::regex_match(err, std::regex(lockedDiagnostic(box)))) << err;
    }
    EXPECT_GE(worked, 1);
    for (const auto& [line, times] : lineCounts(box.read("log"))) EXPECT_EQ(times, 1) << line << " ran twice";
    EXPECT_EQ(box.read("log"), log);
    EXPECT_EQ(box.read("zarvo_batch.lst"), left);
    EXPECT_FALSE(box.exists("zarvo_batch.lock"));
    EXPECT_FALSE(box.exists("tmp_zarvo_batch.lst"));
  }
}

// The lock dies with its holder, kill -9 included: a restart right after a
// crash goes on with the queue. A runner that a job starts in the same
// directory is refused like any other.
TEST(Sharing, LockHolderKilledIsNoObstacleAndAJobsRunnerIsRefused) {
  Sandbox box;
  ASSERT_EQ(mkfifo(box.path("gate").c_str(), 0600), 0);
  const std::string inner =
      std::string("'") + runnerPath() + "' > inner.out 2> inner.err; echo $? > inner.status";
  box.write("zarvo_batch.lst", inner + "\n: > held; read go < gate\necho after >> log\n");
  RunOptions options;
  options.inChild = [] { setpgid(0, 0); };
  pid_t runner = 0;
  options.whileRunning = [&](pid_t pid) {
    runner = pid;
    setpgid(pid, pid);
    if (waitFor([&] { return box.exists("held"); }, "the second job to start")) {
      std::string lock = box.read("zarvo_batch.lock");
      EXPECT_EQ(lock.substr(0, lock.find(' ')), std::to_string(pid)) << lock;
    }
    kill(-pid, SIGKILL);
  };
  Result killed = runRunner(box, options);
  EXPECT_TRUE(killed.killedBy(SIGKILL)) << killed.status;
  EXPECT_EQ(box.read("inner.status"), "52\n");
  EXPECT_EQ(box.read("inner.out"), "");
  const std::string innerErr = box.read("inner.err");
  std::smatch refusal;
  EXPECT_TRUE(std::regex_match(innerErr, refusal, std::regex(lockedDiagnostic(box)))) << innerErr;
  if (refusal.size() > 1 && refusal[1].matched) {
    EXPECT_EQ(refusal[1].str(), std::to_string(runner)) << "the refusal names another process";
  }
  // The killed runner's lock file stays, naming a process that is gone.
  EXPECT_TRUE(box.exists("zarvo_batch.lock"));
  // Its job's shell, killed with it, ends a moment after the runner; a
  // runner started before that waits for it (71), as it should, and that
  // is not what this test looks at.
  ASSERT_TRUE(waitFor([&] { return runner == 0 || groupEnded(runner); }, "the killed runner's job to end"));

  Result next = runRunner(box);
  EXPECT_TRUE(next.exited(0)) << next.status << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(next.out, marked("echo after >> log"));
  EXPECT_EQ(box.read("log"), "after\n");
  EXPECT_FALSE(box.exists("zarvo_batch.lock"));
}

// Another process holding the queue's lock, as a runner would, with the
// text a runner writes into the lock file.
class LockHolder {
 public:
  // The lock as a process of this host holds it, which the system names
  // by its process ID, or as one the system names no process for: a lock
  // of an open file description, as on another host of a network file
  // system, whose holder this host's list of locks does not show.
  enum class Kind { kProcess, kNamedByNoProcess };

  LockHolder(const std::string& path, const std::string& text, Kind kind = Kind::kProcess) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "cannot make " << path;
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fcntl(fd, kind == Kind::kProcess ? F_SETLK : F_OFD_SETLK, &lock) != 0) _exit(1);
      pause();
      _exit(0);
    }
    close(fd);
    waitFor(
        [&] {
          int probe = open(path.c_str(), O_RDWR);
          struct flock lock {};
          lock.l_type = F_WRLCK;
          lock.l_whence = SEEK_SET;
          bool held = fcntl(probe, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
          close(probe);
          return held;
        },
        "the holder to take the lock");
  }
  ~LockHolder() { release(); }
  pid_t pid() const { return child_; }
  void release() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
};

// A refused runner leaves every file as it was.
TEST(Sharing, RefusedRunnerTouchesNothing) {
  Sandbox box;
  box.write("zarvo_batch.lst", "echo A >> log\n**done\n");
  box.write("tmp_zarvo_batch.lst", "stale\n");
  const std::string lock = box.path("zarvo_batch.lock");
  LockHolder holder(lock, "4242 otherhost\n", LockHolder::Kind::kNamedByNoProcess);
  Result r = runRunner(box);
  holder.release();
  EXPECT_TRUE(r.exited(52)) << r.status;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zarvo: severe (52): queue in use by another runner (the lock file names process 4242 on host "
            "otherhost; wait for it to end, or stop it on host otherhost with kill 4242), unit 112, file " +
                lock + "\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), "echo A >> log\n**done\n");
  EXPECT_EQ(box.read("tmp_zarvo_batch.lst"), "stale\n");
  EXPECT_EQ(box.read("zarvo_batch.lock"), "4242 otherhost\n");
  EXPECT_EQ(box.read("log"), "<missing>");
}

// The refusal is one line, no trace: it names the holder as the system
// reports the lock, where a process of this host holds it, whatever the
// lock file says (anyone who may write the directory may have written
// that); else what the lock file says, said to be its claim. It says what
// to do about it. A process ID is of use only on its own host.
struct HolderCase {
  std::string name;
  std::string lockText;  // "%h" is this host, "%p" the holder's process ID
  std::string holder;    // the same
  LockHolder::Kind kind = LockHolder::Kind::kProcess;
};

class Refusal : public ::testing::TestWithParam<HolderCase> {};

TEST_P(Refusal, NamesTheHolderAndWhatToDo) {
  const std::string host = hostName();
  Sandbox box;
  box.write("zarvo_batch.lst", "echo A >> log\n");
  auto expand = [&](const std::string& text, pid_t pid) {
    return replaced(replaced(text, "%h", host), "%p", std::to_string(pid));
  };
  // The holder's own process ID is known only once it runs: the text that
  // names it is written after.
  LockHolder holder(box.path("zarvo_batch.lock"), "", GetParam().kind);
  const pid_t holderPid = holder.pid();
  std::string text = expand(GetParam().lockText, holderPid);
  box.write("zarvo_batch.lock", text);
  Result r = runRunner(box);
  holder.release();
  EXPECT_TRUE(r.exited(52)) << r.status;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zarvo: severe (52): queue in use by another runner (" +
                       expand(GetParam().holder, holderPid) + "), unit 112, file " +
                       box.path("zarvo_batch.lock") + "\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), "echo A >> log\n");
  EXPECT_EQ(box.read("zarvo_batch.lock"), text);
}

INSTANTIATE_TEST_SUITE_P(
    Sharing, Refusal,
    ::testing::Values(
        HolderCase{"ThisHost", "%p %h\n",
                   "process %p on host %h; wait for it to end, or stop it with kill %p"},
        // A planted text names any process: the system's word goes first.
        HolderCase{"PlantedClaimOfAnotherProcess", "1 %h\n",
                   "process %p on host %h; wait for it to end, or stop it with kill %p"},
        HolderCase{"PlantedClaimOfAnotherHost", "4242 otherhost\n",
                   "process %p on host %h; wait for it to end, or stop it with kill %p"},
        HolderCase{"NoNameWritten", "", "process %p on host %h; wait for it to end, or stop it with kill %p"},
        HolderCase{
            "AnotherHost", "4242 otherhost\n",
            "the lock file names process 4242 on host otherhost; wait for it to end, or stop it on host "
            "otherhost with kill 4242",
            LockHolder::Kind::kNamedByNoProcess},
        HolderCase{"NoNameWrittenNorListed", "", "holder unknown; wait for it to end",
                   LockHolder::Kind::kNamedByNoProcess},
        // A claim of this host is advised to be killed only for a process the
        // runner may signal, and never for process 1, whose end is the
        // system's.
        HolderCase{"ClaimOfProcessOne", "1 %h\n",
                   "the lock file names process 1 on host %h; wait for it to end",
                   LockHolder::Kind::kNamedByNoProcess},
        HolderCase{"ClaimOfAProcessThatIsGone", "999999999 %h\n",
                   "the lock file names process 999999999 on host %h; wait for it to end",
                   LockHolder::Kind::kNamedByNoProcess},
        // What anyone may have written is shown with no byte that would act on
        // a terminal, and no kill is advised for what is no process ID.
        HolderCase{"ClaimThatIsNoProcessID", "$(reboot) host\x1b[2J\n",
                   "the lock file names process $(reboot) on host host?[2J; wait for it to end",
                   LockHolder::Kind::kNamedByNoProcess},
        // Nor a byte above 127: an 8-bit CSI (0x9b) acts as ESC [ does on
        // many terminals, and the bytes of a character in some encoding may
        // be taken for one.
        HolderCase{"ClaimWithEightBitControls",
                   "4242 host\x9b"
                   "2J\xc3\xa9\x85\n",
                   "the lock file names process 4242 on host host?2J???; wait for it to end, or stop it on "
                   "host host?2J??? with kill 4242",
                   LockHolder::Kind::kNamedByNoProcess}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return info.param.name; });

// Whether process |pid| has |path| open.
bool hasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link;
    if (std::filesystem::read_symlink(entry.path(), link) == path) return true;
  }
  return false;
}

// A runner let in only as another ends must read the queue file as that one
// left it, not the file it had opened while it waited: that one's lines are
// marked there, and would run a second time.
TEST(Sharing, RunnerLetInAsAnotherEndsReadsTheQueueAsLeft) {
  Sandbox box;
  box.write("zarvo_batch.lst", "echo A >> log\n");
  LockHolder holder(box.path("zarvo_batch.lock"), "4242 otherhost\n");
  RunOptions options;
  options.whileRunning = [&](pid_t pid) {
    waitFor([&] { return hasOpen(pid, box.path("zarvo_batch.lst")); },
            "the runner to open the queue file and wait for the lock");
    // What the holder's last pass leaves: its copy in place, the line done.
    box.write("left.lst", record("**echo A >> log"));
    EXPECT_EQ(rename(box.path("left.lst").c_str(), box.path("zarvo_batch.lst").c_str()), 0);
    holder.release();
  };
  Result r = runRunner(box, options);
  if (r.exited(52)) GTEST_SKIP() << "the lock was let go only after the runner had stopped waiting for it";
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(box.read("log"), "<missing>") << "a line the other runner had run ran again";
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**echo A >> log"));
}

}  // namespace
}  // namespace zarvo::e2e
