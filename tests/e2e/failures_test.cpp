// Runs that fail: each ends with its exact diagnostic and status, and the
// queue file is left byte for byte as it was.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

const std::string kQueue = "touch ran\necho B\n";

// A stand-in mv that does the real move |works| times, then fails. A runner
// that went on after the failure would run the same line over and over, so
// after a few failures the stand-in works again to let such a run end.
void installMoveFailingAfter(const Sandbox& box, int works) {
  installStandIn(box, "mv",
                 "n=$(cat \"$0.count\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$0.count\"\n"
                 "[ \"$n\" -ge " +
                     std::to_string(works) + " ] && [ \"$n\" -lt " + std::to_string(works + 3) +
                     " ] && exit 1\nexec /bin/mv \"$@\"");
}

struct NoFile {
  const char* what;
  std::function<void(const Sandbox&)> make;
};
const NoFile kNoFiles[] = {
    {"a directory",
     [](const Sandbox& box) { ASSERT_EQ(mkdir(box.path("zarvo_batch.lst").c_str(), 0755), 0); }},
    {"a dangling symbolic link",
     [](const Sandbox& box) { ASSERT_EQ(symlink("gone.lst", box.path("zarvo_batch.lst").c_str()), 0); }},
    {"a link to a directory",
     [](const Sandbox& box) {
       ASSERT_EQ(mkdir(box.path("d").c_str(), 0755), 0);
       ASSERT_EQ(symlink("d", box.path("zarvo_batch.lst").c_str()), 0);
     }},
};

class QueueFileThatIsNoFile : public ::testing::TestWithParam<NoFile> {};

TEST_P(QueueFileThatIsNoFile, EndsWithTheMessage) {
  const NoFile& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  c.make(box);
  std::string before = describeEntry(box.path("zarvo_batch.lst"));
  Result r = runRunner(box);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.out, kMissingMessage);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(describeEntry(box.path("zarvo_batch.lst")), before);
  EXPECT_FALSE(box.exists("tmp_zarvo_batch.lst"));
}

INSTANTIATE_TEST_SUITE_P(Failures, QueueFileThatIsNoFile, ::testing::ValuesIn(kNoFiles), NamedByWhat());

// A queue file that is a symbolic link, with a producer holding ">>" open
// through it: the copy "mv" puts in place would replace the link, the file
// it leads to would be left behind with every line the producer adds, and
// no name beside the queue file can hold it for the next run (a runner
// killed with -9 then lost those lines). The runner refuses it with 74
// before it changes anything: the link, the file it leads to and every line
// the producer wrote, before and after, stay as they are, and none runs.
TEST(Failures, SymbolicLinkToAFileIsRefusedBeforeAnyChange) {
  Sandbox box;
  box.write("target.lst", "echo A >> log\n");
  ASSERT_EQ(symlink("target.lst", box.path("zarvo_batch.lst").c_str()), 0);
  RunOptions options;
  options.launcher = {"/bin/sh", "-c",
                      "exec 9>>zarvo_batch.lst; echo 'echo P_1 >> log' >&9\n"
                      "{ i=0; until [ -e go ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                      "  echo 'echo P_2 >> log' >&9; exec 9>&-; : > written; } >/dev/null 2>&1 &\n"
                      "exec 9>&-\nexec \"$0\"\n"};
  options.waitedFor = "the run";
  const Result r = runRunner(box, options);
  box.write("go", "");
  ASSERT_TRUE(waitFor([&] { return box.exists("written"); }, "the producer to add its second line"));
  EXPECT_TRUE(r.exited(74)) << r.status << "\n" << r.err;
  EXPECT_EQ(
      withTraceFolded(r.err),
      withPaths("zarvo: severe (74): queue file is a symbolic link, unit 110, file %q\n<trace>\n", box.dir));
  EXPECT_EQ(describeEntry(box.path("zarvo_batch.lst")), "link to target.lst");
  EXPECT_EQ(box.read("target.lst"), "echo A >> log\necho P_1 >> log\necho P_2 >> log\n");
  EXPECT_EQ(box.read("log"), "<missing>");
  for (const auto& entry : std::filesystem::directory_iterator(box.dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".held."), std::string::npos)
        << "a name left beside the queue file: " << entry.path();
  }
}

// As an ordinary user a queue file that may be read but not written is
// opened for reading only; "mv" in the writable directory replaces it.
TEST(Failures, ReadOnlyQueueRunsNormally) {
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(box.dir.c_str(), 0777), 0);
  box.write("zarvo_batch.lst", "echo A\necho B\n");
  ASSERT_EQ(chmod(box.path("zarvo_batch.lst").c_str(), 0444), 0);
  RunOptions options;
  options.asOrdinaryUser = true;
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.out, marked("echo A") + "A\n" + marked("echo B") + "B\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("zarvo_batch.lst"), record("**echo A") + record("**echo B"));
}

// A run that fails; each row says only what differs from the usual.
struct FailingRun {
  const char* what;
  std::string queue = kQueue;
  std::function<void(const Sandbox&)> setup = nullptr;  // after the queue file is written
  bool asOrdinaryUser = false;
  rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIM_INFINITY for none
  bool stdoutFull = false;               // standard output on /dev/full
  int status;
  std::string out = "";
  std::string err = "";  // with the trace folded; "%q" and "%t" stand for the paths
};

void expectFailure(const FailingRun& c) {
  SCOPED_TRACE(c.what);
  Sandbox box(c.asOrdinaryUser ? SandboxFor::kOrdinaryUser : SandboxFor::kTestUser);
  if (c.asOrdinaryUser) {
    if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  }
  box.write("zarvo_batch.lst", c.queue);
  if (c.setup) c.setup(box);
  std::string before = describeEntry(box.path("zarvo_batch.lst"));
  RunOptions options;
  options.pathPrefix = box.standIns();
  options.asOrdinaryUser = c.asOrdinaryUser;
  options.inChild = [&c] {
    if (c.fileSizeLimit != RLIM_INFINITY) limitFileSize(c.fileSizeLimit, c.fileSizeLimit);
    if (c.stdoutFull) {
      int fd = open("/dev/full", O_WRONLY);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) failInChild("cannot put standard output on /dev/full");
      close(fd);
    }
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(c.status)) << r.status;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(withTraceFolded(r.err), withPaths(c.err, box.dir));
  EXPECT_EQ(describeEntry(box.path("zarvo_batch.lst")), before);
  EXPECT_FALSE(box.exists("ran")) << "the job ran";
}

const FailingRun kRefusedOpens[] = {
    {.what = "no read permission on the queue file",
     .setup =
         [](const Sandbox& box) {
           ASSERT_EQ(chmod(box.dir.c_str(), 0777), 0);
           ASSERT_EQ(chmod(box.path("zarvo_batch.lst").c_str(), 0), 0);
         },
     .asOrdinaryUser = true,
     .status = 9,
     .err = "zarvo: Permission denied\n"
            "zarvo: severe (9): permission to access file denied, unit 110, file %q\n<trace>\n"},
    {.what = "a directory where no file can be created",
     .setup = [](const Sandbox& box) { ASSERT_EQ(chmod(box.dir.c_str(), 0555), 0); },
     .asOrdinaryUser = true,
     .status = 9,
     .err = "zarvo: Permission denied\n"
            "zarvo: severe (9): permission to access file denied, unit 111, file %t\n<trace>\n"},
    {.what = "a directory named tmp_zarvo_batch.lst",
     .setup = [](const Sandbox& box) { box.blockTemporaryFile(); },
     .status = 30,
     .err = "zarvo: Is a directory\nzarvo: severe (30): open failure, unit 111, file %t\n<trace>\n"},
    {.what = "a socket as the queue file",
     .queue = "",
     .setup =
         [](const Sandbox& box) {
           ASSERT_EQ(unlink(box.path("zarvo_batch.lst").c_str()), 0);
           makeSocket(box.path("zarvo_batch.lst"));
         },
     .status = 42,
     .err = "zarvo: No such device or address\n"
            "zarvo: severe (42): no such device, unit 110, file %q\n<trace>\n"},
    // The file may well be there: not allowed to look is no "not found".
    {.what = "a symbolic link to a file in a directory that may not be searched",
     .setup =
         [](const Sandbox& box) {
           ASSERT_EQ(chmod(box.dir.c_str(), 0777), 0);
           ASSERT_EQ(mkdir(box.path("locked").c_str(), 0700), 0);
           box.write("locked/q", kQueue);
           // Mode 0, so that not even its owner may search it, when the
           // test's own user is an ordinary one.
           ASSERT_EQ(chmod(box.path("locked").c_str(), 0), 0);
           ASSERT_EQ(unlink(box.path("zarvo_batch.lst").c_str()), 0);
           ASSERT_EQ(symlink("locked/q", box.path("zarvo_batch.lst").c_str()), 0);
         },
     .asOrdinaryUser = true,
     .status = 9,
     .err = "zarvo: Permission denied\n"
            "zarvo: severe (9): permission to access file denied, unit 110, file %q\n<trace>\n"},
};

class RefusedOpen : public ::testing::TestWithParam<FailingRun> {};

TEST_P(RefusedOpen, EndsWithItsDiagnostic) { expectFailure(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Failures, RefusedOpen, ::testing::ValuesIn(kRefusedOpens), NamedByWhat());

const FailingRun kRefusedReadsAndWrites[] = {
    {.what = "standard output on a full device",
     .stdoutFull = true,
     .status = 38,
     .err = "zarvo: No space left on device\n"
            "zarvo: severe (38): error during write, unit 6, file standard output\n<trace>\n"},
    {.what = "the missing-file message on a full device",
     .queue = "",
     .setup = [](const Sandbox& box) { ASSERT_EQ(unlink(box.path("zarvo_batch.lst").c_str()), 0); },
     .stdoutFull = true,
     .status = 38,
     .err = "zarvo: No space left on device\n"
            "zarvo: severe (38): error during write, unit 6, file standard output\n<trace>\n"},
    {.what = "a temporary file that cannot grow",
     .fileSizeLimit = 100,
     .status = 38,
     .err = "zarvo: File too large\nzarvo: severe (38): error during write, unit 111, file %t\n<trace>\n"},
    {.what = "a queue file that cannot be read",
     .queue = "",
     .setup =
         [](const Sandbox& box) {
           // The runner's own memory: reading its first page is refused.
           ASSERT_EQ(unlink(box.path("zarvo_batch.lst").c_str()), 0);
           ASSERT_EQ(symlink("/proc/self/mem", box.path("zarvo_batch.lst").c_str()), 0);
         },
     .status = 39,
     .err = "zarvo: Input/output error\n"
            "zarvo: severe (39): error during read, unit 110, file %q\n<trace>\n"},
};

class RefusedReadOrWrite : public ::testing::TestWithParam<FailingRun> {};

TEST_P(RefusedReadOrWrite, EndsWithItsDiagnostic) { expectFailure(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Failures, RefusedReadOrWrite, ::testing::ValuesIn(kRefusedReadsAndWrites),
                         NamedByWhat());

struct QueueFile {
  const char* what;
  std::string bytes;
};

// A stale temporary file that "rm" could not remove and that may only be
// read would put old lines, or none of this pass, in place of the queue.
class StaleReadOnlyTemporaryFile : public ::testing::TestWithParam<QueueFile> {};

TEST_P(StaleReadOnlyTemporaryFile, EndsWith47) {
  const std::string& queue = GetParam().bytes;
  SCOPED_TRACE("queue file: " + queue);
  expectFailure(
      {.what = "stale read-only temporary file",
       .queue = queue,
       .setup =
           [](const Sandbox& box) {
             ASSERT_EQ(chmod(box.dir.c_str(), 0777), 0);
             box.write("tmp_zarvo_batch.lst", "old line\n");
             ASSERT_EQ(chmod(box.path("tmp_zarvo_batch.lst").c_str(), 0444), 0);
             // The runner's own: another's would be passed by.
             if (geteuid() == 0) {
               ASSERT_EQ(lchown(box.path("tmp_zarvo_batch.lst").c_str(), kOrdinaryUserId, kOrdinaryUserId),
                         0);
             }
             installStandIn(box, "rm", "exit 1");
           },
       .asOrdinaryUser = true,
       .status = 47,
       .err = "zarvo: severe (47): write to READONLY file, unit 111, file %t\n<trace>\n"});
}

INSTANTIATE_TEST_SUITE_P(Failures, StaleReadOnlyTemporaryFile,
                         ::testing::Values(QueueFile{"lines pending", kQueue}, QueueFile{"empty", ""},
                                           QueueFile{"only done lines", "**done\n"}),
                         NamedByWhat());

struct FailedMoveRun {
  const char* what;
  std::string queue;
  int moves;  // how many calls of mv work before it fails
  std::string out;
  std::string left;  // the queue file at the end
  std::string ran;   // files the jobs made
};

const FailedMoveRun kFailedMoves[] = {
    {.what = "first pass",
     .queue = "touch ran1\ntouch ran2\n",
     .moves = 0,
     .out = marked("touch ran1"),
     .left = "touch ran1\ntouch ran2\n",
     .ran = ""},
    {.what = "a later pass",
     .queue = "touch ran1\ntouch ran2\n",
     .moves = 1,
     .out = marked("touch ran1") + marked("touch ran2"),
     .left = marked("touch ran1") + record("touch ran2"),
     .ran = "ran1\n"},
    {.what = "the last pass, no line pending",
     .queue = "touch ran1\n",
     .moves = 1,
     .out = marked("touch ran1"),
     .left = marked("touch ran1"),
     .ran = "ran1\n"},
    {.what = "an empty queue file", .queue = "", .moves = 0, .out = "", .left = "", .ran = ""},
};

class FailedMove : public ::testing::TestWithParam<FailedMoveRun> {};

TEST_P(FailedMove, EndsWith51AndRunsNoJob) {
  const FailedMoveRun& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  installMoveFailingAfter(box, c.moves);
  box.write("zarvo_batch.lst", c.queue);
  RunOptions options;
  options.pathPrefix = box.standIns();
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(51)) << r.status;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(
      withTraceFolded(r.err),
      withPaths("zarvo: severe (51): cannot replace queue file, unit 110, file %q\n<trace>\n", box.dir));
  EXPECT_EQ(box.read("zarvo_batch.lst"), c.left);
  EXPECT_EQ(shell("cd '" + box.dir + "' && ls ran* 2>/dev/null"), c.ran);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedMove, ::testing::ValuesIn(kFailedMoves), NamedByWhat());

// "rm" failing leaves a stale writable temporary file; it is emptied as it
// opens, so what "mv" puts in place holds only this pass's records.
struct FailedRemovalRun {
  const char* what;
  std::string queue;
  std::string out;
  std::string left;
};

const FailedRemovalRun kFailedRemovals[] = {
    {"a stale file longer than the new copy", "echo A\n", marked("echo A") + "A\n", record("**echo A")},
    {"an empty queue file", "", "", ""},
    {"only done lines", "**x\n", "", record("**x")},
};

class FailedRemoval : public ::testing::TestWithParam<FailedRemovalRun> {};

TEST_P(FailedRemoval, StillReplacesTheQueueWithThisPass) {
  const FailedRemovalRun& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  installStandIn(box, "rm", "exit 1");
  box.write("zarvo_batch.lst", c.queue);
  box.write("tmp_zarvo_batch.lst", std::string(40, 'o') + "\n" + record("echo stale") + record("echo old"));
  RunOptions options;
  options.pathPrefix = box.standIns();
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("zarvo_batch.lst"), c.left);
  EXPECT_FALSE(box.exists("tmp_zarvo_batch.lst"));
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedRemoval, ::testing::ValuesIn(kFailedRemovals), NamedByWhat());

// A working directory |length| bytes long, made one short step at a time
// below the sandbox, as no single path call may name it whole.
int deepDirectory(const Sandbox& box, std::size_t length, std::string& path) {
  path = box.dir;
  int fd = open(box.dir.c_str(), O_RDONLY | O_DIRECTORY);
  while (fd >= 0 && path.size() < length) {
    std::size_t step = std::min<std::size_t>(200, length - path.size() - 1);
    if (length - path.size() - 1 - step == 1) --step;  // leave no step of length 0
    std::string name(step, 'd');
    int next = mkdirat(fd, name.c_str(), 0755) == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY) : -1;
    close(fd);
    fd = next;
    path += "/" + name;
  }
  return fd;
}

std::string readAt(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string bytes;
  readAll(fd, bytes);
  close(fd);
  return bytes;
}

struct LongPath {
  const char* what;
  std::size_t length;  // of the working directory
  int status;
  std::string err;  // with the trace folded; "%u" stands for the unit
  const char* unit = "";
};

// A full path is the directory, a slash and the name, at most 4096 bytes.
// The files are opened by their names in the working directory, so the
// system's own limit of 4095 bytes for a path does not bite; a file whose
// full path cannot be formed for the messages ends the run before it is
// opened, in the same way for every file: 43, file "Unknown".
const std::size_t kTempFits = 4096 - 1 - 19;
const std::size_t kLockFits = 4096 - 1 - 16;
const std::size_t kQueueFits = 4096 - 1 - 15;
const std::string kUnresolved =
    "zarvo: severe (43): file name specification error, unit %u, file \"Unknown\"\n<trace>\n";

const LongPath kLongPaths[] = {
    {"all paths short enough: the run goes through", kTempFits - 1, 0, ""},
    {"the temporary file's path 4096 bytes: the run goes through", kTempFits, 0, ""},
    {"one byte too long for the temporary file", kTempFits + 1, 43, kUnresolved, "111"},
    {"the lock file's path 4096 bytes", kLockFits, 43, kUnresolved, "111"},
    {"one byte too long for the lock file", kLockFits + 1, 43, kUnresolved, "112"},
    {"one byte too long for the queue file", kQueueFits + 1, 43, kUnresolved, "110"},
    {"the longest working directory", 4095, 43, kUnresolved, "110"},
};

class PathTooLongForAFile : public ::testing::TestWithParam<LongPath> {};

TEST_P(PathTooLongForAFile, EndsWith43) {
  const LongPath& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  std::string dir;
  int fd = deepDirectory(box, c.length, dir);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dir.size(), c.length);
  int queue = openat(fd, "zarvo_batch.lst", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(queue, kQueue.data(), kQueue.size()), static_cast<ssize_t>(kQueue.size()));
  close(queue);
  RunOptions options;
  options.cwd = dir;
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(c.status)) << r.status;
  if (c.status == 0) {
    EXPECT_EQ(r.out, marked("touch ran") + marked("echo B") + "B\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readAt(fd, "zarvo_batch.lst"), record("**touch ran") + record("**echo B"));
    EXPECT_EQ(readAt(fd, "ran"), "");
  } else {
    const std::string err = replaced(c.err, "%u", c.unit);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(withTraceFolded(r.err), err);
    EXPECT_EQ(readAt(fd, "zarvo_batch.lst"), kQueue);
    EXPECT_EQ(readAt(fd, "ran"), "<missing>");
  }
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Failures, PathTooLongForAFile, ::testing::ValuesIn(kLongPaths), NamedByWhat());

TEST(Failures, LineTooLongForTheMemoryEndsWith98) {
  // An address-space limit the runner can start under; a build whose
  // runtime needs more (a sanitizer's) cannot show this failure.
  auto limited = [] {
    constexpr rlim_t kLimit = 64 << 20;
    rlimit limit{kLimit, kLimit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) failInChild("setrlimit(RLIMIT_AS)");
  };
  {
    Sandbox probe;
    RunOptions options;
    options.inChild = limited;
    if (!runRunner(probe, options).exited(0)) GTEST_SKIP() << "the runner does not start within 64 MiB";
  }
  Sandbox box;
  // A line of a gigabyte of NUL bytes, sparse on disk.
  int fd = open(box.path("zarvo_batch.lst").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
  close(fd);
  RunOptions options;
  options.inChild = limited;
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(98)) << r.status;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      withTraceFolded(r.err),
      withPaths("zarvo: severe (98): cannot allocate memory for the file buffer - out of memory, unit 110, "
                "file %q\n<trace>\n",
                box.dir));
  struct stat st;
  ASSERT_EQ(stat(box.path("zarvo_batch.lst").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{1} << 30);
}

// The trace's tables are read only when a diagnostic needs them, in failFatal
// or in the signal handler; both must still name the program's routines
// with their lines, from the innermost frame out to main.
struct TracedEnd {
  const char* what;
  std::string queue;
  bool tempIsDirectory;
  int status;
  std::string innermost;  // the program's innermost routine and its source
};

// g++ and clang++ qualify a routine in their debug information differently
// ("openOrCreateOrFail" or "zarvo::openOrCreateOrFail"): any qualifier
// is let through.
const TracedEnd kTracedEnds[] = {
    {"failed open", "echo A\n", true, 30, "openOrCreateOrFail +[0-9]+  files\\.cpp"},
    {"signal while a job runs", "kill -TERM $PPID\n", false, 1, "spawnShellAndWait +[0-9]+  shell\\.cpp"},
};

class TraceOfTheEnd : public ::testing::TestWithParam<TracedEnd> {};

TEST_P(TraceOfTheEnd, NamesTheProgramsRoutinesAndLines) {
  const TracedEnd& c = GetParam();
  const auto frameOf = [](const std::string& routineAndSource) {
    return std::regex("zarvo_executor +[0-9A-F]{16}  (.*::)?" + routineAndSource);
  };
  SCOPED_TRACE(c.what);
  Sandbox box;
  box.write("zarvo_batch.lst", c.queue);
  if (c.tempIsDirectory) box.blockTemporaryFile();
  Result r = runRunner(box);
  EXPECT_TRUE(r.exited(c.status)) << r.status;
  // A sanitizer build links its runtime's wrappers of system calls
  // (waitpid) into the program, without line tables: they are no routine
  // of the program's own, and the innermost of those is looked for.
  const std::regex wrapper("zarvo_executor +[0-9A-F]{16}  [A-Za-z_0-9]+ +Unknown  Unknown");
  std::vector<std::string> frames;
  for (const std::string& line : traceFrames(r.err)) {
    if (line.rfind("zarvo_executor ", 0) != 0) continue;
    if (frames.empty() && std::regex_match(line, wrapper)) continue;
    frames.push_back(line);
  }
  ASSERT_GE(frames.size(), 2u) << r.err;
  EXPECT_TRUE(std::regex_match(frames.front(), frameOf(c.innermost))) << r.err;
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const std::string& f) {
    return std::regex_match(f, frameOf("main +[0-9]+  zarvo_executor\\.cpp"));
  })) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Failures, TraceOfTheEnd, ::testing::ValuesIn(kTracedEnds), NamedByWhat());

// Started with a standard descriptor closed, the runner must not open its
// files there: the echo or a diagnostic would land in the queue file, and
// a job would read it.
struct ClosedStreams {
  const char* what;
  std::vector<int> closed;
  std::string queue;
  bool tempIsDirectory = false;
  int status = 0;
  std::string out = "";
  std::string left;
  std::string got = "<missing>";  // what the job read from standard input
};

const std::string kRead = "cat >got 2>&1; echo $? >>got";

const ClosedStreams kClosedStreams[] = {
    {.what = "standard output closed",
     .closed = {STDOUT_FILENO},
     .queue = "echo A\necho B\n",
     .left = record("**echo A") + record("**echo B")},
    {.what = "standard error closed, a diagnostic due",
     .closed = {STDERR_FILENO},
     .queue = "echo A\n",
     .tempIsDirectory = true,
     .status = 30,
     .left = "echo A\n"},
    {.what = "standard output and error closed, a diagnostic due",
     .closed = {STDOUT_FILENO, STDERR_FILENO},
     .queue = "echo A\n",
     .tempIsDirectory = true,
     .status = 30,
     .left = "echo A\n"},
    {.what = "standard input closed: the job reads nothing",
     .closed = {STDIN_FILENO},
     .queue = kRead + "\n",
     .out = marked(kRead),
     .left = record("**" + kRead),
     .got = "0\n"},
};

class ClosedStandardStreams : public ::testing::TestWithParam<ClosedStreams> {};

TEST_P(ClosedStandardStreams, GetNoQueueBytes) {
  const ClosedStreams& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  box.write("zarvo_batch.lst", c.queue);
  if (c.tempIsDirectory) box.blockTemporaryFile();
  RunOptions options;
  options.inChild = [&c] {
    for (int fd : c.closed) close(fd);
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(c.status)) << r.status;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read("zarvo_batch.lst"), c.left);
  EXPECT_EQ(box.read("got"), c.got);
}

INSTANTIATE_TEST_SUITE_P(Failures, ClosedStandardStreams, ::testing::ValuesIn(kClosedStreams), NamedByWhat());

}  // namespace
}  // namespace zarvo::e2e
