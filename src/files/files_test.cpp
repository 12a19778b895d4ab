/*
 * Checks two things the file layer promises: the channel records as they stand before anything is
 * opened, and how resolvePath turns a name, often blank-padded, into an absolute path. The path
 * cases share one fixture, which moves the process into a fresh temporary directory and keeps its
 * name for building the expected paths. The working directory belongs to the whole process, so the
 * case loop sets it again before each case and the fixture puts it back at the end.
 */
#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {
namespace {

// Each channel of the program has a record of its own from the start, closed,
// with its number; standard output's names itself.
TEST(ChannelRecord, EachChannelHasItsOwnRecordFromTheStart) {
  for (const std::int32_t number : kChannels) {
    SCOPED_TRACE(number);
    const Channel& ch = channelRecord(number);
    EXPECT_EQ(ch.number, number);
    EXPECT_FALSE(ch.open);
    for (const std::int32_t other : kChannels) {
      if (other != number) {
        // Addresses are compared, not contents: two channels sharing one record would overwrite
        // each other's state.
        EXPECT_NE(&channelRecord(other), &ch) << other;
      }
    }
  }
  const Channel& out = channelRecord(kStdoutChannel);
  EXPECT_EQ(out.descriptor, STDOUT_FILENO);
  EXPECT_EQ(std::string_view(out.path, out.pathLength), "standard output");
  // No descriptor is -1 rather than 0, since 0 is a valid descriptor, by convention standard
  // input.
  EXPECT_EQ(channelRecord(kQueueChannel).descriptor, -1);
}

// Each case runs in a directory of its own under TMPDIR; the working
// directory the test started in is restored after it.
class ResolvePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held as a descriptor, so the way back needs no path. If this open fails, started_ is
    // negative and TearDown, which googletest runs even after a failed SetUp, has nothing to
    // restore.
    started_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(started_, 0);
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both give /tmp. mkdtemp replaces the six X's in place, hence
    // the writable string.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarvo-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
    ASSERT_EQ(chdir(pattern.c_str()), 0);
    // As the system names it, links resolved, which is what the runner sees.
    char here[kMaxPath + 1];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    dir_ = here;
  }
  void TearDown() override {
    if (started_ < 0) return;
    EXPECT_EQ(fchdir(started_), 0);
    close(started_);
    // Normally fails, as the cases remove "gone" themselves; it matters only when a case stopped
    // between making and removing it. It must come first, because rmdir takes only an empty
    // directory.
    rmdir((dir_ + "/gone").c_str());
    rmdir(dir_.c_str());
  }

  int started_ = -1;
  std::string dir_;
};

// Turns a refusal into nullopt, so one comparison covers both outcomes. The buffer has one byte
// beyond kMaxPath for the closing NUL, which is checked at the reported length.
std::optional<std::string> resolved(std::string_view name) {
  char path[kMaxPath + 1];
  std::size_t length = 0;
  if (!resolvePath(std::span<const char>(name.data(), name.size()), path, length)) return std::nullopt;
  EXPECT_EQ(path[length], '\0');
  return std::string(path, length);
}

TEST_F(ResolvePath, NamesBecomeAbsolutePaths) {
  enum Where { kTestDirectory, kRoot, kRemovedDirectory };
  struct Case {
    const char* what;
    Where where;
    std::string name;
    std::optional<std::string> path;  // "<dir>" stands for the test's directory; nullopt: not resolved
  };
  using namespace std::string_literals;
  // The longest names that still fit in kMaxPath bytes once resolved.
  const std::string fitsHere(kMaxPath - dir_.size() - 1, 'n');
  // The slash is the whole prefix here: 1 + (kMaxPath - 1) bytes make exactly kMaxPath.
  const std::string fitsAtRoot(kMaxPath - 1, 'n');
  const std::string fitsAsIs = "/" + std::string(kMaxPath - 1, 'n');
  // Names holding NULs use the s suffix, which keeps the literal's full length; a plain literal
  // would end at its first NUL. The padded name is 15 characters and 185 blanks, 200 in all.
  const Case kCases[] = {
      {"a relative name is joined to the directory with one slash", kTestDirectory, "zarvo_batch.lst",
       "<dir>/zarvo_batch.lst"},
      {"the blanks of a padded field are dropped", kTestDirectory, "zarvo_batch.lst" + std::string(185, ' '),
       "<dir>/zarvo_batch.lst"},
      {"leading blanks are dropped", kTestDirectory, "  q.lst", "<dir>/q.lst"},
      {"trailing NULs are dropped", kTestDirectory, "q.lst\0\0\0"s, "<dir>/q.lst"},
      {"trailing blanks and NULs mixed are dropped", kTestDirectory, "q.lst \0 \0"s, "<dir>/q.lst"},
      {"inner blanks stay", kTestDirectory, "a b.lst", "<dir>/a b.lst"},
      {"dots are not resolved", kTestDirectory, "../x/./q.lst", "<dir>/../x/./q.lst"},
      {"an absolute name stands as it is", kTestDirectory, "/etc/q.lst", "/etc/q.lst"},
      {"an absolute name after blanks", kTestDirectory, "  /etc/q.lst  ", "/etc/q.lst"},
      {"at the root directory no second slash", kRoot, "q.lst", "/q.lst"},
      {"a name of blanks alone: the directory and a slash", kTestDirectory, "   ", "<dir>/"},
      {"a relative name resolving to exactly kMaxPath bytes", kTestDirectory, fitsHere, "<dir>/" + fitsHere},
      {"one byte more is not resolved", kTestDirectory, fitsHere + "n", std::nullopt},
      {"at the root: exactly kMaxPath bytes", kRoot, fitsAtRoot, "/" + fitsAtRoot},
      {"at the root: one byte more", kRoot, fitsAtRoot + "n", std::nullopt},
      {"an absolute name of exactly kMaxPath bytes", kTestDirectory, fitsAsIs, fitsAsIs},
      {"an absolute name of one byte more", kTestDirectory, fitsAsIs + "n", std::nullopt},
      {"trailing blanks do not count against the limit", kTestDirectory, fitsAsIs + "   ", fitsAsIs},
      // The directory is asked for each time; one that is gone cannot be had.
      {"a relative name in a removed directory", kRemovedDirectory, "q.lst", std::nullopt},
      {"an absolute name needs no directory", kRemovedDirectory, "/etc/q.lst", "/etc/q.lst"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // dir_ is absolute, so this works from the root and from the removed directory the case before
    // may have left the process in.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    if (c.where == kRoot) {
      ASSERT_EQ(chdir("/"), 0);
    }
    if (c.where == kRemovedDirectory) {
      ASSERT_EQ(mkdir("gone", 0700), 0);
      ASSERT_EQ(chdir("gone"), 0);
      // Removed while the process stands in it, so the working directory has no name left and
      // getcwd fails. The absolute path is needed because "gone" no longer names it from inside.
      ASSERT_EQ(rmdir((dir_ + "/gone").c_str()), 0);
    }
    std::optional<std::string> want = c.path;
    // rfind from position 0 can match only at the start, which makes it a prefix test; the five
    // characters of "<dir>" then give way to the real directory.
    if (want && want->rfind("<dir>", 0) == 0) want->replace(0, 5, dir_);
    EXPECT_EQ(resolved(c.name), want);
  }
}

}  // namespace
}  // namespace zarvo
