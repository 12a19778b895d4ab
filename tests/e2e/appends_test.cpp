// Lines appended to the queue file while a pass rewrites it. A stand-in "mv"
// first on PATH does the appending at the one moment that matters, after the
// pass has read the queue file and around the real /bin/mv that replaces it,
// so every case lands in the window deterministically.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

std::string repeated(const std::string& line, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += line;
  return all;
}

// Done lines long enough that the carried tail spans several read blocks.
const std::string kFiller = "**carried " + std::string(150, 'f');

struct Growth {
  const char* what;
  std::string queue;
  std::string before;      // shell run by the stand-in before the real mv
  std::string after = "";  // ... and after it
  std::string out;
  std::string log;
  std::string left;
};

const Growth kGrowths[] = {
    {.what = "a job was chosen: the appended line runs in the next pass",
     .queue = "echo A >> log\n",
     .before = "echo 'echo B >> log' >> zarvo_batch.lst",
     .out = marked("echo A >> log") + marked("echo B >> log"),
     .log = "A\nB\n",
     .left = record("**echo A >> log") + record("**echo B >> log")},
    {.what = "no job was chosen: the carried line starts another pass",
     .queue = "**done\n",
     .before = "echo 'echo C >> log' >> zarvo_batch.lst",
     .out = marked("echo C >> log"),
     .log = "C\n",
     .left = record("**done") + record("**echo C >> log")},
    {.what = "empty queue file",
     .queue = "",
     .before = "echo 'echo C >> log' >> zarvo_batch.lst",
     .out = marked("echo C >> log"),
     .log = "C\n",
     .left = record("**echo C >> log")},
    {.what = "a writer that opened the old file before mv and writes after it",
     .queue = "echo A >> log\n",
     .before = "exec 3>> zarvo_batch.lst",
     .after = "echo 'echo D >> log' >&3",
     .out = marked("echo A >> log") + marked("echo D >> log"),
     .log = "A\nD\n",
     .left = record("**echo A >> log") + record("**echo D >> log")},
    {.what = "a last appended line without a line feed",
     .queue = "**done\n",
     .before = "printf 'echo E >> log' >> zarvo_batch.lst",
     .out = marked("echo E >> log"),
     .log = "E\n",
     .left = record("**done") + record("**echo E >> log")},
    {.what = "a tail of several read blocks, kept byte for byte",
     .queue = "echo A >> log\n",
     .before = "i=0; while [ $i -lt 700 ]; do echo '" + kFiller +
               "'; i=$((i+1)); done >> zarvo_batch.lst; "
               "echo 'echo F >> log' >> zarvo_batch.lst",
     .out = marked("echo A >> log") + marked("echo F >> log"),
     .log = "A\nF\n",
     .left = record("**echo A >> log") + repeated(record(kFiller), 700) + record("**echo F >> log")},
};

class GrowthDuringThePass : public ::testing::TestWithParam<Growth> {};

TEST_P(GrowthDuringThePass, IsCarriedOverAndRun) {
  const Growth& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  installStandInMove(box, c.before, FirstMove::kAround, c.after);
  box.write("zarvo_batch.lst", c.queue);
  RunOptions options;
  options.pathPrefix = box.standIns();
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(box.read("log"), c.log);
  EXPECT_EQ(box.read("zarvo_batch.lst"), c.left);
  EXPECT_FALSE(box.exists("tmp_zarvo_batch.lst"));
}

INSTANTIATE_TEST_SUITE_P(Appends, GrowthDuringThePass, ::testing::ValuesIn(kGrowths), NamedByWhat());

struct CarryFailure {
  const char* what;
  std::string after;  // shell run by the stand-in after the real mv
  bool asOrdinaryUser = false;
  rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIM_INFINITY for none
  int status;
  std::string err;  // "%q" stands for the queue file's path
};

const CarryFailure kCarryFailures[] = {
    // The name no longer stands for the file the pass wrote, so the copy
    // is not in place: the job is not run.
    {.what = "the new queue file is gone: it is not created",
     .after = "rm zarvo_batch.lst",
     .status = 51,
     .err = "zarvo: severe (51): cannot replace queue file, unit 110, file %q\n"},
    {.what = "a directory stands in its place",
     .after = "rm zarvo_batch.lst && mkdir zarvo_batch.lst",
     .status = 51,
     .err = "zarvo: severe (51): cannot replace queue file, unit 110, file %q\n"},
    {.what = "the new queue file may not be written",
     .after = "chmod 444 zarvo_batch.lst",
     .asOrdinaryUser = true,
     .status = 9,
     .err = "zarvo: Permission denied\n"
            "zarvo: severe (9): permission to access file denied, unit 110, file %q\n"},
    // All 61 appended lines (4394 bytes) are lost with the old file; the
    // diagnostic says so, and the queue file keeps no part of them.
    {.what = "the carried bytes exceed the file size limit",
     .after = "",
     .fileSizeLimit = 4096,
     .status = 38,
     .err = "zarvo: File too large\n"
            "zarvo: severe (38): error during write (4394 appended bytes not carried over), "
            "unit 110, file %q\n"},
};

class FailureToCarryOver : public ::testing::TestWithParam<CarryFailure> {};

TEST_P(FailureToCarryOver, EndsWithTheDiagnosticAndRunsNoJob) {
  const CarryFailure& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box(c.asOrdinaryUser ? SandboxFor::kOrdinaryUser : SandboxFor::kTestUser);
  if (c.asOrdinaryUser) {
    if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  }
  ASSERT_EQ(chmod(box.dir.c_str(), 0777), 0);
  // The shell may append beyond the runner's file size limit; the hard
  // limit stays unlimited so that it can lift its own.
  installStandInMove(box,
                     "ulimit -f unlimited; i=0; while [ $i -lt 60 ]; do "
                     "echo '**carried line of a hundred bytes or so, to grow the tail past the limit'; "
                     "i=$((i+1)); done >> zarvo_batch.lst; echo 'echo B >> log' >> zarvo_batch.lst",
                     FirstMove::kAround, c.after);
  box.write("zarvo_batch.lst", "echo A >> log\n");
  ASSERT_EQ(chmod(box.path("zarvo_batch.lst").c_str(), 0666), 0);
  RunOptions options;
  options.pathPrefix = box.standIns();
  options.asOrdinaryUser = c.asOrdinaryUser;
  options.inChild = [&c] {
    if (c.fileSizeLimit != RLIM_INFINITY) limitFileSize(c.fileSizeLimit, RLIM_INFINITY);
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(c.status)) << r.status;
  EXPECT_EQ(withTraceFolded(r.err), withPaths(c.err, box.dir) + "<trace>\n");
  EXPECT_EQ(r.out, marked("echo A >> log"));
  // The job of the pass was already marked, and runs no more.
  EXPECT_EQ(box.read("log"), "<missing>");
}

INSTANTIATE_TEST_SUITE_P(Appends, FailureToCarryOver, ::testing::ValuesIn(kCarryFailures), NamedByWhat());

// A carry-over that fails part way through a write, while another shell
// appends a line to the queue file: only the piece of a line the failed
// write left is cut off, and the other shell's line stays, whole, and runs
// in the next run. The call named is held back (strace) until that line is
// in: the carry's second write (the line then comes between the carry's
// writes), or the cut-back itself (after the failed write has been seen,
// before the piece is cut).
struct AppendAtAFailedCarry {
  const char* what;
  const char* call;
  const char* when;
  bool inTheCall;  // the line goes in while the runner is held in the call
};

const AppendAtAFailedCarry kAppendsAtAFailedCarry[] = {
    {"between the carry's writes", "writev", "2", false},
    {"while the piece the failed write left is cut off", "ftruncate", "1", true},
};

class FailedCarry : public testing::TestWithParam<AppendAtAFailedCarry> {};

TEST_P(FailedCarry, CutsOnlyItsOwnPieceOfALine) {
  const AppendAtAFailedCarry& c = GetParam();
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  // 1,400 done lines of 100 bytes: more than two blocks of the carry-over.
  installStandInMove(box,
                     "ulimit -f unlimited; i=0; while [ $i -lt 1400 ]; do "
                     "echo '**carried line of a hundred bytes or so, to be carried in more than one write, "
                     "padded to 100.'; i=$((i+1)); done >> zarvo_batch.lst",
                     FirstMove::kAround, "");
  box.write("zarvo_batch.lst", "echo A >> log\n");
  const std::string queue = box.path("zarvo_batch.lst");
  char real[PATH_MAX];
  const std::string queueReal = realpath(queue.c_str(), real) != nullptr ? real : queue;
  RunOptions options;
  options.pathPrefix = box.standIns();
  // The shell's mv lifts the limit for itself; the hard limit stays unlimited.
  options.inChild = [] {
    noLeakCheckUnderTrace();
    limitFileSize(100'000, RLIM_INFINITY);
  };
  options.launcher = {"strace", "-qq",
                      "-o",     box.path("trace"),
                      "-P",     queueReal,
                      "-e",     std::string("trace=") + c.call,
                      "-e",     std::string("inject=") + c.call + ":delay_enter=3000000:when=" + c.when};
  const std::string other = "echo X >> log\n";
  struct stat first;
  ASSERT_EQ(stat(queue.c_str(), &first), 0);
  options.whileRunning = [&](pid_t pid) {
    // The first write of the carry-over is in the pass's copy, which has
    // replaced the file the test wrote; the call held back waits.
    if (!waitFor(
            [&] {
              struct stat st;
              return stat(queue.c_str(), &st) == 0 && st.st_ino != first.st_ino && st.st_size > 60'000;
            },
            "the carry-over's first write")) {
      return;
    }
    // The traced runner is strace's child; the call it is held in shows in
    // its /proc entry.
    const std::string number =
        std::to_string(std::string(c.call) == "ftruncate" ? SYS_ftruncate : SYS_writev);
    if (c.inTheCall && !waitFor(
                           [&] {
                             const std::string children = readFile("/proc/" + std::to_string(pid) + "/task/" +
                                                                   std::to_string(pid) + "/children");
                             const std::string runner = children.substr(0, children.find(' '));
                             const std::string in = readFile("/proc/" + runner + "/syscall");
                             return !runner.empty() && in.rfind(number + " ", 0) == 0;
                           },
                           std::string("the runner to be held in ") + c.call)) {
      return;
    }
    const int fd = open(queue.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    close(fd);
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(38)) << r.status << r.err;
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex("^zarvo: File too large\nzarvo: severe \\(38\\): error during "
                                          "write \\([0-9]+ appended bytes not carried over\\), unit 110")))
      << r.err;
  EXPECT_NE(box.read("trace").find("(DELAYED)"), std::string::npos) << box.read("trace");
  // Every line left is whole: the pass's own, carried ones, and the other
  // shell's, once.
  const std::string left = box.read("zarvo_batch.lst");
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), '\n');
  int others = 0;
  for (const std::string& line : linesOf(left)) {
    if (line == "echo X >> log") {
      ++others;
    } else if (line.rfind("**carried line", 0) != 0 && line.rfind("**echo A >> log", 0) != 0) {
      ADD_FAILURE() << "a piece of a line is left: " << line;
    }
  }
  EXPECT_EQ(others, 1) << "the other shell's line";
  // The next run, without the limit, carries the rest and runs that line.
  Result next = runRunner(box);
  EXPECT_TRUE(next.exited(0)) << next.status << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(box.read("log"), "X\n");
}

INSTANTIATE_TEST_SUITE_P(Appends, FailedCarry, ::testing::ValuesIn(kAppendsAtAFailedCarry), NamedByWhat());

}  // namespace
}  // namespace zarvo::e2e
