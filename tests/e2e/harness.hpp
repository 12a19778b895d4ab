#pragma once
// Runs the real zarvo_executor in a fresh temporary directory and collects
// what it did: its wait status, both standard streams and the files left.

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace zarvo::e2e {

/// The ordinary user of a root run, uid and gid alike: nobody, whom no file
/// of the test's own belongs to.
inline constexpr uid_t kOrdinaryUserId = 65534;

/// A neighbour of a root run: a user, uid and gid alike, that is neither the
/// test's own nor the ordinary one, nor any other this machine knows.
inline constexpr uid_t kNeighbourUserId = 65533;

/// What the runner says when there is no queue file.
inline const std::string kMissingMessage = "  ERROR: zarvo_batch.lst NOT FOUND!\n";

/// How long a test waits for anything: far beyond any run or step here, so
/// that only a runner or a job that is stuck reaches it.
inline constexpr std::chrono::seconds kDeadline{60};

/// A moment kDeadline after the deadline was made.
class Deadline {
 public:
  Deadline() : until_(std::chrono::steady_clock::now() + kDeadline) {}
  bool passed() const { return std::chrono::steady_clock::now() > until_; }
  /// What is left of it in milliseconds, for poll(2); 0 once it has passed.
  int millisecondsLeft() const;

 private:
  std::chrono::steady_clock::time_point until_;
};

/// Waits until |ready| holds, asking every 2 ms; false when the deadline
/// passed first, for a test that says itself what it waited for.
bool waitUntil(const std::function<bool()>& ready);
/// As waitUntil, with a test failure that names |what| at the deadline.
bool waitFor(const std::function<bool()>& ready, const std::string& what);

/// Starts /bin/sh -c |script| in |dir|, in a process group of its own (so
/// that no stop of a runner's group reaches it), and returns its process ID;
/// |finish| ends it. For writers that hold the queue file open.
pid_t startShellInGroup(const std::string& dir, const std::string& script);

/// Waits for the child |pid| to end and returns its wait status; at the
/// deadline its process group is killed, and the test fails naming |what|.
int finish(pid_t pid, const std::string& what);

/// Where readEachToEnd puts what it reads from a descriptor.
struct Reading {
  int fd;
  std::string* into;
};
/// Reads every descriptor of |readings| to its end, all at once, so that no
/// writer waits on another; the descriptors stay open.
void readEachToEnd(const std::vector<Reading>& readings);

/// Whom a sandbox is made for: the test's own user, or an ordinary user as
/// well, whom runs with RunOptions::asOrdinaryUser become.
enum class SandboxFor { kTestUser, kOrdinaryUser };

/// A fresh directory under the system's temporary directory (TMPDIR, else
/// /tmp), removed with everything in it when the sandbox goes.
///
/// Made for SandboxFor::kOrdinaryUser while the test runs as root, it must be
/// reachable by uid 65534: it goes under the first of TMPDIR, /tmp, /var/tmp
/// and /dev/shm that others may search all the way up from / and that allows
/// programs to run, it is made mode 0755 (a test that needs more, such as
/// 0777 for the runner to create files, sets it), and a copy of the binary,
/// mode 0755, is put beside it for such runs to start. Whatever cannot be
/// set up so is said by whyNoOrdinaryUser. Run by an ordinary user, a
/// sandbox is the same for both.
///
/// Made with a |base|, it goes there in place of the system's temporary
/// directory (see diskDirectory).
struct Sandbox {
  explicit Sandbox(SandboxFor user = SandboxFor::kTestUser, const std::string& base = "");
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string path(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  /// As readFile: "<missing>" when there is nothing to open.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  /// Where installStandIn puts stand-ins, for RunOptions::pathPrefix.
  std::string standIns() const { return path("bin"); }
  /// Puts a directory where the temporary file goes, so that a pass's open
  /// of it fails with 30 after the queue file has been opened.
  void blockTemporaryFile() const;

  std::string dir;
  std::string ordinaryRunner;  // the copy that runs as uid 65534; empty when none is needed or made
  std::string ordinaryStatus;  // zarvo_status beside it
  std::string ordinaryAdd;     // zarvo_add beside it
  std::string unreachable;     // why uid 65534 cannot be given this sandbox; empty when it can
  SandboxFor madeFor;
};

/// A directory on a disk file system (not tmpfs or ramfs), for a sandbox
/// whose fault shows only where a flush takes the time a disk takes: the
/// system's temporary directory when it is on one, else the build tree the
/// binary is in. Empty, with |why| saying why for GTEST_SKIP, when neither
/// is.
std::string diskDirectory(std::string& why);

struct RunOptions {
  std::string input;                        // standard input; empty means /dev/null
  std::string cwd;                          // working directory; empty means the sandbox
  std::string pathPrefix;                   // directory put first on PATH
  std::function<void()> inChild;            // runs in the child before the exec (before any drop)
  std::function<void(pid_t)> whileRunning;  // runs in the parent after the start
  bool collectOutput = true;                // false: standard output is left as inChild set it
  /// Runs the binary as an ordinary user, so that permissions bite as they
  /// do for anyone but root. Run by root, the child drops to uid and gid
  /// 65534 with no supplementary groups after inChild, enters the working
  /// directory again as that user and starts the sandbox's copy of the
  /// binary; the sandbox must be made for SandboxFor::kOrdinaryUser, and a
  /// test asks whyNoOrdinaryUser first. Run by any other user, nothing is
  /// dropped: that user is already an ordinary one.
  bool asOrdinaryUser = false;
  /// Runs in the child last, just before the exec: after inChild and, when
  /// asOrdinaryUser drops, after the drop and the re-entry, as the user the
  /// binary runs as. For what must follow the re-entry, such as shutting the
  /// path to the working directory, which the re-entry would trip over.
  std::function<void()> afterDrop;
  /// What the run's end is waited for, said when it does not come. Set, the
  /// runner starts in a process group of its own (before inChild), and a run
  /// still going at the deadline is killed with its jobs and fails the test.
  std::string waitedFor;
  /// A program and its arguments that start the binary, whose path they get
  /// after their own, followed by the binary's arguments (a tracer such as
  /// strace -f -o LOG --); the program is looked up on PATH. Empty: the
  /// binary is started itself.
  std::vector<std::string> launcher;
  /// The program started: the runner, or zarvo_status (as runStatus does)
  /// or zarvo_add (as runAdd does) in its place.
  enum class Program : char { kRunner, kStatus, kAdd };
  Program program = Program::kRunner;
  /// The arguments the binary gets after its name.
  std::vector<std::string> arguments;
};

struct Result {
  int status = 0;  // as waitpid gives it
  std::string out;
  std::string err;
  /// Why the child never became the runner, as it said before it ended with
  /// 124 (setting up in the child, failInChild in inChild or afterDrop too),
  /// 125 (its standard input or working directory) or 126 (the exec); empty
  /// when the binary started. runRunner also reports it as a test failure.
  std::string notStarted;
  bool exited(int code) const;
  bool killedBy(int signal) const;
};

/// What is at |path|, without following a link or opening a FIFO: "missing",
/// "link to <target>", "directory", "fifo", "socket", "device", or
/// "file: <bytes>" ("unreadable file: " when it cannot be read).
std::string describeEntry(const std::string& path);

/// The bytes of the file at |path|, read to its end: "<missing>" when it
/// cannot be opened, what could be read when a read fails.
std::string readFile(const std::string& path);
/// Writes |bytes| as the whole file at |path|; throws when it cannot.
void writeFile(const std::string& path, const std::string& bytes);
/// Writes |text| as the whole file at |path| and makes it a program anyone
/// may run (mode 0755); a failure to do so fails the test.
void writeExecutable(const std::string& path, const std::string& text);
/// Reads |fd| to its end onto |bytes|, again after EINTR; false, with errno
/// set, when a read fails.
bool readAll(int fd, std::string& bytes);

/// The lines of |bytes| without their line feeds; a last line without one
/// counts too.
std::vector<std::string> linesOf(const std::string& bytes);

/// How often each line of |bytes| stands in it, as a job log shows how often
/// each job ran.
std::map<std::string, int> lineCounts(const std::string& bytes);

/// |text| with every |token| in it replaced by |value|.
std::string replaced(std::string text, const std::string& token, const std::string& value);
/// |text| with the paths of the runner's files in |dir| filled in, for the
/// expected diagnostics: "%q" the queue file, "%t" the temporary file, "%l"
/// the lock file, "%d" the directory itself.
std::string withPaths(const std::string& text, const std::string& dir);

/// Puts an executable shell script |name| with |body| into |box|'s
/// standIns() (made when missing), which a run puts first on PATH to force
/// a fault. A stand-in that cannot be installed fails the test.
void installStandIn(const Sandbox& box, const std::string& name, const std::string& body);

/// What the first call of the stand-in mv of installStandInMove does.
enum class FirstMove {
  kAround,   // |before|, the real mv (its failure ends the call), |after|
  kInstead,  // |before| and |after| only, no move at all
};
/// Installs a stand-in mv that does what |move| says on its first call, in
/// the runner's directory, at the moment a pass has read the queue file and
/// is about to put its copy in place; every later call is the real mv.
void installStandInMove(const Sandbox& box, const std::string& before, FirstMove move,
                        const std::string& after);

/// Shell lines for a stand-in that takes the runner's last free process
/// away: they find the runner among the stand-in's ancestors by its name
/// (the shell of the command may or may not stand between) and set its
/// process limit to one, which binds an ordinary user only.
extern const std::string kTakeTheRunnersLastProcess;

/// Binds a Unix socket at |path| and closes it, so that a socket stays
/// there; fails the test when it cannot.
void makeSocket(const std::string& path);

/// A test name made of |what|, a row's description in a TEST_P table: each
/// word begun with a capital, all but letters and digits left out ("a link
/// to /dev/zero" gives "ALinkToDevZero").
std::string rowName(const std::string& what);

/// For INSTANTIATE_TEST_SUITE_P: names each row by its field |what|, so that
/// ctest and a failure name the row.
struct NamedByWhat {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return rowName(info.param.what);
  }
};

namespace {
/// Shows a row of a TEST_P table by its |what| where gtest shows the
/// parameter, in place of its bytes. In the unnamed namespace, which is the
/// one the tests' rows are declared in, so that gtest finds it beside them.
template <typename Row>
requires requires(const Row& row) { std::string(row.what); }
void PrintTo(const Row& row, std::ostream* out) { *out << '"' << row.what << '"'; }
}  // namespace

/// The process ID a shell noted in the file |name| of |box| ("echo $$ >
/// name"); 0 while the file is not there or not yet whole.
pid_t notedPid(const Sandbox& box, const std::string& name);

/// Whether process |pid| has ended: gone from /proc, or ended and waiting to
/// be reaped (a zombie of a parent that does not reap it, such as an
/// orphan's in a container whose first process reaps none).
bool processEnded(pid_t pid);
/// Whether every process of process group |group| has ended, as
/// processEnded tells it of each.
bool groupEnded(pid_t group);

/// This machine's host name, as the runner writes it into its lock file.
std::string hostName();

/// The path of the binary under test.
const char* runnerPath();
/// The path of zarvo_status, built beside it.
const char* statusPath();
/// The path of zarvo_add, built beside it.
const char* addPath();

/// Runs the binary in |box| (or options.cwd) and waits for it to end. A child
/// that could not start the binary adds a test failure that says why.
Result runRunner(const Sandbox& box, const RunOptions& options = {});

/// Runs zarvo_status with |arguments| in |box| (or options.cwd), as
/// runRunner runs the runner.
Result runStatus(const Sandbox& box, const std::vector<std::string>& arguments, RunOptions options = {});

/// Runs zarvo_add with |arguments| in |box| (or options.cwd), as runRunner
/// runs the runner. A runner it starts is in a session of its own, with
/// none of the run's descriptors.
Result runAdd(const Sandbox& box, const std::vector<std::string>& arguments, RunOptions options = {});

/// Why a run with RunOptions::asOrdinaryUser cannot be set up in |box|, for
/// GTEST_SKIP; empty when it can. Run by root, a child tries the drop and
/// checks that the sandbox and the copy of the binary are within reach;
/// run by any other user, it is always empty.
std::string whyNoOrdinaryUser(const Sandbox& box);

/// For inChild: limits the size of the files the runner writes to |soft|
/// bytes (a soft limit, |hard| the hard one) with SIGXFSZ ignored, so that a
/// write beyond it is refused, which the runner must report, and no signal
/// ends it. A limit that cannot be set ends the child as failInChild does.
void limitFileSize(rlim_t soft, rlim_t hard);

/// Why a case that takes the runner's last free process away cannot run in
/// this build, for GTEST_SKIP; empty when it can.
std::string whyNoProcessLimit();

/// A FUSE view (bindfs) of a directory, as sshfs and other FUSE file systems
/// are mounted; unmounted when it goes.
struct FuseView {
  std::string at;  // empty until mounted
  FuseView() = default;
  FuseView(const FuseView&) = delete;
  FuseView& operator=(const FuseView&) = delete;
  ~FuseView();
};

/// Mounts |under| at |at| through bindfs with |options| into |view|; why
/// that cannot be done here, or "" once it is mounted.
std::string mountFuseView(FuseView& view, const std::string& under, const std::string& at,
                          const std::string& options = "");

/// A process of the neighbour's (kNeighbourUserId, no other groups), made
/// by root only: it does |hold| (takes a lock, say; failInChild where it
/// cannot), and then waits until the object goes, which kills it. A
/// neighbour that could not be made, or whose |hold| failed, fails the test.
class NeighbourProcess {
 public:
  explicit NeighbourProcess(const std::function<void()>& hold);
  ~NeighbourProcess();
  NeighbourProcess(const NeighbourProcess&) = delete;
  NeighbourProcess& operator=(const NeighbourProcess&) = delete;
  pid_t pid() const { return child_; }

 private:
  pid_t child_ = -1;
};

/// Why strace cannot trace the runner here; empty when it can.
std::string whyNoStrace();

/// The mark a runner writes into a held file's name after a file's inode
/// number (ARCHITECTURE.md, "The carry-over as one step"), for the file at
/// |path|: ".b<birth time in nanoseconds>", ".g<generation>", or "" where
/// the file system keeps neither.
std::string heldNameMark(const std::string& path);

/// For inChild of a run under strace: a leak check cannot stop the threads
/// of a process that is being traced, so a sanitized build does none there.
void noLeakCheckUnderTrace();

/// For inChild and afterDrop: ends the child with 124 once it has said that
/// |what| failed, with the error in errno, so that the failure of the test
/// says why.
[[noreturn]] void failInChild(const char* what);

/// Runs a shell command line with /bin/sh and returns its standard output.
std::string shell(const std::string& command);

/// A record line: |text| padded with blanks to 200 columns (a longer text
/// without its blanks at the end beyond column 200), and a line feed.
std::string record(const std::string& text);
/// A marked line: "**", the record of |text|, and a line feed.
std::string marked(const std::string& text);

/// Standard error with the trace lines after the heading replaced by one
/// "<trace>" line, once each line has been checked against the trace layout.
/// A line that breaks the layout is kept and shows in the comparison.
std::string withTraceFolded(const std::string& err);
/// The lines of |err| after the trace's heading line ("Image ..."), as they
/// stand.
std::vector<std::string> traceFrames(const std::string& err);

}  // namespace zarvo::e2e
