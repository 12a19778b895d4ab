// Producers holding ">>" open on the queue file write lines at random
// moments into the files the passes replace, while the runner is stopped at
// random moments, with each stop signal (to it alone and to its process
// group) and with kill -9 of its group, and started again at once, until
// the queue is done. Every line a producer wrote runs once: none is lost,
// none runs twice, and each stop leaves at most one line marked done whose
// job never ran. On a disk file system: in memory a directory flush returns
// at once, and a stop between a held file's new name and its carried bytes
// would never land there.
//
// The moments are random for coverage only; nothing here asserts how long
// anything takes. Each trial has its own seed, printed with its figures and
// on failure; ZARVO_INTERRUPT_SEED replaces the base seed and
// ZARVO_INTERRUPT_TRIALS the number of trials of each shard. A trial that
// fails leaves a copy of its sandbox (queue file, held names, log) with
// its record: what was in the directory before each run, the stops sent
// and when, and how each run ended with its standard error. A replay of
// the seed gives other moments, so the copy is all there is of it. It goes
// under ZARVO_INTERRUPT_KEEP when that is set, else beside the sandboxes.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

constexpr int kShards = 4;
constexpr int kTrialsPerShard = 3;

std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : otherwise;
}

// One way to stop the runner.
struct Stop {
  const char* what;
  int signal;
  bool group;  // to its process group (its jobs and its "mv" with it)
};

const Stop kStops[] = {
    {"SIGTERM to the runner", SIGTERM, false}, {"SIGTERM to its group", SIGTERM, true},
    {"SIGINT to the runner", SIGINT, false},   {"SIGINT to its group", SIGINT, true},
    {"SIGHUP to the runner", SIGHUP, false},   {"SIGHUP to its group", SIGHUP, true},
    {"SIGQUIT to the runner", SIGQUIT, false}, {"SIGQUIT to its group", SIGQUIT, true},
    {"kill -9 of its group", SIGKILL, true},
};

// What one producer does, made before it is forked, so that the child only
// sleeps, opens and writes.
struct ProducerPlan {
  std::vector<std::string> lines;  // each with its line feed, written in one write
  std::vector<timespec> pauses;    // before each line
  std::vector<char> reopens;       // whether it opens the queue file anew before the line
};

// A producer: opens the queue file with O_APPEND, as ">>" does, and holds
// it, so that its lines go on into the file after a pass has replaced it;
// now and then it opens the queue file anew, so that it holds files of
// several passes in turn. Its own process group: no stop of the runner's
// group reaches it. Ends with 1 when the queue file cannot be opened, 2
// when a line cannot be written whole.
pid_t startProducer(const std::string& queue, const ProducerPlan& plan) {
  const pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) setpgid(pid, pid);
    return pid;
  }
  setpgid(0, 0);
  int fd = open(queue.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) _exit(1);
  for (std::size_t i = 0; i < plan.lines.size(); ++i) {
    timespec pause = plan.pauses[i];
    while (nanosleep(&pause, &pause) != 0) {
    }
    if (plan.reopens[i]) {
      close(fd);
      fd = open(queue.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) _exit(1);
    }
    const std::string& line = plan.lines[i];
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
  }
  _exit(0);
}

// What a trial found.
struct Figures {
  int lines = 0;  // lines written, by the producers and into the queue at the start
  int lost = 0;
  int twice = 0;
  int markedNotRun = 0;
  int stops = 0;
  std::map<std::string, int> stopsOf;  // by kStops' what
};

// The directory's entries with their sizes, and what each held name holds,
// for a failed trial's record.
std::string listing(const std::string& dir) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::error_code sized;
    const auto size = entry.is_regular_file(sized) ? entry.file_size(sized) : 0;
    const std::string name = entry.path().filename().string();
    text += "  " + name + " " + std::to_string(size) + "\n";
    if (name.rfind("zarvo_batch.lst.held.", 0) == 0) text += readFile(entry.path().string()) + "\n";
  }
  return text;
}

// Copies a failed trial's sandbox with its record to where it stays; says
// where, or why it could not.
std::string keep(const Sandbox& box, const std::string& base, std::uint64_t seed, const std::string& record) {
  const char* chosen = std::getenv("ZARVO_INTERRUPT_KEEP");
  std::string where = (chosen && *chosen ? std::string(chosen) : base) + "/interrupt-kept." +
                      std::to_string(seed) + ".XXXXXX";
  if (!mkdtemp(where.data())) return "nothing kept: no directory " + where + " could be made";
  std::error_code error;
  std::filesystem::copy(
      box.dir, where + "/sandbox",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, error);
  writeFile(where + "/record", record);
  return error ? "kept the record in " + where + ", the sandbox not wholly: " + error.message()
               : "kept the sandbox and its record in " + where;
}

// The failures the running test has had so far.
int failuresSoFar() {
  const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i)
    failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

// Every run of a job logs the name its line was written with.
std::map<std::string, int> runsIn(const std::string& log) {
  std::map<std::string, int> runs;
  if (log == "<missing>") return runs;
  for (const std::string& line : linesOf(log)) ++runs[line];
  return runs;
}

// The name a queue line was written with: its job ends in "echo NAME >> log".
std::string nameIn(std::string line) {
  if (line.rfind("**", 0) == 0) line.erase(0, 2);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  const std::string head = "echo ", tail = " >> log";
  const std::size_t at = line.rfind(head);
  if (at == std::string::npos || line.size() <= at + head.size() + tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return "";
  }
  return line.substr(at + head.size(), line.size() - at - head.size() - tail.size());
}

std::string jobLine(const std::string& name) { return "echo " + name + " >> log\n"; }

// One trial of seed |seed| in |box|: producers, stops and restarts, then
// runs to the end once the producers are done. Adds what it found to
// |figures|, and to |record| what each run met and did.
void runTrial(const Sandbox& box, std::uint64_t seed, Figures& figures, std::string& record) {
  std::mt19937_64 rng(seed);
  const std::string queue = box.path("zarvo_batch.lst");
  std::set<std::string> names;
  std::string start;
  const int queued = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 1; i <= queued; ++i) {
    const std::string name = "Q" + std::to_string(i);
    names.insert(name);
    start += jobLine(name);
  }
  box.write("zarvo_batch.lst", start);

  const int producers = std::uniform_int_distribution<int>(1, 5)(rng);
  std::vector<ProducerPlan> plans(static_cast<std::size_t>(producers));
  std::uniform_int_distribution<long> pickPause(0, 30'000'000);  // ns
  for (int p = 0; p < producers; ++p) {
    ProducerPlan& plan = plans[static_cast<std::size_t>(p)];
    const int lines = std::uniform_int_distribution<int>(10, 40)(rng);
    for (int i = 1; i <= lines; ++i) {
      // Appended piece by piece: g++ 12 at -O2 warns of an overlapping
      // memcpy (-Wrestrict) in "literal" + std::string&&, a known false alarm.
      std::string name = "P";
      name += std::to_string(p + 1);
      name += '.';
      name += std::to_string(i);
      names.insert(name);
      plan.lines.push_back(jobLine(name));
      const long pause = pickPause(rng);
      plan.pauses.push_back({pause / 1'000'000'000, pause % 1'000'000'000});
      plan.reopens.push_back(rng() % 8 == 0);
    }
  }
  figures.lines += static_cast<int>(names.size());
  std::vector<pid_t> started;
  for (const ProducerPlan& plan : plans) {
    const pid_t pid = startProducer(queue, plan);
    ASSERT_GT(pid, 0) << "fork failed";
    started.push_back(pid);
  }
  std::map<pid_t, int> ended;
  auto reap = [&] {
    for (const pid_t pid : started) {
      if (ended.count(pid)) continue;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) ended[pid] = status;
    }
    return ended.size() == started.size();
  };

  // Stopped and started again while the producers write: each run gets
  // stops at random moments until one ends it. A stop may not end it: the
  // runner ignores SIGINT and SIGQUIT while a command of its runs, as
  // system() does, and sent to the group they end only that command.
  std::uniform_int_distribution<std::size_t> pickStop(0, std::size(kStops) - 1);
  std::uniform_int_distribution<int> pickDelay(0, 15'000);  // us
  const Deadline deadline;
  pid_t lastGroup = 0;
  for (int run = 1; !reap() && !deadline.passed(); ++run) {
    record += "run " + std::to_string(run) + ", before it:\n" + listing(box.dir);
    std::vector<const Stop*> sent;
    std::string moments;
    RunOptions options;
    options.waitedFor = "the runner to end after its stops";
    options.inChild = [] {
      // A stop by SIGQUIT leaves no core; the runner is to see SIGINT and
      // SIGQUIT even where the test was started with them ignored.
      const rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
      signal(SIGINT, SIG_DFL);
      signal(SIGQUIT, SIG_DFL);
    };
    options.whileRunning = [&](pid_t pid) {
      setpgid(pid, pid);
      lastGroup = pid;
      auto ended = [pid] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
      };
      while (!ended() && !deadline.passed()) {
        const int delay = pickDelay(rng);
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        if (ended()) break;
        const Stop& stop = kStops[pickStop(rng)];
        kill(stop.group ? -pid : pid, stop.signal);
        sent.push_back(&stop);
        moments +=
            std::string(moments.empty() ? "" : ", ") + stop.what + " after " + std::to_string(delay) + " us";
      }
    };
    const Result r = runRunner(box, options);
    record += "  stops: " + moments + "\n  status " + std::to_string(r.status) + ", stderr:\n" + r.err + "\n";
    SCOPED_TRACE("stops: " + moments);
    ASSERT_TRUE(r.notStarted.empty());
    // Ended at the end of the queue, by a signal, or by its handler: 1 for
    // SIGTERM and SIGINT, abort() for SIGQUIT. SIGINT or SIGQUIT sent to the
    // group while "mv" runs end it, and the pass ends with 51, the copy not
    // put in place. Anything else is a failure of its own.
    bool expected = r.exited(0);
    for (const Stop* stop : sent) {
      ++figures.stops;
      ++figures.stopsOf[stop->what];
      expected = expected || r.killedBy(stop->signal) ||
                 ((stop->signal == SIGTERM || stop->signal == SIGINT) && r.exited(1)) ||
                 (stop->signal == SIGQUIT && r.killedBy(SIGABRT)) ||
                 (stop->group && (stop->signal == SIGINT || stop->signal == SIGQUIT) && r.exited(51));
    }
    EXPECT_TRUE(expected) << r.status << "\n" << r.err;
  }
  ASSERT_TRUE(reap()) << "the producers did not end within " << kDeadline.count() << " s";
  for (const auto& [pid, status] : ended) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a producer ended with " << status << " (1: no queue file to open, 2: a line not written whole)";
  }

  // A job that a stop of the runner alone left running ends on its own; the
  // run after it waits for it (71), as it should, which this test does not
  // look at in the run to the end.
  ASSERT_TRUE(waitFor([&] { return lastGroup == 0 || groupEnded(lastGroup); },
                      "the job of the last stopped runner to end"));
  // No one writes any more: one run takes the rest.
  RunOptions toTheEnd;
  toTheEnd.waitedFor = "the run to the end";
  record += "the run to the end, before it:\n" + listing(box.dir);
  const Result last = runRunner(box, toTheEnd);
  record += "  status " + std::to_string(last.status) + ", stderr:\n" + last.err + "\n";
  SCOPED_TRACE("the run to the end");
  EXPECT_TRUE(last.exited(0)) << last.status << "\n" << last.err;
  EXPECT_EQ(last.err, "");
  EXPECT_FALSE(box.exists("tmp_zarvo_batch.lst"));
  for (const auto& entry : std::filesystem::directory_iterator(box.dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name.rfind("zarvo_batch.lst.held.", 0), 0u)
        << name << " is left: a replaced file the run did not finish with";
  }

  const std::map<std::string, int> runs = runsIn(box.read("log"));
  std::map<std::string, int> inQueue;
  std::set<std::string> marked;
  for (const std::string& line : linesOf(box.read("zarvo_batch.lst"))) {
    const std::string name = nameIn(line);
    EXPECT_TRUE(names.count(name)) << "the queue file holds a line never written: '" << line << "'";
    ++inQueue[name];
    if (line.rfind("**", 0) == 0)
      marked.insert(name);
    else
      ADD_FAILURE() << "still pending at the end: '" << line << "'";
  }
  for (const auto& [name, times] : runs) {
    EXPECT_TRUE(names.count(name)) << "a job logged '" << name << "', which no line was written with";
  }
  for (const std::string& name : names) {
    const auto run = runs.find(name);
    const int times = run == runs.end() ? 0 : run->second;
    const auto found = inQueue.find(name);
    const int kept = found == inQueue.end() ? 0 : found->second;
    if (times > 1) ++figures.twice;
    if (times > 1) ADD_FAILURE() << name << " ran " << times << " times";
    if (kept > 1) ADD_FAILURE() << name << " stands " << kept << " times in the queue file";
    if (times == 0 && kept == 0) {
      ++figures.lost;
      ADD_FAILURE() << name << " was lost: never run, and not in the queue file";
    }
    if (times == 0 && marked.count(name)) ++figures.markedNotRun;
  }
}

std::string summary(const Figures& f) {
  std::string text = std::to_string(f.lost) + " of " + std::to_string(f.lines) + " lines lost, " +
                     std::to_string(f.twice) + " run twice, " + std::to_string(f.markedNotRun) +
                     " marked and not run, after " + std::to_string(f.stops) + " stops (";
  bool first = true;
  for (const auto& [what, count] : f.stopsOf) {
    text += (first ? "" : ", ") + std::to_string(count) + " " + what;
    first = false;
  }
  return text + ")";
}

class InterruptAndRestart : public testing::TestWithParam<int> {};

TEST_P(InterruptAndRestart, RunsEveryProducersLineOnce) {
  std::string why;
  const std::string disk = diskDirectory(why);
  if (disk.empty()) GTEST_SKIP() << why;
  const std::uint64_t base = fromEnvironment("ZARVO_INTERRUPT_SEED", 20270102);
  const std::uint64_t trials = fromEnvironment("ZARVO_INTERRUPT_TRIALS", kTrialsPerShard);
  Figures all;
  for (std::uint64_t trial = 0; trial < trials && !HasFatalFailure(); ++trial) {
    const std::uint64_t seed = base + static_cast<std::uint64_t>(GetParam()) * trials + trial;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (shard " + std::to_string(GetParam()) + ", trial " +
                 std::to_string(trial) + ", base seed " + std::to_string(base) + "; ZARVO_INTERRUPT_SEED=" +
                 std::to_string(seed) + " ZARVO_INTERRUPT_TRIALS=1" + " and --gtest_filter=*/0 replay it)");
    Sandbox box(SandboxFor::kTestUser, disk);
    Figures figures;
    std::string record;
    const int failedBefore = failuresSoFar();
    runTrial(box, seed, figures, record);
    if (failuresSoFar() != failedBefore) ADD_FAILURE() << keep(box, disk, seed, record);
    std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), summary(figures).c_str());
    all.lines += figures.lines;
    all.lost += figures.lost;
    all.twice += figures.twice;
    all.markedNotRun += figures.markedNotRun;
    all.stops += figures.stops;
    for (const auto& [what, count] : figures.stopsOf) all.stopsOf[what] += count;
    EXPECT_LE(figures.markedNotRun, figures.stops) << "more lines marked and not run than stops";
  }
  std::printf("shard %d, base seed %llu: %s\n", GetParam(), static_cast<unsigned long long>(base),
              summary(all).c_str());
}

INSTANTIATE_TEST_SUITE_P(Shards, InterruptAndRestart, testing::Range(0, kShards));

// A stop at every call of the carry-over, one call at a time: the runner,
// traced alone (its jobs, its "mv" and the writer are not), gets the
// signal at the Nth call of one kind, for N = 1, 2, ... until no Nth call
// is made. A writer holds the queue file the first pass replaces and adds X
// to it while the first job runs, so that the second pass carries X over;
// after the stop the test lets the writer finish, and a run to the end
// must leave A, B and X each run once, or the one line the stop cut short
// marked done and not run.
struct CallStop {
  const char* what;
  const char* call;
  const char* signal;
};

const CallStop kCallStops[] = {
    {"rename SIGKILL", "rename", "SIGKILL"},       {"rename SIGTERM", "rename", "SIGTERM"},
    {"renameat SIGKILL", "renameat", "SIGKILL"},   {"renameat SIGTERM", "renameat", "SIGTERM"},
    {"renameat2 SIGKILL", "renameat2", "SIGKILL"}, {"renameat2 SIGTERM", "renameat2", "SIGTERM"},
    {"link SIGKILL", "link", "SIGKILL"},           {"linkat SIGKILL", "linkat", "SIGKILL"},
    {"unlink SIGKILL", "unlink", "SIGKILL"},       {"unlinkat SIGKILL", "unlinkat", "SIGKILL"},
    {"fsync SIGKILL", "fsync", "SIGKILL"},         {"fsync SIGTERM", "fsync", "SIGTERM"},
    {"fdatasync SIGKILL", "fdatasync", "SIGKILL"}, {"fdatasync SIGTERM", "fdatasync", "SIGTERM"},
    {"writev SIGKILL", "writev", "SIGKILL"},       {"writev SIGTERM", "writev", "SIGTERM"},
    {"pwrite64 SIGKILL", "pwrite64", "SIGKILL"},   {"write SIGKILL", "write", "SIGKILL"},
    {"write SIGTERM", "write", "SIGTERM"},
};

// Waits, with a deadline of 30 s, until FILE is there.
std::string shellWaitFor(const std::string& file) {
  return "i=0; until [ -e " + file + " ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done";
}

const std::string kJobA = "touch go; " + shellWaitFor("written") + "; touch job.ran; echo A >> log";
const std::string kJobB = "echo B >> log";
// Started before the runner, so that it holds the queue file the first
// pass replaces; its output goes elsewhere, so that the run's end is not
// waited for until it ends.
const std::string kHoldingWriter = "exec 9>>zarvo_batch.lst\n{ " + shellWaitFor("go") +
                                   "; echo 'echo X >> log' >&9; exec 9>&-; : > written; } >/dev/null 2>&1 &\n"
                                   "exec 9>&-\nexec \"$0\"\n";

class StopAtEveryCall : public testing::TestWithParam<CallStop> {};

TEST_P(StopAtEveryCall, LosesNoCarriedLineAndRunsNoneTwice) {
  const CallStop& c = GetParam();
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  const std::string disk = diskDirectory(why);
  if (disk.empty()) GTEST_SKIP() << why;
  const std::set<std::string> names = {"A", "B", "X"};
  int injected = 0;
  for (int n = 1; !HasFatalFailure(); ++n) {
    SCOPED_TRACE(std::string(c.signal) + " at " + c.call + " number " + std::to_string(n));
    Sandbox box(SandboxFor::kTestUser, disk);
    box.write("zarvo_batch.lst", kJobA + "\n" + kJobB + "\n");
    mkdir(box.path("trace").c_str(), 0755);
    RunOptions options;
    options.launcher = {
        "strace", "-qq",
        "-o",     box.path("trace/log"),
        "-e",     std::string("trace=") + c.call,
        "-e",     std::string("inject=") + c.call + ":signal=" + c.signal + ":when=" + std::to_string(n),
        "--",     "/bin/sh",
        "-c",     kHoldingWriter};
    options.inChild = [] {
      noLeakCheckUnderTrace();
      const rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
    };
    options.waitedFor = "the traced run";
    runRunner(box, options);
    const std::string log = box.read("trace/log");
    // A signal that ends the runner at once leaves the call unfinished in
    // the log, without its "(INJECTED)".
    const bool fired = log.find("(INJECTED)") != std::string::npos ||
                       log.find(std::string("+++ killed by ") + c.signal) != std::string::npos ||
                       log.find("si_code=SI_KERNEL") != std::string::npos;
    // The writer adds X now if the first job never ran.
    box.write("go", "");
    ASSERT_TRUE(waitFor([&] { return box.exists("written"); }, "the writer to add X"));
    RunOptions toTheEnd;
    toTheEnd.waitedFor = "the run to the end";
    const Result last = runRunner(box, toTheEnd);
    EXPECT_TRUE(last.exited(0)) << last.status << "\n" << last.err;
    EXPECT_EQ(last.err, "");
    const std::map<std::string, int> runs = runsIn(box.read("log"));
    std::map<std::string, int> inQueue;
    int markedNotRun = 0;
    for (const std::string& line : linesOf(box.read("zarvo_batch.lst"))) {
      const std::string name = nameIn(line);
      ++inQueue[name];
      EXPECT_EQ(line.rfind("**", 0), 0u) << "still pending at the end: '" << line << "'";
      if (runs.count(name) == 0) ++markedNotRun;
    }
    for (const std::string& name : names) {
      const int times = runs.count(name) ? runs.at(name) : 0;
      EXPECT_LE(times, 1) << name << " ran " << times << " times\n" << log;
      EXPECT_TRUE(times == 1 || inQueue.count(name))
          << name << " was lost: never run, and not in the queue file\n"
          << log;
      EXPECT_LE(inQueue.count(name) ? inQueue.at(name) : 0, 1) << name << " stands twice in the queue file";
    }
    EXPECT_LE(markedNotRun, 1) << "more lines marked and not run than stops\n" << log;
    if (!fired) break;
    ++injected;
  }
  if (injected == 0) GTEST_SKIP() << "the runner makes no " << c.call << " call here";
}

INSTANTIATE_TEST_SUITE_P(Carry, StopAtEveryCall, testing::ValuesIn(kCallStops), NamedByWhat());

// A runner killed before its "mv", the queue file then written anew by
// hand from the old one (the README's sed -i that clears done lines), and a
// writer that still holds the old file adds L to it after that: no edit can
// have left L out. L must run, or stay with warning 68, never vanish. A row
// writes L within the clock tick the edit was made in: file systems stamp
// times from a clock that moves in ticks of some milliseconds on many
// kernels, so a line written just after the edit may bear the very time the
// new queue file was born with (emulated: L's file gets that time).
struct EditAfterAKill {
  const char* what;
  bool inTheEditsClockTick;
};

const EditAfterAKill kEditsAfterAKill[] = {
    {"AfterTheEdit", false},
    {"InTheEditsClockTick", true},
};

class LineWrittenAfterAnEdit : public testing::TestWithParam<EditAfterAKill> {};

TEST_P(LineWrittenAfterAnEdit, IsNotTakenForOneLeftOut) {
  std::string why;
  const std::string disk = diskDirectory(why);
  if (disk.empty()) GTEST_SKIP() << why;
  Sandbox box(SandboxFor::kTestUser, disk);
  installStandIn(box, "mv",
                 "p=$PPID; n=0\n"
                 "while [ \"$(ps -o comm= -p $p)\" != zarvo_executor ] && [ $n -lt 5 ]; do "
                 "p=$(ps -o ppid= -p $p); n=$((n+1)); done\nkill -9 $p");
  box.write("zarvo_batch.lst", "echo A >> log\necho B >> log\n");
  const std::string holder = "exec 3>>zarvo_batch.lst; : > opened; " + shellWaitFor("go") +
                             "; echo 'echo L >> log' >&3; exec 3>&-; : > wrote";
  const pid_t writer = startShellInGroup(box.dir, holder);
  ASSERT_GT(writer, 0);
  ASSERT_TRUE(waitFor([&] { return box.exists("opened"); }, "the writer to open the queue file"));
  RunOptions options;
  options.pathPrefix = box.standIns();
  const Result first = runRunner(box, options);
  ASSERT_TRUE(first.killedBy(SIGKILL)) << first.status << first.err;
  shell("cd '" + box.dir + "' && sed -i '/^\\*\\*/d' zarvo_batch.lst");
  box.write("go", "");
  EXPECT_EQ(finish(writer, "the writer to add L"), 0);
  if (GetParam().inTheEditsClockTick) {
    std::string old;
    for (const auto& entry : std::filesystem::directory_iterator(box.dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("zarvo_batch.lst.held.", 0) == 0) old = entry.path().string();
    }
    ASSERT_NE(old, "") << "the old queue file has no name beside it";
    struct statx born;
    ASSERT_EQ(statx(AT_FDCWD, box.path("zarvo_batch.lst").c_str(), 0, STATX_BTIME, &born), 0);
    if ((born.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "the file system keeps no birth time";
    const timespec times[2] = {{0, UTIME_OMIT}, {born.stx_btime.tv_sec, born.stx_btime.tv_nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  }
  const Result next = runRunner(box);
  EXPECT_TRUE(next.exited(0)) << next.status << next.err;
  const std::map<std::string, int> runs = runsIn(box.read("log"));
  const int ranL = runs.count("L") ? runs.at("L") : 0;
  const bool warned = next.err.find("warning (68)") != std::string::npos;
  EXPECT_TRUE(ranL == 1 || (ranL == 0 && warned)) << "L ran " << ranL << " times\n"
                                                  << next.err << "the queue file:\n"
                                                  << box.read("zarvo_batch.lst");
}

INSTANTIATE_TEST_SUITE_P(Carry, LineWrittenAfterAnEdit, testing::ValuesIn(kEditsAfterAKill), NamedByWhat());

// A runner killed in the middle of a carry: its held file's name says that
// the block X is being appended to the queue file, and the write may or may
// not have happened. What others do to the queue file before the next
// start must not make that start take another writer's bytes for X's: an
// identical line appended since is a line of its own, to be run as well,
// and another writer's unfinished line that begins as X does is not a torn
// piece of X's write, to be cut off.
struct AfterACarryKill {
  const char* what;
  // Shell lines run in the directory once the runner is killed; they may
  // start a writer in the background, which finishes its line once the next
  // run has read past its first part: a job ran, or the file it holds was
  // replaced by a pass. The kill may have left every line marked, and then
  // no job runs that could tell it.
  const char* then;
  const char* log;  // what the jobs log, each as often as it is to run
  // The job that runs once fewer where the kill left a name saying a carry
  // was under way (it came before the carry's write): the limit a start
  // cannot tell, written down in doc/guarantees.md. nullptr: none.
  const char* fewerBeforeTheWrite = nullptr;
};

const AfterACarryKill kAfterACarryKill[] = {
    // The limit: killed after the name that says the carry is under way and
    // before the write, a line appended since that is the very same as the
    // carried one is found where the carry would have put it, and counted
    // as carried. One of the two does not run.
    {"the same line appended since by another writer is taken for the carried one after a kill before "
     "the write",
     "echo 'echo X >> log' >> zarvo_batch.lst", "A\nB\nX\nX\n", "X"},
    {"another writer's unfinished line that begins as it does",
     "rm -f job.ran; { exec 8>>zarvo_batch.lst; printf 'echo ' >&8; : > half; i=0\n"
     "  held=$(stat -c %i zarvo_batch.lst)\n"
     "  until [ -e job.ran ] || grep -qx X log || [ \"$(stat -c %i zarvo_batch.lst)\" != \"$held\" ] ||\n"
     "    [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
     "  printf 'Y >> log\\n' >&8; exec 8>&-; : > whole; } >/dev/null 2>&1 &\n"
     "i=0; until [ -e half ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done",
     "A\nB\nX\nY\n"},
};

class KilledInACarry : public testing::TestWithParam<AfterACarryKill> {};

TEST_P(KilledInACarry, RunsEveryLineOthersAddedMeanwhile) {
  const AfterACarryKill& c = GetParam();
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  // A job that runs lets a writer the row started finish its line. Built
  // piece by piece: g++ 12 at -O2 warns of an overlapping memcpy
  // (-Wrestrict) in "literal" + std::string&&, a known false alarm.
  std::string jobB = "touch job.ran; if [ -e half ]; then ";
  jobB += shellWaitFor("whole");
  jobB += "; fi; echo B >> log";
  std::map<std::string, int> expected;
  for (const std::string& name : linesOf(c.log)) ++expected[name];
  // Killed at each flush in turn: one of them follows a carry's record,
  // whatever it is, and comes before the carry's write.
  bool killed = true;
  for (int n = 1; killed && !HasFatalFailure(); ++n) {
    std::string when = std::to_string(n);
    SCOPED_TRACE(std::string("SIGKILL at fsync number ") + when);
    Sandbox box;
    box.write("zarvo_batch.lst", kJobA + "\n" + jobB + "\n");
    mkdir(box.path("trace").c_str(), 0755);
    RunOptions options;
    options.launcher = {
        "strace", "-qq",         "-o", box.path("trace/log"),
        "-e",     "trace=fsync", "-e", std::string("inject=fsync:signal=SIGKILL:when=") + when,
        "--",     "/bin/sh",     "-c", kHoldingWriter};
    options.inChild = noLeakCheckUnderTrace;
    options.waitedFor = "the traced run";
    runRunner(box, options);
    killed = box.read("trace/log").find("+++ killed by SIGKILL") != std::string::npos;
    // The lines the kill left marked, and whether it left a carry under way.
    std::set<std::string> markedAtKill;
    for (const std::string& line : linesOf(box.read("zarvo_batch.lst"))) {
      if (line.rfind("**", 0) == 0) markedAtKill.insert(nameIn(line));
    }
    bool leftUnderWay = false;
    for (const auto& entry : std::filesystem::directory_iterator(box.dir)) {
      const std::string name = entry.path().filename().string();
      const std::string prefix = "zarvo_batch.lst.held.";
      if (name.rfind(prefix, 0) != 0) continue;
      // <inode>.<taken>.w<bytes>... or .f<bytes>...
      const std::size_t second = name.find('.', name.find('.', prefix.size()) + 1);
      if (second != std::string::npos && second + 1 < name.size() &&
          (name[second + 1] == 'w' || name[second + 1] == 'f')) {
        leftUnderWay = true;
      }
    }
    // The writer adds X now if the first job never ran.
    box.write("go", "");
    ASSERT_TRUE(waitFor([&] { return box.exists("written"); }, "the writer to add X"));
    // Its output elsewhere, so that a writer it starts does not hold the
    // pipe that shell() reads to its end.
    shell("cd '" + box.dir + "' || exit\nexec </dev/null >/dev/null 2>&1\n" + c.then);
    RunOptions toTheEnd;
    toTheEnd.waitedFor = "the run to the end";
    const Result last = runRunner(box, toTheEnd);
    EXPECT_TRUE(last.exited(0)) << last.status << "\n" << last.err;
    const std::string queue = box.read("zarvo_batch.lst");
    const std::map<std::string, int> runs = runsIn(box.read("log"));
    std::set<std::string> marked;
    for (const std::string& line : linesOf(queue)) {
      EXPECT_NE(nameIn(line), "") << "a line no one queued: '" << line << "'";
      if (line.rfind("**", 0) == 0) marked.insert(nameIn(line));
    }
    int markedNotRun = 0;
    for (const auto& [name, count] : expected) {
      const int ran = runs.count(name) ? runs.at(name) : 0;
      const int times =
          count - (leftUnderWay && c.fewerBeforeTheWrite != nullptr && name == c.fewerBeforeTheWrite);
      // The kill may fall between a job's mark and its start: that line,
      // marked when the runner was killed, is done and did not run. One at
      // most.
      if (killed && ran == times - 1 && markedAtKill.count(name) && marked.count(name) &&
          ++markedNotRun == 1) {
        continue;
      }
      EXPECT_EQ(ran, times) << name << " ran " << ran << " times\nthe queue file:\n"
                            << queue << last.err << box.read("trace/log");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Carry, KilledInACarry, testing::ValuesIn(kAfterACarryKill), NamedByWhat());

// No stop at all: a carried line must not land inside another writer's
// unfinished line. One writer holds the queue file the first pass replaces
// and adds X to it; another has written the first part of Y to the queue
// file now in place, and ends its line only once the next pass has begun.
// Appended after that first part, X would make one line of the two, and
// the rest of Y would run as a command of its own.
TEST(Carry, CarriedLineWaitsForAnotherWritersUnfinishedLine) {
  Sandbox box;
  box.write("zarvo_batch.lst", kJobA + "\ntouch b.ran; echo B >> log\n");
  RunOptions options;
  options.launcher = {"/bin/sh", "-c",
                      "exec 9>>zarvo_batch.lst\n{ " + shellWaitFor("go") +
                          "\n  exec 8>>zarvo_batch.lst; printf 'echo ' >&8\n"
                          "  echo 'echo X >> log' >&9; exec 9>&-; : > written\n  " +
                          shellWaitFor("b.ran") +
                          "\n  printf 'Y >> log\\n' >&8; exec 8>&-; : > whole; } >/dev/null 2>&1 &\n"
                          "exec 9>&-\nexec \"$0\"\n"};
  options.waitedFor = "the run";
  const Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_TRUE(box.exists("whole")) << "the run ended before the writer ended its line";
  const std::map<std::string, int> runs = runsIn(box.read("log"));
  EXPECT_EQ(runs, (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"X", 1}, {"Y", 1}}))
      << "the queue file:\n"
      << box.read("zarvo_batch.lst") << r.err;
}

// As above, but the other writer writes the first part of its line while
// the carry is under way: after the look at the queue file's last byte and
// before the carry's write, while the directory flush that puts the carry's
// name on the disk takes its time (held up here by strace for a second, as
// a slow disk would). It ends its line once no carry is under way any more.
TEST(Carry, CarriedLineWaitsForALineBegunDuringItsDirectoryFlush) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  box.write("zarvo_batch.lst", kJobA + "\n" + kJobB + "\n");
  mkdir(box.path("trace").c_str(), 0755);
  const std::string underWay = "ls | grep -q '^zarvo_batch[.]lst[.]held[.].*[.][wf][0-9]'";
  RunOptions options;
  // The second flush of the directory is the carry's, after its name says
  // it is under way (the first follows the first pass's "mv").
  options.launcher = {"strace",
                      "-qq",
                      "-o",
                      box.path("trace/log"),
                      "-e",
                      "trace=fsync",
                      "-e",
                      "inject=fsync:delay_enter=1000000:when=2",
                      "--",
                      "/bin/sh",
                      "-c",
                      "{ i=0; until " + underWay +
                          " || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                          "  exec 8>>zarvo_batch.lst; printf 'echo S_' >&8; : > half\n"
                          "  i=0; while " +
                          underWay +
                          " && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                          "  printf 'Z >> log\\n' >&8; exec 8>&-; : > whole; } >/dev/null 2>&1 &\n" +
                          kHoldingWriter};
  options.inChild = noLeakCheckUnderTrace;
  options.waitedFor = "the traced run";
  const Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  ASSERT_TRUE(waitFor([&] { return box.exists("whole"); }, "the other writer to end its line"));
  if (box.read("trace/log").find("fsync") == std::string::npos)
    GTEST_SKIP() << "the runner made no directory flush under the trace here";
  // Its line ended after the run: the rest is run by a run of its own.
  RunOptions again;
  again.waitedFor = "the run after the other writer ended its line";
  const Result last = runRunner(box, again);
  EXPECT_TRUE(last.exited(0)) << last.status << "\n" << last.err;
  const std::map<std::string, int> runs = runsIn(box.read("log"));
  EXPECT_EQ(runs, (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"X", 1}, {"S_Z", 1}}))
      << "the queue file:\n"
      << box.read("zarvo_batch.lst") << r.err << last.err;
}

}  // namespace
}  // namespace zarvo::e2e
