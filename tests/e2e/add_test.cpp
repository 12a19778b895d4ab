// zarvo_add through the real binaries: what line each form queues and that
// the real runner runs exactly that, the lines it refuses and leaves no
// trace of, the runner it starts or finds, and no line left waiting by a
// runner that ends as the line comes.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

// The runners zarvo_add starts leave it, in a session of their own; as
// orphans they come back to this process, which waits for each.
const bool kRunnersComeBack = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

// A line as a runner leaves it once it has run: marked done, padded.
std::string ran(const std::string& line) { return record("**" + line); }

std::string physical(const std::string& dir) { return std::filesystem::canonical(dir).string(); }

// The runner a run of zarvo_add says it started; 0 where it started none.
pid_t startedRunner(const Result& add) {
  static const std::regex kStarted(R"(zarvo_add: queued; started .* \(process ([0-9]+)[,)])");
  std::smatch found;
  return std::regex_search(add.out, found, kStarted) ? static_cast<pid_t>(std::stol(found[1])) : 0;
}

// Waits for the runner |add| started to end, and expects it to end with 0.
void awaitStartedRunner(const Result& add) {
  ASSERT_TRUE(kRunnersComeBack) << "this process cannot take the runners zarvo_add starts back";
  const pid_t runner = startedRunner(add);
  ASSERT_NE(runner, 0) << "zarvo_add started no runner: " << add.out << add.err;
  const int status = finish(runner, "the runner zarvo_add started, to end");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the runner ended with wait status " << status;
}

// A program that writes each of its arguments, each ended by a NUL, to
// args.out in the directory it runs in: what the job's command was given.
constexpr const char* kShowArguments = "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > args.out\n";

struct QuotingRow {
  const char* what;
  std::vector<std::string> words;  // the command, then its arguments
};

class Quoting : public ::testing::TestWithParam<QuotingRow> {};

// Each word comes to the command as it was given, through the real runner
// and the real /bin/sh, which is dash on Debian, not bash.
TEST_P(Quoting, TheCommandGetsExactlyItsWords) {
  const QuotingRow& row = GetParam();
  Sandbox box;
  installStandIn(box, row.words[0], kShowArguments);
  std::vector<std::string> arguments = {"--"};
  arguments.insert(arguments.end(), row.words.begin(), row.words.end());
  RunOptions options;
  options.pathPrefix = box.standIns();
  const Result add = runAdd(box, arguments, options);
  ASSERT_TRUE(add.exited(0)) << add.err;
  awaitStartedRunner(add);
  std::string expected;
  for (std::size_t i = 1; i < row.words.size(); ++i) expected += row.words[i] + '\0';
  EXPECT_EQ(box.read("args.out"), expected);
  const std::vector<std::string> lines = linesOf(box.read("zarvo_batch.lst"));
  ASSERT_EQ(lines.size(), 1u) << box.read("zarvo_batch.lst");
  EXPECT_EQ(lines[0].substr(0, 2), "**") << "the one line is not marked done";
}

const QuotingRow kQuotingRows[] = {
    {"plain words", {"show", "-j4", "all", "a.b/c,d:e+f@g%h"}},
    {"blanks", {"show", "a b", "  before", "after  ", " "}},
    {"quotes", {"show", "it's", "\"q\"", "'", "''"}},
    {"dollars and backquotes", {"show", "$HOME", "$(id)", "`id`", "${x:-y}", "$"}},
    {"globs", {"show", "*", "?", "[a]", "*.lst"}},
    {"separators and redirections", {"show", "a;b", ";", "a|b", "a&b", "&&", "(x)", "<in", ">out", "2>&1"}},
    {"a leading ** in a word", {"show", "**x", "**", "** y"}},
    {"a leading dash in a word", {"show", "-", "--", "-n", "-e"}},
    {"empty words", {"show", "", "x", ""}},
    {"a comment and tildes", {"show", "#x", "a#b", "~", "~root", "x=~"}},
    {"backslashes and a tab", {"show", "a\\b", "\\", "a\tb", "\\n"}},
    {"a backslash and a blank at a word's end", {"show", "a\\ ", "\\ ", " "}},
    {"an assignment as an argument", {"show", "CC=gcc", "=", "a="}},
    {"a command with a leading **", {"**show", "x"}},
    {"a command with a leading dash", {"-show", "x"}},
    {"a command that reads as an assignment", {"A=b", "x"}},
    {"a command that reads as a reserved word", {"if", "then", "fi"}},
};
INSTANTIATE_TEST_SUITE_P(Add, Quoting, ::testing::ValuesIn(kQuotingRows), NamedByWhat());

struct FormRow {
  const char* what;
  std::string queueBefore;  // the queue file's bytes before, "" for none
  std::vector<std::string> arguments;
  std::string input;  // standard input; "" for /dev/null
  std::string out;    // what the jobs wrote to "out"
  std::string queue;  // the queue file as the runner leaves it
};

class Forms : public ::testing::TestWithParam<FormRow> {};

// The line as written: -c, and each line of standard input.
TEST_P(Forms, QueueTheLinesAsWritten) {
  const FormRow& row = GetParam();
  Sandbox box;
  if (!row.queueBefore.empty()) box.write("zarvo_batch.lst", row.queueBefore);
  RunOptions options;
  options.input = row.input;
  const Result add = runAdd(box, row.arguments, options);
  ASSERT_TRUE(add.exited(0)) << add.err;
  EXPECT_EQ(add.err, "");
  awaitStartedRunner(add);
  EXPECT_EQ(box.read("out"), row.out);
  EXPECT_EQ(box.read("zarvo_batch.lst"), row.queue);
}

const FormRow kFormRows[] = {
    {"-c",
     "",
     {"-c", "echo one > out; echo 'two  three' >> out"},
     "",
     "one\ntwo  three\n",
     ran("echo one > out; echo 'two  three' >> out")},
    {"-c with -C", "", {"-C", ".", "-c", "echo one > out"}, "", "one\n", ran("echo one > out")},
    {"standard input",
     "",
     {},
     "echo one >> out\n\necho 'two' >> out\n",
     "one\ntwo\n",
     ran("echo one >> out") + ran("") + ran("echo 'two' >> out")},
    {"standard input whose last line has no line feed",
     "",
     {},
     "echo one >> out\necho two >> out",
     "one\ntwo\n",
     ran("echo one >> out") + ran("echo two >> out")},
    {"a line that begins with a dash",
     "",
     {"-c", "-x 2>/dev/null; echo ran > out"},
     "",
     "ran\n",
     ran("-x 2>/dev/null; echo ran > out")},
    {"a line that begins with a plus",
     "",
     {"-c", "+x 2>/dev/null; echo ran > out"},
     "",
     "ran\n",
     ran("+x 2>/dev/null; echo ran > out")},
    {"a queue file whose last line has no line feed",
     "echo zero >> out",
     {"-c", "echo one >> out"},
     "",
     "zero\none\n",
     ran("echo zero >> out") + ran("echo one >> out")},
};
INSTANTIATE_TEST_SUITE_P(Add, Forms, ::testing::ValuesIn(kFormRows), NamedByWhat());

// Each line of a producer's pipe that stays open is queued, and run, as soon
// as it is whole: the second is written only once the first has run.
TEST(AddInput, EachLineOfAnOpenPipeRunsOnceWhole) {
  Sandbox box;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  RunOptions options;
  options.inChild = [&] {
    dup2(pipeEnds[0], STDIN_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
  };
  options.whileRunning = [&](pid_t) {
    close(pipeEnds[0]);
    const std::string first = "echo one > first\n";
    ASSERT_EQ(write(pipeEnds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // Half a line: nothing of it may be queued yet.
    const std::string half = "echo two";
    ASSERT_EQ(write(pipeEnds[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
    waitFor([&] { return box.read("first") == "one\n"; }, "the first line of the pipe to run");
    EXPECT_EQ(linesOf(box.read("zarvo_batch.lst")).size(), 1u) << box.read("zarvo_batch.lst");
    const std::string rest = " > second\n";
    ASSERT_EQ(write(pipeEnds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    waitFor([&] { return box.read("second") == "two\n"; }, "the second line of the pipe to run");
    close(pipeEnds[1]);
  };
  options.waitedFor = "zarvo_add to end once its standard input has";
  const Result add = runAdd(box, {}, options);
  EXPECT_TRUE(add.exited(0)) << add.err;
  // Every runner it started has ended or ends now.
  for (const std::string& line : linesOf(add.out)) {
    Result one;
    one.out = line;
    if (startedRunner(one) != 0) awaitStartedRunner(one);
  }
  EXPECT_EQ(box.read("zarvo_batch.lst"), ran("echo one > first") + ran("echo two > second"));
}

struct RefusalRow {
  const char* what;
  std::function<void(const Sandbox&)> setUp;
  std::vector<std::string> arguments;
  std::string input;
  int status;
  std::string err;    // %d the directory, %q the queue file, %n the longest line
  std::string entry;  // what stands at the queue's name after (describeEntry)
};

class Refusals : public ::testing::TestWithParam<RefusalRow> {};

// Nothing of the call goes in, nothing is written through the name, and no
// runner is started.
TEST_P(Refusals, LeaveNoTrace) {
  const RefusalRow& row = GetParam();
  Sandbox box;
  if (row.setUp) row.setUp(box);
  RunOptions options;
  options.input = row.input;
  options.waitedFor = "zarvo_add to refuse, without waiting on what stands at the queue's name";
  const Result add = runAdd(box, row.arguments, options);
  EXPECT_TRUE(add.exited(row.status)) << "wait status " << add.status << ": " << add.err;
  std::string err =
      replaced(withPaths(row.err, physical(box.dir)), "%n", std::to_string(sysconf(_SC_PAGESIZE) * 32 - 1));
  EXPECT_EQ(add.err, err);
  EXPECT_EQ(add.out, "");
  EXPECT_EQ(describeEntry(box.path("zarvo_batch.lst")), row.entry);
  EXPECT_FALSE(box.exists("zarvo_batch.log")) << "a runner was started";
  if (box.exists("elsewhere")) {
    EXPECT_EQ(box.read("elsewhere"), "echo before\n");
  }
}

// What zarvo_add says of a line that ends in a blank a backslash escapes.
const std::string kEscapedBlankText =
    "ends in a blank after a backslash, and would not run as written: the runner drops a line's trailing "
    "blanks, which leaves the backslash at its end (put the blank in quotes: ' ')\n";

std::string longLine() {
  return "echo " + std::string(static_cast<std::size_t>(sysconf(_SC_PAGESIZE) * 32 - 5), 'x');
}

const RefusalRow kRefusalRows[] = {
    {"a line feed in -c",
     nullptr,
     {"-c", "echo a\nrm -f x"},
     "",
     3,
     "zarvo_add: -c not queued: the line holds a line feed, and would be two lines of the queue\n",
     "missing"},
    {"a line feed in a word",
     nullptr,
     {"echo", "a\nb"},
     "",
     3,
     "zarvo_add: the command not queued: the line holds a line feed, and would be two lines of the queue\n",
     "missing"},
    {"a line of standard input one byte too long",
     nullptr,
     {},
     longLine() + "\n",
     3,
     "zarvo_add: standard input, line 1 not queued: the line is longer than the job's shell takes, and would "
     "never run (at most %n bytes)\n",
     "file: "},
    {"a line of standard input too long to be whole",
     nullptr,
     {},
     longLine() + longLine(),
     3,
     "zarvo_add: standard input, line 1 not queued: the line is longer than the job's shell takes, and would "
     "never run (at most %n bytes)\n",
     "file: "},
    {"a command too long once quoted",
     nullptr,
     {"echo", "'" + longLine().substr(7)},
     "",
     3,
     "zarvo_add: the command not queued: the line is longer than the job's shell takes, and would never run "
     "(at most %n bytes)\n",
     "missing"},
    {"a -c line marked done",
     nullptr,
     {"-c", "**echo a"},
     "",
     3,
     "zarvo_add: -c not queued: the line begins with **, and would count as done and never run\n",
     "missing"},
    {"a NUL in the first line of standard input",
     nullptr,
     {},
     std::string("echo a\0b\n", 9),
     3,
     "zarvo_add: standard input, line 1 not queued: the line holds a NUL byte, which no shell line can\n",
     "file: "},
    // The runner drops a line's trailing blanks: "echo a\\ " would run as
    // "echo a\\", and say "a\\" for "a ".
    {"a -c line that ends in a blank after a backslash",
     nullptr,
     {"-c", "echo a\\ "},
     "",
     3,
     "zarvo_add: -c not queued: the line " + kEscapedBlankText,
     "missing"},
    {"a line of standard input that ends in blanks after a backslash",
     nullptr,
     {},
     "echo a\\   \n",
     3,
     "zarvo_add: standard input, line 1 not queued: the line " + kEscapedBlankText,
     "file: "},
    // A line that ends in CR LF loses the return first, and then the
    // blanks before it, as a line of a queue file written so does.
    {"a -c line that ends in a blank after a backslash, then a carriage return",
     nullptr,
     {"-c", "echo a\\ \r"},
     "",
     3,
     "zarvo_add: -c not queued: the line " + kEscapedBlankText,
     "missing"},
    {"a line of standard input that ends in a blank after a backslash, then CR LF",
     nullptr,
     {},
     "echo a\\ \r\n",
     3,
     "zarvo_add: standard input, line 1 not queued: the line " + kEscapedBlankText,
     "file: "},
    {"a queue name that is a link",
     [](const Sandbox& box) {
       box.write("elsewhere", "echo before\n");
       EXPECT_EQ(symlink("elsewhere", box.path("zarvo_batch.lst").c_str()), 0);
     },
     {"-c", "echo a"},
     "",
     4,
     "zarvo_add: %q is a symbolic link, not a queue file: nothing written\n",
     "link to elsewhere"},
    {"a queue name that is a link to nowhere",
     [](const Sandbox& box) { EXPECT_EQ(symlink("nowhere", box.path("zarvo_batch.lst").c_str()), 0); },
     {"-c", "echo a"},
     "",
     4,
     "zarvo_add: %q is a symbolic link, not a queue file: nothing written\n",
     "link to nowhere"},
    {"a queue name that is a FIFO",
     [](const Sandbox& box) { mkfifo(box.path("zarvo_batch.lst").c_str(), 0666); },
     {"-c", "echo a"},
     "",
     4,
     "zarvo_add: %q is a FIFO, not a queue file: nothing written\n",
     "fifo"},
    {"a queue name that is a directory",
     [](const Sandbox& box) { mkdir(box.path("zarvo_batch.lst").c_str(), 0755); },
     {"-c", "echo a"},
     "",
     4,
     "zarvo_add: %q is a directory, not a queue file: nothing written\n",
     "directory"},
    {"an unknown option",
     nullptr,
     {"-x", "echo"},
     "",
     2,
     "zarvo_add: unknown option (a command that begins with '-' goes after --)\n"
     "usage: zarvo_add [-C DIR] [-c LINE | COMMAND [ARG...]]\n",
     "missing"},
    {"a command after -c",
     nullptr,
     {"-c", "echo a", "echo"},
     "",
     2,
     "zarvo_add: -c takes the whole line: no command after it\n"
     "usage: zarvo_add [-C DIR] [-c LINE | COMMAND [ARG...]]\n",
     "missing"},
    {"a directory that is not there",
     nullptr,
     {"-C", "absent", "-c", "echo a"},
     "",
     2,
     "zarvo_add: absent: No such file or directory\n",
     "missing"},
};
INSTANTIATE_TEST_SUITE_P(Add, Refusals, ::testing::ValuesIn(kRefusalRows), NamedByWhat());

// A bad line of standard input stops the reading there: the lines before it
// stay queued (and run, as each went in whole as soon as it was), it and
// those after it are not queued.
TEST(AddInput, LinesBeforeABadOneStay) {
  Sandbox box;
  RunOptions options;
  options.input = std::string("echo one >> out\necho two\0 >> out\necho three >> out\n", 50);
  const Result add = runAdd(box, {}, options);
  EXPECT_TRUE(add.exited(3)) << add.err;
  EXPECT_EQ(
      add.err,
      "zarvo_add: standard input, line 2 not queued: the line holds a NUL byte, which no shell line can\n");
  awaitStartedRunner(add);
  EXPECT_EQ(box.read("out"), "one\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), ran("echo one >> out"));
}

// Where no runner holds the queue, one is started, beside zarvo_add's own
// binary, in the queue's directory, its output appended to the log there,
// and zarvo_add says so in one line.
TEST(AddStart, StartsTheRunnerBesideItWithALog) {
  Sandbox box;
  box.write("zarvo_batch.log", "an earlier run\n");
  const std::string queue = box.path("q");
  ASSERT_EQ(mkdir(queue.c_str(), 0755), 0);
  const Result add = runAdd(box, {"-C", "q", "--", "sh", "-c", "pwd > where; echo said"});
  ASSERT_TRUE(add.exited(0)) << add.err;
  const std::string runner =
      physical(std::filesystem::path(addPath()).parent_path().string()) + "/zarvo_executor";
  const std::regex said("zarvo_add: queued; started " +
                        std::regex_replace(runner, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        R"( \(process [0-9]+\) in q, output appended to q/zarvo_batch\.log
)");
  EXPECT_TRUE(std::regex_match(add.out, said)) << add.out;
  awaitStartedRunner(add);
  EXPECT_EQ(box.read("q/where"), physical(queue) + "\n");
  const std::string line = "sh -c 'pwd > where; echo said'";
  // The runner's echo of the line, marked, then the job's own output.
  EXPECT_EQ(box.read("q/zarvo_batch.log"), marked(line) + "said\n");
  EXPECT_EQ(box.read("zarvo_batch.log"), "an earlier run\n");
}

// Where a runner holds the queue, none is started: the holder runs the line.
TEST(AddStart, ARunnerHoldingTheQueueTakesTheLine) {
  // Where the holder's output goes, zarvo_add says, where it is a file: a
  // pipe, as the harness gives, has no name to say.
  struct Output {
    const char* what;
    const char* file;  // the runner's standard output; nullptr for the harness's pipe
  };
  for (const Output& output : {Output{"into a pipe", nullptr}, Output{"into a file", "runner.out"}}) {
    SCOPED_TRACE(output.what);
    Sandbox box;
    box.write("zarvo_batch.lst",
              "touch started; i=0; until [ -e go ] || [ $i -ge 6000 ]; do sleep 0.01; i=$((i+1)); done\n");
    const std::string file = output.file != nullptr ? physical(box.dir) + "/" + output.file : "";
    Result add;
    RunOptions options;
    options.waitedFor = "the runner to run its first job and the added line";
    if (output.file != nullptr) {
      options.collectOutput = false;
      options.inChild = [&] {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) failInChild("the runner's output file");
      };
    }
    options.whileRunning = [&](pid_t runner) {
      waitFor([&] { return box.exists("started"); }, "the runner's first job to start");
      add = runAdd(box, {"-c", "echo added > added"});
      box.write("go", "");
      EXPECT_EQ(add.out, "zarvo_add: queued; process " + std::to_string(runner) + " on host " + hostName() +
                             " runs the queue" + (file.empty() ? "" : ", output to " + file) + "\n");
    };
    const Result run = runRunner(box, options);
    EXPECT_TRUE(run.exited(0)) << run.err;
    EXPECT_TRUE(add.exited(0)) << add.err;
    EXPECT_EQ(add.err, "");
    EXPECT_FALSE(box.exists("zarvo_batch.log")) << "a second runner was started";
    EXPECT_EQ(box.read("added"), "added\n");
  }
}

// A runner that cannot start is an error, with its own diagnostic shown;
// the line stays queued for the next runner.
TEST(AddStart, ARunnerThatCannotRunTheQueueIsReported) {
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  // A directory the runner may not write, with a queue file and a log it may.
  const std::string queue = box.path("q");
  ASSERT_EQ(mkdir(queue.c_str(), 0755), 0);
  box.write("q/zarvo_batch.lst", "");
  box.write("q/zarvo_batch.log", "");
  ASSERT_EQ(chmod(box.path("q/zarvo_batch.lst").c_str(), 0666), 0);
  ASSERT_EQ(chmod(box.path("q/zarvo_batch.log").c_str(), 0666), 0);
  // The log is the adder's own, as one it made itself would be.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(box.path("q/zarvo_batch.log").c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
  }
  ASSERT_EQ(chmod(queue.c_str(), 0555), 0);
  RunOptions options;
  options.asOrdinaryUser = true;
  options.cwd = queue;
  const Result add = runAdd(box, {"-c", "echo a"}, options);
  EXPECT_TRUE(add.exited(5)) << add.err;
  const std::string here = physical(queue);
  const std::regex said(
      "zarvo_add: queued, but the runner .*/zarvo_executor \\(process [0-9]+\\) ended with status 9; "
      "it said, in " +
      here +
      "/zarvo_batch.log:\nzarvo: Permission denied\nzarvo: severe \\(9\\): "
      "permission to access file denied, unit 111, file " +
      here + "/tmp_zarvo_batch.lst\n(.|\n)*");
  EXPECT_TRUE(std::regex_match(add.err, said)) << add.err;
  EXPECT_EQ(box.read("q/zarvo_batch.lst"), "echo a\n");
}

// The runner's log holds every job's output: it is the adder's own regular
// file, no more open than the queue file, or no runner is started. A log
// another user put there (in a directory others may write) is not written;
// one made anew takes the queue file's mode, and one of the adder's that is
// more open is narrowed to it.
struct LogRow {
  const char* what;
  mode_t queueMode;
  std::function<std::string(const Sandbox&)> plant;  // puts a log there; says why it cannot, else ""
  int status;
  mode_t logMode;     // the log's mode afterwards
  bool ran;           // whether a runner ran the line
  std::string err{};  // zarvo_add's standard error, %d the queue's directory
};

const LogRow kLogRows[] = {
    {.what = "another user's, open to all: not written, no runner",
     .queueMode = 0600,
     .plant = [](const Sandbox& box) -> std::string {
       if (geteuid() != 0) return "only root can give the log to another user here";
       box.write("zarvo_batch.log", "");
       if (chown(box.path("zarvo_batch.log").c_str(), kOrdinaryUserId, kOrdinaryUserId) != 0 ||
           chmod(box.path("zarvo_batch.log").c_str(), 0666) != 0)
         return std::string("cannot give the log to uid 65534: ") + std::strerror(errno);
       return "";
     },
     .status = 5,
     .logMode = 0666,
     .ran = false,
     .err = "zarvo_add: queued, but no runner started: its log %d/zarvo_batch.log is another user's (uid "
            "65534): "
            "it is not written; have it removed, or run zarvo_executor there with its output elsewhere\n"},
    {.what = "made anew beside a private queue: private too",
     .queueMode = 0600,
     .plant = [](const Sandbox&) { return std::string(); },
     .status = 0,
     .logMode = 0600,
     .ran = true},
    {.what = "the adder's own, more open than the queue: narrowed to it",
     .queueMode = 0640,
     .plant =
         [](const Sandbox& box) {
           box.write("zarvo_batch.log", "");
           return chmod(box.path("zarvo_batch.log").c_str(), 0666) == 0 ? std::string()
                                                                        : std::string("cannot chmod the log");
         },
     .status = 0,
     .logMode = 0640,
     .ran = true},
};

class Log : public ::testing::TestWithParam<LogRow> {};

TEST_P(Log, IsTheAddersOwnAndNoMoreOpenThanTheQueue) {
  const LogRow& c = GetParam();
  Sandbox box;
  box.write("zarvo_batch.lst", "");
  ASSERT_EQ(chmod(box.path("zarvo_batch.lst").c_str(), c.queueMode), 0);
  if (std::string why = c.plant(box); !why.empty()) GTEST_SKIP() << why;
  RunOptions options;
  options.inChild = [] { umask(022); };
  const Result add = runAdd(box, {"-c", "echo a"}, options);
  EXPECT_TRUE(add.exited(c.status)) << add.out << add.err;
  if (c.ran) {
    awaitStartedRunner(add);
    EXPECT_EQ(box.read("zarvo_batch.log"), marked("echo a") + "a\n");
    EXPECT_EQ(add.err, "");
  } else {
    EXPECT_EQ(startedRunner(add), 0) << add.out;
    EXPECT_EQ(box.read("zarvo_batch.log"), "");
    EXPECT_EQ(add.err, std::regex_replace(c.err, std::regex("%d"), physical(box.dir)));
    EXPECT_EQ(box.read("zarvo_batch.lst"), "echo a\n") << "the line is not queued";
  }
  struct stat st;
  ASSERT_EQ(lstat(box.path("zarvo_batch.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, c.logMode);
}

INSTANTIATE_TEST_SUITE_P(Add, Log, ::testing::ValuesIn(kLogRows), NamedByWhat());

// Started with a standard descriptor closed (a cron line's >&-, a parent
// that closed its own), zarvo_add must not take that number for a file of
// its own: its words would go into the queue file as a line, or the runner
// would start in no directory. The line goes in alone and runs.
struct ClosedRow {
  const char* what;
  std::vector<int> closed;
};

const ClosedRow kClosedRows[] = {
    {"standard input", {STDIN_FILENO}},
    {"standard output", {STDOUT_FILENO}},
    {"standard error", {STDERR_FILENO}},
    {"standard output and error", {STDOUT_FILENO, STDERR_FILENO}},
    {"all three", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
};

class ClosedDescriptors : public ::testing::TestWithParam<ClosedRow> {};

TEST_P(ClosedDescriptors, LeaveTheQueueFileTheLineAlone) {
  const ClosedRow& c = GetParam();
  Sandbox box;
  RunOptions options;
  options.collectOutput = false;
  options.inChild = [&] {
    for (const int fd : c.closed) close(fd);
  };
  const Result add = runAdd(box, {"-c", "echo a"}, options);
  EXPECT_TRUE(add.exited(0)) << "zarvo_add ended with wait status " << add.status;
  ASSERT_TRUE(waitFor([&] { return box.read("zarvo_batch.log") == marked("echo a") + "a\n"; },
                      "the runner zarvo_add started to run the line into its log"))
      << box.read("zarvo_batch.log");
  // The line alone, marked and padded; a line of zarvo_add's words would
  // stand after it.
  static const std::regex kRunAlone(R"(\*\*echo a +\n)");
  EXPECT_TRUE(std::regex_match(box.read("zarvo_batch.lst"), kRunAlone)) << box.read("zarvo_batch.lst");
}

INSTANTIATE_TEST_SUITE_P(Add, ClosedDescriptors, ::testing::ValuesIn(kClosedRows), NamedByWhat());

// No runner to be found: an error, and the line stays queued.
TEST(AddStart, NoRunnerToBeFoundIsReported) {
  Sandbox box;
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (access((std::string(dir) + "/zarvo_executor").c_str(), X_OK) == 0)
      GTEST_SKIP() << "a zarvo_executor is installed in " << dir << ", which every run's PATH holds";
  }
  // A copy of zarvo_add alone, with nothing beside it.
  const std::string alone = box.path("alone");
  ASSERT_EQ(mkdir(alone.c_str(), 0755), 0);
  std::filesystem::copy_file(addPath(), alone + "/zarvo_add");
  ASSERT_EQ(chmod((alone + "/zarvo_add").c_str(), 0755), 0);
  const std::string add =
      shell("cd '" + box.dir + "' && PATH=/usr/bin:/bin ./alone/zarvo_add -c 'echo a' 2>&1; echo $?");
  EXPECT_EQ(add,
            "zarvo_add: queued, but no runner started: no zarvo_executor beside zarvo_add's own binary or on "
            "PATH\n5\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), "echo a\n");
}

// The lost wake-up: the runner has found nothing pending and let go of its
// lock file, and is stopped there (strace delivers SIGSTOP as it removes the
// lock file) while zarvo_add appends and, finding it holding the queue
// still, starts none. Let go on, the runner must run the line before it
// ends.
TEST(AddWakeUp, ARunnerEndingAsTheLineComesRunsIt) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  box.write("zarvo_batch.lst", "echo $PPID > runner\n");
  Result add;
  RunOptions options;
  // Beside the sandbox: strace says there when the runner is stopped.
  const std::string trace = box.dir + ".trace";
  options.launcher = {"strace",
                      "-o",
                      trace,
                      "-P",
                      "zarvo_batch.lock",
                      "-e",
                      "trace=unlinkat",
                      "-e",
                      "inject=unlinkat:signal=SIGSTOP:when=1",
                      "--"};
  options.inChild = noLeakCheckUnderTrace;
  options.waitedFor = "the runner, stopped as it let go of the queue, to end once let go on";
  options.whileRunning = [&](pid_t) {
    waitFor([&] { return notedPid(box, "runner") != 0; }, "the runner's one job to note its process");
    const pid_t runner = notedPid(box, "runner");
    // Stopped for good, not only at a system call the tracer looks at.
    waitFor([&] { return readFile(trace).find("--- stopped by SIGSTOP ---") != std::string::npos; },
            "the runner to stop as it removes its lock file");
    add = runAdd(box, {"-c", "echo added > added"});
    kill(runner, SIGCONT);
  };
  const Result run = runRunner(box, options);
  EXPECT_TRUE(run.exited(0)) << run.err;
  EXPECT_TRUE(add.exited(0)) << add.err;
  EXPECT_EQ(startedRunner(add), 0) << "the runner was not holding the queue: " << add.out;
  EXPECT_EQ(box.read("added"), "added\n") << "the line was left waiting";
  EXPECT_EQ(box.read("zarvo_batch.lst"), ran("echo $PPID > runner") + ran("echo added > added"));
  unlink(trace.c_str());
}

// A runner that has let go of its lock, finds the queue file changed and
// meets another runner holding the queue leaves it to that one, which read
// the file after taking it: it ends as a run with nothing pending does,
// with 0 and no word, not with 52 (strace stops it just after it has let go
// of the directory's lock, the last of its locks; meanwhile a line is
// appended and a second runner takes the queue).
TEST(AddWakeUp, ARunnerThatFindsAnotherHoldingTheQueueLeavesItQuietly) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  box.write("zarvo_batch.lst", "echo $PPID > runner\n");
  const std::string trace = box.dir + ".trace";
  Result second;
  RunOptions options;
  options.launcher = {"strace", "-o", trace, "-e", "trace=flock", "-e", "inject=flock:signal=SIGSTOP:when=2",
                      "--"};
  options.inChild = noLeakCheckUnderTrace;
  options.waitedFor = "the first runner, stopped as it let go of the queue, to end once let go on";
  options.whileRunning = [&](pid_t) {
    waitFor([&] { return readFile(trace).find("--- stopped by SIGSTOP ---") != std::string::npos; },
            "the first runner to stop as it lets go of the directory's lock");
    const pid_t first = notedPid(box, "runner");
    ASSERT_NE(first, 0);
    std::ofstream(box.path("zarvo_batch.lst"), std::ios::app)
        << "touch started; i=0; until [ -e go ] || [ $i -ge 6000 ]; do sleep 0.01; i=$((i+1)); done; echo B "
           ">> log\n";
    RunOptions holding;
    holding.waitedFor = "the second runner to run the appended line";
    holding.whileRunning = [&](pid_t) {
      waitFor([&] { return box.exists("started"); }, "the second runner to start the appended line");
      kill(first, SIGCONT);
      waitFor([&] { return readFile(trace).find("+++ exited with") != std::string::npos; },
              "the first runner to end while the second holds the queue");
      box.write("go", "");
    };
    second = runRunner(box, holding);
  };
  const Result run = runRunner(box, options);
  EXPECT_TRUE(run.exited(0)) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(second.exited(0)) << second.err;
  EXPECT_EQ(box.read("log"), "B\n");
  EXPECT_FALSE(box.exists("zarvo_batch.lock"));
  unlink(trace.c_str());
}

// Adds that come as fast as they can against runners that keep ending: each
// waits for the line before it to have run, so that it comes as that line's
// runner finds nothing more and ends. Every line runs, once, without
// waiting for a later add (ZARVO_ADD_TRIALS lines, more in the soak).
TEST(AddWakeUp, ManyAddsAgainstRunnersThatKeepEnding) {
  ASSERT_TRUE(kRunnersComeBack);
  const char* trials = std::getenv("ZARVO_ADD_TRIALS");
  const int count = trials != nullptr ? std::atoi(trials) : 200;
  Sandbox box;
  std::string expected;
  for (int i = 1; i <= count; ++i) {
    const std::string line = "echo " + std::to_string(i) + " >> log";
    const Result add = runAdd(box, {"-c", line});
    ASSERT_TRUE(add.exited(0)) << "add " << i << ": " << add.err;
    expected += std::to_string(i) + "\n";
    ASSERT_TRUE(
        waitFor([&] { return box.read("log") == expected; }, "line " + std::to_string(i) + " to run"));
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  waitFor(
      [] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
      },
      "every runner the adds started to end");
}

}  // namespace
}  // namespace zarvo::e2e
