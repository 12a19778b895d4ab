// The job's process as a claim names it: the start time read from the
// kernel's line for a process, the record written and read back, and the
// process told from a later one of the same ID.

#include "lock/job.hpp"

#include "text/text.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace zarvo {
namespace {

TEST(Job, NameStateAndStartTimeAreReadFromTheProcessLine) {
  const std::string kFields = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";
  const struct {
    const char* what;
    std::string stat;
    bool read;
    std::string_view name;
    char state;
    std::uint64_t ticks;
  } kCases[] = {
      {"as the system writes it",
       "4961 (zarvo_executor) S 1 4961 4961 0 -1 4194560 99 0 0 0 0 0 0 0 20 0 1 0 123456 2400000 100\n",
       true, "zarvo_executor", 'S', 123456},
      {"a running shell", "4242 (sh) S" + kFields + "987654 1 2 3", true, "sh", 'S', 987654},
      // The name may hold blanks and parentheses: it ends at the last ')'.
      {"a name of blanks and parentheses", "4242 (a) b (c)) R" + kFields + "55 0", true, "a) b (c)", 'R', 55},
      {"ended, not yet reaped", "4242 (sleep) Z" + kFields + "77 0", true, "sleep", 'Z', 77},
      {"the start time last, with its line feed", "4242 (sh) S" + kFields + "88\n", true, "sh", 'S', 88},
      {"cut short before the start time", "77 (x) R 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", false, "", 0,
       0},
      {"no name", "4242 S" + kFields + "77", false, "", 0, 0},
      {"a start time that is no number", "4242 (sh) S" + kFields + "7x7 0", false, "", 0, 0},
      {"nothing", "", false, "", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ProcessStat process;
    ASSERT_EQ(parseProcessStat(c.stat, process), c.read);
    if (!c.read) continue;
    EXPECT_EQ(process.name, c.name);
    EXPECT_EQ(process.state, c.state);
    EXPECT_EQ(process.startTicks, c.ticks);
  }
}

std::string recordOf(const JobProcess& job) {
  char text[400];
  return std::string(text, formatJobRecord(job, text));
}

TEST(Job, RecordAfterTheClaimIsReadBack) {
  JobProcess job;
  job.pid = 4242;
  job.runner = 17;
  job.startTicks = 987654;
  std::memcpy(job.boot, "0b1c", 5);
  job.startedMs = 1767225600123;
  job.line = 3;
  std::memcpy(job.text, "sleep 9; echo a  b", 18);
  job.textLength = 18;
  const std::string record = recordOf(job);
  EXPECT_EQ(record, "job 4242 17 987654 0b1c 1767225600123 3 sleep 9; echo a  b\n");
  const struct {
    const char* what;
    std::string text;
    bool read;
  } kCases[] = {
      {"after the claim", "17 host\n" + record, true},
      // Older runners read the claim's first 255 bytes: blanks fill the gap.
      {"after blanks", "17 host\n" + std::string(200, ' ') + "\n" + record, true},
      {"no record", "17 host\n", false},
      {"a record cut short", "17 host\n" + record.substr(0, record.size() - 1), false},
      {"a record of no process", "17 host\njob 0 17 987654 0b1c 1 3 x\n", false},
      {"a record without a boot", "17 host\njob 7 17 987654  1 3 x\n", false},
      {"the claim's own line", record, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    JobProcess read;
    ASSERT_EQ(parseJobRecord(c.text, read), c.read);
    if (!c.read) continue;
    EXPECT_EQ(read.pid, 4242);
    EXPECT_EQ(read.runner, 17);
    EXPECT_EQ(read.startTicks, 987654u);
    EXPECT_EQ(std::string_view(read.boot), "0b1c");
    EXPECT_EQ(read.startedMs, 1767225600123);
    EXPECT_EQ(read.line, 3);
    EXPECT_EQ(std::string_view(read.text, read.textLength), "sleep 9; echo a  b");
  }
  // Where the record names its queue, on the line after it, which runners
  // before read past.
  JobProcess ofQueue = job;
  ofQueue.queueNamed = true;
  ofQueue.queueDevice = 2049;
  ofQueue.queueInode = 18446744073709551615u;
  const std::string named = recordOf(ofQueue);
  EXPECT_EQ(named, record + "queue 2049 18446744073709551615\n");
  const struct {
    const char* what;
    std::string text;
    bool named;
  } kQueues[] = {
      {"the queue named", "17 host\n" + named, true},
      {"none named, as runners before wrote it", "17 host\n" + record, false},
      {"the queue's line cut short", "17 host\n" + named.substr(0, named.size() - 1), false},
      {"an inode beyond 64 bits", "17 host\n" + record + "queue 2049 18446744073709551616\n", false},
      {"no inode", "17 host\n" + record + "queue 2049\n", false},
      {"a word more", "17 host\n" + record + "queue 2049 12 x\n", false},
      {"a number that is no number", "17 host\n" + record + "queue 20x9 12\n", false},
      {"another line after the record", "17 host\n" + record + "quiet 2049 12\n", false},
  };
  for (const auto& c : kQueues) {
    SCOPED_TRACE(c.what);
    JobProcess read;
    ASSERT_TRUE(parseJobRecord(c.text, read));
    EXPECT_EQ(std::string_view(read.text, read.textLength), "sleep 9; echo a  b");
    ASSERT_EQ(read.queueNamed, c.named);
    if (!c.named) continue;
    EXPECT_EQ(read.queueDevice, 2049u);
    EXPECT_EQ(read.queueInode, 18446744073709551615u);
  }
  // A line longer than the claim keeps is cut, and reads back cut.
  const std::string longLine(kJobTextRoom + 40, 'a');
  JobProcess cut;
  ASSERT_TRUE(parseJobRecord("1 h\n" + recordOf(startedJob(getpid(), 1, longLine)), cut));
  EXPECT_EQ(std::string_view(cut.text, cut.textLength), longLine.substr(0, kJobTextRoom));
}

// A record says which queue's job it is; one that names another directory of
// the same file system (a lock file moved from another queue's directory)
// is not this queue's. Anything else may be, and is kept to one job at a time.
TEST(Job, OnlyARecordOfAnotherDirectoryOfTheSameFileSystemIsAnotherQueues) {
  JobProcess job;
  job.queueNamed = true;
  job.queueDevice = 2049;
  job.queueInode = 77;
  EXPECT_TRUE(jobMayBeOfQueue(job, 2049, 77)) << "this very directory";
  EXPECT_FALSE(jobMayBeOfQueue(job, 2049, 78)) << "another directory of the file system";
  EXPECT_TRUE(jobMayBeOfQueue(job, 43, 78)) << "another file system, as a FUSE view of the directory is";
  job.queueNamed = false;
  EXPECT_TRUE(jobMayBeOfQueue(job, 2049, 78)) << "a record that names no queue";
}

// What a waiting runner and zarvo_add say of a left job: its line as the
// record stood, without the blanks that pad it, cut at 60 bytes, harmless.
TEST(Job, DetailOfALeftJob) {
  const struct {
    const char* what;
    std::string text;  // the line the claim keeps
    std::string shown;
  } kCases[] = {
      // Each begun as a std::string: g++ 12 at -O3 warns of an overlapping
      // memcpy (-Wrestrict) in "literal" + std::string&&, a known false alarm.
      {"a short line, padded as its record", std::string("sleep 100") + std::string(151, ' '),
       "\"sleep 100\""},
      {"a line of 60 bytes", std::string(60, 'x'), std::string("\"") + std::string(60, 'x') + "\""},
      {"a longer line, cut", std::string(61, 'x'), std::string("\"") + std::string(60, 'x') + "...\""},
      {"a control byte", "echo \033[2J", "\"echo ?[2J\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    JobProcess job;
    job.pid = 4242;
    job.startedMs = 1799000000123;
    job.line = 3;
    job.textLength = c.text.size();
    std::memcpy(job.text, c.text.data(), c.text.size());
    char area[320];
    TextBuffer out{area};
    appendLeftJobDetail(out, job);
    EXPECT_EQ(std::string(area, out.used),
              "process 4242 since 2027-01-03T18:13:20.123Z, line 3, " + c.shown + "; stop it with kill 4242");
  }
}

TEST(Job, OnlyTheVeryProcessRuns) {
#ifndef __linux__
  GTEST_SKIP() << "a process's start time is read from /proc";
#endif
  const JobProcess self = startedJob(getpid(), 1, "this test");
  ASSERT_NE(self.startTicks, 0u);
  EXPECT_EQ(jobState(self), JobState::kRuns);
  JobProcess later = self;
  later.startTicks += 1;
  EXPECT_EQ(jobState(later), JobState::kGone) << "the same ID, started at another time";
  JobProcess otherBoot = self;
  std::memcpy(otherBoot.boot, "another-boot", 13);
  EXPECT_EQ(jobState(otherBoot), JobState::kGone) << "the same ID and start, of another boot";
  JobProcess noStart = self;
  noStart.startTicks = 0;
  EXPECT_EQ(jobState(noStart), JobState::kUnknown);
  // A child that has ended and is not yet reaped runs no more.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  const JobProcess ended = startedJob(child, 1, "exit");
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(jobState(ended), JobState::kGone) << "ended, a zombie";
  awaitJobEnd(ended);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(jobState(ended), JobState::kGone) << "reaped";
}

}  // namespace
}  // namespace zarvo
