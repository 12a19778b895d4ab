// Whole runs of the real binary on the main paths of a queue.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

using namespace std::string_literals;

TEST(Runner, RunsPendingLinesInOrderAndMarksThem) {
  Sandbox box;
  box.write("zarvo_batch.lst", "echo A\n**echo done\necho B\n");
  Result r = runRunner(box);
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(r.out, marked("echo A") + "A\n" + marked("echo B") + "B\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**echo A") + record("**echo done") + record("**echo B"));
  EXPECT_FALSE(box.exists("tmp_zarvo_batch.lst"));
}

// Whole runs that end normally: what standard output and the queue file
// hold at the end, byte for byte.
struct TypicalQueue {
  const char* what;
  std::optional<std::string> queue;  // none: no queue file
  std::optional<std::string> stale;  // a temporary file left from before
  std::string out;
  std::string left;  // "<missing>" when there is no queue file at the end
};

const std::string kAppend = "echo 'echo second' >> zarvo_batch.lst";

// Done lines as passes leave them, |count| of them: 201 bytes each, so that
// some run over the 64 KiB blocks the queue file is read in.
std::string doneLines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += record("**: " + std::to_string(i));
  return lines;
}
const std::string kLongJob = "echo " + std::string(300, 'l') + " >/dev/null";
const std::string kLongDone = "**" + std::string(70000, 'd');

const TypicalQueue kTypicalQueues[] = {
    {"no queue file: the message, nothing created", std::nullopt, std::nullopt, kMissingMessage, "<missing>"},
    {"empty queue file: no job, still empty", "", std::nullopt, "", ""},
    {"all lines done: rewritten at 200 columns, CR LF too", "**a\n**b\r\n** c", std::nullopt, "",
     record("**a") + record("**b") + record("** c")},
    {"an empty line is pending and runs as nothing", "\necho B\n", std::nullopt,
     marked("") + marked("echo B") + "B\n", record("**") + record("**echo B")},
    {"a blank before ** is pending and runs with its blank", " ** 2>/dev/null; echo ran\n", std::nullopt,
     marked(" ** 2>/dev/null; echo ran") + "ran\n", record("** ** 2>/dev/null; echo ran")},
    {"a single * is pending", "*nomatch* 2>/dev/null; echo ran\n**x\n", std::nullopt,
     marked("*nomatch* 2>/dev/null; echo ran") + "ran\n",
     record("***nomatch* 2>/dev/null; echo ran") + record("**x")},
    {"a job that appends a line: it runs in a later pass", kAppend + "\n", std::nullopt,
     marked(kAppend) + marked("echo second") + "second\n", record("**" + kAppend) + record("**echo second")},
    {"a job that deletes the queue: the message ends the run", "rm zarvo_batch.lst\necho never\n",
     std::nullopt, marked("rm zarvo_batch.lst") + kMissingMessage, "<missing>"},
    {"failing, unknown and killed jobs are ignored",
     "false\nno_such_command_zarvo 2>/dev/null\nkill -9 $$\necho after\n", std::nullopt,
     marked("false") + marked("no_such_command_zarvo 2>/dev/null") + marked("kill -9 $$") +
         marked("echo after") + "after\n",
     record("**false") + record("**no_such_command_zarvo 2>/dev/null") + record("**kill -9 $$") +
         record("**echo after")},
    {"a stale temporary file is replaced", "echo A\n", std::string(50 * 201, 'o'), marked("echo A") + "A\n",
     record("**echo A")},
    {"a stale temporary file with an empty queue", "", "old line\n", "", ""},
    {"a marked short line comes back to 200 columns", marked("echo m"), std::nullopt, "", record("**echo m")},
    {"a long done line stays whole", "**" + std::string(300, 'm') + "  \n", std::nullopt, "",
     "**" + std::string(300, 'm') + "\n"},
    {"done lines over many blocks, a line longer than a block, CR LF, long and short lines pending",
     doneLines(700) + "echo A\n" + doneLines(400) + kLongJob + "\n" + kLongDone + "\r\n" + doneLines(330) +
         "**" + std::string(250, 'm') + "  \r\n" + kLongJob + "\n" + "echo B\n" + doneLines(3) + "**: last",
     std::nullopt, marked("echo A") + "A\n" + marked(kLongJob) + marked(kLongJob) + marked("echo B") + "B\n",
     doneLines(700) + record("**echo A") + doneLines(400) + "**" + kLongJob + "\n" + kLongDone + "\n" +
         doneLines(330) + "**" + std::string(250, 'm') + "\n" + "**" + kLongJob + "\n" + record("**echo B") +
         doneLines(3) + record("**: last")},
};

class WholeRun : public ::testing::TestWithParam<TypicalQueue> {};

TEST_P(WholeRun, OfATypicalQueue) {
  const TypicalQueue& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  if (c.queue) box.write("zarvo_batch.lst", *c.queue);
  if (c.stale) box.write("tmp_zarvo_batch.lst", *c.stale);
  Result r = runRunner(box);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("zarvo_batch.lst"), c.left);
  EXPECT_FALSE(box.exists("tmp_zarvo_batch.lst"));
}

INSTANTIATE_TEST_SUITE_P(Runner, WholeRun, ::testing::ValuesIn(kTypicalQueues), NamedByWhat());

TEST(Runner, MissingQueueMessageIsExactly36Bytes) {
  Sandbox box;
  Result r = runRunner(box);
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(r.out.size(), 36u);
  EXPECT_EQ(r.out, kMissingMessage);
  EXPECT_EQ(shell("ls -A '" + box.dir + "'"), "");
}

// The job cats its own shell's command line, which shows byte for byte what
// reached the shell. The ";:" keeps the shell from replacing itself with cat.
const std::string kSeen = "cat /proc/$$/cmdline >seen;:";
const std::string y5000(5000, 'y');

struct JobLine {
  const char* what;
  std::string line;  // as it stands in the queue file, without its line feed
  std::string shellSees;
};

const JobLine kJobLines[] = {
    {"tabs at the end reach the shell", kSeen + "\t\t", kSeen + "\t\t"},
    {"trailing blanks are dropped", kSeen + "    ", kSeen},
    {"a tab stops the dropping", kSeen + " \t  ", kSeen + " \t"},
    {"leading and inner blanks stay", "  " + kSeen + "  #  x", "  " + kSeen + "  #  x"},
    {"a NUL ends the command", kSeen + " #\0; rm zarvo_batch.lst"s, kSeen + " #"},
    {"a carriage return in the middle stays", kSeen + " #\rx\r", kSeen + " #\rx"},
    {"bytes above 127 stay", kSeen + " #\xc3\xa9\xff", kSeen + " #\xc3\xa9\xff"},
    {"a line of 5000 bytes runs whole", kSeen + " #" + y5000, kSeen + " #" + y5000},
    {"a long line loses only its trailing blanks", kSeen + " #" + y5000 + "  x   ",
     kSeen + " #" + y5000 + "  x"},
};

class Job : public ::testing::TestWithParam<JobLine> {};

TEST_P(Job, ReachesTheShellExactly) {
  const JobLine& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  box.write("zarvo_batch.lst", c.line + "\n");
  Result r = runRunner(box);
  std::string asRead = c.line.back() == '\r' ? c.line.substr(0, c.line.size() - 1) : c.line;
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, marked(asRead));
  EXPECT_EQ(box.read("seen"), std::string("sh\0-c\0", 6) + c.shellSees + std::string(1, '\0'));
  // The queue file keeps every byte of the line, the part after a NUL too.
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**" + asRead));
}

INSTANTIATE_TEST_SUITE_P(Runner, Job, ::testing::ValuesIn(kJobLines), NamedByWhat());

// With standard output on a file, the echo line is in the file before the
// job writes after it: nothing is held back in the runner.
struct OutputFile {
  const char* what;
  int flags;
  std::string before;
};

const OutputFile kOutputFiles[] = {
    {"a new file", O_WRONLY | O_CREAT | O_TRUNC, ""},
    {"a file opened for appending", O_WRONLY | O_CREAT | O_APPEND, "earlier output\n"},
};

class StandardOutputToAFile : public ::testing::TestWithParam<OutputFile> {};

TEST_P(StandardOutputToAFile, HasEachJobsOutputAfterItsEcho) {
  const OutputFile& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  box.write("zarvo_batch.lst", "echo A\nprintf B\n");
  box.write("out.txt", c.before);
  std::string outPath = box.path("out.txt");
  RunOptions options;
  options.collectOutput = false;
  options.inChild = [&] {
    int fd = open(outPath.c_str(), c.flags, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) failInChild("cannot put standard output on out.txt");
    close(fd);
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("out.txt"), c.before + marked("echo A") + "A\n" + marked("printf B") + "B");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**echo A") + record("**printf B"));
}

INSTANTIATE_TEST_SUITE_P(Runner, StandardOutputToAFile, ::testing::ValuesIn(kOutputFiles), NamedByWhat());

// The system hands no single argument of 32 pages or more to a program, so
// such a line is marked done, as a failing command's would be, the runner
// says which line it did not run and why, and the run goes on.
const std::size_t kLimit = 32 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

struct LongCommand {
  const char* what;
  std::size_t length;
  bool runs;
  // How the line begins, and how the warning shows that.
  std::string begins = ": >ran #";
  std::string shown = "";
};

const LongCommand kLongCommands[] = {
    {"one byte short of the limit runs", kLimit - 1, true},
    {"at the limit it cannot start", kLimit, false},
    {"far beyond it cannot start", 3 * kLimit, false},
    // Shown harmlessly on the terminal that shows the warning: no byte below
    // 32, 127, nor one above (an 8-bit CSI, 0x9b, the bytes of a character).
    {"its beginning is shown with no byte that acts on a terminal", kLimit, false,
     ": >ran #\x1b[2J\x9b"
     "2J\x7f\xc3\xa9\x85",
     ": >ran #?[2J?2J????"},
};

class CommandTooLongForTheShell : public ::testing::TestWithParam<LongCommand> {};

TEST_P(CommandTooLongForTheShell, IsMarkedDoneAndTheRunGoesOn) {
  const LongCommand& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  std::string job = c.begins;
  job += std::string(c.length - job.size(), 'x');
  const std::string shown =
      c.shown.empty() ? job.substr(0, 60) : c.shown + job.substr(c.begins.size(), 60 - c.begins.size());
  box.write("zarvo_batch.lst", job + "\necho next\n");
  Result r = runRunner(box);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.err, c.runs ? ""
                          : "zarvo: warning (62): job not run, its line is too long for the shell (" +
                                std::to_string(c.length) + " bytes, \"" + shown + "...\"), unit 110, file " +
                                box.path("zarvo_batch.lst") + "\n");
  EXPECT_EQ(r.out, "**" + job + "\n" + marked("echo next") + "next\n");
  EXPECT_EQ(box.read("zarvo_batch.lst"), "**" + job + "\n" + record("**echo next"));
  EXPECT_EQ(box.exists("ran"), c.runs);
}

INSTANTIATE_TEST_SUITE_P(Runner, CommandTooLongForTheShell, ::testing::ValuesIn(kLongCommands),
                         NamedByWhat());

// "rm" runs while the queue file is open and "mv" while the runner holds on
// to it; neither they nor the job may inherit a descriptor of the runner.
// Every line of the pass's copy goes to the system in one write of its own,
// whole: done lines as they stand, short or pending ones padded to their
// record, the marked line; none waits in the runner for the lines after it.
TEST(Runner, EveryLineOfTheCopyGoesInAWriteOfItsOwn) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  std::string queue;
  // Done lines over more than one read block, then a pending line and lines after it.
  for (int i = 0; i < 700; ++i) queue += record("**echo done " + std::to_string(i));
  queue += "**a short done line\n";
  queue += "echo A >> log\n";
  queue += "echo B\n";
  for (int i = 0; i < 10; ++i) queue += record("**echo after " + std::to_string(i));
  box.write("zarvo_batch.lst", queue);
  char real[PATH_MAX];
  const std::string dir = realpath(box.dir.c_str(), real) != nullptr ? real : box.dir;
  RunOptions options;
  options.launcher = {"strace", "-qq", "-o", box.path("trace"), "-P", dir + "/tmp_zarvo_batch.lst",
                      "-s",     "300", "-e", "trace=write",     "-e", "signal=none"};
  options.inChild = noLeakCheckUnderTrace;
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  // Three passes: the one that runs A, the one that runs B and the last,
  // which finds nothing pending.
  const std::vector<std::string> calls = linesOf(box.read("trace"));
  const std::vector<std::string> lines = linesOf(queue);
  ASSERT_EQ(calls.size(), 3 * lines.size()) << box.read("trace");
  for (const std::string& call : calls) {
    // write(4, "...\n", N) = N: each a line ended by its line feed, written whole.
    const std::size_t equals = call.rfind(") = ");
    const std::size_t comma = call.rfind(", ", equals);
    ASSERT_NE(equals, std::string::npos) << call;
    ASSERT_NE(comma, std::string::npos) << call;
    const std::string asked = call.substr(comma + 2, equals - comma - 2);
    EXPECT_EQ(call.substr(equals + 4), asked) << call;
    EXPECT_NE(call.find("\\n\""), std::string::npos) << "a write that does not end a line: " << call;
  }
}

TEST(Runner, ShellCommandsInheritNoDescriptorOfTheRunner) {
  Sandbox box;
  for (const std::string name : {"rm", "mv"}) {
    installStandIn(box, name, "ls -l /proc/$$/fd > \"$0.fds\"\nexec /bin/" + name + " \"$@\"");
  }
  box.write("zarvo_batch.lst", "ls -l /proc/$$/fd > job.fds;:\n");
  box.write("tmp_zarvo_batch.lst", "stale\n");
  RunOptions options;
  options.pathPrefix = box.standIns();
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.err, "");
  for (const char* listing : {"bin/rm.fds", "bin/mv.fds", "job.fds"}) {
    SCOPED_TRACE(listing);
    std::string fds = box.read(listing);
    EXPECT_NE(fds, "<missing>");
    EXPECT_EQ(fds.find("zarvo_batch.lst"), std::string::npos) << fds;
  }
}

}  // namespace
}  // namespace zarvo::e2e
