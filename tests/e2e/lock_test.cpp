// The one-runner rule against a hostile neighbour: what others may leave at
// the lock file's name or do to it during a run, a directory whose name is
// swapped under a runner, and what a refused runner says of the holder. In
// each case three runners are started together on one queue, as often as
// not by another user than the one whose files lie there, and every line
// must run exactly once.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

// Root started in a user's directory, while that user swaps the directory's
// name with a link to a directory only root may enter: every file the runner
// opens, makes or removes, and every job, stays in the directory it started
// in, and nothing reaches the other one.
TEST(Lock, RootFollowsNoSwappedDirectoryName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the case is a runner of root's in a user's directory";
#ifndef SYS_renameat2
  GTEST_SKIP() << "no renameat2 on this system";
#else
  constexpr int kRuns = 6;
  constexpr int kJobs = 40;
  int swapped = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Sandbox box;
    const std::string dir = box.path("user"), secret = box.path("secret"), link = box.path("swap");
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    std::string queue, log;
    for (int i = 1; i <= kJobs; ++i) {
      queue += "echo " + std::to_string(i) + " >> log\n";
      log += std::to_string(i) + "\n";
    }
    box.write("user/zarvo_batch.lst", queue);
    const std::string secretQueue = "touch '" + box.path("secret-ran") + "'\n";
    box.write("secret/zarvo_batch.lst", secretQueue);
    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0};
    std::thread swapper;
    RunOptions options;
    options.cwd = dir;
    options.whileRunning = [&](pid_t) {
      // Only once the runner is at work in the user's directory: before, the
      // child might enter the other one by the swapped name.
      waitFor([&] { return box.exists("user/log"); }, "the runner's first job to run");
      swapper = std::thread([&] {
        while (!stop) {
          if (syscall(SYS_renameat2, AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(),
                      2 /* RENAME_EXCHANGE */) == 0) {
            ++exchanges;
          }
        }
      });
    };
    Result r = runRunner(box, options);
    stop = true;
    if (swapper.joinable()) swapper.join();
    // The names back as they were, an even number of exchanges from the start.
    if (exchanges % 2 != 0) {
      ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), 2), 0);
    }
    if (exchanges > 0) ++swapped;
    EXPECT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("user/log"), log);
    std::error_code ec;
    std::vector<std::string> inSecret;
    for (const auto& entry : std::filesystem::directory_iterator(secret, ec)) {
      inSecret.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(inSecret, std::vector<std::string>{"zarvo_batch.lst"});
    EXPECT_EQ(box.read("secret/zarvo_batch.lst"), secretQueue);
    EXPECT_FALSE(box.exists("secret-ran"));
  }
  EXPECT_GT(swapped, 0) << "the name was never swapped during a run";
#endif
}

}  // namespace
}  // namespace zarvo::e2e
