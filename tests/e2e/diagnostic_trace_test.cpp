// The trace without /proc, as in a chroot that lacks it: every frame is still
// listed, named where the program's tables can be read by the path it was
// started by, and "Unknown" where nothing can be had.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

// In the child: a mount namespace of its own with an empty /proc.
void hideProc() {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    std::fprintf(stderr, "cannot hide /proc: %s\n", std::strerror(errno));
    _exit(124);
  }
}

struct ProgramFile {
  const char* what;
  bool programGone;     // the program's file removed by the job before the failure
  std::string module;   // the module the innermost frame names
  std::string routine;  // its routine, line and source
};

const ProgramFile kProgramFiles[] = {
    {.what = "the program read by the path it was started by",
     .programGone = false,
     .module = "zarvo_executor",
     .routine = "(.*::)?openOrCreateOrFail +[0-9]+  files\\.cpp"},
    {.what = "the program's file gone: nothing but the walk itself",
     .programGone = true,
     .module = "runner-copy",
     .routine = "Unknown +Unknown  Unknown"},
};

class WithoutProc : public ::testing::TestWithParam<ProgramFile> {};

TEST_P(WithoutProc, EveryFrameIsListed) {
  {
    Sandbox probe;
    RunOptions options;
    options.inChild = hideProc;
    Result r = runRunner(probe, options);
    if (r.exited(124)) GTEST_SKIP() << "no mount namespace can be made here: " << r.err;
    // A sanitizer's runtime reads /proc itself, and a build with one cannot
    // run without it.
    if (!r.exited(0)) GTEST_SKIP() << "this build of the runner does not run without /proc: " << r.err;
  }
  const ProgramFile& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  const std::string copy = box.path("runner-copy");
  std::filesystem::copy_file(runnerPath(), copy);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  // The first pass runs the job; the second fails with 30 and its trace.
  box.write("zarvo_batch.lst",
            std::string(c.programGone ? "rm -f runner-copy; " : "") + "mkdir tmp_zarvo_batch.lst\n");
  RunOptions options;
  const std::string program = c.programGone ? copy : std::string(runnerPath());
  options.inChild = [&program] {
    hideProc();
    execl(program.c_str(), "zarvo_executor", static_cast<char*>(nullptr));
    _exit(126);
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(30)) << r.status << r.err;
  const std::vector<std::string> frames = traceFrames(r.err);
  ASSERT_GE(frames.size(), 3u) << r.err;
  EXPECT_TRUE(std::regex_match(frames.front(), std::regex(c.module + " +[0-9A-F]{16}  " + c.routine)))
      << r.err;
  EXPECT_EQ(withTraceFolded(r.err).find("<empty trace>"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Trace, WithoutProc, ::testing::ValuesIn(kProgramFiles), NamedByWhat());

}  // namespace
}  // namespace zarvo::e2e
