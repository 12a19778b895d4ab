/*
 * Checks, with fixed strings and hand-built values, how a lock on a queue's directory or lock file
 * is traced to a process that counts as a runner. Some tests cover parsing: lines of the system's
 * lock list, the claim in a lock file, the credentials in a process status, and the lock lines
 * under a descriptor. Others cover the permission rules, which weigh a user and groups against a
 * QueuePlace. The last test joins both halves, feeding holdsForARunner a lock and a process record
 * with its outcome for each. The tests open no file and ask after no live process, so the IDs are
 * arbitrary, and they share nothing but the constant kFile.
 */
#include "lock/holder.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string_view>

namespace zarvo {
namespace {

// The blanks at both ends are part of the search key, in the form listedFileName writes. Without
// the last one, inode 4242 would also match the line of inode 42420, which has a row of its own
// below.
constexpr std::string_view kFile = " fe:00:4242 ";

TEST(Holder, ListedLocksAreReadFromTheSystemsList) {
  const struct {
    const char* what;
    std::string_view line;
    bool found;
    // In order: whether the lock is on the whole file (a flock) rather than a record, whether it
    // is exclusive, and the process ID. An open file description lock carries -1 as its ID, and
    // still parses as found.
    ListedLock lock;
  } kCases[] = {
      {"a flock of the whole directory, shared",
       "14: FLOCK  ADVISORY  READ 4961 fe:00:4242 0 EOF",
       true,
       {true, false, 4961}},
      {"a flock, exclusive", "3: FLOCK  ADVISORY  WRITE 4901 fe:00:4242 0 EOF", true, {true, true, 4901}},
      {"a record lock of a process", "1: POSIX  ADVISORY  WRITE 77 fe:00:4242 1 1", true, {false, true, 77}},
      {"a lock of an open file description, of no process",
       "2: OFDLCK ADVISORY  WRITE -1 fe:00:4242 0 0",
       true,
       {false, true, -1}},
      {"another file's lock", "3: FLOCK  ADVISORY  WRITE 4901 fe:00:42420 0 EOF", false, {}},
      {"another device's lock", "3: FLOCK  ADVISORY  WRITE 4901 fe:01:4242 0 EOF", false, {}},
      {"a waiter's line", "3: -> FLOCK  ADVISORY  WRITE 4902 fe:00:4242 0 EOF", false, {}},
      {"no process ID before the file", "3: FLOCK  ADVISORY  WRITE x12 fe:00:4242 0 EOF", false, {}},
      {"nothing", "", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Starts with values that no found row expects in full: the ID is 0 here and 4961, 4901, 77 or
    // -1 there. A parser that returned true without filling the lock would therefore fail.
    ListedLock lock{false, false, 0};
    // A failed ASSERT leaves the whole test function, so the rows after it do not run; the EXPECTs
    // below let the loop go on.
    ASSERT_EQ(parseListedLock(c.line, kFile, lock), c.found);
    // What the lock holds after a false return is not checked, so callers should not count on it.
    if (!c.found) continue;
    EXPECT_EQ(lock.whole, c.lock.whole);
    EXPECT_EQ(lock.write, c.lock.write);
    EXPECT_EQ(lock.pid, c.lock.pid);
  }
}

TEST(Holder, AClaimIsAProcessIdAndAHost) {
  const struct {
    const char* what;
    std::string_view text;
    bool read;
    // The ID is the text before the first blank and the host is the rest of that line less its
    // trailing blanks: "7 two words" gives "7" and "two words". The ID stays text and is not
    // checked for digits, so whoever needs a number must still convert and check it.
    std::string_view pid;
    std::string_view host;
  } kCases[] = {
      {"as a runner writes it", "4242 alpha\n", true, "4242", "alpha"},
      {"without its line feed", "4242 alpha", true, "4242", "alpha"},
      {"blanks at the end", "4242 alpha  \n\n", true, "4242", "alpha"},
      {"a host with a blank in it", "7 two words\n", true, "7", "two words"},
      // The record of the job it runs follows past byte 255, after blanks.
      {"the job it runs after it", "4242 alpha      \njob 77 4242 1 - 1 1 sleep 9\n", true, "4242", "alpha"},
      {"what reads as no process ID is read all the same", "$(reboot) host\n", true, "$(reboot)", "host"},
      {"no host", "4242\n", false, "", ""},
      {"no host after the blank", "4242 \n", false, "", ""},
      {"a blank first", " alpha\n", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string_view pid, host;
    ASSERT_EQ(parseClaim(c.text, pid, host), c.read);
    // The views are compared after a successful read alone; the empty strings in the failing rows
    // are just fillers.
    if (!c.read) continue;
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(host, c.host);
  }
}

TEST(Holder, CredentialsAreReadFromAProcessStatus) {
  // The four IDs on the Uid and Gid lines are real, effective, saved and file system, in that
  // order. They all differ here, so taking the wrong column shows up as a wrong number. The Groups
  // line ends in a blank, as the kernel writes it, which must not count as a fourth group.
  const std::string_view status =
      "Name:\tpython3\nUmask:\t0022\nState:\tS "
      "(sleeping)\nTgid:\t4961\nPid:\t4961\nUid:\t1000\t1001\t1002\t1003\n"
      "Gid:\t2000\t2001\t2002\t2003\nFDSize:\t64\nGroups:\t27 100 2003 \nNStgid:\t4961\n";
  Credentials who;
  ASSERT_TRUE(parseCredentials(status, who));
  // The file system's user and group are the ones permissions go by.
  EXPECT_EQ(who.user, 1003u);
  EXPECT_EQ(who.group, 2003u);
  ASSERT_EQ(who.groupCount, 3u);
  EXPECT_EQ(who.groups[0], 27u);
  // Group 2003 is also the file system group; it is kept in the list all the same, so the count
  // stays 3.
  EXPECT_EQ(who.groups[2], 2003u);

  Credentials none;
  // A process may have no further groups: a Groups line of blanks alone is a success with a count
  // of 0, not a parse error.
  ASSERT_TRUE(parseCredentials("Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t \n", none));
  EXPECT_EQ(none.groupCount, 0u);
  EXPECT_FALSE(parseCredentials("Name:\tx\nUid:\t1\t2\n", none)) << "a Uid line cut short";
  EXPECT_FALSE(parseCredentials("Name:\tx\n", none));
}

// Only a process that could itself run the queue may keep a runner out: one
// that may write and search the directory and, in a sticky one, replace the
// queue file.
TEST(Holder, WhoCouldRunTheQueue) {
  // No user here is 0, since that ID is root's and passes whatever the mode says.
  constexpr uid_t kAlice = 1000, kBob = 1001, kCarol = 1002;
  constexpr gid_t kStaff = 50, kOther = 60;
  const struct {
    const char* what;
    mode_t directory;  // alice's, group staff
    uid_t user;
    gid_t group;
    gid_t more;     // a further group, 0 for none
    uid_t queueOf;  // the queue file's owner
    bool couldRun;
  } kCases[] = {
      {"root, anywhere", 0700, 0, 0, 0, kAlice, true},
      {"the directory's owner, who may write it", 0755, kAlice, kOther, 0, kAlice, true},
      {"a reader only", 0755, kBob, kOther, 0, kAlice, false},
      {"the owner of a directory the owner may not write", 0555, kAlice, kOther, 0, kAlice, false},
      {"a member of a group that may write", 0775, kBob, kOther, kStaff, kAlice, true},
      {"a member of a group that may only read", 0755, kBob, kStaff, 0, kAlice, false},
      {"the owner's bits go first, even where the group's would allow", 0575, kAlice, kStaff, 0, kAlice,
       false},
      {"others, where others may write", 0777, kBob, kOther, 0, kAlice, true},
      {"may write but not search", 0772, kBob, kOther, 0, kAlice, false},
      {"sticky: another user, who may not replace the queue file", 01777, kBob, kOther, 0, kAlice, false},
      {"sticky: the queue file's owner", 01777, kCarol, kOther, 0, kCarol, true},
      {"sticky: the directory's owner", 01777, kAlice, kOther, 0, kCarol, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Credentials who;
    who.user = c.user;
    who.group = c.group;
    // Relies on a fresh Credentials having a groupCount of 0: the further group lands in groups[0]
    // and the count becomes 1.
    if (c.more != 0) who.groups[who.groupCount++] = c.more;
    // The mode is built like a st_mode, file type included. The bits are picked by class, owner
    // before group before others: with 0575 alice gets the 5, which lacks write, though staff's 7
    // would allow it; with 0772 bob gets the 2, which lacks search.
    const QueuePlace place{kAlice, kStaff, static_cast<mode_t>(S_IFDIR | c.directory), c.queueOf};
    EXPECT_EQ(couldRunQueue(who, place), c.couldRun);
  }
}

// The owner of a file in the directory made it there, or was given it by
// root: in a directory that is not sticky, one who may write it.
TEST(Holder, WhoseFilesInTheDirectoryAreARunners) {
  constexpr uid_t kAlice = 1000, kBob = 1001, kCarol = 1002;
  const struct {
    const char* what;
    mode_t directory;
    uid_t owner;
    bool couldRun;
  } kCases[] = {
      {"root's", 01777, 0, true},
      {"anyone's, in a directory that is not sticky", 0777, kBob, true},
      {"the queue file's owner's, in a sticky directory", 01777, kCarol, true},
      {"the directory's owner's, in a sticky directory", 01777, kAlice, true},
      {"another user's, in a sticky directory", 01777, kBob, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The directory is alice's and the queue file carol's, so the two sticky rows that pass do so
    // for different reasons, and bob, who owns neither, fails at 01777 but passes at 0777.
    const QueuePlace place{kAlice, 50, static_cast<mode_t>(S_IFDIR | c.directory), kCarol};
    // Takes a bare user ID, as a file's owner is known without the groups that user belongs to;
    // couldRunQueue, by contrast, is given full credentials.
    EXPECT_EQ(ownerCouldRunQueue(c.owner, place), c.couldRun);
  }
}

TEST(Holder, RealAndActingCredentialsAreReadApart) {
  // A setuid program's status: started by 65533, acting as root. Columns two to four are all 0, so
  // this shows that the real ID is the first column but not which later one is the acting ID; the
  // 1003 check above settles that for the two-argument form.
  const std::string_view status =
      "Name:\tsu\nUid:\t65533\t0\t0\t0\nGid:\t65533\t0\t0\t0\nGroups:\t\nNStgid:\t4961\n";
  Credentials real, acting;
  ASSERT_TRUE(parseCredentials(status, real, acting));
  EXPECT_EQ(real.user, 65533u);
  EXPECT_EQ(real.group, 65533u);
  EXPECT_EQ(acting.user, 0u);
  EXPECT_EQ(acting.group, 0u);
  EXPECT_FALSE(parseCredentials("Uid:\t1\t2\t3\t4\n", real, acting)) << "no Gid line";
}

TEST(Holder, ALockIsFoundAmongAProcesssDescriptors) {
  // The lock looked for must agree in kind, mode and ID as well as in file: the rows that differ
  // by READ, by ID 4960 or by inode 4243 are all refused.
  const ListedLock kFlock{true, true, 4961};
  const struct {
    const char* what;
    std::string_view fdinfo;
    ListedLock lock;
    bool found;
  } kCases[] = {
      {"the flock itself",
       "pos:\t0\nflags:\t02100000\nmnt_id:\t25\nino:\t4242\nlock:\t1: FLOCK  ADVISORY  WRITE 4961 fe:00:4242 "
       "0 EOF\n",
       kFlock, true},
      {"without a last line feed", "pos:\t0\nlock:\t1: FLOCK  ADVISORY  WRITE 4961 fe:00:4242 0 EOF", kFlock,
       true},
      {"a descriptor of no lock", "pos:\t0\nflags:\t02100000\nmnt_id:\t25\nino:\t4242\n", kFlock, false},
      {"a lock another process took, handed on with the descriptor",
       "pos:\t0\nlock:\t1: FLOCK  ADVISORY  WRITE 4960 fe:00:4242 0 EOF\n", kFlock, false},
      {"a shared flock for an exclusive one",
       "pos:\t0\nlock:\t1: FLOCK  ADVISORY  READ 4961 fe:00:4242 0 EOF\n", kFlock, false},
      {"another file's lock", "pos:\t0\nlock:\t1: FLOCK  ADVISORY  WRITE 4961 fe:00:4243 0 EOF\n", kFlock,
       false},
      {"the record lock that names a runner on its lock file",
       "pos:\t0\nlock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:4242 0 0\nlock:\t2: POSIX  ADVISORY  WRITE 4961 "
       "fe:00:4242 1 1\n",
       ListedLock{false, true, 4961}, true},
      {"a list line, not a lock line", "1: FLOCK  ADVISORY  WRITE 4961 fe:00:4242 0 EOF\n", kFlock, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // One descriptor may show several lock lines, so the search must go on past one that does not
    // match: in the record lock row, the OFDLCK line with -1 comes first and the POSIX line with
    // 4961 is the match.
    EXPECT_EQ(descriptorHoldsLock(c.fdinfo, kFile, c.lock), c.found);
  }
}

// The rule by which a listed lock keeps a runner out (ARCHITECTURE.md, "Who
// holds the queue"): each row one fact that tells, all others as a runner's.
TEST(Holder, OnlyALockProvenARunnersKeepsARunnerOut) {
  constexpr uid_t kAlice = 1000, kBob = 1001;
  using D = ListedProcess::Descriptors;
  // With 0755 the directory can be written by alice and root, so bob stands for a user who could
  // not run the queue.
  const QueuePlace place{kAlice, 50, static_cast<mode_t>(S_IFDIR | 0755), kAlice};
  const ListedLock kFlock{true, true, 4961};
  auto who = [](uid_t user) {
    Credentials c;
    c.user = user;
    // Gives group 1000, 1001 or 0, never the directory's group 50, so the group bits play no part
    // in these rows.
    c.group = static_cast<gid_t>(user);
    return c;
  };
  // The real and acting users are set apart because both must be able to run the queue: bob acting
  // as root fails, and so does alice acting as bob. The flags not set here are expected to default
  // to false.
  auto process = [&](uid_t real, uid_t acting, D descriptors) {
    ListedProcess p;
    p.seen = true;
    p.real = who(real);
    p.acting = who(acting);
    p.descriptors = descriptors;
    return p;
  };
  const ListedProcess kRunner = process(kAlice, kAlice, D::kLockFound);
  struct Case {
    const char* what;
    ListedLock lock;
    // The kind of lock that counts depends on the object: {false, true, 4961} is refused on the
    // directory, where a flock is wanted, and accepted on the lock file.
    LockedObject object;
    ListedProcess process;
    bool holds;
  };
  ListedProcess reader = kRunner;
  reader.isReader = true;
  ListedProcess gone = kRunner;
  // The credentials and the found lock stay as a runner's, so this flag alone must turn the
  // answer.
  gone.seen = false;
  ListedProcess later = kRunner;
  later.startedSince = true;
  ListedProcess rootsRunner = process(0, 0, D::kUnreadable);
  // With descriptors that cannot be read, this flag takes the place of finding the lock there; the
  // row for another program of root's is the same process without it, and is refused.
  rootsRunner.runsTheRunner = true;
  const Case kCases[] = {
      {"a runner's flock, found among its descriptors", kFlock, LockedObject::kDirectory, kRunner, true},
      {"a shared flock", {true, false, 4961}, LockedObject::kDirectory, kRunner, false},
      {"a lock of an open file description, of no process",
       {false, true, -1},
       LockedObject::kDirectory,
       kRunner,
       false},
      {"a record lock of the directory", {false, true, 4961}, LockedObject::kDirectory, kRunner, false},
      {"the reader's own process, named for a lock another took with its ID", kFlock,
       LockedObject::kDirectory, reader, false},
      {"a process gone, or hidden", kFlock, LockedObject::kDirectory, gone, false},
      {"a process started since the list was read", kFlock, LockedObject::kDirectory, later, false},
      {"a setuid program started by one who could not run the queue", kFlock, LockedObject::kDirectory,
       process(kBob, 0, D::kLockFound), false},
      {"one who could not run the queue", kFlock, LockedObject::kDirectory,
       process(kBob, kBob, D::kLockFound), false},
      {"its file system user could not", kFlock, LockedObject::kDirectory,
       process(kAlice, kBob, D::kLockFound), false},
      {"the lock not among its descriptors: the ID reused, or the lock handed on", kFlock,
       LockedObject::kDirectory, process(kAlice, kAlice, D::kLockNotFound), false},
      {"root's runner, whose descriptors the reader may not read", kFlock, LockedObject::kDirectory,
       rootsRunner, true},
      {"another program of root's, whose descriptors the reader may not read", kFlock,
       LockedObject::kDirectory, process(0, 0, D::kUnreadable), false},
      {"a runner's record lock on the lock file",
       {false, true, 4961},
       LockedObject::kLockFile,
       kRunner,
       true},
      {"a read lock on the lock file", {false, false, 4961}, LockedObject::kLockFile, kRunner, false},
      {"the lock file's lock of an open file description",
       {false, true, -1},
       LockedObject::kLockFile,
       kRunner,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(holdsForARunner(c.lock, c.object, c.process, place), c.holds);
  }
}

}  // namespace
}  // namespace zarvo
