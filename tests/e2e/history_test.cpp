// The job history through the real binary: the lines it gets, field by
// field, and that a run with it leaves the queue, its output and its exit
// status exactly as the same run without it.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

const std::string kHistory = "zarvo_batch.history";

// The history with what differs from run to run folded, once checked: the
// time as "<time>", the seconds as "<s>", the runner's process ID (one of
// |pids|) as "<pid>" and the host as "<host>". A line that breaks the layout
// is kept with "<bad>" in front and shows in the comparison.
std::string folded(const std::string& history, const std::vector<pid_t>& pids) {
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  static const std::regex kSeconds(R"(\d+\.\d{3})");
  const std::string host = hostName();
  std::string result;
  for (const std::string& line : linesOf(history)) {
    std::vector<std::string> f;
    std::size_t begin = 0;
    for (int i = 0; i < 5; ++i) {
      std::size_t tab = line.find('\t', begin);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(begin, tab - begin));
      begin = tab + 1;
    }
    f.push_back(line.substr(begin));
    bool good = f.size() == 6 && std::regex_match(f[0], kTime);
    if (good) {
      f[0] = "<time>";
      const bool run = f[1] == "run-start" || f[1] == "run-end";
      if (run) {
        bool known = false;
        for (pid_t pid : pids) known = known || f[2] == std::to_string(pid);
        good = known && f[5] == host;
        f[2] = "<pid>";
        f[5] = "<host>";
      }
      if (f[1] == "job-end" && f[3].rfind("unknown (", 0) == 0) {
        // An end the runner did not see: the seconds are not known.
        good = good && f[4] == "-";
      } else if (f[1] == "job-end" || f[1] == "run-end") {
        good = good && std::regex_match(f[4], kSeconds);
        f[4] = "<s>";
      } else {
        good = good && f[3] == "-" && f[4] == "-";
      }
    }
    std::string joined = good ? "" : "<bad>";
    for (std::size_t i = 0; i < f.size(); ++i) joined += (i ? "\t" : "") + f[i];
    result += joined + "\n";
  }
  return result;
}

// Expected lines, in folded form.
std::string runStart() { return "<time>\trun-start\t<pid>\t-\t-\t<host>\n"; }
std::string runEnd(const std::string& ending = "exit 0") {
  return "<time>\trun-end\t<pid>\t" + ending + "\t<s>\t<host>\n";
}
std::string jobStart(int line, const std::string& command) {
  return "<time>\tjob-start\t" + std::to_string(line) + "\t-\t-\t" + command + "\n";
}
std::string jobEnd(int line, const std::string& ending, const std::string& command) {
  return "<time>\tjob-end\t" + std::to_string(line) + "\t" + ending + "\t<s>\t" + command + "\n";
}
std::string job(int line, const std::string& ending, const std::string& command) {
  return jobStart(line, command) + jobEnd(line, ending, command);
}
// The end of a job whose end its runner did not see, as |why| says.
std::string jobLeft(int line, const std::string& why, const std::string& command) {
  return "<time>\tjob-end\t" + std::to_string(line) + "\tunknown (" + why + ")\t-\t" + command + "\n";
}

std::string warning66(const Sandbox& box, const std::string& why) {
  return "zarvo: warning (66): job history not written (" + why + "), unit 113, file " + box.path(kHistory) +
         "\n";
}

// |err| without the lines of warning 66, and how many there were.
std::string withoutWarning66(const std::string& err, int& count) {
  std::string kept;
  count = 0;
  for (const std::string& line : linesOf(err)) {
    if (line.rfind("zarvo: warning (66): ", 0) == 0) {
      ++count;
    } else {
      kept += line + "\n";
    }
  }
  return kept;
}

// |text| with the sandbox's directory as "<dir>".
std::string withDirFolded(const std::string& text, const Sandbox& box) {
  return replaced(text, box.dir, "<dir>");
}

RunOptions withPid(RunOptions options, pid_t& pid) {
  auto before = options.whileRunning;
  options.whileRunning = [&pid, before](pid_t started) {
    pid = started;
    if (before) before(started);
  };
  return options;
}

// What a run leaves in a file: a history, folded, or an entry as
// describeEntry gives it.
struct Left {
  std::string name;
  std::string history;  // folded
  std::string entry;    // when not empty: describeEntry's text instead
};

struct Ending {
  const char* what;
  std::string queue;
  // Puts the history, or what stands in its place, before the run; nullptr
  // for a plain empty file.
  std::function<void(const Sandbox&)> prepare;
  std::function<void()> inChild;  // in the runner's process before it starts, in both runs
  std::vector<Left> left;
  std::string warning;          // why warning 66 is given; empty for none
  bool asOrdinaryUser = false;  // both runs, in directories that user may write
};

// Every case runs twice, once with the history and once without it, and the
// two runs must leave the same queue file, output and exit status.
void expectEnding(const Ending& c) {
  SCOPED_TRACE(c.what);
  const SandboxFor user = c.asOrdinaryUser ? SandboxFor::kOrdinaryUser : SandboxFor::kTestUser;
  Sandbox without(user);
  Sandbox with(user);
  if (c.asOrdinaryUser) {
    if (std::string why = whyNoOrdinaryUser(with); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(chmod(without.dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(with.dir.c_str(), 0777), 0);
  }
  without.write("zarvo_batch.lst", c.queue);
  with.write("zarvo_batch.lst", c.queue);
  if (c.asOrdinaryUser && geteuid() == 0) {
    // The runner's own queue file: one of another's is held 2 seconds at the end.
    ASSERT_EQ(chown(without.path("zarvo_batch.lst").c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
    ASSERT_EQ(chown(with.path("zarvo_batch.lst").c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
  }
  if (c.prepare) {
    c.prepare(with);
  } else {
    with.write(kHistory, "");
  }
  RunOptions options;
  options.inChild = c.inChild;
  options.asOrdinaryUser = c.asOrdinaryUser;
  const Result plain = runRunner(without, options);
  pid_t pid = 0;
  const Result r = runRunner(with, withPid(options, pid));

  if (c.queue.find(kHistory) == std::string::npos) {
    EXPECT_FALSE(without.exists(kHistory)) << "made where there was none";
  }
  EXPECT_EQ(r.status, plain.status);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(with.read("zarvo_batch.lst"), without.read("zarvo_batch.lst"));
  int warnings = 0;
  int plainWarnings = 0;
  EXPECT_EQ(withTraceFolded(withDirFolded(withoutWarning66(r.err, warnings), with)),
            withTraceFolded(withDirFolded(withoutWarning66(plain.err, plainWarnings), without)));
  // Without a history, standard error is what it is without the feature,
  // unless a job makes something at its name.
  if (c.queue.find(kHistory) == std::string::npos) {
    EXPECT_EQ(plainWarnings, 0) << plain.err;
  }
  if (c.warning.empty()) {
    EXPECT_EQ(warnings, 0) << r.err;
  } else {
    EXPECT_EQ(warnings, 1) << r.err;
    EXPECT_NE(r.err.find(warning66(with, c.warning)), std::string::npos) << r.err;
  }
  for (const Left& left : c.left) {
    SCOPED_TRACE(left.name);
    if (!left.entry.empty()) {
      EXPECT_EQ(describeEntry(with.path(left.name)), left.entry);
    } else {
      EXPECT_EQ(folded(with.read(left.name), {pid}), left.history);
    }
  }
}

const std::string kLong = ": " + std::string(200 * 1024, 'x');
// In the run without a history it fails, and says nothing.
const std::string kMove = "mv " + kHistory + " moved 2>/dev/null";
const std::string kOther = "other";
const std::string kMakeANewOne = "; touch " + kHistory;

// A job that moves the history away to "moved", then does |then|: "moved"
// keeps the lines up to that job's start, and the run goes on with a line
// "true". Beside it the run leaves |left|.
Ending movingItAway(const char* what, const std::string& then, std::vector<Left> left,
                    const std::string& warning) {
  const std::string command = kMove + then;
  left.insert(left.begin(), Left{"moved", runStart() + jobStart(1, command), ""});
  return {what, command + "\ntrue\n", nullptr, nullptr, left, warning};
}

// Puts the file "target" beside the queue and gives it the history's name
// by |name| (a symbolic link, a second link): a name the history is not
// written through, so that target stays as it was.
using Naming = int (*)(const Sandbox& box);
std::function<void(const Sandbox&)> targetNamedAsTheHistory(Naming name) {
  return [name](const Sandbox& box) {
    box.write("target", "kept\n");
    ASSERT_EQ(name(box), 0) << std::strerror(errno);
  };
}
int symbolicLinkToTarget(const Sandbox& box) { return symlink("target", box.path(kHistory).c_str()); }
int secondNameOfTarget(const Sandbox& box) {
  return link(box.path("target").c_str(), box.path(kHistory).c_str());
}
const std::vector<Left> kTargetKept = {{"target", "", "file: kept\n"}};

const Ending kEndingsOfJobs[] = {
    {"exit 0, exit 3 and exit 255, and a done line counted",
     "true\n**done\nexit 3\nexit 255\n",
     nullptr,
     nullptr,
     {{kHistory,
       runStart() + job(1, "exit 0", "true") + job(3, "exit 3", "exit 3") + job(4, "exit 255", "exit 255") +
           runEnd(),
       ""}},
     ""},
    {"killed by SIGKILL and by SIGTERM",
     "kill -KILL $$\nkill -TERM $$\n",
     nullptr,
     nullptr,
     {{kHistory,
       runStart() + job(1, "signal SIGKILL (9)", "kill -KILL $$") +
           job(2, "signal SIGTERM (15)", "kill -TERM $$") + runEnd(),
       ""}},
     ""},
    {"a command as the shell gets it: blanks at its end dropped, a tab kept, up to a NUL",
     std::string("printf 'a\\tb\\n'\t  \nprintf x\0ignored\n", 36),
     nullptr,
     nullptr,
     {{kHistory,
       runStart() + job(1, "exit 0", "printf 'a\\tb\\n'\t") + job(2, "exit 0", "printf x") + runEnd(), ""}},
     ""},
    {"a line too long for the shell is not run, and stands whole",
     kLong + "\ntrue\n",
     nullptr,
     nullptr,
     {{kHistory,
       runStart() + job(1, "not run (line too long for the shell)", kLong) + job(2, "exit 0", "true") +
           runEnd(),
       ""}},
     ""},
    {"a job that removes the history: the lines stop, said once",
     "rm -f " + kHistory + "\ntrue\n",
     nullptr,
     nullptr,
     {{kHistory, "", "missing"}},
     "No such file or directory"},
    movingItAway("a job that moves it away: the lines stop, said once", "", {{kHistory, "", "missing"}},
                 "No such file or directory"),
    movingItAway(
        "a job that moves it away and makes a new one: the lines go on there", kMakeANewOne,
        {{kHistory, jobEnd(1, "exit 0", kMove + kMakeANewOne) + job(2, "exit 0", "true") + runEnd(), ""}},
        ""),
    movingItAway("a job that puts a symbolic link in its place: not followed",
                 "; touch other; ln -s other " + kHistory, {{kOther, "", "file: "}}, "a symbolic link"),
    movingItAway("a job that puts a FIFO in its place: refused at once", "; mkfifo " + kHistory,
                 {{kHistory, "", "fifo"}}, "not a regular file"),
    {"a history that is a symbolic link: not followed", "true\n",
     targetNamedAsTheHistory(symbolicLinkToTarget), nullptr, kTargetKept, "a symbolic link"},
    {"a history with a second name: not written", "true\n", targetNamedAsTheHistory(secondNameOfTarget),
     nullptr, kTargetKept, "a file with another link"},
    {"a directory in its place",
     "true\n",
     [](const Sandbox& box) { ASSERT_EQ(mkdir(box.path(kHistory).c_str(), 0755), 0); },
     nullptr,
     {{kHistory, "", "directory"}},
     "not a regular file"},
    // A last line without its line feed (a user's printf into the file, a
    // disk that filled, an editor): the run's first line goes on a line of
    // its own, not onto that one, where no reader would find it; a whole
    // last line gets no empty line after it.
    {"a last line without its line feed: the run's lines go on lines of their own",
     "exit 2\n",
     [](const Sandbox& box) { box.write(kHistory, "a note\nno line feed"); },
     nullptr,
     {{kHistory, "<bad>a note\n<bad>no line feed\n" + runStart() + job(1, "exit 2", "exit 2") + runEnd(),
       ""}},
     ""},
    {"a whole last line: nothing between it and the run's lines",
     "exit 2\n",
     [](const Sandbox& box) { box.write(kHistory, "a note\n"); },
     nullptr,
     {{kHistory, "<bad>a note\n" + runStart() + job(1, "exit 2", "exit 2") + runEnd(), ""}},
     ""},
    {"over the file size limit: no part of a line stays",
     "true\ntrue\n",
     [](const Sandbox& box) { box.write(kHistory, std::string(4090, 'o') + "\n"); },
     [] {
       rlimit limit{4096 + 20, 4096 + 20};
       if (setrlimit(RLIMIT_FSIZE, &limit) != 0) failInChild("setrlimit(RLIMIT_FSIZE)");
     },
     {{kHistory, "", "file: " + std::string(4090, 'o') + "\n"}},
     "File too large"},
};

// A job that takes the search permission off its own directory: the next
// pass ends with 9. The history, there from the start, is warned of; without
// one, nothing is said of it.
TEST(History, JobThatShutsItsDirectory) {
  expectEnding({"a job that takes the search permission off its directory",
                "chmod 600 .\ntrue\n",
                nullptr,
                [] {
                  // The runner's own directory and history, run by root as an
                  // ordinary user, whom root's permissions would not bind.
                  if (geteuid() != 0) return;
                  if (chown(".", kOrdinaryUserId, kOrdinaryUserId) != 0) failInChild("chown .");
                  if (access(kHistory.c_str(), F_OK) == 0 &&
                      chown(kHistory.c_str(), kOrdinaryUserId, kOrdinaryUserId) != 0) {
                    failInChild("chown of the history");
                  }
                },
                {},
                "Permission denied",
                true});
}

class EndingsOfJobs : public ::testing::TestWithParam<Ending> {};

TEST_P(EndingsOfJobs, LeaveTheRunAsWithoutAHistory) { expectEnding(GetParam()); }

INSTANTIATE_TEST_SUITE_P(History, EndingsOfJobs, ::testing::ValuesIn(kEndingsOfJobs), NamedByWhat());

TEST(History, NotWrittenWhereItMayNotBe) {
  expectEnding({"a history that may not be written",
                "true\n",
                [](const Sandbox& box) {
                  box.write(kHistory, "kept\n");
                  ASSERT_EQ(chmod(box.path(kHistory).c_str(), 0444), 0);
                },
                nullptr,
                {{kHistory, "", "file: kept\n"}},
                "Permission denied",
                true});
}

// Root writes into no history that another user may have put beside a queue
// of its own; a history of the queue file's owner is written.
const Ending kHistoriesBesideRootsRun[] = {
    {"another user's history beside root's queue",
     "true\n",
     [](const Sandbox& box) {
       box.write(kHistory, "kept\n");
       ASSERT_EQ(chown(box.path(kHistory).c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
     },
     nullptr,
     {{kHistory, "", "file: kept\n"}},
     "another user's file"},
    {"the history of the queue's owner",
     "true\n",
     [](const Sandbox& box) {
       box.write(kHistory, "");
       ASSERT_EQ(chown(box.path(kHistory).c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
       ASSERT_EQ(chown(box.path("zarvo_batch.lst").c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
     },
     nullptr,
     {{kHistory, runStart() + job(1, "exit 0", "true") + runEnd(), ""}},
     ""},
};

// A history is its user's choice: an ordinary user's runner writes into no
// other user's file at the history's name, however writable (one planted
// beside a private queue in a sticky directory would get every command
// line), and says so once; its own is written.
const Ending kHistoriesBesideAnOrdinaryUsersRun[] = {
    {"another user's history that anyone may write",
     "true\n",
     [](const Sandbox& box) {
       box.write(kHistory, "kept\n");
       ASSERT_EQ(chmod(box.path(kHistory).c_str(), 0666), 0);
     },
     nullptr,
     {{kHistory, "", "file: kept\n"}},
     "another user's file",
     true},
    {"the runner's own history",
     "true\n",
     [](const Sandbox& box) {
       box.write(kHistory, "");
       ASSERT_EQ(chown(box.path(kHistory).c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
     },
     nullptr,
     {{kHistory, runStart() + job(1, "exit 0", "true") + runEnd(), ""}},
     "",
     true},
};

class OrdinaryUserWritesOnlyAHistory : public ::testing::TestWithParam<Ending> {};

TEST_P(OrdinaryUserWritesOnlyAHistory, OfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the case is a file of another user than the runner's";
  expectEnding(GetParam());
}

INSTANTIATE_TEST_SUITE_P(History, OrdinaryUserWritesOnlyAHistory,
                         ::testing::ValuesIn(kHistoriesBesideAnOrdinaryUsersRun), NamedByWhat());

class RootWritesOnlyAHistory : public ::testing::TestWithParam<Ending> {};

TEST_P(RootWritesOnlyAHistory, OfItsOwnOrOfTheQueueOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root may make a file another user's";
  expectEnding(GetParam());
}

INSTANTIATE_TEST_SUITE_P(History, RootWritesOnlyAHistory, ::testing::ValuesIn(kHistoriesBesideRootsRun),
                         NamedByWhat());

// Why this process may not mount a file system in a mount namespace of its
// own, asked of a child that tries (over "/", in its namespace alone);
// empty when it may.
std::string whyNoMounts() {
  if (geteuid() != 0) return "needs root to mount a small file system";
  pid_t pid = fork();
  if (pid == 0) {
    _exit(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", "/", "tmpfs", 0, "size=4k") == 0
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ""
                                                       : "no mount namespace of its own may be made here";
}

// A full file system: the history is a file of a tmpfs of one page, bound
// over the name in the runner's own mount namespace, and that page is all
// but full. No part of a line stays; the job that ran sees the history as
// it was.
TEST(History, FullFileSystemKeepsNoPartOfALine) {
  if (std::string why = whyNoMounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string kFull = std::string(4090, 'o') + "\n";
  Ending c{"a full file system",
           "cat " + kHistory + " > seen 2>/dev/null; true\ntrue\n",
           [](const Sandbox& box) {
             box.write(kHistory, "");
             ASSERT_EQ(mkdir(box.path("small").c_str(), 0755), 0);
           },
           [kFull] {
             // Only where a history is: the run without one stays as it is.
             if (access(kHistory.c_str(), F_OK) != 0) return;
             if (unshare(CLONE_NEWNS) != 0) failInChild("unshare(CLONE_NEWNS)");
             if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
               failInChild("mount MS_PRIVATE");
             if (mount("tmpfs", "small", "tmpfs", 0, "size=4k") != 0) failInChild("mount tmpfs");
             const int fd = open("small/history", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
             if (fd < 0 || write(fd, kFull.data(), kFull.size()) != static_cast<ssize_t>(kFull.size())) {
               failInChild("filling small/history");
             }
             close(fd);
             if (mount("small/history", kHistory.c_str(), nullptr, MS_BIND, nullptr) != 0)
               failInChild("mount MS_BIND");
           },
           {{"seen", "", "file: " + kFull}, {kHistory, "", "file: "}},
           "No space left on device"};
  expectEnding(c);
}

// The host name stands in the run's lines as the runner's messages show
// untrusted bytes: each control byte, DEL and each byte above 127 as '?', so
// that a terminal that shows the history takes none of them for a command.
TEST(History, HostNameIsShownHarmlessly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to name the host in a namespace of the runner's own";
  Sandbox box;
  box.write("zarvo_batch.lst", "true\n");
  box.write(kHistory, "");
  RunOptions options;
  options.inChild = [] {
    static const char kName[] =
        "evil\x1b]0;x\x07\x9b"
        "2J\xc3\xa9host";
    if (unshare(CLONE_NEWUTS) != 0) failInChild("unshare(CLONE_NEWUTS)");
    if (sethostname(kName, sizeof kName - 1) != 0) failInChild("sethostname");
  };
  const Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  int runLines = 0;
  for (const std::string& line : linesOf(box.read(kHistory))) {
    if (line.find("\trun-") == std::string::npos) continue;
    ++runLines;
    EXPECT_EQ(line.substr(line.rfind('\t') + 1), "evil?]0;x??2J??host") << line;
  }
  EXPECT_EQ(runLines, 2);
}

// A FIFO that has a reader opens at once; it is refused all the same, and
// the reader gets nothing.
TEST(History, FifoWithAReaderGetsNothing) {
  int reader = -1;
  expectEnding({"a FIFO with a reader",
                "true\n",
                [&reader](const Sandbox& box) {
                  ASSERT_EQ(mkfifo(box.path(kHistory).c_str(), 0644), 0);
                  reader = open(box.path(kHistory).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                  ASSERT_GE(reader, 0);
                },
                nullptr,
                {{kHistory, "", "fifo"}},
                "not a regular file"});
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0) << "the FIFO got a line";
  close(reader);
}

// A job that notes its process ID in job.pid and then waits, so that the
// runner can be ended while it runs and the job after it.
const std::string kWaitingJob = "echo $$ > job.pid; exec sleep 60";

// Ends the runner |pid| with |signal| once its job has started (the job's
// start is in the history and the job noted its pid), then the job.
std::function<void(pid_t)> signalDuringJob(const Sandbox& box, int signal) {
  return [&box, signal](pid_t pid) {
    const bool started = waitUntil([&] {
      return box.read(kHistory).find("\tjob-start\t") != std::string::npos && notedPid(box, "job.pid") != 0;
    });
    EXPECT_TRUE(started) << "the job did not start within " << kDeadline.count() << " s";
    kill(pid, signal);
    // Reaped by runRunner; here only seen to end, so that the job goes after.
    EXPECT_TRUE(waitUntil([pid] {
      siginfo_t info{};
      return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    })) << "the runner did not end within "
        << kDeadline.count() << " s";
    // Never 0 here: that would signal the test's own process group.
    if (const pid_t job = notedPid(box, "job.pid"); started && job > 0) kill(job, SIGKILL);
  };
}

// The scene of the two tests below: one job, a history of the runner's own
// (another user's history gets none of its lines), and a stand-in mv that,
// once it has put the copy in place, takes the runner's last free process
// away, so that every try to start the job's shell fails. False where the
// directory or the history could not be made so.
bool setUpARefusedShell(Sandbox& box, RunOptions& options) {
  if (chmod(box.dir.c_str(), 0777) != 0) return false;
  installStandInMove(box, "", FirstMove::kAround, kTakeTheRunnersLastProcess);
  box.write("zarvo_batch.lst", "echo A >> log\n");
  box.write(kHistory, "");
  if (geteuid() == 0 && chown(box.path(kHistory).c_str(), kOrdinaryUserId, kOrdinaryUserId) != 0)
    return false;
  options.pathPrefix = box.standIns();
  options.asOrdinaryUser = true;
  return true;
}

// A job whose shell cannot start ends "not run", with the system's reason.
TEST(History, JobWhoseShellCannotStartEndsNotRun) {
  if (std::string why = whyNoProcessLimit(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  RunOptions options;
  ASSERT_TRUE(setUpARefusedShell(box, options));
  pid_t pid = 0;
  Result r = runRunner(box, withPid(options, pid));
  EXPECT_TRUE(r.exited(60)) << r.status << r.err;
  EXPECT_EQ(
      folded(box.read(kHistory), {pid}),
      runStart() +
          job(1, std::string("not run (shell not started: ") + std::strerror(EAGAIN) + ")", "echo A >> log") +
          runEnd("exit 60, diagnostic 60"));
}

// Stopped while it waits to try the job's shell again, the runner queues the
// line again: the job's end says it was not run, not that its end is
// unknown. The stop comes once warning 67 is written (standard error goes to
// a file here, so that the test sees it at once); the runner then waits
// 20 ms and more before the next try, with the stop requests held back.
TEST(History, StopWhileTheShellIsRefusedEndsTheJobNotRun) {
  if (std::string why = whyNoProcessLimit(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  RunOptions options;
  ASSERT_TRUE(setUpARefusedShell(box, options));
  options.waitedFor = "a runner stopped while its job's shell is refused";
  options.inChild = [] {
    const int fd = open("err", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) failInChild("standard error to err");
  };
  options.whileRunning = [&box](pid_t pid) {
    if (waitFor([&] { return box.read("err").find("warning (67)") != std::string::npos; }, "warning 67")) {
      kill(pid, SIGTERM);
    }
  };
  pid_t pid = 0;
  Result r = runRunner(box, withPid(options, pid));
  EXPECT_TRUE(r.exited(1)) << r.status << box.read("err");
  EXPECT_EQ(
      folded(box.read(kHistory), {pid}),
      runStart() +
          job(1, std::string("not run (shell not started: ") + std::strerror(EAGAIN) + ")", "echo A >> log") +
          runEnd("exit 1, diagnostic 78"));
  // Queued again, pending, as a record.
  EXPECT_EQ(linesOf(box.read("zarvo_batch.lst")).back() + "\n", record("echo A >> log"));
}

// A job's start is written once its line is marked in the queue file in
// place, before the job runs: the job finds both.
TEST(History, JobStartsAfterItsLineIsMarked) {
  Sandbox box;
  const std::string look =
      "tail -n 1 zarvo_batch.history | cut -f2-3,6 > seen; grep -c '^[*][*]' zarvo_batch.lst >> seen";
  box.write("zarvo_batch.lst", look + "\n");
  box.write(kHistory, "");
  Result r = runRunner(box);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(box.read("seen"), "job-start\t1\t" + look + "\n1\n");
}

// A shell command that starts |runner| after it noted its process ID in the
// file |pidFile|.
std::string startNoting(const std::string& runner, const std::string& pidFile) {
  return "sh -c 'echo $$ > \"$1\"; exec \"$0\"' '" + runner + "' " + pidFile;
}

// The run's end after a diagnostic: its status, the diagnostic's number.
// The job it ran then gets an end that says the runner stopped, and how: it
// may have ended with the runner or run on.
struct DiagnosedEnd {
  const char* what;
  int signal;  // sent during the job; 0 for none
  std::string ending;
};

const DiagnosedEnd kDiagnosedEnds[] = {
    {"SIGTERM", SIGTERM, "exit 1, diagnostic 78"},
    {"SIGABRT", SIGABRT, "signal SIGABRT (6), diagnostic 76"},
};

class RunEndsThroughADiagnostic : public ::testing::TestWithParam<DiagnosedEnd> {};

TEST_P(RunEndsThroughADiagnostic, WithItsStatusAndNumber) {
  const DiagnosedEnd& c = GetParam();
  SCOPED_TRACE(c.what);
  Sandbox box;
  box.write("zarvo_batch.lst", kWaitingJob + "\ntrue\n");
  box.write(kHistory, "");
  RunOptions options;
  options.whileRunning = signalDuringJob(box, c.signal);
  pid_t pid = 0;
  Result r = runRunner(box, withPid(options, pid));
  EXPECT_EQ(folded(box.read(kHistory), {pid}), runStart() + jobStart(1, kWaitingJob) +
                                                   jobLeft(1, "runner stopped: " + c.ending, kWaitingJob) +
                                                   runEnd(c.ending));
}

INSTANTIATE_TEST_SUITE_P(History, RunEndsThroughADiagnostic, ::testing::ValuesIn(kDiagnosedEnds),
                         NamedByWhat());

// A failure of the runner's own: the run's end follows its diagnostic, with
// the number as the status.
TEST(History, RunEndsWithTheNumberOfItsFailure) {
  Sandbox box;
  box.write("zarvo_batch.lst", "true\n");
  box.write(kHistory, "");
  installStandIn(box, "mv", "exit 1");
  RunOptions options;
  options.pathPrefix = box.standIns();
  pid_t pid = 0;
  Result r = runRunner(box, withPid(options, pid));
  EXPECT_TRUE(r.exited(51)) << r.status;
  EXPECT_EQ(folded(box.read(kHistory), {pid}), runStart() + runEnd("exit 51, diagnostic 51"));
}

// A runner that never has the queue writes nothing: no queue file, a queue
// file it may not take.
// Under a limit of open files so low that the pass cannot open its copy,
// the run ends with 30 as it would without the history; the history's own
// open fails first, for the same reason, and is worth a word only where
// there is a history.
struct LowFileLimit {
  const char* what;
  bool there;  // a history beside the queue
};

const LowFileLimit kLowFileLimits[] = {{"no history", false}, {"a history there", true}};

class WhereNoFileCanBeOpened : public ::testing::TestWithParam<LowFileLimit> {};

TEST_P(WhereNoFileCanBeOpened, OnlyAHistoryThereIsWarnedOf) {
  const LowFileLimit& c = GetParam();
  Sandbox box;
  box.write("zarvo_batch.lst", "echo A >> log\n");
  if (c.there) box.write(kHistory, "");
  RunOptions options;
  options.inChild = [] {
    // Descriptors the test inherited (from ctest, say) would take the
    // runner's places: it gets only its standard three.
    for (int fd = 3; fd < 1024; ++fd) {
      const int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) close(fd);
    }
    const rlimit limit{6, 6};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) failInChild("setrlimit");
  };
  Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(30)) << r.status << r.err;
  EXPECT_EQ(r.err.find("warning (66)") != std::string::npos, c.there) << r.err;
  EXPECT_NE(r.err.find("zarvo: Too many open files\nzarvo: severe (30): open failure, unit 111"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(box.read("zarvo_batch.lst"), "echo A >> log\n");
}

INSTANTIATE_TEST_SUITE_P(History, WhereNoFileCanBeOpened, ::testing::ValuesIn(kLowFileLimits), NamedByWhat());

TEST(History, RunnerWithoutTheQueueWritesNothing) {
  Sandbox box;
  box.write(kHistory, "");
  Result r = runRunner(box);
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(box.read(kHistory), "");
  ASSERT_EQ(mkfifo(box.path("zarvo_batch.lst").c_str(), 0644), 0);
  r = runRunner(box);
  EXPECT_TRUE(r.exited(44)) << r.status;
  EXPECT_EQ(box.read(kHistory), "");
}

// Killed with -9 during a job, a runner leaves the job's start without an
// end; the next runner to take the queue writes it, its ending unknown,
// whether it runs a job (the second run) or finds nothing to do (the third,
// after a second kill). The recipe of doc/history.md for such jobs finds both.
TEST(History, KilledRunnersJobIsClosedByTheNextStart) {
  Sandbox box;
  box.write("zarvo_batch.lst", kWaitingJob + "\n");
  box.write(kHistory, "");
  RunOptions options;
  options.whileRunning = signalDuringJob(box, SIGKILL);
  pid_t first = 0;
  Result r = runRunner(box, withPid(options, first));
  EXPECT_TRUE(r.killedBy(SIGKILL)) << r.status;
  box.write("zarvo_batch.lst", box.read("zarvo_batch.lst") + "exit 4\n" + kWaitingJob + "\n");
  ASSERT_EQ(unlink(box.path("job.pid").c_str()), 0);
  pid_t second = 0;
  r = runRunner(box, withPid(options, second));
  EXPECT_TRUE(r.killedBy(SIGKILL)) << r.status;
  pid_t third = 0;
  r = runRunner(box, withPid({}, third));
  EXPECT_TRUE(r.exited(0)) << r.status;
  const std::string gone = "runner gone";
  EXPECT_EQ(folded(box.read(kHistory), {first, second, third}),
            runStart() + jobStart(1, kWaitingJob) + jobLeft(1, gone, kWaitingJob) + runStart() +
                job(2, "exit 4", "exit 4") + jobStart(3, kWaitingJob) + jobLeft(3, gone, kWaitingJob));
  const std::string killed = shell(
      "cd '" + box.dir + "' && awk -F '\\t' '$2 == \"job-end\" && $4 ~ /^unknown/' zarvo_batch.history");
  EXPECT_EQ(folded(killed, {}), jobLeft(1, gone, kWaitingJob) + jobLeft(3, gone, kWaitingJob));
}

// The start of a job a killed runner left open, at the end of a history the
// runner may not map whole (under an address-space limit of 16 MiB, as a
// low ulimit -v sets it) or whose last lines do not fit the first look: the
// next start writes its end all the same, read through a window from the
// end. Each history is made with the open start at |at| onwards.
struct LargeLeftHistory {
  const char* what;
  std::string command;  // the left job's
  // Makes the history, ending in the open start |start|; where it begins.
  off_t (*make)(const Sandbox& box, const std::string& start);
};

const std::string kOpenStartTime = "2027-01-01T00:00:01.000Z";

const LargeLeftHistory kLargeLeftHistories[] = {
    {"a sparse history of 8 GiB", "sleep 8",
     [](const Sandbox& box, const std::string& start) {
       const int fd = open(box.path(kHistory).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
       EXPECT_GE(fd, 0);
       EXPECT_EQ(ftruncate(fd, off_t{8} << 30), 0);
       const std::string lines = "\n" + start;
       EXPECT_EQ(pwrite(fd, lines.data(), lines.size(), off_t{8} << 30), static_cast<ssize_t>(lines.size()));
       close(fd);
       return (off_t{8} << 30) + 1;
     }},
    {"a history of 32 MiB of lines", "sleep 8",
     [](const Sandbox& box, const std::string& start) {
       const std::string ok = "2027-01-01T00:00:00.000Z\tjob-end\t1\texit 0\t0.001\ttrue\n";
       std::string lines;
       while (lines.size() < (32u << 20)) lines += ok;
       box.write(kHistory, lines + start);
       return static_cast<off_t>(lines.size());
     }},
    {"a left job's command of 100 KiB", "echo " + std::string(100u << 10, 'x'),
     [](const Sandbox& box, const std::string& start) {
       box.write(kHistory, start);
       return off_t{0};
     }},
};

// The bytes of the file at |path| from |at| on.
std::string readFrom(const std::string& path, off_t at) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buf[65536];
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
    bytes.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return bytes;
}

class LargeLeftHistories : public ::testing::TestWithParam<LargeLeftHistory> {};

TEST_P(LargeLeftHistories, HaveTheLeftJobsEndWritten) {
  const LargeLeftHistory& c = GetParam();
  if (std::string why = whyNoProcessLimit(); !why.empty()) GTEST_SKIP() << why;
  constexpr rlim_t kRunnerSpace = 16 << 20;
  RunOptions options;
  options.waitedFor = "the runner under an address-space limit";
  options.inChild = [] {
    const rlimit limit{kRunnerSpace, kRunnerSpace};
    if (setrlimit(RLIMIT_AS, &limit) != 0) failInChild("setrlimit(RLIMIT_AS)");
  };
  Sandbox box;
  box.write("zarvo_batch.lst", "echo ran >> order\n");
  if (!runRunner(box, options).exited(0) || box.read("order") != "ran\n")
    GTEST_SKIP() << "the runner does not run a job within 16 MiB";
  box.write("zarvo_batch.lst", "echo ran >> order\n");
  const std::string start = kOpenStartTime + "\tjob-start\t7\t-\t-\t" + c.command + "\n";
  const off_t at = c.make(box, start);
  pid_t pid = 0;
  const Result r = runRunner(box, withPid(options, pid));
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(folded(readFrom(box.path(kHistory), at), {pid}),
            jobStart(7, c.command) + jobLeft(7, "runner gone", c.command) + runStart() +
                job(1, "exit 0", "echo ran >> order") + runEnd());
}

INSTANTIATE_TEST_SUITE_P(History, LargeLeftHistories, ::testing::ValuesIn(kLargeLeftHistories),
                         NamedByWhat());

// Where the history's last lines cannot be read (strace makes the read of
// them fail with EIO), the end of the job left open is not written, and
// the runner says so instead of nothing; the run goes on as ever.
TEST(History, LastLinesThatCannotBeReadAreSaid) {
  if (const std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  const std::string start = kOpenStartTime + "\tjob-start\t7\t-\t-\tsleep 8\n";
  box.write(kHistory, start);
  box.write("zarvo_batch.lst", "echo ran >> order\n");
  RunOptions options;
  options.waitedFor = "a run whose history's last lines cannot be read";
  options.launcher = {"strace", "-qq",
                      "-o",     box.path("trace"),
                      "-P",     box.path(kHistory),
                      "-e",     "trace=pread64",
                      "-e",     "inject=pread64:error=EIO:when=1",
                      "--"};
  options.inChild = noLeakCheckUnderTrace;
  const Result r = runRunner(box, options);
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, warning66(box,
                             "its last lines cannot be read to end a job a runner before left: "
                             "Input/output error"));
  EXPECT_EQ(box.read("order"), "ran\n");
  // The runner's process ID, strace's child, as its run lines give it.
  const std::string history = box.read(kHistory);
  const std::size_t tab = history.find("\trun-start\t");
  ASSERT_NE(tab, std::string::npos) << history;
  const pid_t runner = static_cast<pid_t>(std::atol(history.c_str() + tab + 11));
  EXPECT_EQ(folded(history, {runner}),
            jobStart(7, "sleep 8") + runStart() + job(1, "exit 0", "echo ran >> order") + runEnd());
}

// A run with nothing to do writes no line: a loop that starts the runner
// every few seconds leaves the history to the runs that ran a job. A done
// queue, a queue file that is not there, a queue emptied by hand: nothing;
// then a pending line: its run, whole.
TEST(History, EmptyRunsLeaveNoTrace) {
  Sandbox box;
  box.write(kHistory, "");
  for (const std::string& queue : {record("**done"), std::string("<none>"), std::string("")}) {
    SCOPED_TRACE(queue);
    if (queue == "<none>") {
      unlink(box.path("zarvo_batch.lst").c_str());
    } else {
      box.write("zarvo_batch.lst", queue);
    }
    for (int i = 0; i < 3; ++i) {
      Result r = runRunner(box);
      EXPECT_TRUE(r.exited(0)) << r.status << r.err;
    }
    EXPECT_EQ(box.read(kHistory), "");
  }
  box.write("zarvo_batch.lst", "exit 3\n");
  pid_t pid = 0;
  Result r = runRunner(box, withPid({}, pid));
  EXPECT_TRUE(r.exited(0)) << r.status;
  r = runRunner(box);
  EXPECT_EQ(folded(box.read(kHistory), {pid}), runStart() + job(1, "exit 3", "exit 3") + runEnd());
}

// Three runners started together: the one that runs the queue writes, and a
// refused one writes nothing. Its first job holds the queue until the other
// two have ended, so that neither can come late, when the queue is done,
// and be let in (on a loaded machine a start may take longer than the
// jobs).
TEST(History, OfThreeRunnersOnlyTheOneThatRunsWrites) {
  Sandbox box;
  const std::string holding =
      "i=0; until [ \"$(cat rc1 rc2 rc3 2>/dev/null | wc -l)\" -ge 2 ] || [ $i -ge 3000 ]; do sleep 0.01; "
      "i=$((i+1)); done";
  std::string queue = holding + "\n";
  std::string lines = job(1, "exit 0", holding);
  for (int i = 2; i <= 5; ++i) {
    queue += "sleep 0.1\n";
    lines += job(i, "exit 0", "sleep 0.1");
  }
  box.write("zarvo_batch.lst", queue);
  box.write(kHistory, "");
  const std::string runner = runnerPath();
  shell("cd '" + box.dir + "' && for i in 1 2 3; do (" + startNoting(runner, "pid$i") +
        " > out$i 2> err$i < /dev/null; echo $? > rc$i) & done; wait");
  std::vector<pid_t> ran;
  int refused = 0;
  for (int i = 1; i <= 3; ++i) {
    const std::string rc = box.read("rc" + std::to_string(i));
    const pid_t pid = notedPid(box, "pid" + std::to_string(i));
    if (rc == "52\n") {
      ++refused;
      EXPECT_EQ(box.read(kHistory).find("\t" + std::to_string(pid) + "\t"), std::string::npos);
    } else {
      EXPECT_EQ(rc, "0\n");
      ran.push_back(pid);
    }
  }
  EXPECT_EQ(refused, 2);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(folded(box.read(kHistory), ran), runStart() + lines + runEnd());
}

// A runner let in only as another ends, with nothing left to do, writes
// nothing after that one's end. The first runner's job starts the second,
// which strace stops at its first pause between two tries of the lock; the
// job ends then, and the second goes on only once the first has ended, so
// that its next try is let in however long the first took to end.
TEST(History, RunnerLetInAsAnotherEndsWithNothingLeftWritesNothing) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  const std::string second =
      "(ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -qq -o second.trace -e "
      "trace=nanosleep,clock_nanosleep -e inject=nanosleep,clock_nanosleep:signal=SIGSTOP:when=1 " +
      startNoting(runnerPath(), "second.pid") +
      " > second.out 2>&1 < /dev/null; echo $? > second.rc) > /dev/null 2>&1 & i=0; until grep -q 'stopped "
      "by SIGSTOP' second.trace 2>/dev/null || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done";
  box.write("zarvo_batch.lst", second + "\n");
  box.write(kHistory, "");
  pid_t first = 0;
  Result r = runRunner(box, withPid({}, first));
  EXPECT_TRUE(r.exited(0)) << r.status;
  ASSERT_NE(box.read("second.trace").find("stopped by SIGSTOP"), std::string::npos)
      << "the second runner did not pause between two tries of the lock:\n"
      << box.read("second.trace");
  ASSERT_NE(notedPid(box, "second.pid"), 0);
  kill(notedPid(box, "second.pid"), SIGCONT);
  ASSERT_TRUE(waitUntil([&] {
    return box.read("second.rc") != "<missing>" && !box.read("second.rc").empty();
  })) << "the second runner did not end within "
      << kDeadline.count() << " s";
  EXPECT_EQ(box.read("second.rc"), "0\n") << box.read("second.out");
  const pid_t other = notedPid(box, "second.pid");
  EXPECT_EQ(folded(box.read(kHistory), {first, other}), runStart() + job(1, "exit 0", second) + runEnd());
}

}  // namespace
}  // namespace zarvo::e2e
