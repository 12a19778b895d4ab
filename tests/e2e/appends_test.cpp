// Lines appended to the queue file while a pass rewrites it. A stand-in "mv"
// first on PATH does the appending at the one moment that matters, after the
// pass has read the queue file and around the real /bin/mv that replaces it,
// so every case lands in the window deterministically.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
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

}  // namespace
}  // namespace zarvo::e2e
