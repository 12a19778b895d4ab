// Whole runs of the real binary on the main paths of a queue.

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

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

}  // namespace
}  // namespace zarvo::e2e
