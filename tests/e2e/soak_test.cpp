// Ten thousand short jobs in one long run. The queue starts with a hundred
// lines; every second job appends two more while it runs, taken from a pool
// of all the lines, so the queue keeps a hundred lines ahead of the runner
// until all ten thousand are in. At the end every line is done, in place and
// in order, and each job that logs its number has run exactly once.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

constexpr int kLines = 10000;
constexpr int kAhead = 100;

bool appendsTwo(int j) { return j % 2 == 0 && j < kLines - kAhead; }
bool logs(int j) { return j % 10 != 3; }

std::string lineText(int j) {
  const std::string id = std::to_string(j);
  if (!logs(j)) return ": " + id;
  if (!appendsTwo(j)) return "echo " + id + " >> log";
  // Lines j + kAhead and j + kAhead + 1, counted from 1 in the pool.
  return "echo " + id + " >> log; sed -n '" + std::to_string(j + kAhead + 1) + "," +
         std::to_string(j + kAhead + 2) + "p' pool >> zarvo_batch.lst";
}

TEST(Soak, TenThousandJobsSomeAppendingRunOnceEach) {
  Sandbox box;
  std::string pool, queue, out, left, log;
  for (int j = 0; j < kLines; ++j) {
    const std::string text = lineText(j);
    pool += text + "\n";
    if (j < kAhead) queue += text + "\n";
    out += marked(text);
    left += record("**" + text);
    if (logs(j)) log += std::to_string(j) + "\n";
  }
  box.write("pool", pool);
  box.write("zarvo_batch.lst", queue);

  Result r = runRunner(box);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.err, "");
  // Whole strings of megabytes: a mismatch is reported by where it starts.
  auto firstDifference = [](const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "differs at byte " + std::to_string(i) + ": '" + a.substr(i, 80) + "' instead of '" +
           b.substr(i, 80) + "'";
  };
  const std::string gotLeft = box.read("zarvo_batch.lst");
  const std::string gotLog = box.read("log");
  EXPECT_TRUE(r.out == out) << "standard output " << firstDifference(r.out, out);
  EXPECT_TRUE(gotLeft == left) << "queue file " << firstDifference(gotLeft, left);
  EXPECT_TRUE(gotLog == log) << "log " << firstDifference(gotLog, log);
  EXPECT_FALSE(box.exists("tmp_zarvo_batch.lst"));
}

}  // namespace
}  // namespace zarvo::e2e
