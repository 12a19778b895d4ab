// The queue's files as a careless or hostile neighbour leaves them: links,
// FIFOs and devices where the runner's files go, paths it may not search,
// modes and owners it must keep, and a terminal at which its own rm and mv
// must not ask. Each run checks its exit status, both streams, what the
// queue's directory holds at the end, byte for byte, and that nothing
// outside that directory changed.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

const std::string kVictimBytes = "the victim's own bytes\n";
// An mtime no run could give the victim by writing it.
constexpr time_t kVictimTime = 1'000'000'000;

// Makes |path| the ordinary user's own, as in that user's own directory.
// Run by anyone but root, the test's files are that user's already.
void own(const std::string& path) {
  if (geteuid() == 0 && lchown(path.c_str(), kOrdinaryUserId, kOrdinaryUserId) != 0) {
    ADD_FAILURE() << "cannot give " << path << " to uid " << kOrdinaryUserId << ": " << std::strerror(errno);
  }
}

using Listing = std::map<std::string, std::string>;  // name: what describe says

// One case: <sandbox>/<where> is the queue's directory, where the runner
// works; <sandbox>/outside holds a victim with known bytes and an old mtime
// that no run may change; <sandbox>/bin is first on PATH for stand-ins. A
// scene for the ordinary user lies where that user can reach it.
struct Scene {
  explicit Scene(SandboxFor user = SandboxFor::kTestUser, const std::string& where = "q")
      : box(user), dir(box.path(where)), outside(box.path("outside")) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(box.standIns());
    victim = outside + "/victim";
    box.write("outside/victim", kVictimBytes);
    const timespec times[2] = {{kVictimTime, 0}, {kVictimTime, 0}};
    if (utimensat(AT_FDCWD, victim.c_str(), times, 0) != 0) ADD_FAILURE() << "cannot date the victim";
  }

  std::string at(const std::string& name) const { return dir + "/" + name; }

  void write(const std::string& name, const std::string& bytes) const { writeFile(at(name), bytes); }

  // A stand-in rm that fails, for a stale file that stays.
  void failRemoval() const { installStandIn(box, "rm", "exit 1"); }

  // Fills in the paths of the queue's files as withPaths does, and "%o"
  // (outside).
  std::string expand(const std::string& text) const { return replaced(withPaths(text, dir), "%o", outside); }

  Listing expand(const Listing& listing) const {
    Listing expanded;
    for (const auto& [name, what] : listing) expanded[name] = expand(what);
    return expanded;
  }

  // What the queue's directory holds.
  Listing left() const {
    Listing listing;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      listing[entry.path().filename()] = describeEntry(entry.path());
    }
    return listing;
  }

  // Everything in the sandbox but the queue's directory: each entry's kind,
  // bytes or target, mode, owner, inode and mtime. A link count or a change
  // time may change (a hard link made by a case); nothing else may.
  std::string surroundings() const {
    std::string all;
    auto it = std::filesystem::recursive_directory_iterator(box.dir);
    for (const auto& entry : it) {
      if (entry.path() == dir) {
        it.disable_recursion_pending();
        continue;
      }
      if (std::filesystem::path(dir).string().rfind(entry.path().string() + "/", 0) == 0) {
        // An ancestor of the queue's directory: its entries change with the case.
        all += entry.path().string() + ": on the way\n";
        continue;
      }
      struct stat st;
      lstat(entry.path().c_str(), &st);
      all += entry.path().string() + ": " + describeEntry(entry.path()) + " mode " +
             std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + ":" +
             std::to_string(st.st_gid) + " inode " + std::to_string(st.st_ino) + " mtime " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return all;
  }

  Sandbox box;
  std::string dir;
  std::string outside;
  std::string victim;
};

// Runs the runner in |scene| with the stand-ins on PATH, in a process group
// of its own; a run not ended by the deadline is killed with its jobs, and
// the test fails saying what it waited for.
Result runInScene(const Scene& scene, RunOptions options, const std::string& waitedFor) {
  options.cwd = scene.dir;
  options.pathPrefix = scene.box.standIns();
  options.waitedFor = waitedFor;
  return runRunner(scene.box, options);
}

// The diagnostic of |number| whose message is |message|, trace folded.
std::string severe(int number, const std::string& message) {
  return "zarvo: severe (" + std::to_string(number) + "): " + message + "\n<trace>\n";
}

const std::string kEchoA = "echo A\n";
const std::string k45 = "temporary file is a link or not the runner's own, unit 111, file %t";

// Puts a symbolic link to |target| (with Scene::expand's tokens) at |name|
// in the queue's directory.
std::function<void(const Scene&)> linkAt(const std::string& name, const std::string& target) {
  return
      [name, target](const Scene& s) { ASSERT_EQ(symlink(s.expand(target).c_str(), s.at(name).c_str()), 0); };
}

// The queue "echo A", not run, and |entry| (describeEntry's text) at |name|.
Listing keptWith(const std::string& name, const std::string& entry) {
  return Listing{{"zarvo_batch.lst", "file: " + kEchoA}, {name, entry}};
}

// Runs the queue "echo A" in a scene once |c|'s make has put a neighbour's
// entry at the name of one of the runner's files, with a stand-in rm that
// fails where |removalFails|: its status and streams, what the directory
// holds at the end, and nothing outside it changed.
template <typename Row>
void expectRunBesideTheEntry(const Row& c, bool removalFails = false) {
  SCOPED_TRACE(c.what);
  Scene s;
  if (removalFails) s.failRemoval();
  s.write("zarvo_batch.lst", kEchoA);
  c.make(s);
  const std::string around = s.surroundings();
  Result r = runInScene(s, {}, c.what);
  EXPECT_TRUE(r.exited(c.status)) << r.status;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(withTraceFolded(r.err), s.expand(c.err));
  EXPECT_EQ(s.left(), s.expand(c.left));
  EXPECT_EQ(s.surroundings(), around);
}

struct AtTheTemporaryName {
  const char* what;
  std::function<void(const Scene&)> make;  // puts something at the temporary file's name
  bool removalFails = false;               // a stand-in rm that fails leaves it there
  int status = 0;
  std::string out{};
  std::string err{};  // trace folded; tokens as Scene::expand fills in
  Listing left{};
};

const auto linkAtTemp = [](const std::string& target) { return linkAt("tmp_zarvo_batch.lst", target); };
const auto hardLinkToVictim = [](const Scene& s) {
  ASSERT_EQ(link(s.victim.c_str(), s.at("tmp_zarvo_batch.lst").c_str()), 0);
};
const Listing kRan = {{"zarvo_batch.lst", "file: " + record("**echo A")}};
const auto keptWithTemp = [](const std::string& temp) { return keptWith("tmp_zarvo_batch.lst", temp); };
const std::string kRanOut = marked("echo A") + "A\n";

// What |make| puts at the name, removed by rm -f: the run goes on and makes
// the file anew where it is.
AtTheTemporaryName removedByRm(const char* what, std::function<void(const Scene&)> make) {
  return {.what = what, .make = std::move(make), .out = kRanOut, .left = kRan};
}

// The same left there by an rm that fails: the run ends with 45, and the
// name still holds |temp| (describeEntry's text).
AtTheTemporaryName keptBy45(const char* what, std::function<void(const Scene&)> make,
                            const std::string& temp) {
  return {.what = what,
          .make = std::move(make),
          .removalFails = true,
          .status = 45,
          .err = severe(45, k45),
          .left = keptWithTemp(temp)};
}

const AtTheTemporaryName kAtTheTemporaryName[] = {
    // rm -f removes the link itself; the file is made anew where it is.
    removedByRm("a dangling link out of the directory: nothing is made where it points",
                linkAtTemp("%o/new")),
    keptBy45("a dangling link, rm failing: 45, nothing is made where it points", linkAtTemp("%o/new"),
             "link to %o/new"),
    removedByRm("a link to the victim: the link goes, the victim stays", linkAtTemp("%o/victim")),
    keptBy45("a link to the victim, rm failing: 45, the victim untouched", linkAtTemp("%o/victim"),
             "link to %o/victim"),
    removedByRm("a link to a directory: nothing is made in it", linkAtTemp("%o")),
    keptBy45("a link to a directory, rm failing: 45", linkAtTemp("%o"), "link to %o"),
    // The victim loses a name it never had in its own directory.
    removedByRm("a hard link to the victim: only this name goes", hardLinkToVictim),
    keptBy45("a hard link to the victim, rm failing: 45, the victim untouched", hardLinkToVictim,
             "file: " + kVictimBytes),
    keptBy45(
        "a FIFO, rm failing: 45 at once, no wait for a reader",
        [](const Scene& s) { ASSERT_EQ(mkfifo(s.at("tmp_zarvo_batch.lst").c_str(), 0644), 0); }, "fifo"),
    // The system refuses to open a socket, and says so.
    {.what = "a socket, rm failing: 42 from the open",
     .make = [](const Scene& s) { makeSocket(s.at("tmp_zarvo_batch.lst")); },
     .removalFails = true,
     .status = 42,
     .err = "zarvo: No such device or address\n" + severe(42, "no such device, unit 111, file %t"),
     .left = keptWithTemp("socket")},
};

class TemporaryFile : public ::testing::TestWithParam<AtTheTemporaryName> {};

TEST_P(TemporaryFile, IsNeverReachedThroughALink) {
  expectRunBesideTheEntry(GetParam(), GetParam().removalFails);
}

INSTANTIATE_TEST_SUITE_P(FileSafety, TemporaryFile, ::testing::ValuesIn(kAtTheTemporaryName), NamedByWhat());

// Where the stale file cannot be removed and is no link, it is still not
// written when it is another's: root may write it, but it is not root's.
TEST(FileSafety, StaleTemporaryFileOfAnotherUserEndsWith45) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root may make a file another user's";
  Scene s;
  s.write("zarvo_batch.lst", kEchoA);
  s.write("tmp_zarvo_batch.lst", "another's lines\n");
  ASSERT_EQ(chown(s.at("tmp_zarvo_batch.lst").c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
  s.failRemoval();
  const std::string around = s.surroundings();
  Result r = runInScene(s, {}, "the runner's end at another's stale file");
  EXPECT_TRUE(r.exited(45)) << r.status;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(withTraceFolded(r.err), s.expand(severe(45, k45)));
  EXPECT_EQ(s.left(), (Listing{{"zarvo_batch.lst", "file: " + kEchoA},
                               {"tmp_zarvo_batch.lst", "file: another's lines\n"}}));
  EXPECT_EQ(s.surroundings(), around);
}

// A neighbour B who may only add names to a sticky directory (as /tmp is)
// puts something of B's at the copy's name, "tmp_zarvo_batch.lst", which
// the queue's owner A may not remove: A's runner makes its copy under a
// name of A's own, "tmp_zarvo_batch.lst.<uid>", puts it in place with mv
// as ever, and the queue runs; what B put there stays as it was. B's own
// runner on A's queue, which may read it but not replace it, leaves no copy
// behind. A is the ordinary user, B the neighbour, made by root.
struct NeighboursEntry {
  const char* what;
  std::function<void(const Scene&)> make;  // run by root; the entry is then made B's
  bool betweenPasses = false;              // made while A's first job runs
  bool byRunner = false;                   // B's runner on A's queue, before A's run
  bool atOwnName = false;                  // B's plain file at A's own name as well: 77
  bool killedBeforeMove = false;           // A's runner killed with -9 as it is about to mv
};

const auto neighboursFile = [](mode_t mode) {
  return [mode](const Scene& s) {
    s.write("tmp_zarvo_batch.lst", "B's lines\n");
    ASSERT_EQ(chmod(s.at("tmp_zarvo_batch.lst").c_str(), mode), 0);
  };
};

const NeighboursEntry kNeighboursEntries[] = {
    {.what = "a plain file", .make = neighboursFile(0644)},
    {.what = "a read-only file", .make = neighboursFile(0444)},
    {.what = "a FIFO",
     .make = [](const Scene& s) { ASSERT_EQ(mkfifo(s.at("tmp_zarvo_batch.lst").c_str(), 0644), 0); }},
    {.what = "a symbolic link to the victim", .make = linkAtTemp("%o/victim")},
    {.what = "a directory",
     .make = [](const Scene& s) { ASSERT_EQ(mkdir(s.at("tmp_zarvo_batch.lst").c_str(), 0755), 0); }},
    {.what = "a socket", .make = [](const Scene& s) { makeSocket(s.at("tmp_zarvo_batch.lst")); }},
    {.what = "a plain file put there between passes", .make = neighboursFile(0644), .betweenPasses = true},
    {.what = "B's runner's copy after it could not replace A's queue",
     .make = [](const Scene&) {},
     .byRunner = true},
    // A's copy, left at A's own name by the kill, goes at the next start.
    {.what = "a plain file, A's runner killed before its mv",
     .make = neighboursFile(0644),
     .killedBeforeMove = true},
    // B knows A's own name too: A's queue is not run, and the diagnostic
    // says why.
    {.what = "a plain file at A's own name too", .make = neighboursFile(0644), .atOwnName = true},
};

class NeighbourAtTheTemporaryName : public ::testing::TestWithParam<NeighboursEntry> {};

TEST_P(NeighbourAtTheTemporaryName, StopsNoQueue) {
  const NeighboursEntry& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the neighbour is another user, made by root";
  Scene s(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(s.box); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(s.dir.c_str(), 01777), 0);
  const std::string wait = "n=0; until [ -e go ] || [ $n -gt 30000 ]; do n=$((n+1)); sleep 0.002; done";
  const std::string first = c.betweenPasses ? ": > waiting; " + wait + "; echo A" : "echo A";
  s.write("zarvo_batch.lst", first + "\necho B\n");
  own(s.at("zarvo_batch.lst"));
  const std::string ownName = "tmp_zarvo_batch.lst." + std::to_string(kOrdinaryUserId);
  const auto plant = [&] {
    c.make(s);
    if (lchown(s.at("tmp_zarvo_batch.lst").c_str(), kNeighbourUserId, kNeighbourUserId) != 0)
      ADD_FAILURE() << "cannot give the entry to the neighbour: " << std::strerror(errno);
    if (!c.atOwnName) return;
    s.write(ownName, "B's lines\n");
    if (lchown(s.at(ownName).c_str(), kNeighbourUserId, kNeighbourUserId) != 0)
      ADD_FAILURE() << "cannot give the entry to the neighbour: " << std::strerror(errno);
  };
  if (c.byRunner) {
    // B runs the runner on A's queue, as B may read it, and waits for its end.
    {
      NeighbourProcess neighbour([&] {
        const std::string run =
            "cd '" + s.dir + "' && '" + s.box.ordinaryRunner + "' >/dev/null 2>&1; echo $?";
        FILE* p = popen(run.c_str(), "r");
        char text[16] = "";
        if (p == nullptr || fgets(text, sizeof text, p) == nullptr) failInChild("running B's runner");
        pclose(p);
        if (std::string(text) != "51\n") {
          errno = 0;
          failInChild(("B's runner ending with " + std::string(text) + ", not 51").c_str());
        }
      });
    }
    // Nor the lock file it made, which A may not remove there.
    EXPECT_EQ(s.left(), (Listing{{"zarvo_batch.lst", "file: " + first + "\necho B\n"}}))
        << "B's runner left a copy or its lock file behind";
  } else if (!c.betweenPasses) {
    plant();
  }
  std::string around = s.surroundings();
  const std::string planted = describeEntry(s.at("tmp_zarvo_batch.lst"));
  RunOptions options;
  options.asOrdinaryUser = true;
  if (c.betweenPasses) {
    options.whileRunning = [&](pid_t) {
      if (waitFor([&] { return std::filesystem::exists(s.at("waiting")); }, "A's first job to start"))
        plant();
      s.write("go", "");
    };
  }
  if (c.atOwnName) {
    Result r = runInScene(s, options, "A's run");
    EXPECT_TRUE(r.exited(77)) << r.status << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(withTraceFolded(r.err),
              s.expand(severe(77,
                              "temporary file's name and the runner's own one are another user's, unit 111, "
                              "file %d/" +
                                  ownName)));
    EXPECT_EQ(s.left(), (Listing{{"zarvo_batch.lst", "file: " + first + "\necho B\n"},
                                 {"tmp_zarvo_batch.lst", "file: B's lines\n"},
                                 {ownName, "file: B's lines\n"}}));
    EXPECT_EQ(s.surroundings(), around);
    return;
  }
  if (c.killedBeforeMove) {
    // Its mv kills the runner instead: the copy stays at A's own name.
    installStandIn(s.box, "mv",
                   kTakeTheRunnersLastProcess.substr(0, kTakeTheRunnersLastProcess.rfind('\n')) +
                       "\nkill -KILL $p\nexit 1");
    Result killed = runInScene(s, options, "A's runner killed by its mv");
    EXPECT_TRUE(killed.killedBy(SIGKILL)) << killed.status << killed.err;
    EXPECT_EQ(describeEntry(s.at(ownName)).rfind("file: **echo A ", 0), 0) << "A's copy";
    installStandIn(s.box, "mv", "exec /bin/mv \"$@\"");
    around = s.surroundings();
  }
  Result r = runInScene(s, options, "A's run");
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, marked(first) + "A\n" + marked("echo B") + "B\n");
  Listing left{{"zarvo_batch.lst", "file: " + record("**" + first) + record("**echo B")}};
  if (!c.byRunner) left["tmp_zarvo_batch.lst"] = planted;
  if (c.betweenPasses) {
    left["tmp_zarvo_batch.lst"] = "file: B's lines\n";
    left["waiting"] = "file: ";
    left["go"] = "file: ";
  }
  EXPECT_EQ(s.left(), s.expand(left));
  EXPECT_EQ(s.surroundings(), around);
}

INSTANTIATE_TEST_SUITE_P(FileSafety, NeighbourAtTheTemporaryName, ::testing::ValuesIn(kNeighboursEntries),
                         NamedByWhat());

// A file planted beside the queue file under a name such as the runner
// gives a queue file it replaced, "zarvo_batch.lst.held.<inode>.<bytes
// carried>", by another user who may only add names to the directory: its
// lines are not the queue's and never run. The runner's own such file, as
// an earlier run leaves it, is carried over and run.
struct PlantedName {
  const char* what;
  bool another;  // the file another user's
  bool linked;   // given a second name as well
  const char* log;
};

const PlantedName kPlantedNames[] = {
    {"the runner's own, left by an earlier run", false, false, "A\nP\n"},
    {"another user's", true, false, "A\n"},
    {"the runner's own with a second name", false, true, "A\n"},
};

class PlantedHeldName : public ::testing::TestWithParam<PlantedName> {};

TEST_P(PlantedHeldName, RunsOnlyTheRunnersOwnLines) {
  const PlantedName& c = GetParam();
  if (c.another && geteuid() != 0) GTEST_SKIP() << "needs root: only root may make a file another user's";
  Scene s;
  s.write("zarvo_batch.lst", "echo A >> log\n");
  s.write("planted", "echo P >> log\n");
  if (c.another) {
    ASSERT_EQ(chown(s.at("planted").c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(s.at("planted").c_str(), &st), 0);
  const std::string name = "zarvo_batch.lst.held." + std::to_string(st.st_ino) + ".0";
  ASSERT_EQ(rename(s.at("planted").c_str(), s.at(name).c_str()), 0);
  if (c.linked) {
    ASSERT_EQ(link(s.at(name).c_str(), s.at("second").c_str()), 0);
  }
  Result r = runInScene(s, {}, "the runner's end");
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(s.at("log")), c.log);
  EXPECT_EQ(std::filesystem::exists(s.at(name)), c.another || c.linked) << "the planted name was removed";
}

INSTANTIATE_TEST_SUITE_P(FileSafety, PlantedHeldName, ::testing::ValuesIn(kPlantedNames), NamedByWhat());

// The name the runner is about to give the queue file its pass replaces,
// taken first by another file (a neighbour who watched the copy grow): the
// old file would have no name, and a runner's end would lose what writers
// still add to it. The pass ends with 51 and the system's reason before it
// replaces anything, and the next run, the name free, runs the line once.
TEST(FileSafety, NameForTheReplacedQueueTakenFirstEndsWith51) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Scene s;
  s.write("zarvo_batch.lst", "echo A >> log\n");
  char real[PATH_MAX];
  ASSERT_NE(realpath(s.dir.c_str(), real), nullptr);
  RunOptions options;
  options.inChild = [] { noLeakCheckUnderTrace(); };
  // The runner stops at the copy's first write, and goes on once its name
  // is taken: however long the test takes to take it.
  const std::string trace = s.box.path("trace");
  options.launcher = {"strace",
                      "-o",
                      trace,
                      "-P",
                      std::string(real) + "/tmp_zarvo_batch.lst",
                      "-e",
                      "trace=write",
                      "-e",
                      "inject=write:signal=SIGSTOP:when=1"};
  std::string taken;
  options.whileRunning = [&](pid_t tracer) {
    if (!waitFor([&] { return readFile(trace).find("--- stopped by SIGSTOP ---") != std::string::npos; },
                 "the runner to stop at its copy's first write")) {
      return;
    }
    struct stat queue, copy;
    ASSERT_EQ(stat(s.at("tmp_zarvo_batch.lst").c_str(), &copy), 0);
    ASSERT_EQ(stat(s.at("zarvo_batch.lst").c_str(), &queue), 0);
    taken = "zarvo_batch.lst.held." + std::to_string(queue.st_ino) + "." + std::to_string(queue.st_size) +
            "." + std::to_string(copy.st_ino) + heldNameMark(s.at("tmp_zarvo_batch.lst"));
    s.write(taken, "");
    // The traced runner is strace's child.
    const std::string children =
        readFile("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
    const pid_t runner = static_cast<pid_t>(std::atol(children.c_str()));
    ASSERT_GT(runner, 0) << "strace's child: " << children;
    kill(runner, SIGCONT);
  };
  Result r = runInScene(s, options, "the runner's end at a name taken");
  EXPECT_TRUE(r.exited(51)) << r.status << r.err;
  EXPECT_EQ(withTraceFolded(r.err),
            "zarvo: File exists\nzarvo: severe (51): cannot replace queue file, unit 110, file " +
                s.at("zarvo_batch.lst") + "\n<trace>\n");
  EXPECT_EQ(readFile(s.at("zarvo_batch.lst")), "echo A >> log\n");
  EXPECT_EQ(readFile(s.at("log")), "<missing>");
  ASSERT_EQ(unlink(s.at(taken).c_str()), 0);
  Result next = runInScene(s, {}, "the next runner's end");
  EXPECT_TRUE(next.exited(0)) << next.status << next.err;
  EXPECT_EQ(readFile(s.at("log")), "A\n");
}

// A loop puts a link to the victim at the temporary file's name again and
// again while runners work through a queue: whenever the loop wins the race
// after rm, that runner's pass ends with 45 and the next runner goes on
// where it stopped. Whoever wins, the victim is never written.
struct RaceLoop {
  const char* what;
  bool hard;  // a hard link rather than a symbolic one
};

const RaceLoop kRaceLoops[] = {
    {"a symbolic link re-made in a loop", false},
    {"a hard link re-made in a loop", true},
};

class RaceLoopAtTheTemporaryName : public ::testing::TestWithParam<RaceLoop> {};

TEST_P(RaceLoopAtTheTemporaryName, NeverReachesTheVictim) {
  const RaceLoop& c = GetParam();
  constexpr int kJobs = 200;
  SCOPED_TRACE(c.what);
  Scene s;
  std::string queue;
  for (int i = 0; i < kJobs; ++i) queue += ":\n";
  s.write("zarvo_batch.lst", queue);
  const std::string around = s.surroundings();
  const std::string temp = s.at("tmp_zarvo_batch.lst");
  const pid_t loop = fork();
  ASSERT_GE(loop, 0);
  if (loop == 0) {
    // Bounded even if the test never comes to kill it. Pauses of up to
    // 5 ms let the runner win some passes and lose others.
    timespec now, end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += 4 * kDeadline.count();
    std::uint32_t random = static_cast<std::uint32_t>(getpid()) | 1u;
    for (long i = 0; i < 10'000'000; ++i) {
      // Refused while a file is at the name: the loop only tries again. The
      // result is taken and dropped, as glibc's fortified headers insist.
      const int made =
          c.hard ? link(s.victim.c_str(), temp.c_str()) : symlink(s.victim.c_str(), temp.c_str());
      static_cast<void>(made);
      random ^= random << 13;
      random ^= random >> 17;
      random ^= random << 5;
      const timespec pause{0, static_cast<long>(random % 5000) * 1000};
      nanosleep(&pause, nullptr);
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > end.tv_sec) break;
    }
    _exit(0);
  }
  // The loop is under way once its first link is there.
  struct stat st;
  if (!waitFor([&] { return lstat(temp.c_str(), &st) == 0; }, "the loop's first link")) {
    kill(loop, SIGKILL);
    waitpid(loop, nullptr, 0);
    return;
  }
  // What the queue file holds follows from the passes done: each marks its
  // line, 202 columns wide, and takes the lines before it in as records of
  // 200; the last pass of a run that ends normally marks none.
  int done = 0;
  bool lastWide = false;
  int runs = 0;
  int refused = 0;
  constexpr int kRuns = 60;
  while (done < kJobs && runs < kRuns) {
    ++runs;
    Result r = runInScene(s, {}, "the runner's end while the loop re-makes the link");
    int passes = 0;
    for (std::size_t at = 0; (at = r.out.find(marked(":"), at)) != std::string::npos;
         at += marked(":").size()) {
      ++passes;
    }
    EXPECT_EQ(r.out, [&] {
      std::string out;
      for (int i = 0; i < passes; ++i) out += marked(":");
      return out;
    }());
    done += passes;
    if (passes > 0) lastWide = true;
    if (r.exited(0)) {
      EXPECT_EQ(done, kJobs) << "the run ended normally with lines pending";
      EXPECT_EQ(r.err, "");
      lastWide = false;
    } else {
      ++refused;
      EXPECT_TRUE(r.exited(45)) << r.status;
      EXPECT_EQ(withTraceFolded(r.err), s.expand(severe(45, k45)));
    }
    std::string left = done == 0 ? queue : "";
    for (int i = 0; done > 0 && i < kJobs; ++i) {
      left += i + 1 < done    ? record("**:")
              : i + 1 == done ? (lastWide ? marked(":") : record("**:"))
                              : record(":");
    }
    EXPECT_EQ(describeEntry(s.at("zarvo_batch.lst")), "file: " + left);
    EXPECT_EQ(s.surroundings(), around);
    if (::testing::Test::HasFailure()) break;
  }
  kill(loop, SIGKILL);
  waitpid(loop, nullptr, 0);
  std::cout << "  " << c.what << ": " << done << " of " << kJobs << " jobs done in " << runs << " runs, "
            << refused << " of them ended with 45\n";
  Listing listing = s.left();
  listing.erase("zarvo_batch.lst");
  // The loop's last link may or may not be there; nothing else may.
  const std::string loopLink = c.hard ? "file: " + kVictimBytes : "link to " + s.victim;
  if (listing.count("tmp_zarvo_batch.lst") && listing["tmp_zarvo_batch.lst"] == loopLink) {
    listing.erase("tmp_zarvo_batch.lst");
  }
  EXPECT_EQ(listing, Listing{});
  EXPECT_EQ(s.surroundings(), around);
}

INSTANTIATE_TEST_SUITE_P(FileSafety, RaceLoopAtTheTemporaryName, ::testing::ValuesIn(kRaceLoops),
                         NamedByWhat());

// Were the runner to read a device after all, it would fill the memory or
// the disk of the machine: limits end such a run soon, and the test fails.
// The memory limit is left out for a build that cannot start under it (a
// sanitizer's).
std::function<void()> runawayLimits() {
  constexpr rlim_t kMemory = rlim_t{1} << 30;
  const auto limit = [](int resource, rlim_t value) {
    const rlimit to{value, value};
    if (setrlimit(resource, &to) != 0) _exit(124);
  };
  static const bool memoryFits = [&] {
    Sandbox probe;
    RunOptions options;
    options.inChild = [&] { limit(RLIMIT_AS, kMemory); };
    return runRunner(probe, options).exited(0);
  }();
  return [limit] {
    limit(RLIMIT_FSIZE, rlim_t{1} << 20);
    limit(RLIMIT_CPU, 10);
    if (memoryFits) limit(RLIMIT_AS, kMemory);
  };
}

// Anything but a regular file after links is refused before a byte is read
// or written: a FIFO would never end, a device never stop.
struct NoRegularFile {
  const char* what;
  std::function<void(const Scene&)> make;  // puts it at the queue file's name
  std::string is{};                        // what describe says of it
  std::string heldInFifo{};                // lines a writer put into a FIFO: none may be taken out
};

const auto queueLinkTo = [](const char* device) {
  return [device](const Scene& s) { ASSERT_EQ(symlink(device, s.at("zarvo_batch.lst").c_str()), 0); };
};
const auto queueFifo = [](const Scene& s) { ASSERT_EQ(mkfifo(s.at("zarvo_batch.lst").c_str(), 0644), 0); };

const NoRegularFile kNoRegularFiles[] = {
    {.what = "a FIFO no one writes to", .make = queueFifo, .is = "fifo"},
    {.what = "a FIFO a writer holds lines in",
     .make = queueFifo,
     .is = "fifo",
     .heldInFifo = "touch ran\necho B\n"},
    {.what = "a link to a FIFO outside, lines held in it",
     .make =
         [](const Scene& s) {
           ASSERT_EQ(mkfifo((s.outside + "/fifo").c_str(), 0644), 0);
           ASSERT_EQ(symlink((s.outside + "/fifo").c_str(), s.at("zarvo_batch.lst").c_str()), 0);
         },
     .is = "link to %o/fifo",
     .heldInFifo = "touch ran\n"},
    {.what = "a link to /dev/zero, which never ends",
     .make = queueLinkTo("/dev/zero"),
     .is = "link to /dev/zero"},
    {.what = "a link to /dev/urandom, which never ends",
     .make = queueLinkTo("/dev/urandom"),
     .is = "link to /dev/urandom"},
    {.what = "a link to /dev/null, which is empty",
     .make = queueLinkTo("/dev/null"),
     .is = "link to /dev/null"},
};

class QueueFileThatIsNoRegularFile : public ::testing::TestWithParam<NoRegularFile> {};

TEST_P(QueueFileThatIsNoRegularFile, EndsWith44AtOnce) {
  const NoRegularFile& c = GetParam();
  SCOPED_TRACE(c.what);
  Scene s;
  c.make(s);
  int writer = -1;
  if (!c.heldInFifo.empty()) {
    // Read and write, so that the open does not wait for a reader.
    writer = open(s.at("zarvo_batch.lst").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, c.heldInFifo.data(), c.heldInFifo.size()),
              static_cast<ssize_t>(c.heldInFifo.size()));
  }
  const std::string around = s.surroundings();
  RunOptions options;
  options.inChild = runawayLimits();
  Result r = runInScene(s, options, "the runner's end at a queue file that is no regular file");
  EXPECT_TRUE(r.exited(44)) << r.status;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(withTraceFolded(r.err), s.expand(severe(44, "not a regular file, unit 110, file %q")));
  // No temporary file, no lock file, no job's file.
  EXPECT_EQ(s.left(), s.expand(Listing{{"zarvo_batch.lst", c.is}}));
  EXPECT_EQ(s.surroundings(), around);
  if (writer >= 0) {
    char held[256];
    ssize_t n = read(writer, held, sizeof held);
    EXPECT_EQ(std::string(held, n > 0 ? static_cast<std::size_t>(n) : 0), c.heldInFifo)
        << "the runner took lines out of the FIFO";
    close(writer);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSafety, QueueFileThatIsNoRegularFile, ::testing::ValuesIn(kNoRegularFiles),
                         NamedByWhat());

// Not allowed to look is no proof that the queue file is missing: the run
// ends with 9 and the system's reason, never with the missing-file message
// and the status of success. What lies above the working directory is no
// concern of a runner that opens its files relative to the directory it
// started in. Run as an ordinary user, as root looks anywhere.
struct UnsearchablePath {
  const char* what;
  std::optional<std::string> queue{};  // none: no queue file
  mode_t mode = 0755;                  // of the queue's directory
  bool shutAbove = false;              // search permission taken from the directory above, after the start
  int status = 0;
  std::string out{};
  std::string err{};  // trace folded; tokens as Scene::expand fills in
  Listing left{};
  bool lockStays = false;  // a directory the runner may not search keeps it from removing the lock file
};

const std::string k9 =
    "zarvo: Permission denied\n" + severe(9, "permission to access file denied, unit 110, file %q");
const std::string kShut = "chmod 0 ..";
const std::string kShutHere = "chmod 0 .";

const UnsearchablePath kUnsearchablePaths[] = {
    {.what = "the directory above may not be searched: no obstacle",
     .queue = "touch ran\n",
     .shutAbove = true,
     .out = marked("touch ran"),
     .left = {{"zarvo_batch.lst", "file: " + record("**touch ran")}, {"ran", "file: "}}},
    // There is nothing to hide: the runner may look in its own directory.
    {.what = "the directory above may not be searched, no queue file there",
     .shutAbove = true,
     .out = "  ERROR: zarvo_batch.lst NOT FOUND!\n"},
    {.what = "a job takes search permission from the directory above: no obstacle",
     .queue = kShut + "\ntouch ran\n",
     .out = marked(kShut) + marked("touch ran"),
     .left = {{"zarvo_batch.lst", "file: " + record("**" + kShut) + record("**touch ran")},
              {"ran", "file: "}}},
    {.what = "a job takes search permission from the queue's own directory",
     .queue = kShutHere + "\ntouch ran\n",
     .status = 9,
     .out = marked(kShutHere),
     // With no history there, nothing is said of one: the name cannot be
     // looked up, and none was seen in the run.
     .err = k9,
     .left = {{"zarvo_batch.lst", "file: " + marked(kShutHere) + record("touch ran")}},
     .lockStays = true},
    // Search and write permission are all the runner needs of its directory.
    {.what = "a directory that may be searched and written but not read",
     .queue = kEchoA,
     .mode = 0333,
     .out = marked("echo A") + "A\n",
     .left = {{"zarvo_batch.lst", "file: " + record("**echo A")}}},
};

class PathThatMayNotBeSearched : public ::testing::TestWithParam<UnsearchablePath> {};

TEST_P(PathThatMayNotBeSearched, EndsWith9) {
  const UnsearchablePath& c = GetParam();
  SCOPED_TRACE(c.what);
  Scene s(SandboxFor::kOrdinaryUser, "above/q");
  if (std::string why = whyNoOrdinaryUser(s.box); !why.empty()) GTEST_SKIP() << why;
  const std::string above = s.box.path("above");
  if (c.queue) s.write("zarvo_batch.lst", *c.queue);
  own(above);
  own(s.dir);
  if (c.queue) own(s.at("zarvo_batch.lst"));
  ASSERT_EQ(chmod(s.dir.c_str(), c.mode), 0);
  const std::string around = s.surroundings();
  RunOptions options;
  options.asOrdinaryUser = true;
  if (c.shutAbove) {
    // In the directory already: only the path to it is shut, by its owner.
    options.afterDrop = [&] {
      if (chmod(above.c_str(), 0) != 0) failInChild("cannot shut the directory above");
    };
  }
  Result r = runInScene(s, options, "the runner's end in a directory it may not search");
  ASSERT_EQ(chmod(above.c_str(), 0755), 0);
  ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
  EXPECT_TRUE(r.exited(c.status)) << r.status;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(withTraceFolded(r.err), s.expand(c.err));
  Listing left = s.left();
  if (c.lockStays) {
    EXPECT_EQ(left.erase("zarvo_batch.lock"), 1u);
  }
  EXPECT_EQ(left, c.left);
  EXPECT_EQ(s.surroundings(), around);
}

INSTANTIATE_TEST_SUITE_P(FileSafety, PathThatMayNotBeSearched, ::testing::ValuesIn(kUnsearchablePaths),
                         NamedByWhat());

// The rewritten copy is the queue file again: the same permission bits
// whatever the mask, so that lines that hold tokens or paths stay as
// private as the user made them.
struct QueueMode {
  const char* what;
  mode_t mode;
  mode_t mask;  // the runner's umask
};

const QueueMode kQueueModes[] = {
    {"only its owner may read it", 0600, 022},
    {"a mask narrower than the mode does not narrow it", 0640, 077},
    {"no mask does not widen it", 0644, 0},
    {"one that may only be read stays so", 0444, 022},
    {"execute permission stays", 0750, 022},
};

class RewrittenQueue : public ::testing::TestWithParam<QueueMode> {};

TEST_P(RewrittenQueue, KeepsItsMode) {
  const QueueMode& c = GetParam();
  // The job sees the copy the first pass put in place, and the lock.
  const std::string kJob = "stat -c %a zarvo_batch.lst >seen; test -f zarvo_batch.lock && echo locked >>seen";
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(c.mode));
  SCOPED_TRACE(std::string(c.what) + ", mode " + octal);
  {
    Scene s;
    s.write("zarvo_batch.lst", kJob + "\n");
    ASSERT_EQ(chmod(s.at("zarvo_batch.lst").c_str(), c.mode), 0);
    const std::string around = s.surroundings();
    RunOptions options;
    options.inChild = [&c] { umask(c.mask); };
    Result r = runInScene(s, options, "the runner's end");
    EXPECT_TRUE(r.exited(0)) << r.status;
    EXPECT_EQ(r.out, marked(kJob));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.left(), (Listing{{"zarvo_batch.lst", "file: " + record("**" + kJob)},
                                 {"seen", "file: " + std::string(octal) + "\nlocked\n"}}));
    struct stat st;
    ASSERT_EQ(stat(s.at("zarvo_batch.lst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(s.surroundings(), around);
  }
  {
    // A temporary file that cannot grow past its first record is left as
    // it was when its first bytes went in: its mode is set by then.
    Scene s;
    s.write("zarvo_batch.lst", kEchoA);
    ASSERT_EQ(chmod(s.at("zarvo_batch.lst").c_str(), c.mode), 0);
    RunOptions options;
    options.inChild = [&c] {
      umask(c.mask);
      // Room for the lock file's line, not for a record.
      limitFileSize(150, 150);
    };
    Result r = runInScene(s, options, "the runner's end at a file size limit");
    EXPECT_TRUE(r.exited(38)) << r.status;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(withTraceFolded(r.err),
              s.expand("zarvo: File too large\n" + severe(38, "error during write, unit 111, file %t")));
    struct stat st;
    ASSERT_EQ(stat(s.at("tmp_zarvo_batch.lst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(describeEntry(s.at("zarvo_batch.lst")), "file: " + kEchoA);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSafety, RewrittenQueue, ::testing::ValuesIn(kQueueModes), NamedByWhat());

// Run by root in a user's directory, the queue stays the user's: a copy
// that came back root's would refuse the user's next ">>".
struct QueueOwner {
  const char* what;
  uid_t owner;
  gid_t group;
  mode_t mode;
};

const QueueOwner kQueueOwners[] = {
    {"another user's queue and group", kOrdinaryUserId, kOrdinaryUserId, 0600},
    {"only the group another", 0, kOrdinaryUserId, 0640},
    {"only the owner another", kOrdinaryUserId, 0, 0644},
};

class QueueRunByRoot : public ::testing::TestWithParam<QueueOwner> {};

// The lock file root makes is the queue's user's too, and no one else may
// open it, so that this user's runner may take it over after a root runner
// was killed, and a neighbour may lock it not even for reading.
TEST_P(QueueRunByRoot, KeepsItsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root may keep a file another user's";
  const QueueOwner& c = GetParam();
  const std::string kJob = "stat -c '%u:%g %a' zarvo_batch.lst >seen; stat -c '%u %a' zarvo_batch.lock >lock";
  SCOPED_TRACE(c.what);
  Scene s;
  s.write("zarvo_batch.lst", kJob + "\n");
  ASSERT_EQ(chown(s.at("zarvo_batch.lst").c_str(), c.owner, c.group), 0);
  ASSERT_EQ(chmod(s.at("zarvo_batch.lst").c_str(), c.mode), 0);
  const std::string around = s.surroundings();
  Result r = runInScene(s, {}, "the runner's end");
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.out, marked(kJob));
  EXPECT_EQ(r.err, "");
  char seen[64];
  std::snprintf(seen, sizeof seen, "%u:%u %o\n", static_cast<unsigned>(c.owner),
                static_cast<unsigned>(c.group), static_cast<unsigned>(c.mode));
  EXPECT_EQ(s.left(), (Listing{{"zarvo_batch.lst", "file: " + record("**" + kJob)},
                               {"seen", "file: " + std::string(seen)},
                               {"lock", "file: " + std::to_string(c.owner) + " 600\n"}}));
  struct stat st;
  ASSERT_EQ(stat(s.at("zarvo_batch.lst").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, c.owner);
  EXPECT_EQ(st.st_gid, c.group);
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  EXPECT_EQ(s.surroundings(), around);
}

INSTANTIATE_TEST_SUITE_P(FileSafety, QueueRunByRoot, ::testing::ValuesIn(kQueueOwners), NamedByWhat());

// Whoever may write the queue's directory (its user, where root runs the
// queue) may put a symbolic link in place of the queue file while a pass
// makes its copy. "mv" then puts the copy in place of that link, never into
// the directory it leads to: the user's file would stand where the runner
// may write and the user may not. The run goes on with the copy in place.
struct AtTheQueueNameBeforeMove {
  const char* what;
  std::string target;  // of the link, with Scene::expand's tokens
};

const AtTheQueueNameBeforeMove kAtTheQueueNameBeforeMove[] = {
    {"a link to a directory outside", "%o"},
    {"a link to a file outside", "%o/victim"},
};

class QueueNameReplacedByALink : public ::testing::TestWithParam<AtTheQueueNameBeforeMove> {};

TEST_P(QueueNameReplacedByALink, NothingIsPutWhereItLeads) {
  const AtTheQueueNameBeforeMove& c = GetParam();
  Scene s;
  s.write("zarvo_batch.lst", kEchoA);
  installStandInMove(s.box, "ln -sf '" + s.expand(c.target) + "' zarvo_batch.lst", FirstMove::kAround, "");
  const std::string around = s.surroundings();
  Result r = runInScene(s, {}, c.what);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, marked("echo A") + "A\n");
  EXPECT_EQ(s.left(), (Listing{{"zarvo_batch.lst", "file: " + record("**echo A")}, {".moved", "file: "}}));
  EXPECT_EQ(s.surroundings(), around);
}

INSTANTIATE_TEST_SUITE_P(FileSafety, QueueNameReplacedByALink, ::testing::ValuesIn(kAtTheQueueNameBeforeMove),
                         NamedByWhat());

// An mv that knows no -T (an old BusyBox, say) refuses it and moves nothing:
// the plain move is tried, onto the queue file as it stands, but never onto
// a link, which would take the copy into the directory it leads to.
struct WithoutNoTargetOption {
  const char* what;
  std::string before;  // the stand-in's first call does this before it refuses -T
  int status;
  std::string out;
  Listing left;
};

const std::string kRefusesT =
    "case \"$1\" in -*T*) echo \"mv: unknown option -- T\" >&2; exit 1;; esac\nexec /bin/mv \"$@\"\n";

const WithoutNoTargetOption kWithoutNoTargetOption[] = {
    {"the queue file as it stands: the plain move",
     "",
     0,
     marked("echo A") + "A\n",
     {{"zarvo_batch.lst", "file: " + record("**echo A")}}},
    // The copy that could not be put in place goes with the run.
    {"a link to a directory outside in its place: no move",
     "ln -sf \"$OUTSIDE\" zarvo_batch.lst",
     51,
     marked("echo A"),
     {{"zarvo_batch.lst", "link to %o"}}},
};

class MoveThatKnowsNoTargetOption : public ::testing::TestWithParam<WithoutNoTargetOption> {};

TEST_P(MoveThatKnowsNoTargetOption, PutsTheCopyOnlyInPlace) {
  const WithoutNoTargetOption& c = GetParam();
  Scene s;
  s.write("zarvo_batch.lst", kEchoA);
  installStandIn(
      s.box, "mv",
      "if [ ! -e .moved ]; then : > .moved; OUTSIDE='" + s.outside + "'; " + c.before + "\nfi\n" + kRefusesT);
  const std::string around = s.surroundings();
  Result r = runInScene(s, {}, c.what);
  EXPECT_TRUE(r.exited(c.status)) << r.status << r.err;
  EXPECT_EQ(r.out, c.out);
  // Each pass's mv says it, and so does the diagnostic of a pass that
  // could not put its copy in place.
  for (const std::string& line : linesOf(withTraceFolded(r.err))) {
    if (line == "mv: unknown option -- T") continue;
    EXPECT_EQ(
        s.expand(line),
        s.expand(c.status == 0 ? "" : "zarvo: severe (51): cannot replace queue file, unit 110, file %q"))
        << r.err;
    break;
  }
  Listing left = s.expand(c.left);
  left[".moved"] = "file: ";
  // What is left of the old queue file beside the name, when mv did not go.
  Listing got = s.left();
  std::erase_if(got, [](const auto& entry) { return entry.first.rfind("zarvo_batch.lst.held.", 0) == 0; });
  EXPECT_EQ(got, left);
  EXPECT_EQ(s.surroundings(), around);
}

INSTANTIATE_TEST_SUITE_P(FileSafety, MoveThatKnowsNoTargetOption, ::testing::ValuesIn(kWithoutNoTargetOption),
                         NamedByWhat());

// The lock file is made where the runner works and removed at its end; what
// a neighbour leaves at its name is never written through, and nothing is
// made where a link points.
struct AtTheLockName {
  const char* what;
  std::function<void(const Scene&)> make;  // puts something at the lock file's name
  int status = 0;
  std::string out{};
  std::string err{};  // trace folded; tokens as Scene::expand fills in
  Listing left{};
};

const auto linkAtLock = [](const std::string& target) { return linkAt("zarvo_batch.lock", target); };
const auto keptWithLock = [](const std::string& lock) { return keptWith("zarvo_batch.lock", lock); };
// What is at the name is left as it is, and the directory's lock holds
// alone: the queue runs.
const auto ranBesideLock = [](const std::string& lock) {
  return Listing{{"zarvo_batch.lst", "file: " + record("**echo A")}, {"zarvo_batch.lock", lock}};
};

const AtTheLockName kAtTheLockName[] = {
    {.what = "a link to the victim: not followed, the victim untouched",
     .make = linkAtLock("%o/victim"),
     .out = marked("echo A") + "A\n",
     .left = ranBesideLock("link to %o/victim")},
    {.what = "a dangling link out of the directory: nothing is made where it points",
     .make = linkAtLock("%o/new"),
     .out = marked("echo A") + "A\n",
     .left = ranBesideLock("link to %o/new")},
    // The lock holds on the file all the same; only its bytes and its
    // other name are not the runner's.
    {.what = "a hard link to the victim: locked, neither written nor removed",
     .make = [](const Scene& s) { ASSERT_EQ(link(s.victim.c_str(), s.at("zarvo_batch.lock").c_str()), 0); },
     .out = marked("echo A") + "A\n",
     .left = {{"zarvo_batch.lst", "file: " + record("**echo A")},
              {"zarvo_batch.lock", "file: " + kVictimBytes}}},
    {.what = "a FIFO: 44 at once",
     .make = [](const Scene& s) { ASSERT_EQ(mkfifo(s.at("zarvo_batch.lock").c_str(), 0644), 0); },
     .status = 44,
     .err = severe(44, "not a regular file, unit 112, file %l"),
     .left = keptWithLock("fifo")},
    {.what = "a directory: left alone",
     .make = [](const Scene& s) { ASSERT_EQ(mkdir(s.at("zarvo_batch.lock").c_str(), 0755), 0); },
     .out = marked("echo A") + "A\n",
     .left = ranBesideLock("directory")},
    {.what = "a socket: left alone",
     .make = [](const Scene& s) { makeSocket(s.at("zarvo_batch.lock")); },
     .out = marked("echo A") + "A\n",
     .left = ranBesideLock("socket")},
};

class LockFile : public ::testing::TestWithParam<AtTheLockName> {};

TEST_P(LockFile, NeverReachesAnotherFile) { expectRunBesideTheEntry(GetParam()); }

INSTANTIATE_TEST_SUITE_P(FileSafety, LockFile, ::testing::ValuesIn(kAtTheLockName), NamedByWhat());

// A lock file that may only be read takes no write lock, and read locks
// keep no second runner off: one left behind by a runner killed under a
// mask of 222, or by anyone, must not let two runners work the queue at
// once. The second runner starts while the first runs its first job.
struct StaleLock {
  const char* what;
  std::string stale{};  // the lock file's bytes
  mode_t mask;          // both runners'
};

const StaleLock kStaleLocks[] = {
    {"left by a runner killed under a mask of 222", "4242 elsewhere\n", 0222},
    {"an empty one the user made read-only", "", 022},
};

class StaleLockFileThatMayOnlyBeRead : public ::testing::TestWithParam<StaleLock> {};

TEST_P(StaleLockFileThatMayOnlyBeRead, KeepsASecondRunnerOff) {
  const StaleLock& c = GetParam();
  // Waits, at most 30 s, for the test to say "go".
  const std::string kWait =
      ": >waiting; i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done";
  const std::string host = hostName();
  SCOPED_TRACE(c.what);
  Scene s(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(s.box); !why.empty()) GTEST_SKIP() << why;
  s.write("zarvo_batch.lst", kWait + "\necho B\n");
  s.write("zarvo_batch.lock", c.stale);
  ASSERT_EQ(chmod(s.at("zarvo_batch.lock").c_str(), 0444), 0);
  own(s.dir);
  own(s.at("zarvo_batch.lst"));
  own(s.at("zarvo_batch.lock"));
  const std::string around = s.surroundings();
  RunOptions options;
  options.asOrdinaryUser = true;
  options.inChild = [&] { umask(c.mask); };
  pid_t first = -1;
  Result second;
  options.whileRunning = [&](pid_t pid) {
    first = pid;
    struct stat st;
    if (waitFor([&] { return stat(s.at("waiting").c_str(), &st) == 0; }, "the first runner's job to start")) {
      RunOptions next = options;
      next.whileRunning = nullptr;
      second = runInScene(s, next, "the second runner's end while the first runs");
    }
    s.write("go", "");
  };
  Result r = runInScene(s, options, "the first runner's end");
  EXPECT_TRUE(second.exited(52)) << second.status;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            s.expand("zarvo: severe (52): queue in use by another runner (process " + std::to_string(first) +
                     " on host " + host + "; wait for it to end, or stop it with kill " +
                     std::to_string(first) + "), unit 112, file %l\n"));
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.out, marked(kWait) + marked("echo B") + "B\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(s.left(), (Listing{{"zarvo_batch.lst", "file: " + record("**" + kWait) + record("**echo B")},
                               {"waiting", "file: "},
                               {"go", "file: "}}));
  EXPECT_EQ(s.surroundings(), around);
}

INSTANTIATE_TEST_SUITE_P(FileSafety, StaleLockFileThatMayOnlyBeRead, ::testing::ValuesIn(kStaleLocks),
                         NamedByWhat());

struct TerminalRun {
  int status = -1;         // as waitpid gives it
  std::string shown;       // all the terminal got: standard output and error
  bool ended = true;       // false: killed at the deadline
  std::string noTerminal;  // why no pseudo-terminal could be had; empty when one was
};

// Runs the runner in |scene| as the ordinary user, with a new pseudo-terminal
// as its controlling terminal and its standard input, output and error,
// under |mask|. Nothing is ever typed at the terminal: a question stays open
// until the deadline.
TerminalRun runAtTerminal(const Scene& scene, mode_t mask) {
  TerminalRun run;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[256];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    run.noTerminal = std::string("the system gives no pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return run;
  }
  RunOptions options;
  options.cwd = scene.dir;
  options.pathPrefix = scene.box.standIns();
  options.asOrdinaryUser = true;
  options.collectOutput = false;  // the terminal gets it all
  options.inChild = [&name, mask] {
    // A session of its own, whose controlling terminal this open makes it.
    if (setsid() < 0) failInChild("setsid failed");
    const int terminal = open(name, O_RDWR);
    if (terminal < 0) failInChild("cannot open the pseudo-terminal");
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (dup2(terminal, fd) < 0) failInChild("cannot put the pseudo-terminal on a standard stream");
    }
    if (terminal > STDERR_FILENO) close(terminal);
    umask(mask);
  };
  options.whileRunning = [&](pid_t pid) {
    const Deadline deadline;
    for (;;) {
      pollfd ready{master, POLLIN, 0};
      const int left = deadline.millisecondsLeft();
      const int n = left > 0 ? poll(&ready, 1, left) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        run.ended = false;
        kill(-pid, SIGKILL);
        break;
      }
      char buf[4096];
      const ssize_t got = read(master, buf, sizeof buf);
      if (got <= 0) break;  // EIO: the last process on the terminal has closed it
      run.shown.append(buf, static_cast<std::size_t>(got));
    }
  };
  run.status = runRunner(scene.box, options).status;
  close(master);
  return run;
}

// The terminal shows each line feed as a carriage return and a line feed.
std::string asShown(const std::string& text) {
  std::string shown;
  for (char ch : text) shown += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  return shown;
}

// At a terminal rm and mv ask before they remove or replace a file that may
// not be written, and the queue would wait for an answer no one gives. Only
// an ordinary user is asked: root may write any file.
struct TerminalCase {
  const char* what;
  mode_t mask;         // the user's umask, for the queue file and for the runner
  bool staleReadOnly;  // a temporary file left from before that may only be read
};

const TerminalCase kTerminalCases[] = {
    {"a mask of 222: the queue file and every copy may only be read", 0222, false},
    {"a stale temporary file that may only be read", 022, true},
    {"both", 0222, true},
};

class AtATerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(AtATerminal, NothingAsks) {
  const TerminalCase& c = GetParam();
  const std::string kTerminal = "test -t 0 && echo 'the job reads the terminal'";
  const std::string kQueue = "echo A\n" + kTerminal + "\n";
  SCOPED_TRACE(c.what);
  Scene s(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(s.box); !why.empty()) GTEST_SKIP() << why;
  s.write("zarvo_batch.lst", kQueue);
  const mode_t queueMode = 0666 & ~c.mask;
  ASSERT_EQ(chmod(s.at("zarvo_batch.lst").c_str(), queueMode), 0);
  if (c.staleReadOnly) {
    s.write("tmp_zarvo_batch.lst", "old line\n");
    ASSERT_EQ(chmod(s.at("tmp_zarvo_batch.lst").c_str(), 0444), 0);
    own(s.at("tmp_zarvo_batch.lst"));
  }
  own(s.dir);
  own(s.at("zarvo_batch.lst"));
  const std::string around = s.surroundings();
  TerminalRun run = runAtTerminal(s, c.mask);
  if (!run.noTerminal.empty()) GTEST_SKIP() << run.noTerminal;
  EXPECT_TRUE(run.ended) << "the runner did not end within " << kDeadline.count()
                         << " s at a terminal; it showed:\n"
                         << run.shown;
  EXPECT_EQ(run.shown.find("replace"), std::string::npos) << run.shown;
  EXPECT_EQ(run.shown.find("remove"), std::string::npos) << run.shown;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_EQ(run.shown,
            asShown(marked("echo A") + "A\n" + marked(kTerminal) + "the job reads the terminal\n"));
  EXPECT_EQ(s.left(),
            (Listing{{"zarvo_batch.lst", "file: " + record("**echo A") + record("**" + kTerminal)}}));
  struct stat st;
  ASSERT_EQ(stat(s.at("zarvo_batch.lst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, queueMode);
  EXPECT_EQ(s.surroundings(), around);
}

INSTANTIATE_TEST_SUITE_P(FileSafety, AtATerminal, ::testing::ValuesIn(kTerminalCases), NamedByWhat());

}  // namespace
}  // namespace zarvo::e2e
