// The shell blocks of the README and of the pages under doc/ that need no
// terminal, run as a reader would paste them: with /bin/sh, in a fresh
// directory, against the built binary. Each block stands under a line
// "<!-- recipe: NAME -->"; a block that is gone, moved to a page not read
// here, or no longer does what its text says fails here, named.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

// The Markdown documents a reader is sent to, where the recipes stand.
const char* const kDocuments[] = {
    ZARVO_SOURCE_DIR "/README.md",
    ZARVO_SOURCE_DIR "/doc/guarantees.md",
    ZARVO_SOURCE_DIR "/doc/history.md",
    ZARVO_SOURCE_DIR "/doc/building.md",
};

// The block under "<!-- recipe: |name| -->", in whichever document it
// stands: the lines between its "```sh" and the closing "```", each with its
// line feed. Empty when there is none.
std::string recipe(const std::string& name) {
  for (const char* document : kDocuments) {
    const std::vector<std::string> lines = linesOf(readFile(document));
    auto at = std::find(lines.begin(), lines.end(), "<!-- recipe: " + name + " -->");
    if (at == lines.end()) continue;
    if (++at == lines.end() || *at != "```sh") return "";
    std::string block;
    for (++at; at != lines.end(); ++at) {
      if (*at == "```") return block;
      block += *at + "\n";
    }
    return "";
  }
  return "";
}

struct ShellRun {
  bool asOrdinaryUser = false;  // uid and gid 65534 when run by root
  std::string path;             // directories put first on PATH
  std::string tmpdir;           // TMPDIR; empty leaves it unset
  std::string home;             // HOME; empty leaves it as it is
};

// Runs |script| with /bin/sh -c in |dir| of |box|, standard input
// /dev/null, within the deadline; past it the whole process group is killed
// and the test fails saying which block it waited for.
Result runScript(const Sandbox& box, const std::string& dir, const std::string& script, const ShellRun& how,
                 const std::string& what) {
  RunOptions options;
  options.cwd = dir;
  options.pathPrefix = how.path;
  options.asOrdinaryUser = how.asOrdinaryUser;
  options.waitedFor = what;
  options.inChild = [&how] {
    if (!how.home.empty()) setenv("HOME", how.home.c_str(), 1);
    if (how.tmpdir.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", how.tmpdir.c_str(), 1);
    }
  };
  // The binary's path comes last, as the script's $0, which no block uses.
  options.launcher = {"/bin/sh", "-c", script};
  return runRunner(box, options);
}

// A directory on PATH that holds the binary under test as zarvo_executor,
// a copy that uid 65534 may run too.
std::string binaryDirectory(const Sandbox& box) {
  const std::string bin = box.standIns();
  std::filesystem::create_directories(bin);
  chmod(bin.c_str(), 0755);
  for (const auto& [program, name] :
       {std::pair{runnerPath(), "/zarvo_executor"}, std::pair{statusPath(), "/zarvo_status"},
        std::pair{addPath(), "/zarvo_add"}}) {
    std::filesystem::copy_file(program, bin + name, std::filesystem::copy_options::overwrite_existing);
    chmod((bin + name).c_str(), 0755);
  }
  return bin;
}

// Every line of |text| without a blank at its end: what the recipes promise
// to show in place of the 200-column padding.
void expectUnpadded(const std::string& text) {
  for (const std::string& line : linesOf(text)) {
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "padded: \"" << line << "\"";
  }
}

// The build that the sample's block starts with: the one the suite was
// built by, so the test runs the block from the command after it.
constexpr std::string_view kSampleBuild = R"b(cmake -S . -B build && cmake --build build -j "$(nproc)" && )b";

// The sample, run by the test's user and then, in the same temporary
// directory, by another: each gets a directory of its own and the same
// result, in which no line is padded to 200 columns.
TEST(ReadmeRecipes, SampleRunsForEveryUserWithoutPadding) {
  const std::string whole = recipe("sample");
  ASSERT_FALSE(whole.empty()) << "README.md has no block under <!-- recipe: sample -->";
  ASSERT_EQ(whole.substr(0, kSampleBuild.size()), kSampleBuild)
      << "the sample's block builds no longer as " << kSampleBuild;
  const std::string block = whole.substr(kSampleBuild.size());
  Sandbox box(SandboxFor::kOrdinaryUser);
  ASSERT_EQ(chmod(box.dir.c_str(), 0755), 0);
  // A clone as the README's reader has it: the sample queue, the build.
  const std::string clone = box.path("clone");
  std::filesystem::create_directories(clone + "/examples");
  std::filesystem::create_directories(clone + "/build");
  std::filesystem::copy_file(ZARVO_SOURCE_DIR "/examples/zarvo_batch.lst",
                             clone + "/examples/zarvo_batch.lst");
  std::filesystem::copy_file(runnerPath(), clone + "/build/zarvo_executor");
  for (const char* d : {"", "/examples", "/build"}) chmod((clone + d).c_str(), 0755);
  chmod((clone + "/examples/zarvo_batch.lst").c_str(), 0644);
  chmod((clone + "/build/zarvo_executor").c_str(), 0755);
  // A shared temporary directory, as /tmp is.
  const std::string tmp = box.path("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);

  const std::string expected =
      "**echo \"first job: <date>\"\n"
      "first job: <date>\n"
      "**sleep 1; echo \"second job\"\n"
      "second job\n"
      "**echo 'echo \"fourth job, appended by the third\"' >> zarvo_batch.lst\n"
      "**echo \"fourth job, appended by the third\"\n"
      "fourth job, appended by the third\n"
      "** echo \"a line that starts with two stars is done and never runs\"\n"
      "**echo \"first job: $(date)\"\n"
      "**sleep 1; echo \"second job\"\n"
      "**echo 'echo \"fourth job, appended by the third\"' >> zarvo_batch.lst\n"
      "**echo \"fourth job, appended by the third\"\n";
  struct Who {
    const char* name;
    bool ordinary;
  };
  std::vector<Who> users = {{"the test's user", false}};
  const std::string why = whyNoOrdinaryUser(box);
  if (geteuid() != 0) {
    users.push_back({"the test's user again", false});
  } else if (why.empty()) {
    users.push_back({"uid 65534 after root", true});
  }
  for (const Who& who : users) {
    SCOPED_TRACE(who.name);
    ShellRun how;
    how.asOrdinaryUser = who.ordinary;
    how.tmpdir = tmp;
    Result r = runScript(box, clone, block, how, std::string("the sample run by ") + who.name);
    EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    // The first job shows the date and the time, which vary.
    std::string out = std::regex_replace(r.out, std::regex(R"re(\*\*echo "first job: \$\(date\)"\n.*\n)re"),
                                         "**echo \"first job: <date>\"\nfirst job: <date>\n",
                                         std::regex_constants::format_first_only);
    EXPECT_EQ(out, expected);
    expectUnpadded(r.out);
  }
  if (geteuid() == 0 && !why.empty()) GTEST_SKIP() << "the second user's run cannot be set up: " << why;
  // Each run made a directory of its own under TMPDIR, and worked there.
  int made = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    ++made;
    EXPECT_TRUE(std::filesystem::exists(entry.path() / "zarvo_batch.lst")) << entry.path();
  }
  EXPECT_EQ(made, 2);
}

// The quick start as pasted, in a home of its own (the block makes its
// queue's directory there): two adds, the first of which starts a runner
// and the second finds it or, where it has ended, starts another; the wait
// for the runner and the log. Then the three lines to a running queue, and
// the look at what is done and pending.
TEST(ReadmeRecipes, QuickStartAndLookAtTheQueue) {
  const std::string start = recipe("quick-start");
  const std::string look = recipe("look");
  const std::string lines = recipe("done-and-pending");
  ASSERT_FALSE(start.empty()) << "README.md has no block under <!-- recipe: quick-start -->";
  ASSERT_FALSE(look.empty()) << "README.md has no block under <!-- recipe: look -->";
  ASSERT_FALSE(lines.empty()) << "README.md has no block under <!-- recipe: done-and-pending -->";
  Sandbox box;
  ShellRun how;
  how.path = binaryDirectory(box);
  how.home = box.path("home");
  std::filesystem::create_directories(how.home);
  Result r = runScript(box, box.dir, start, how, "the quick start");
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  // Who runs the queue, and whether the wait found its runner still there,
  // depends on how fast the first job went; the log does not.
  const std::string log =
      "**echo 'hello from the queue'\nhello from the queue\n**sleep 1; date > finished.log\n";
  ASSERT_GE(r.out.size(), log.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - log.size()), log) << r.out;
  const std::regex said(
      "zarvo_add: queued; started .*/zarvo_executor \\(process [0-9]+\\) in .*/home/queue, output appended "
      "to "
      ".*/home/queue/zarvo_batch\\.log\n"
      "zarvo_add: queued; (started .*|process [0-9]+ on host .* runs the queue.*)\n"
      "(waiting for process [0-9]+ .*\n)?runner: .*\n(.|\n)*");
  EXPECT_TRUE(std::regex_match(r.out, said)) << r.out;
  EXPECT_NE(box.read("home/queue/finished.log"), "<missing>") << "the second job did not run";

  // No history here: the wait says how the run ended is not known, with 3,
  // or, where the runner had ended before it looked, that none holds it.
  Result l = runScript(box, box.path("home/queue"), look, how, "the three lines to a running queue");
  EXPECT_TRUE(l.exited(3) || l.exited(0)) << l.status << "\n" << l.err;
  EXPECT_EQ(l.err, "");
  EXPECT_NE(l.out.find("zarvo_add: queued; "), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("runner: "), std::string::npos) << l.out;

  Result d = runScript(box, box.path("home/queue"), lines, how, "the look at what is done and pending");
  EXPECT_TRUE(d.exited(0)) << d.status << "\n" << d.err;
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(d.out,
            "**echo 'hello from the queue'\n"
            "**sleep 1; date > finished.log\n"
            "**echo \"a third job\"\n");
}

// The advice after a kill, on the queue and the log as a kill leaves them:
// the last line echoed is either still pending (the kill came between its
// echo and its mark) or marked. Only the pending one may be left to the
// next start; a marked one is to be looked at.
struct AfterKillCase {
  const char* what;
  std::string queue;
  std::string said;
};

const AfterKillCase kAfterKillCases[] = {
    {"killed between echo and mark", record("**echo one") + record("echo two") + record("echo three"),
     "pending, runs at the next start: echo two\n"},
    {"killed after the mark", record("**echo one") + record("**echo two") + record("echo three"),
     "marked, may have run: echo two\n"},
    {"killed in the last job", record("**echo one") + record("**echo two"),
     "marked, may have run: echo two\n"},
};

class AfterKillRecipe : public ::testing::TestWithParam<AfterKillCase> {};

TEST_P(AfterKillRecipe, TellsWhetherTheLastEchoedLineWasMarked) {
  const AfterKillCase& c = GetParam();
  const std::string block = recipe("after-kill");
  ASSERT_FALSE(block.empty()) << "README.md has no block under <!-- recipe: after-kill -->";
  Sandbox box;
  box.write("zarvo_batch.lst", c.queue);
  box.write("zarvo_batch.log", marked("echo one") + "one\n" + marked("echo two"));
  Result r = runScript(box, box.dir, block, ShellRun{}, "the recipe after a kill");
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, c.said);
  EXPECT_EQ(box.read("zarvo_batch.lst"), c.queue) << "the recipe changed the queue";
}

INSTANTIATE_TEST_SUITE_P(ReadmeRecipes, AfterKillRecipe, ::testing::ValuesIn(kAfterKillCases), NamedByWhat());

// The recipes for a stopped runner, on a queue and a log as a run leaves
// them: a line run again two ways, the line that ran last, the done lines
// cleared.
TEST(ReadmeRecipes, EditsOfAStoppedQueue) {
  const std::string block = recipe("edit");
  ASSERT_FALSE(block.empty()) << "no document has a block under <!-- recipe: edit -->";
  Sandbox box;
  // As a run leaves them: the queue file's lines marked in place, the log's
  // echoed with the marker in front of the padded line.
  box.write("zarvo_batch.lst",
            record("**./simulate --seed 1 > run1.log") + record("**./simulate --seed 2 > run2.log") +
                record("**./simulate --seed 3 > run3.log") + record("./simulate --seed 4 > run4.log"));
  box.write("queue.log", marked("./simulate --seed 1 > run1.log") + "a job's output\n" +
                             marked("./simulate --seed 2 > run2.log") + "more output\n");
  Result r = runScript(box, box.dir, block, ShellRun{}, "the recipes for a stopped queue");
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  // Line 3 is pending again by the time the last marked line is looked for.
  EXPECT_EQ(r.out,
            "**./simulate --seed 2 > run2.log\n"
            "**./simulate --seed 2 > run2.log\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**./simulate --seed 3 > run3.log").substr(2) +
                                             record("./simulate --seed 4 > run4.log") +
                                             "./simulate --seed 2 > run2.log\n");
}

// The producer recipe, with and without a queue file before it, the
// producer silent for a while first so that the runner looks before any
// line is there: every line the producer writes runs, once, in order, and
// the run ends when the producer has. The old recipe "producer >> file &
// zarvo_executor" lost every line when the runner looked before the shell
// had made the file.
struct FeedCase {
  const char* what;
  std::string queueBefore;  // "<none>" for no queue file
  double pause;             // seconds the producer is silent before its first line
  bool ordinary;
};

const FeedCase kFeedCases[] = {
    {"no queue file yet", "<none>", 0.3, false},
    {"producer at once", "<none>", 0, false},
    {"pending line before", "echo before >> out\n", 0.3, false},
    {"ordinary user", "<none>", 0.3, true},
};

class FeedRecipe : public ::testing::TestWithParam<FeedCase> {};

TEST_P(FeedRecipe, RunsEveryLineTheProducerWrites) {
  const FeedCase& c = GetParam();
  const std::string block = recipe("feed");
  ASSERT_FALSE(block.empty()) << "no document has a block under <!-- recipe: feed -->";
  Sandbox box(c.ordinary ? SandboxFor::kOrdinaryUser : SandboxFor::kTestUser);
  if (c.ordinary) {
    if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(chmod(box.dir.c_str(), 0777), 0);
  }
  ShellRun how;
  how.asOrdinaryUser = c.ordinary;
  how.path = binaryDirectory(box);
  constexpr int kLines = 20;
  std::ostringstream producer;
  producer << "#!/bin/sh\nsleep " << c.pause << "\ni=1\nwhile [ $i -le " << kLines
           << " ]; do echo \"echo $i >> out\"; sleep 0.01; i=$((i + 1)); done\n";
  writeExecutable(how.path + "/producer", producer.str());
  std::string left, ran, echoed;
  if (c.queueBefore != "<none>") {
    box.write("zarvo_batch.lst", c.queueBefore);
    if (c.ordinary) chmod(box.path("zarvo_batch.lst").c_str(), 0666);
    left += record("**echo before >> out");
    ran += "before\n";
    echoed += marked("echo before >> out");
  }
  for (int i = 1; i <= kLines; ++i) {
    left += record("**echo " + std::to_string(i) + " >> out");
    echoed += marked("echo " + std::to_string(i) + " >> out");
    ran += std::to_string(i) + "\n";
  }
  Result r = runScript(box, box.dir, block, how, "the producer recipe");
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, echoed);
  EXPECT_EQ(box.read("out"), ran);
  EXPECT_EQ(box.read("zarvo_batch.lst"), left);
}

INSTANTIATE_TEST_SUITE_P(ReadmeRecipes, FeedRecipe, ::testing::ValuesIn(kFeedCases), NamedByWhat());

// The job history's recipes on a history of four runs as the runner writes
// them: one that ended; one stopped with SIGTERM during its job; one killed
// with -9 during its job, whose end the next run's start wrote; and the
// last, whose job runs now. A command with a tab in it is queued again
// whole. Runs with nothing to do wrote nothing in between.
TEST(ReadmeRecipes, HistoryRecipesAnswerWhatTheySay) {
  const std::string block = recipe("history");
  ASSERT_FALSE(block.empty()) << "no document has a block under <!-- recipe: history -->";
  const std::string tabbed = "printf 'a\tb'; exit 2";
  const auto line = [](const std::string& time, const std::string& rest) {
    return "2026-12-20T15:19:" + time + "Z\t" + rest + "\n";
  };
  const std::string failedTabbed = line("20.000", "job-end\t5\texit 2\t2.250\t" + tabbed);
  const std::string stopped =
      line("09.000", "job-end\t3\tunknown (runner stopped: exit 1, diagnostic 78)\t-\tsleep 9");
  const std::string gone = line("18.000", "job-end\t4\tunknown (runner gone)\t-\tsleep 8");
  const std::string failedKill = line("21.000", "job-end\t6\tsignal SIGKILL (9)\t0.004\tkill -9 $$");
  const std::string running = line("22.000", "job-start\t7\t-\t-\tsleep 60");
  const std::string history =
      line("01.000", "run-start\t100\t-\t-\thost") + line("02.000", "job-start\t1\t-\t-\ttrue") +
      line("02.001", "job-end\t1\texit 0\t0.001\ttrue") + line("03.000", "job-start\t2\t-\t-\texit 3") +
      line("04.500", "job-end\t2\texit 3\t1.500\texit 3") +
      line("04.510", "run-end\t100\texit 0\t3.510\thost") + line("08.000", "run-start\t101\t-\t-\thost") +
      line("08.000", "job-start\t3\t-\t-\tsleep 9") + stopped +
      line("09.000", "run-end\t101\texit 1, diagnostic 78\t1.000\thost") +
      line("10.000", "run-start\t102\t-\t-\thost") + line("10.000", "job-start\t4\t-\t-\tsleep 8") + gone +
      line("18.000", "run-start\t103\t-\t-\thost") + line("18.000", "job-start\t5\t-\t-\t" + tabbed) +
      failedTabbed + line("21.000", "job-start\t6\t-\t-\tkill -9 $$") + failedKill + running;
  Sandbox box;
  const std::string queue = record("**true") + record("**exit 3") + record("**sleep 9") +
                            record("**sleep 8") + record("**" + tabbed) + record("**kill -9 $$") +
                            record("**sleep 60");
  box.write("zarvo_batch.lst", queue);
  box.write("zarvo_batch.history", history);
  Result r = runScript(box, box.dir, block, {}, "the history recipes");
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, failedTabbed + failedKill + running + stopped + gone + "2.250\t" + tabbed + "\n" +
                       "1.500\texit 3\n" + "0.004\tkill -9 $$\n" + "0.001\ttrue\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), queue + tabbed + "\nkill -9 $$\n");
  EXPECT_EQ(box.read("zarvo_batch.history.1"), history);
  EXPECT_EQ(box.read("zarvo_batch.history"), "");
}

// The recipes on a history made by real runs, as the issue's user made it:
// a keep-alive loop's empty runs after the failures, then a job stopped as
// the README says (the process group with SIGTERM) and a runner killed with
// -9 during its job, each started again; then runs that fail before their
// first job, each writing its start and end (a keep-alive loop where the
// runner cannot make its files). The failed jobs of the last run that ran
// one and the jobs whose runner stopped are found; nothing runs.
TEST(ReadmeRecipes, HistoryRecipesAfterEmptyRunsAndStops) {
  const std::string block = recipe("history");
  ASSERT_FALSE(block.empty()) << "no document has a block under <!-- recipe: history -->";
  Sandbox box;
  box.write("zarvo_batch.history", "");
  const std::string held = "echo $$ > job.pid; exec sleep 60";
  const auto stopDuringJob = [&box](int signal, bool group) {
    RunOptions options;
    options.waitedFor = "a runner stopped during its job";
    options.whileRunning = [&box, signal, group](pid_t pid) {
      if (!waitFor([&] { return notedPid(box, "job.pid") != 0; }, "the job to start")) return;
      kill(group ? -pid : pid, signal);
      if (!group) kill(notedPid(box, "job.pid"), SIGKILL);
    };
    runRunner(box, options);
    unlink(box.path("job.pid").c_str());
  };
  box.write("zarvo_batch.lst", held + "\n");
  stopDuringJob(SIGTERM, true);
  box.write("zarvo_batch.lst", box.read("zarvo_batch.lst") + held + "\n");
  stopDuringJob(SIGKILL, false);
  box.write("zarvo_batch.lst", box.read("zarvo_batch.lst") + "true\nexit 3\nexit 7\n");
  ASSERT_TRUE(runRunner(box).exited(0));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(runRunner(box).exited(0));
  // A directory where the queue's copy is made: every run with a pending
  // line ends with 30 before its job.
  box.write("zarvo_batch.lst", box.read("zarvo_batch.lst") + "true\n");
  ASSERT_EQ(mkdir(box.path("tmp_zarvo_batch.lst").c_str(), 0755), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runRunner(box).exited(30));
  Result r = runScript(box, box.dir, block, {}, "the history recipes");
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  const std::string out = std::regex_replace(
      std::regex_replace(r.out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"), "<time>"),
      std::regex(R"(\t\d+\.\d{3}\t)"), "\t<s>\t");
  const std::vector<std::string> lines = linesOf(out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "<time>\tjob-end\t4\texit 3\t<s>\texit 3");
  EXPECT_EQ(lines[1], "<time>\tjob-end\t5\texit 7\t<s>\texit 7");
  EXPECT_EQ(lines[2], "<time>\tjob-end\t1\tunknown (runner stopped: exit 1, diagnostic 78)\t-\t" + held);
  EXPECT_EQ(lines[3], "<time>\tjob-end\t2\tunknown (runner gone)\t-\t" + held);
  EXPECT_EQ(linesOf(box.read("zarvo_batch.lst")).back(), "exit 7");
}

// The README's command for the reasons of skipped tests, after a real ctest
// run of a build directory whose tests print what a skipping GoogleTest test
// prints: each skipped test is listed with its reason, one without a reason
// says so, and a test that ran is not listed.
TEST(ReadmeRecipes, SkippedTestsAreListedWithTheirReasons) {
  const std::string readme = readFile(ZARVO_README);
  ASSERT_NE(readme.find("`tests/skipped build`"), std::string::npos)
      << "the README names tests/skipped no longer";
  Sandbox box;
  std::filesystem::create_directories(box.path("build"));
  // Each test prints its lines with printf, as GoogleTest prints them.
  const auto test = [](const std::string& name, const std::vector<std::string>& output) {
    std::string line = "add_test(" + name + " \"/bin/sh\" \"-c\" \"printf '%s\\\\n' \\\"$@\\\"\" \"sh\"";
    for (const std::string& o : output) line += " \"" + o + "\"";
    return line + ")\n";
  };
  box.write(
      "build/CTestTestfile.cmake",
      test("skips",
           {"[ RUN      ] A.Skips", "x.cpp:1: Skipped", "no bindfs here", "and no second user",
            "[  SKIPPED ] A.Skips (0 ms)", "[  SKIPPED ] 1 test, listed below:", "[  SKIPPED ] A.Skips"}) +
          test("runs", {"[ RUN      ] A.Runs", "[       OK ] A.Runs (0 ms)"}) +
          test("quiet", {"[ RUN      ] A.Quiet", "x.cpp:2: Skipped", "", "[  SKIPPED ] A.Quiet (0 ms)"}) +
          "set_tests_properties(skips runs quiet PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED "
          "\\\\]\")\n");
  Result r = runScript(box, box.dir,
                       "ctest --test-dir build >/dev/null && '" ZARVO_SOURCE_DIR "/tests/skipped' build\n",
                       ShellRun{}, "ctest and tests/skipped");
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "skips: no bindfs here and no second user\nquiet: (no reason given)\n");
}

}  // namespace
}  // namespace zarvo::e2e
