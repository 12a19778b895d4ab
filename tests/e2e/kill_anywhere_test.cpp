// SIGKILL at a random moment, many times over, then a run to the end: no job
// runs twice, no queued line is lost or changed beyond its marking and its
// padding, and each kill leaves at most one line marked done without its job
// having run. The moments are random for coverage only; nothing here asserts
// how long anything takes. Each round has its own seed, printed on failure,
// and ZARVO_KILL_SEED replaces the base seed.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

constexpr int kShards = 4;
constexpr int kRoundsPerShard = 75;

std::uint64_t baseSeed() {
  const char* text = std::getenv("ZARVO_KILL_SEED");
  return text && *text ? std::strtoull(text, nullptr, 10) : 20261220;
}

// A record without its line feed.
std::string padded(const std::string& text) {
  std::string line = record(text);
  line.pop_back();
  return line;
}

struct Line {
  std::string text;  // as first written to the queue file
  int id;            // the number its job appends to the log; 0 for a line done from the start
};

// The forms a queued line may take once a pass has replaced the queue file:
// a record, marked in the last pass, or marked and read again.
bool isFormOf(const std::string& seen, const Line& line, bool& done) {
  if (line.id == 0) return done = seen == padded(line.text);
  done = seen == "**" + padded(line.text) || seen == padded("**" + line.text);
  return done || seen == padded(line.text);
}

// The ids in the log, each with how often it ran.
std::map<int, int> runsById(const std::string& log) {
  std::map<int, int> runs;
  if (log == "<missing>") return runs;
  for (const std::string& line : linesOf(log)) ++runs[std::atoi(line.c_str())];
  return runs;
}

// Checks what a run left against the guarantees; |kills| so far.
void checkLeftOver(const Sandbox& box, const std::vector<Line>& queue, const std::string& original,
                   int kills) {
  const std::string bytes = box.read("zarvo_batch.lst");
  const std::map<int, int> runs = runsById(box.read("log"));
  for (const auto& [id, times] : runs) EXPECT_EQ(times, 1) << "job " << id << " ran " << times << " times";
  if (bytes == original) {
    EXPECT_TRUE(runs.empty()) << "a job ran before its line was marked";
    return;
  }
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\n');
  const std::vector<std::string> lines = linesOf(bytes);
  ASSERT_EQ(lines.size(), queue.size()) << bytes;
  int markedNotRun = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    bool done = false;
    EXPECT_TRUE(isFormOf(lines[i], queue[i], done)) << "line " << i + 1 << " became '" << lines[i] << "'";
    if (queue[i].id == 0) continue;
    bool ran = runs.count(queue[i].id) > 0;
    EXPECT_TRUE(done || !ran) << "job " << queue[i].id << " ran while its line is pending";
    if (done && !ran) ++markedNotRun;
  }
  EXPECT_LE(markedNotRun, kills) << "lines marked done without their job";
}

std::vector<Line> makeQueue(std::mt19937_64& rng) {
  std::vector<Line> queue;
  const int jobs = std::uniform_int_distribution<int>(1, 6)(rng);
  // Lengths around the record width and past one read block, now and then.
  const std::size_t kComments[] = {0, 0, 0, 180, 190, 300, 70000};
  std::uniform_int_distribution<std::size_t> pickComment(0, std::size(kComments) - 1);
  for (int id = 1; id <= jobs; ++id) {
    if (rng() % 5 == 0) queue.push_back({"**: done before the run", 0});
    std::size_t comment = kComments[pickComment(rng)];
    if (comment == 70000 && rng() % 4 != 0) comment = 0;
    std::string text = "echo " + std::to_string(id) + " >> log";
    if (comment > 0) text += " #" + std::string(comment, 'c');
    queue.push_back({text, id});
  }
  return queue;
}

// The length of a whole run of a few jobs here, to spread the kills over.
std::chrono::microseconds runLength() {
  static const std::chrono::microseconds length = [] {
    Sandbox box;
    box.write("zarvo_batch.lst", "echo 1 >> log\necho 2 >> log\necho 3 >> log\n");
    auto start = std::chrono::steady_clock::now();
    runRunner(box);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }();
  return length;
}

class KillAnywhere : public testing::TestWithParam<int> {};

TEST_P(KillAnywhere, LosesNothingAndRunsNothingTwice) {
  const std::uint64_t seed = baseSeed();
  const std::int64_t perPass = runLength().count() / 4 + 1;
  for (int round = 0; round < kRoundsPerShard && !HasFailure(); ++round) {
    const std::uint64_t roundSeed = seed + static_cast<std::uint64_t>(GetParam() * kRoundsPerShard + round);
    SCOPED_TRACE("seed " + std::to_string(roundSeed) + " (shard " + std::to_string(GetParam()) + ", round " +
                 std::to_string(round) + ", base seed " + std::to_string(seed) + ")");
    std::mt19937_64 rng(roundSeed);
    std::vector<Line> queue = makeQueue(rng);
    std::string original;
    for (const Line& line : queue) original += line.text + "\n";
    if (rng() % 4 == 0) original.pop_back();  // a last line without a line feed
    Sandbox box;
    box.write("zarvo_batch.lst", original);

    const int kills = std::uniform_int_distribution<int>(1, 3)(rng);
    std::uniform_int_distribution<std::int64_t> pickDelay(
        0, perPass * static_cast<std::int64_t>(queue.size() + 1));
    for (int kill = 1; kill <= kills && !HasFailure(); ++kill) {
      const std::chrono::microseconds delay(pickDelay(rng));
      RunOptions options;
      // Its own process group, so that the kill takes the runner and its
      // shell commands together, and never reaches the test.
      options.inChild = [] { setpgid(0, 0); };
      pid_t group = 0;
      options.whileRunning = [delay, &group](pid_t pid) {
        setpgid(pid, pid);
        group = pid;
        std::this_thread::sleep_for(delay);
        ::kill(-pid, SIGKILL);
      };
      Result r = runRunner(box, options);
      SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(delay.count()) + " us");
      EXPECT_TRUE(r.killedBy(SIGKILL) || r.exited(0)) << r.status << "\n" << r.err;
      // A job's shell killed with it lets go of the output a moment before it
      // has ended; a runner started in that moment waits for it (71), as it
      // should, and that is not what this test looks at.
      ASSERT_TRUE(waitFor([&] { return group == 0 || groupEnded(group); }, "the killed runner's job to end"));
      checkLeftOver(box, queue, original, kill);
    }

    Result last = runRunner(box);
    SCOPED_TRACE("the run to the end");
    EXPECT_TRUE(last.exited(0)) << last.status;
    EXPECT_EQ(last.err, "");
    std::string done;
    for (const Line& line : queue) done += record(line.id == 0 ? line.text : "**" + line.text);
    EXPECT_EQ(box.read("zarvo_batch.lst"), done);
    EXPECT_FALSE(box.exists("tmp_zarvo_batch.lst"));
    checkLeftOver(box, queue, original, kills);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, KillAnywhere, testing::Range(0, kShards));

}  // namespace
}  // namespace zarvo::e2e
