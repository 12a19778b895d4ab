// Real signals against the real runner. To catch it in the middle of a pass,
// its standard output (or error) is a pipe that is already full: the write
// of the first echo line blocks, and the test signals only once the runner
// is seen asleep in that write, so no case depends on timing.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

// The signals a test here sends or expects; each child starts with all of
// them at their default action and none blocked, whatever ctest handed on.
const int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGSEGV, SIGILL, SIGFPE,
                        SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGBUS};

void startClean() {
  for (int s : kSignals) std::signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ends by SIGABRT would otherwise leave a core file in the sandbox.
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

// "INT" for SIGINT: a row's name in a table of signals.
std::string signalName(int signal) { return sigabbrev_np(signal); }

// A pipe whose buffer is full, so that the first write to it blocks.
struct FullPipe {
  FullPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    readEnd = fds[0];
    writeEnd = fds[1];
    fcntl(writeEnd, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    std::memset(chunk, 'x', sizeof chunk);
    // Whole pages first, then single bytes into whatever room is left.
    for (std::size_t size : {sizeof chunk, std::size_t{1}}) {
      ssize_t n;
      while ((n = ::write(writeEnd, chunk, size)) > 0) filled += static_cast<std::size_t>(n);
    }
    fcntl(writeEnd, F_SETFL, 0);
  }
  ~FullPipe() {
    closeWriteEnd();
    if (readEnd >= 0) close(readEnd);
  }
  void closeWriteEnd() {
    if (writeEnd >= 0) close(writeEnd);
    writeEnd = -1;
  }
  int readEnd = -1;
  int writeEnd = -1;
  std::size_t filled = 0;
  std::string data;  // everything read, the fill first
};

// Reads /proc/|pid|/|name|. False, with |why| saying what is wrong, when it
// cannot: the runner is not yet reaped, so only a /proc that is missing, or
// of another pid namespace, hides it, and only a rule against tracing it
// refuses its system call.
bool readProc(pid_t pid, const char* name, std::string& bytes, std::string& why) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  bytes.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool read = fd >= 0 && readAll(fd, bytes);
  const int error = errno;
  if (fd >= 0) close(fd);
  if (read) return true;
  why = access("/proc/self/stat", R_OK) != 0 ? "/proc is not mounted: cannot read /proc/self/stat"
                                             : "cannot read " + path + ": " + std::strerror(error);
  return false;
}

// Waits until the runner |pid| sleeps in a write to |fd|. Returns "" when it
// does, else why not: it ended first, /proc cannot tell, or the deadline
// passed.
std::string waitUntilBlockedWriting(pid_t pid, int fd) {
  const std::string what = "the runner asleep in a write to descriptor " + std::to_string(fd);
  char call[32];
  std::snprintf(call, sizeof call, "%ld 0x%x ", static_cast<long>(SYS_write), fd);
  std::string stat, syscall, why;
  std::size_t close = 0;
  // True once there is an answer: |why| is empty when the runner sleeps there.
  const bool answered = waitUntil([&] {
    if (!readProc(pid, "stat", stat, why)) {
      why = "waiting for " + what + ": " + why;
      return true;
    }
    close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
      why = "waiting for " + what + ": /proc/" + std::to_string(pid) + "/stat reads " + stat;
      return true;
    }
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') {
      why = "the runner ended before " + what;
      return true;
    }
    // Before the exec the child is still a copy of this test.
    const bool runner = stat.find("(zarvo_executor)") != std::string::npos;
    if (runner && state == 'S') {
      if (!readProc(pid, "syscall", syscall, why)) {
        why = "waiting for " + what + ": " + why;
        return true;
      }
      if (syscall.rfind(call, 0) == 0) return true;
    }
    return false;
  });
  if (answered) return why;
  return "gave up after " + std::to_string(kDeadline.count()) + " s waiting for " + what +
         "; last seen: " + stat.substr(0, close + 3) + ", in system call number " +
         syscall.substr(0, syscall.find(' '));
}

// Waits until the runner |pid| has taken |signal| from its pending set, has
// it blocked, or has ended. Until then the test must not read the held pipe:
// a writer woken by the signal finds room first and finishes its write
// before it looks at the signal. Returns "" then, else why it gave up.
std::string waitUntilTaken(pid_t pid, int signal) {
  const std::string what = std::string("the runner to take ") + strsignal(signal);
  const unsigned long long bit = 1ULL << (signal - 1);
  std::string status, why;
  const bool answered = waitUntil([&] {
    if (!readProc(pid, "status", status, why)) {
      why = "waiting for " + what + ": " + why;
      return true;
    }
    bool pending = false, blocked = false, ended = true;
    for (const std::string& line : linesOf(status)) {
      auto has = [&] { return (std::stoull(line.substr(7), nullptr, 16) & bit) != 0; };
      if (line.rfind("State:", 0) == 0) ended = line.find_first_of("ZX", 6) != std::string::npos;
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) pending = pending || has();
      if (line.rfind("SigBlk:", 0) == 0) blocked = has();
    }
    return ended || !pending || blocked;
  });
  if (answered) return why;
  return "gave up after " + std::to_string(kDeadline.count()) + " s waiting for " + what +
         ": still pending, not blocked";
}

// Once the runner is held in a write to |fd|: |look| at it, then send
// |signal| (none for 0).
struct Step {
  int fd;
  int signal;
  std::function<void(pid_t)> look = {};
};

struct HeldRun {
  Result result;
  std::string out;  // what reached a held standard output after its fill
  std::string err;  // what reached a held standard error after its fill
  bool held = true;
  std::string why;  // why not held: what a step waited for in vain
};

// Runs the runner with a full pipe on each descriptor that a step holds,
// takes the steps in order, then reads the pipes to their end: a runner the
// signals did not end goes on as soon as its output is read.
HeldRun runHeld(const Sandbox& box, const std::vector<Step>& steps, std::function<void()> setUp = {}) {
  FullPipe out, err;
  bool holdOut = false, holdErr = false;
  for (const Step& s : steps) (s.fd == STDOUT_FILENO ? holdOut : holdErr) = true;
  HeldRun run;
  RunOptions options;
  options.collectOutput = !holdOut;
  options.inChild = [&] {
    startClean();
    if (setUp) setUp();
    if (holdOut) dup2(out.writeEnd, STDOUT_FILENO);
    if (holdErr) dup2(err.writeEnd, STDERR_FILENO);
  };
  options.whileRunning = [&](pid_t pid) {
    out.closeWriteEnd();
    err.closeWriteEnd();
    for (const Step& s : steps) {
      run.why = waitUntilBlockedWriting(pid, s.fd);
      if (run.why.empty()) {
        if (s.look) s.look(pid);
        if (s.signal != 0) {
          kill(pid, s.signal);
          run.why = waitUntilTaken(pid, s.signal);
        }
      }
      if (!run.why.empty()) {
        // The run is lost; ended now, it cannot keep the drain below waiting.
        kill(pid, SIGKILL);
        run.held = false;
        break;
      }
    }
    std::vector<Reading> held;
    if (holdOut) held.push_back({out.readEnd, &out.data});
    if (holdErr) held.push_back({err.readEnd, &err.data});
    readEachToEnd(held);
  };
  run.result = runRunner(box, options);
  if (holdOut) run.out = out.data.substr(out.filled);
  if (holdErr) run.err = err.data.substr(err.filled);
  if (!holdErr) run.err = run.result.err;
  return run;
}

std::string diagnostic(const char* line) { return line ? std::string(line) + "\n<trace>\n" : ""; }

const char kQueue[] = "**echo old\necho A\necho B\n";

// Every row of the exit-status table that a signal decides, sent from outside
// while the runner copies lines: after the done line and the chosen line have
// reached the temporary file, in the echo of the chosen line.
enum Start { kDefault, kIgnored, kBlocked };

struct SignalEnd {
  int signal;
  Start start;             // how the runner's parent hands the signal on
  const char* diagnostic;  // the first line on standard error; nullptr for none
  int status;              // the exit status, or -1 for an end by |endSignal|
  int endSignal;
};

const SignalEnd kSignalEnds[] = {
    {SIGINT, kDefault, "zarvo: error (69): process interrupted (SIGINT)", 1, 0},
    {SIGTERM, kDefault, "zarvo: error (78): process killed (SIGTERM)", 1, 0},
    {SIGQUIT, kDefault, "zarvo: error (79): process quit (SIGQUIT)", -1, SIGABRT},
    {SIGABRT, kDefault, "zarvo: error (76): Abort trap signal", -1, SIGABRT},
    {SIGSEGV, kDefault, "zarvo: severe (174): SIGSEGV, segmentation fault occurred", 174, 0},
    {SIGILL, kDefault, "zarvo: severe (168): Program Exception - illegal instruction", 168, 0},
    {SIGFPE, kDefault, "zarvo: severe (175): SIGFPE, arithmetic exception occurred", 175, 0},
    // The reported signals reach the runner whatever it was started with,
    // SIGINT and SIGQUIT apart when ignored (see the test below).
    {SIGTERM, kIgnored, "zarvo: error (78): process killed (SIGTERM)", 1, 0},
    {SIGTERM, kBlocked, "zarvo: error (78): process killed (SIGTERM)", 1, 0},
    {SIGINT, kBlocked, "zarvo: error (69): process interrupted (SIGINT)", 1, 0},
    {SIGSEGV, kIgnored, "zarvo: severe (174): SIGSEGV, segmentation fault occurred", 174, 0},
    // Every other signal ends the runner as it would any process, silently.
    {SIGHUP, kDefault, nullptr, -1, SIGHUP},
    {SIGUSR1, kDefault, nullptr, -1, SIGUSR1},
    {SIGUSR2, kDefault, nullptr, -1, SIGUSR2},
    {SIGALRM, kDefault, nullptr, -1, SIGALRM},
    {SIGPIPE, kDefault, nullptr, -1, SIGPIPE},
    {SIGBUS, kDefault, nullptr, -1, SIGBUS},
};

class EachSignal : public ::testing::TestWithParam<SignalEnd> {};

TEST_P(EachSignal, EndsTheRunnerAsTheExitStatusTableSays) {
  const SignalEnd& c = GetParam();
  SCOPED_TRACE(std::string(strsignal(c.signal)) + " start " + std::to_string(c.start));
  Sandbox box;
  box.write("zarvo_batch.lst", kQueue);
  HeldRun run = runHeld(box, {{STDOUT_FILENO, c.signal}}, [&] {
    if (c.start == kIgnored) std::signal(c.signal, SIG_IGN);
    if (c.start == kBlocked) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, c.signal);
      sigprocmask(SIG_BLOCK, &set, nullptr);
    }
  });
  ASSERT_TRUE(run.held) << run.why;
  if (c.status >= 0) {
    EXPECT_TRUE(run.result.exited(c.status)) << run.result.status;
  } else {
    EXPECT_TRUE(run.result.killedBy(c.endSignal)) << run.result.status;
  }
  EXPECT_EQ(withTraceFolded(run.err), diagnostic(c.diagnostic));
  if (c.diagnostic) {
    // The trace starts at the write the signal interrupted, below the handler.
    const std::vector<std::string> lines = linesOf(run.err);
    const std::string line = lines.size() > 2 ? lines[2] : "";
    EXPECT_NE(line.find("write"), std::string::npos) << line;
    EXPECT_NE(run.err.find("writeAllOrFail"), std::string::npos);
    EXPECT_EQ(run.err.find("signals.cpp"), std::string::npos);
  }
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(box.read("zarvo_batch.lst"), kQueue);
  EXPECT_EQ(box.read("tmp_zarvo_batch.lst"), record("**echo old") + marked("echo A"));

  // The next run removes the partial copy and finishes the queue.
  Result next = runRunner(box);
  EXPECT_TRUE(next.exited(0));
  EXPECT_EQ(next.out, marked("echo A") + "A\n" + marked("echo B") + "B\n");
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**echo old") + record("**echo A") + record("**echo B"));
  EXPECT_FALSE(box.exists("tmp_zarvo_batch.lst"));
}

std::string signalEndName(const ::testing::TestParamInfo<SignalEnd>& info) {
  const char* kStarts[] = {"", "Ignored", "Blocked"};
  return signalName(info.param.signal) + kStarts[info.param.start];
}

INSTANTIATE_TEST_SUITE_P(Signals, EachSignal, ::testing::ValuesIn(kSignalEnds), signalEndName);

// The stack pointer of |pid| while it sleeps in a system call: the
// second-to-last field of /proc/PID/syscall.
std::uint64_t stackPointerOf(pid_t pid) {
  const std::string call = readFile("/proc/" + std::to_string(pid) + "/syscall");
  std::istringstream fields(call);
  std::vector<std::string> words;
  for (std::string word; fields >> word;) words.push_back(word);
  if (words.size() < 3 || words[words.size() - 2].rfind("0x", 0) != 0) {
    ADD_FAILURE() << "no stack pointer in /proc/" << pid << "/syscall: " << call;
    return 0;
  }
  return std::stoull(words[words.size() - 2], nullptr, 16);
}

// Whether |address| lies in the process's main stack, "[stack]" in /proc/PID/maps.
bool onMainStack(pid_t pid, std::uint64_t address) {
  for (const std::string& line : linesOf(readFile("/proc/" + std::to_string(pid) + "/maps"))) {
    if (!line.ends_with(" [stack]")) continue;
    std::size_t dash = line.find('-');
    const std::uint64_t from = std::stoull(line.substr(0, dash), nullptr, 16);
    const std::uint64_t to = std::stoull(line.substr(dash + 1), nullptr, 16);
    return address >= from && address < to;
  }
  ADD_FAILURE() << "no [stack] in /proc/" << pid << "/maps";
  return false;
}

// Whether |pid| has |signal| ignored: SigIgn in /proc/PID/status.
bool ignores(pid_t pid, int signal) {
  for (const std::string& line : linesOf(readFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("SigIgn:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
  }
  ADD_FAILURE() << "no SigIgn in /proc/" << pid << "/status";
  return false;
}

// The handler writes its diagnostic on a stack of its own, so that a fault
// from an overflowed stack still gets its diagnostic and trace; and while a
// signal that ends by SIGABRT has its diagnostic written, a further SIGABRT
// is ignored, so that only the abort() at its end ends the run. Seen from
// outside: the runner's stack pointer and ignored signals while it is held
// first in the pass's echo and then in the diagnostic, each write to a full
// pipe.
struct HandledSignal {
  int signal;
  const char* diagnostic;
  int status;  // -1 for an end by SIGABRT, during whose diagnostic SIGABRT is ignored
};

const HandledSignal kHandledSignals[] = {
    {SIGINT, "zarvo: error (69): process interrupted (SIGINT)", 1},
    {SIGTERM, "zarvo: error (78): process killed (SIGTERM)", 1},
    {SIGQUIT, "zarvo: error (79): process quit (SIGQUIT)", -1},
    {SIGABRT, "zarvo: error (76): Abort trap signal", -1},
    {SIGSEGV, "zarvo: severe (174): SIGSEGV, segmentation fault occurred", 174},
    {SIGILL, "zarvo: severe (168): Program Exception - illegal instruction", 168},
    {SIGFPE, "zarvo: severe (175): SIGFPE, arithmetic exception occurred", 175},
};

class Diagnostic : public ::testing::TestWithParam<HandledSignal> {};

TEST_P(Diagnostic, IsWrittenOnTheHandlersOwnStack) {
  const HandledSignal& c = GetParam();
  SCOPED_TRACE(strsignal(c.signal));
  Sandbox box;
  box.write("zarvo_batch.lst", kQueue);
  const auto inThePass = [](pid_t pid) {
    // The check can tell the stacks apart: the pass runs on the main stack.
    EXPECT_TRUE(onMainStack(pid, stackPointerOf(pid)))
        << "the pass's write is off the main stack: the check tells no stack apart";
  };
  const auto inTheHandler = [&](pid_t pid) {
    EXPECT_FALSE(onMainStack(pid, stackPointerOf(pid)))
        << "the handler writes its diagnostic on the main stack";
    if (c.status < 0) {
      EXPECT_TRUE(ignores(pid, SIGABRT))
          << "a further SIGABRT is not ignored while the diagnostic is written";
    }
  };
  HeldRun run = runHeld(box, {{STDOUT_FILENO, c.signal, inThePass}, {STDERR_FILENO, 0, inTheHandler}});
  ASSERT_TRUE(run.held) << run.why;
  if (c.status >= 0) {
    EXPECT_TRUE(run.result.exited(c.status)) << run.result.status;
  } else {
    EXPECT_TRUE(run.result.killedBy(SIGABRT)) << run.result.status;
  }
  EXPECT_EQ(withTraceFolded(run.err), diagnostic(c.diagnostic));
}

INSTANTIATE_TEST_SUITE_P(Signals, Diagnostic, ::testing::ValuesIn(kHandledSignals),
                         [](const ::testing::TestParamInfo<HandledSignal>& info) {
                           return signalName(info.param.signal);
                         });

// A shell starts a background command with SIGINT and SIGQUIT ignored; that
// is kept, for the runner and for every job, and so is any other ignored
// signal.
struct IgnoredSignal {
  int signal;
  const char* name;  // as kill(1) takes it
};

const IgnoredSignal kIgnoredSignals[] = {{SIGINT, "INT"}, {SIGQUIT, "QUIT"}, {SIGHUP, "HUP"}};

class SignalIgnoredAtStart : public ::testing::TestWithParam<IgnoredSignal> {};

TEST_P(SignalIgnoredAtStart, StopsNeitherTheRunnerNorItsJobs) {
  const IgnoredSignal& c = GetParam();
  SCOPED_TRACE(c.name);
  Sandbox box;
  // The job signals its whole group: itself and the runner.
  const std::string job = std::string("kill -") + c.name + " 0; echo survived";
  box.write("zarvo_batch.lst", job + "\necho next\n");
  HeldRun run = runHeld(box, {{STDOUT_FILENO, c.signal}}, [&] {
    setpgid(0, 0);
    std::signal(c.signal, SIG_IGN);
  });
  ASSERT_TRUE(run.held) << run.why;
  EXPECT_TRUE(run.result.exited(0)) << run.result.status;
  EXPECT_EQ(run.out, marked(job) + "survived\n" + marked("echo next") + "next\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**" + job) + record("**echo next"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalIgnoredAtStart, ::testing::ValuesIn(kIgnoredSignals),
                         [](const ::testing::TestParamInfo<IgnoredSignal>& info) {
                           return std::string(info.param.name);
                         });

// What a terminal sends to the foreground group while a job runs ends the
// job; the runner, waiting in system, takes that as any end of a job.
class InterruptToTheGroupWhileAJobRuns : public ::testing::TestWithParam<std::string> {};

TEST_P(InterruptToTheGroupWhileAJobRuns, EndsOnlyTheJob) {
  const std::string& name = GetParam();
  SCOPED_TRACE(name);
  Sandbox box;
  const std::string job = "kill -" + name + " 0; echo survived > job.out";
  box.write("zarvo_batch.lst", job + "\necho next\n");
  RunOptions options;
  options.inChild = [] {
    startClean();
    setpgid(0, 0);
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.out, marked(job) + marked("echo next") + "next\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(box.exists("job.out"));
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**" + job) + record("**echo next"));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptToTheGroupWhileAJobRuns, ::testing::Values("INT", "QUIT"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// SIGTERM is not held back by a running job: the runner ends at once while
// the job goes on, and the job's line, marked before it started, stays done.
TEST(Signals, TerminationWhileAJobRunsEndsTheRunnerAtOnce) {
  Sandbox box;
  ASSERT_EQ(mkfifo(box.path("gate").c_str(), 0600), 0);
  // The job's parent is the runner; the job then waits at the gate, which
  // the test opens only once the runner has ended.
  const std::string job = "echo $$ > job.pid; kill -TERM $PPID; read go < gate; echo finished > job.out";
  box.write("zarvo_batch.lst", job + "\necho next\n");
  RunOptions options;
  options.inChild = startClean;
  bool endedFirst = false;
  options.whileRunning = [&](pid_t pid) {
    siginfo_t info{};
    endedFirst = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
    std::ofstream(box.path("gate")) << "go\n";
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(endedFirst);
  EXPECT_TRUE(r.exited(1)) << r.status;
  EXPECT_EQ(r.out, marked(job));
  EXPECT_EQ(withTraceFolded(r.err), diagnostic("zarvo: error (78): process killed (SIGTERM)"));
  EXPECT_NE(r.err.find("runShellCommand"), std::string::npos);
  EXPECT_EQ(box.read("job.out"), "finished\n");
  // As the pass wrote it: no later pass has read the marked line back.
  EXPECT_EQ(box.read("zarvo_batch.lst"), marked(job) + record("echo next"));
  EXPECT_FALSE(box.exists("tmp_zarvo_batch.lst"));

  ASSERT_EQ(unlink(box.path("job.out").c_str()), 0);
  // Its shell has let go of the runner's output, and ends a moment later:
  // a runner started before that waits for it (71), as it should.
  ASSERT_TRUE(waitFor([&] { return notedPid(box, "job.pid") != 0 && processEnded(notedPid(box, "job.pid")); },
                      "the stopped runner's job to end"));
  Result next = runRunner(box);
  EXPECT_TRUE(next.exited(0));
  EXPECT_EQ(next.out, marked("echo next") + "next\n");
  EXPECT_EQ(next.err, "");
  EXPECT_FALSE(box.exists("job.out"));
}

// The echo to a pipe nobody reads ends the runner by SIGPIPE before the pass
// puts its copy in place.
TEST(Signals, OutputPipeWithoutReaderEndsTheRunnerBySigpipe) {
  Sandbox box;
  box.write("zarvo_batch.lst", kQueue);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  RunOptions options;
  options.collectOutput = false;
  options.inChild = [&] {
    startClean();
    dup2(fds[1], STDOUT_FILENO);
  };
  Result r = runRunner(box, options);
  close(fds[1]);
  EXPECT_TRUE(r.killedBy(SIGPIPE)) << r.status;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("zarvo_batch.lst"), kQueue);
  EXPECT_EQ(box.read("tmp_zarvo_batch.lst"), record("**echo old") + marked("echo A"));
}

// A signal that arrives while a diagnostic is being written, by failFatal or
// by the handler, lets that one finish and end the process its way; only a
// fault, which cannot be returned from, ends it at once, with its line alone.
const std::string kOpenFailure =
    "zarvo: Is a directory\nzarvo: severe (30): open failure, unit 111, file %t\n"
    "<trace>\n";
const std::string kSegvLine = "zarvo: severe (174): SIGSEGV, segmentation fault occurred\n";

struct SignalPair {
  int first;   // the signal held in its diagnostic; 0 for the fatal failure 30
  int second;  // sent while that diagnostic waits to be written
  std::string err;
  int status;  // -1 for an end by SIGABRT
};

const SignalPair kSignalPairs[] = {
    {0, SIGTERM, kOpenFailure, 30},
    {0, SIGINT, kOpenFailure, 30},
    {0, SIGABRT, kOpenFailure, 30},
    {0, SIGSEGV, kSegvLine, 174},
    {SIGINT, SIGINT, diagnostic("zarvo: error (69): process interrupted (SIGINT)"), 1},
    {SIGINT, SIGTERM, diagnostic("zarvo: error (69): process interrupted (SIGINT)"), 1},
    {SIGTERM, SIGABRT, diagnostic("zarvo: error (78): process killed (SIGTERM)"), 1},
    {SIGQUIT, SIGABRT, diagnostic("zarvo: error (79): process quit (SIGQUIT)"), -1},
    {SIGABRT, SIGABRT, diagnostic("zarvo: error (76): Abort trap signal"), -1},
    {SIGABRT, SIGINT, diagnostic("zarvo: error (76): Abort trap signal"), -1},
    {SIGTERM, SIGSEGV, kSegvLine, 174},
    {SIGSEGV, SIGSEGV, kSegvLine, 174},
    {SIGILL, SIGFPE, "zarvo: severe (175): SIGFPE, arithmetic exception occurred\n", 175},
};

class SignalWhileADiagnosticIsWritten : public ::testing::TestWithParam<SignalPair> {};

TEST_P(SignalWhileADiagnosticIsWritten, LetsItFinish) {
  const SignalPair& c = GetParam();
  SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
  Sandbox box;
  box.write("zarvo_batch.lst", kQueue);
  std::vector<Step> steps;
  if (c.first == 0) {
    // The temporary file's open fails, and its diagnostic is held.
    box.blockTemporaryFile();
  } else {
    steps.push_back({STDOUT_FILENO, c.first});
  }
  steps.push_back({STDERR_FILENO, c.second});
  HeldRun run = runHeld(box, steps);
  ASSERT_TRUE(run.held) << run.why;
  if (c.status >= 0) {
    EXPECT_TRUE(run.result.exited(c.status)) << run.result.status;
  } else {
    EXPECT_TRUE(run.result.killedBy(SIGABRT)) << run.result.status;
  }
  EXPECT_EQ(withTraceFolded(run.err), withPaths(c.err, box.dir));
  EXPECT_EQ(box.read("zarvo_batch.lst"), kQueue);
}

std::string signalPairName(const ::testing::TestParamInfo<SignalPair>& info) {
  const int first = info.param.first;
  return (first == 0 ? std::string("Failure30") : signalName(first)) + "Then" + signalName(info.param.second);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileADiagnosticIsWritten, ::testing::ValuesIn(kSignalPairs),
                         signalPairName);

}  // namespace
}  // namespace zarvo::e2e
