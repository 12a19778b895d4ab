#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "record_rule.hpp"

namespace zarvo::e2e {

namespace {

// An empty TMPDIR counts as unset, so the paths built from the result do not end up starting at
// the root directory.
std::string temporaryBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// Why uid 65534 could not reach a directory made in |base|, or start a
// program there; empty when it could. The modes alone are looked at, each
// directory from / down, as the probe in whyNoOrdinaryUser checks the rest.
std::string whyOutOfReach(const std::string& base) {
  char real[PATH_MAX];
  // Symbolic links are resolved first, so that the directories checked below are the ones the
  // kernel really walks through.
  if (realpath(base.c_str(), real) == nullptr) return base + ": " + std::strerror(errno);
  std::string path = real;
  // "/" first, then each longer prefix, the whole path last.
  for (std::size_t end = 1;; end = path.find('/', end + 1)) {
    // For /var/tmp the prefixes are /, /var and /var/tmp: end is 1, then 4, then npos, and substr
    // with npos gives the whole path. The test for npos stands at the end of the loop so that this
    // last prefix is checked too.
    const std::string ancestor = path.substr(0, end);
    struct stat st;
    if (stat(ancestor.c_str(), &st) != 0) return ancestor + ": " + std::strerror(errno);
    if ((st.st_mode & S_IXOTH) == 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return ancestor + " may not be searched by others (mode " + mode + ")";
    }
    if (end == std::string::npos) break;
  }
  struct statvfs fs;
  if (statvfs(real, &fs) != 0) return path + ": " + std::strerror(errno);
  // Execute permission on the file does not help on such a mount: exec is refused there whatever
  // the modes say.
  if ((fs.f_flag & ST_NOEXEC) != 0) return path + " is on a file system mounted noexec";
  return "";
}

// Becomes uid and gid 65534 with no supplementary groups, in the one order
// that works: only root may still set groups and the gid. Returns what
// failed, with errno set, or nullptr.
const char* dropToOrdinaryUser() {
  if (setgroups(0, nullptr) != 0) return "setgroups(0) failed";
  if (setgid(kOrdinaryUserId) != 0) return "setgid(65534) failed";
  if (setuid(kOrdinaryUserId) != 0) return "setuid(65534) failed";
  // Called as root, setuid replaces the real, effective and saved ids, so there should be no way
  // back. A success here means the drop did not hold; it leaves errno untouched, so errno is set
  // by hand for the callers that print it.
  if (setuid(0) == 0) {
    errno = EPERM;
    return "setuid(0) still worked after the drop";
  }
  return nullptr;
}

// Where the child of runRunner says why it could not start the binary.
int gWhyDescriptor = -1;

// Ends the child with |status| once it has said |why|, with errno's text
// when |error| is not 0, on one line.
[[noreturn]] void endChild(int status, const std::string& why, int error) {
  std::string line = why + (error != 0 ? std::string(": ") + std::strerror(error) : "") + "\n";
  int fd = gWhyDescriptor >= 0 ? gWhyDescriptor : STDERR_FILENO;
  if (::write(fd, line.data(), line.size()) < 0) {
    // Nothing else is left to say it with.
  }
  // Not exit: the child has copies of the test process's stdio buffers and exit handlers, and
  // running those would print or clean up things that belong to the parent.
  _exit(status);
}

// What the child of runRunner or whyNoOrdinaryUser said on |fd| before it
// ended or started the binary, without the last line feed.
std::string whyFrom(int fd) {
  std::string why;
  // End of file comes only when no process holds the write end. The caller must therefore have
  // closed its own copy first, and the child's copy goes at its exec or its end.
  readAll(fd, why);
  if (!why.empty() && why.back() == '\n') why.pop_back();
  return why;
}

// Ends the run |pid| and its jobs (its process group) once the deadline has
// passed, unless it ends first; |fired| says whether it had to.
std::thread watch(pid_t pid, std::atomic<bool>& fired) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ADD_FAILURE() << "pidfd_open: " << std::strerror(errno) << "; the run has no deadline";
    // A default thread is not joinable, which is how runRunner knows there is nothing to join.
    return {};
  }
  return std::thread([pidfd, pid, &fired] {
    const Deadline deadline;
    pollfd ended{pidfd, POLLIN, 0};
    int n;
    do {
      // The time left is worked out again on each turn, so an interrupting signal does not extend
      // the deadline.
      n = poll(&ended, 1, deadline.millisecondsLeft());
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      fired = true;
      // The negative pid reaches the jobs in the group as well. The second kill covers a child
      // that is not the leader of a group of its own, for which the first finds nothing.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    close(pidfd);
  });
}

}  // namespace

// Never negative, because poll takes a negative timeout as a wait without end; 0 makes it look
// once and return.
int Deadline::millisecondsLeft() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The condition is tried before the clock is looked at, so it runs at least once. The deadline is
// only checked between calls: a |ready| that blocks is not cut short.
bool waitUntil(const std::function<bool()>& ready) {
  const Deadline deadline;
  while (!ready()) {
    if (deadline.passed()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The failure is recorded but nothing is thrown, so a caller that cannot go on must look at the
// result.
bool waitFor(const std::function<bool()>& ready, const std::string& what) {
  if (waitUntil(ready)) return true;
  ADD_FAILURE() << "gave up after " << kDeadline.count() << " s waiting for " << what;
  return false;
}

pid_t startShellInGroup(const std::string& dir, const std::string& script) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Both the child and the parent make the group, since either may run first. Whichever is
    // first, the group exists before the parent can signal it with kill(-pid); the later call
    // changes nothing, so its result is ignored.
    setpgid(0, 0);
    if (chdir(dir.c_str()) != 0) _exit(125);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(126);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its kin. Here |pid| must lead
// its own group, as startShellInGroup arranges, because on a timeout the whole group is killed.
// The blocking waitpid after that reaps the child, so no zombie is left.
int finish(pid_t pid, const std::string& what) {
  int status = 0;
  if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, what)) {
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return status;
}

// The descriptors are read side by side because a pipe holds only so much: a child blocked on a
// full standard error would never close standard output, and reading one to its end first would
// hang both processes.
void readEachToEnd(const std::vector<Reading>& readings) {
  std::vector<pollfd> fds;
  for (const Reading& r : readings) fds.push_back({r.fd, POLLIN, 0});
  std::size_t open = fds.size();
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        readings[i].into->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor, so a finished one stays in place and the
        // indexes of |fds| and |readings| keep matching. The descriptor itself is left for the
        // caller to close.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Appends to |bytes| and does not clear it. After a read error the result is false, but what had
// arrived by then is kept.
bool readAll(int fd, std::string& bytes) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

std::string readFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Any failure to open gives this text, a refused permission as well as an absent file.
  // processEnded and groupEnded compare against it.
  if (fd < 0) return "<missing>";
  std::string bytes;
  readAll(fd, bytes);
  close(fd);
  return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A last line without a line feed still counts, and a final line feed adds no empty line: "a" and
// "a\n" both give one line, while "a\n\nb" gives three, the middle one empty.
std::vector<std::string> linesOf(const std::string& bytes) {
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::map<std::string, int> lineCounts(const std::string& bytes) {
  std::map<std::string, int> counts;
  for (const std::string& line : linesOf(bytes)) ++counts[line];
  return counts;
}

// The search goes on behind the inserted value, so a value that contains the token is not expanded
// again: "%d" with the value "x%dy" becomes "x%dy" and stops there. The token must not be empty,
// as an empty one matches at every position and the loop would not end.
std::string replaced(std::string text, const std::string& token, const std::string& value) {
  for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += value.size()) {
    text.replace(at, token.size(), value);
  }
  return text;
}

// With the directory /tmp/s, "cat %q" becomes "cat /tmp/s/zarvo_batch.lst". The tokens are filled
// one after another, so |dir| itself must not contain one of them.
std::string withPaths(const std::string& text, const std::string& dir) {
  std::string filled = replaced(text, "%q", dir + "/zarvo_batch.lst");
  filled = replaced(filled, "%t", dir + "/tmp_zarvo_batch.lst");
  filled = replaced(filled, "%l", dir + "/zarvo_batch.lock");
  return replaced(filled, "%d", dir);
}

// Drops everything but letters and digits and starts each word with a capital: "the user's 2nd
// file" becomes "TheUsers2ndFile". The casts to unsigned char are needed because isalnum and
// toupper are undefined for negative values, which a plain char may hold.
std::string rowName(const std::string& what) {
  std::string name;
  bool wordStart = true;
  for (const char ch : what) {
    if (ch == '\'') continue;  // "user's" gives "Users"
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      wordStart = false;
    } else {
      wordStart = true;
    }
  }
  return name;
}

void writeExecutable(const std::string& path, const std::string& text) {
  writeFile(path, text);
  // The stream creates the file without execute bits, and chmod, unlike the mode given at
  // creation, is not narrowed by the umask.
  if (chmod(path.c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot make " << path << " executable: " << std::strerror(errno);
  }
}

void installStandIn(const Sandbox& box, const std::string& name, const std::string& body) {
  if (mkdir(box.standIns().c_str(), 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "cannot make " << box.standIns() << ": " << std::strerror(errno);
    return;
  }
  writeExecutable(box.standIns() + "/" + name, "#!/bin/sh\n" + body + "\n");
}

std::string hostName() {
  // The array starts zeroed and its last byte is kept out of the call, so the name is terminated
  // even if it had to be cut.
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) ADD_FAILURE() << "gethostname: " << std::strerror(errno);
  return host;
}

void installStandInMove(const Sandbox& box, const std::string& before, FirstMove move,
                        const std::string& after) {
  // The mark is made before |before| runs, so that an mv that |before| or
  // |after| calls is the real one.
  installStandIn(box, "mv",
                 "if [ -e .moved ]; then exec /bin/mv \"$@\"; fi\n"
                 ": > .moved\n" +
                     before + "\n" + (move == FirstMove::kAround ? "/bin/mv \"$@\" || exit\n" : "") + after);
}

// Shell text that climbs from its parent, at most five steps, until it meets a process called
// zarvo_executor, then sets that process's soft and hard limit on processes to 1, so that its next
// fork is refused. The name has 14 characters and so fits the 15 the kernel keeps for a command
// name. Root is not held by this limit.
const std::string kTakeTheRunnersLastProcess =
    "p=$PPID; n=0\n"
    "while [ \"$(ps -o comm= -p $p)\" != zarvo_executor ] && [ $n -lt 5 ]; do p=$(ps -o ppid= -p $p); "
    "n=$((n+1)); done\nprlimit --pid $p --nproc=1:1";

void makeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0) << "socket: " << std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, which leaves a zero byte behind the path in the zeroed structure.
  ASSERT_LT(path.size(), sizeof address.sun_path) << "the sandbox's path is too long for a socket";
  std::memcpy(address.sun_path, path.c_str(), path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "cannot bind a socket at " << path << ": " << std::strerror(errno);
  // Closing does not remove the name: an entry of type socket stays behind with nobody listening.
  close(fd);
}

// Throws only when no directory can be made. Trouble with uid 65534 is put in |unreachable|
// instead, and the directory exists all the same, so a test can ask whyNoOrdinaryUser and skip.
// Copies are made only for root: without root there is no user to switch to, and the binaries are
// started from where they were built.
Sandbox::Sandbox(SandboxFor user, const std::string& given) : madeFor(user) {
  std::string base = given.empty() ? temporaryBase() : given;
  const bool copyNeeded = user == SandboxFor::kOrdinaryUser && geteuid() == 0;
  if (copyNeeded) {
    std::string tried;
    std::string reachable;
    // The first candidate that passes wins, so the requested base is kept whenever it will do. The
    // reasons for the others are gathered for the message.
    for (const std::string& candidate :
         {base, std::string("/tmp"), std::string("/var/tmp"), std::string("/dev/shm")}) {
      std::string why = whyOutOfReach(candidate);
      if (why.empty()) {
        reachable = candidate;
        break;
      }
      tried += (tried.empty() ? "" : "; ") + candidate + ": " + why;
    }
    if (reachable.empty()) {
      unreachable = "no temporary directory that uid 65534 can reach and run a program in: " + tried;
    } else {
      base = reachable;
    }
  }
  std::string pattern = base + "/zarvo-e2e-XXXXXX";
  // Replaces the X characters in |pattern| itself, which is why the name is read back from it. The
  // directory is made with mode 0700, hence the chmod further down before another user can enter.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
  dir = pattern;
  if (!copyNeeded || !unreachable.empty()) return;
  // Beside the sandbox, not in it, so that the sandbox holds only what the
  // test put there.
  const std::string bin = dir + ".bin";
  const std::string copy = bin + "/zarvo_executor";
  std::error_code ec;
  if (chmod(dir.c_str(), 0755) != 0 || mkdir(bin.c_str(), 0755) != 0) {
    unreachable = "cannot open up " + dir + ": " + std::strerror(errno);
    return;
  }
  // Done again after mkdir, whose mode the umask may have narrowed.
  if (chmod(bin.c_str(), 0755) != 0 || !std::filesystem::copy_file(runnerPath(), copy, ec) ||
      chmod(copy.c_str(), 0755) != 0) {
    // |ec| is set if the copying failed; if it is clear, chmod failed and errno tells why. The
    // message is built before remove_all, which overwrites |ec|.
    unreachable = "cannot copy the binary to " + copy + ": " + (ec ? ec.message() : std::strerror(errno));
    std::filesystem::remove_all(bin, ec);
    return;
  }
  const std::string status = bin + "/zarvo_status";
  if (!std::filesystem::copy_file(statusPath(), status, ec) || chmod(status.c_str(), 0755) != 0) {
    unreachable = "cannot copy zarvo_status to " + status + ": " + (ec ? ec.message() : std::strerror(errno));
    std::filesystem::remove_all(bin, ec);
    return;
  }
  const std::string add = bin + "/zarvo_add";
  if (!std::filesystem::copy_file(addPath(), add, ec) || chmod(add.c_str(), 0755) != 0) {
    unreachable = "cannot copy zarvo_add to " + add + ": " + (ec ? ec.message() : std::strerror(errno));
    std::filesystem::remove_all(bin, ec);
    return;
  }
  // Set last and together, so a filled |ordinaryRunner| means that all three copies are in place.
  // The destructor and whyNoOrdinaryUser rely on that.
  ordinaryRunner = copy;
  ordinaryStatus = status;
  ordinaryAdd = add;
}

Sandbox::~Sandbox() {
  // Tests may leave read-only or unsearchable folders behind.
  std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
  // When a copy failed, the constructor has already removed this directory.
  if (!ordinaryRunner.empty()) cmd += " '" + dir + ".bin'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

void Sandbox::write(const std::string& name, const std::string& bytes) const { writeFile(path(name), bytes); }

// A directory under this name cannot be opened for writing as a file, and that stops root too,
// whom permission bits would not.
void Sandbox::blockTemporaryFile() const {
  if (mkdir(path("tmp_zarvo_batch.lst").c_str(), 0755) != 0) {
    throw std::runtime_error("cannot block the temporary file");
  }
}

std::string Sandbox::read(const std::string& name) const { return readFile(path(name)); }

bool Sandbox::exists(const std::string& name) const {
  std::error_code ec;
  // The link itself is looked at, so a dangling link exists. An error other than absence gives
  // type none with |ec| set, and counts as not existing.
  return std::filesystem::symlink_status(path(name), ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

bool Result::exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool Result::killedBy(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

// Gives one comparable string, with the contents for a regular file. The type is settled before
// anything is opened, because opening a fifo for reading would block until a writer came. Links
// are described and not followed.
std::string describeEntry(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    // readlink writes no terminating zero, so its count sets the length.
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (!S_ISREG(st.st_mode)) return "device";
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unreadable file: ";
  readAll(fd, bytes);
  close(fd);
  return "file: " + bytes;
}

// The line feed is demanded so that a half-written file is not believed: "12" on its way to
// "1234\n" gives 0, as does a missing file. A caller can therefore poll until the result is not 0.
pid_t notedPid(const Sandbox& box, const std::string& name) {
  static const std::regex kWhole(R"([0-9]+\n)");
  const std::string text = box.read(name);
  return std::regex_match(text, kWhole) ? static_cast<pid_t>(std::stol(text)) : 0;
}

bool processEnded(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces and parentheses, so the last
  // one is taken. In "77 (a) b) S 1" the state S is two characters behind it. A zombie, state Z,
  // counts as ended although nobody has reaped it.
  const std::size_t name = stat.rfind(')');
  if (stat == "<missing>" || name == std::string::npos || name + 2 >= stat.size()) return true;
  return stat[name + 2] == 'Z' || stat[name + 2] == 'X';
}

// Looks through every process in /proc, since the group may outlive its leader. Processes that
// vanish between the listing and the read are passed over, and zombies do not keep the group
// alive.
bool groupEnded(pid_t group) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return true;
  bool ended = true;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
    const std::size_t name = stat.rfind(')');
    if (stat == "<missing>" || name == std::string::npos) continue;
    // After the name: the state, the parent, the process group.
    char state = 0;
    long parent = 0;
    long itsGroup = 0;
    if (std::sscanf(stat.c_str() + name + 1, " %c %ld %ld", &state, &parent, &itsGroup) != 3) continue;
    if (itsGroup == group && state != 'Z' && state != 'X') {
      ended = false;
      break;
    }
  }
  closedir(proc);
  return ended;
}

const char* runnerPath() { return ZARVO_BINARY; }
const char* statusPath() { return ZARVO_STATUS_BINARY; }
const char* addPath() { return ZARVO_ADD_BINARY; }

// |options| is a copy, so the caller's stays as it was; a program or arguments set in it are
// overwritten.
Result runStatus(const Sandbox& box, const std::vector<std::string>& arguments, RunOptions options) {
  options.program = RunOptions::Program::kStatus;
  options.arguments = arguments;
  return runRunner(box, options);
}

Result runAdd(const Sandbox& box, const std::vector<std::string>& arguments, RunOptions options) {
  options.program = RunOptions::Program::kAdd;
  options.arguments = arguments;
  return runRunner(box, options);
}

// Tries the temporary directory, then the one the binary lies in. |why| is written only when
// neither will do, and the result is then empty.
std::string diskDirectory(std::string& why) {
  // In memory a flush returns at once, and what a fault needs a slow one for
  // never shows there.
  auto inMemory = [](const std::string& dir, std::string& type) {
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) {
      type = std::strerror(errno);
      // A directory that cannot be examined is treated like one in memory, so that it is passed
      // over with its error in the message.
      return true;
    }
    const bool memory = fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
    type = memory ? "in memory" : "";
    return memory;
  };
  const std::string binary = runnerPath();
  std::string tried;
  for (const std::string& dir : {temporaryBase(), binary.substr(0, binary.rfind('/'))}) {
    std::string type;
    if (!inMemory(dir, type) && access(dir.c_str(), W_OK | X_OK) == 0) return dir;
    tried += (tried.empty() ? "" : "; ") + dir + ": " + (type.empty() ? "may not be written" : type);
  }
  why = "no directory on a disk file system for the test's files: " + tried;
  return "";
}

// The child reports a failed start through the |why| pipe, apart from standard error, so that the
// runner's own messages cannot be mistaken for it. Failures are recorded in gtest and the Result
// is still returned; only a failed pipe, input file or fork throws.
Result runRunner(const Sandbox& box, const RunOptions& options) {
  if (options.asOrdinaryUser && box.madeFor != SandboxFor::kOrdinaryUser) {
    ADD_FAILURE() << "a run as an ordinary user needs a sandbox made for SandboxFor::kOrdinaryUser";
  }
  int out[2], err[2], why[2];
  // dup2 clears close-on-exec on the copies it makes, so the started program gets the streams as
  // 0, 1 and 2 and loses the originals.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(why, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string inputFile;
  if (!options.input.empty()) {
    inputFile = box.dir + ".input";
    writeFile(inputFile, options.input);
  }
  std::string path = std::string(options.pathPrefix.empty() ? "" : options.pathPrefix + ":") +
                     "/usr/local/bin:/usr/bin:/bin";
  const std::string cwd = options.cwd.empty() ? box.dir : options.cwd;
  // If the tests already run without root, there is nothing to drop and the ordinary paths are
  // used.
  const bool drop = options.asOrdinaryUser && geteuid() == 0;
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    gWhyDescriptor = why[1];
    const char* input = inputFile.empty() ? "/dev/null" : inputFile.c_str();
    // Opened before the drop, so the input file need not be readable by uid 65534.
    int in = open(input, O_RDONLY);
    if (in < 0) endChild(125, std::string("cannot open ") + input + " for standard input", errno);
    dup2(in, STDIN_FILENO);
    if (options.collectOutput) dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (chdir(cwd.c_str()) != 0) endChild(125, "cannot enter " + cwd, errno);
    setenv("PATH", path.c_str(), 1);
    // With a group of its own, the run and its jobs can be killed by watch without touching the
    // test process.
    if (!options.waitedFor.empty() && setpgid(0, 0) != 0) endChild(124, "setpgid failed", errno);
    // Runs with the test's own privileges, while |afterDrop| below already runs as uid 65534 if
    // that was asked for. What needs root belongs here.
    if (options.inChild) options.inChild();
    using Program = RunOptions::Program;
    const char* program = options.program == Program::kStatus ? statusPath()
                          : options.program == Program::kAdd  ? addPath()
                                                              : runnerPath();
    if (drop) {
      if (box.ordinaryRunner.empty()) {
        endChild(124,
                 "no copy of the binary for uid 65534: " +
                     (box.unreachable.empty() ? "the sandbox was not made for it" : box.unreachable),
                 0);
      }
      if (const char* failed = dropToOrdinaryUser()) endChild(124, failed, errno);
      // Entered again as that user, so that a directory out of its reach
      // shows here and not as a puzzling failure of the runner.
      if (chdir(cwd.c_str()) != 0) endChild(125, "uid 65534 cannot enter " + cwd, errno);
      program = options.program == Program::kStatus ? box.ordinaryStatus.c_str()
                : options.program == Program::kAdd  ? box.ordinaryAdd.c_str()
                                                    : box.ordinaryRunner.c_str();
    }
    if (options.afterDrop) options.afterDrop();
    if (!options.launcher.empty()) {
      std::vector<char*> argv;
      for (const std::string& arg : options.launcher) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(const_cast<char*>(program));
      for (const std::string& arg : options.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      endChild(126, "cannot start " + options.launcher[0], errno);
    }
    std::vector<char*> argv = {const_cast<char*>(options.program == Program::kStatus ? "zarvo_status"
                                                 : options.program == Program::kAdd  ? "zarvo_add"
                                                                                     : "zarvo_executor")};
    for (const std::string& arg : options.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    endChild(126, std::string("cannot start ") + program + (drop ? " as uid 65534" : ""), errno);
  }
  // While the parent held a write end open, the reads below would never meet end of file.
  close(out[1]);
  close(err[1]);
  close(why[1]);
  std::atomic<bool> fired = false;
  std::thread watchdog;
  if (!options.waitedFor.empty()) watchdog = watch(pid, fired);
  // Nothing reads the pipes until this returns, so a runner that fills one is blocked in the
  // meantime. The watchdog is already counting.
  if (options.whileRunning) options.whileRunning(pid);
  Result result;
  // Ends when every holder of the write ends has closed them, which includes background jobs that
  // inherited them, not just the runner.
  readEachToEnd({{out[0], &result.out}, {err[0], &result.err}});
  close(out[0]);
  close(err[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  if (watchdog.joinable()) watchdog.join();
  if (fired)
    ADD_FAILURE() << "the runner did not end within " << kDeadline.count() << " s: " << options.waitedFor;
  // Closed at the exec: anything in it was said by a child that never got there.
  result.notStarted = whyFrom(why[0]);
  close(why[0]);
  if (!result.notStarted.empty()) {
    ADD_FAILURE() << "the runner did not start (the child ended with "
                  << (WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1)
                  << "): " << result.notStarted;
  }
  if (!inputFile.empty()) unlink(inputFile.c_str());
  return result;
}

// The probe runs in a child because the drop cannot be undone in the test process. access checks
// with the real uid, which setuid has changed along with the effective one.
std::string whyNoOrdinaryUser(const Sandbox& box) {
  if (geteuid() != 0) return "";
  if (!box.unreachable.empty()) return box.unreachable;
  if (box.ordinaryRunner.empty()) return "the sandbox was not made for SandboxFor::kOrdinaryUser";
  int why[2];
  if (pipe2(why, O_CLOEXEC) != 0) return std::string("pipe failed: ") + std::strerror(errno);
  pid_t pid = fork();
  if (pid < 0) return std::string("fork failed: ") + std::strerror(errno);
  if (pid == 0) {
    gWhyDescriptor = why[1];
    if (const char* failed = dropToOrdinaryUser()) {
      endChild(1, std::string("cannot become uid 65534: ") + failed, errno);
    }
    if (access(box.dir.c_str(), X_OK) != 0) endChild(1, "uid 65534 cannot enter " + box.dir, errno);
    if (access(box.ordinaryRunner.c_str(), X_OK) != 0) {
      endChild(1, "uid 65534 cannot run " + box.ordinaryRunner, errno);
    }
    _exit(0);
  }
  close(why[1]);
  std::string reason = whyFrom(why[0]);
  close(why[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Catches a child that ended without a word, for instance by a signal.
  if (reason.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    reason = "the probe as uid 65534 ended with wait status " + std::to_string(status);
  }
  return reason;
}

// For use in a forked child only, as it ends the process. It must come straight after the failed
// call, while errno is still that call's.
void failInChild(const char* what) { endChild(124, what, errno); }

void limitFileSize(rlim_t soft, rlim_t hard) {
  // By default this signal kills a process that writes past the limit; ignored, the write fails
  // with EFBIG. Both the ignored signal and the limit survive exec, so they reach a program
  // started afterwards.
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{soft, hard};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) failInChild("setrlimit(RLIMIT_FSIZE)");
}

// The harness is built as the runner is, sanitizer and all.
#if defined(__SANITIZE_ADDRESS__)
#define ZARVO_E2E_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test sits in an #if of its own because a compiler without __has_feature could not parse the
// call, even behind a defined() on the same line.
#define ZARVO_E2E_ADDRESS_SANITIZER 1
#endif
#endif

std::string whyNoProcessLimit() {
#ifdef ZARVO_E2E_ADDRESS_SANITIZER
  return "a sanitizer's leak check at the end needs a process of its own, which this case takes away";
#else
  return "";
#endif
}

// Returns standard output alone and drops the exit status. A caller that needs success has the
// command echo a word, as whyNoStrace does.
std::string shell(const std::string& command) {
  std::string output;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  pclose(p);
  return output;
}

std::string record(const std::string& text) { return model::asRecord(text) + "\n"; }

std::string marked(const std::string& text) { return "**" + record(text); }

// Makes output comparable when its stack traces vary: the heading becomes <trace> and the frames
// under it vanish. A heading, two frames and "done" give "<trace>\ndone\n"; with no frame in
// between, <empty trace> stands before "done", so a trace that lost its frames still shows.
std::string withTraceFolded(const std::string& err) {
  static const std::string kHeading =
      "Image              PC                Routine            Line        Source             ";
  // Follows the column widths of the heading: at least 17 characters of image, 16 upper-case hex
  // digits, at least 17 of routine, then a right-aligned line number or Unknown ten wide. A line
  // that differs ends the trace and is kept.
  static const std::regex kFrame(R"(^\S.{16,}  [0-9A-F]{16}  \S.{16,}  ( {0,9}[0-9]+|   Unknown)  \S.*$)");
  std::istringstream in(err);
  std::string folded, line;
  bool inTrace = false;
  int frames = 0;
  while (std::getline(in, line)) {
    if (line == kHeading) {
      folded += "<trace>\n";
      inTrace = true;
      frames = 0;
      continue;
    }
    if (inTrace && std::regex_match(line, kFrame)) {
      ++frames;
      continue;
    }
    if (inTrace && frames == 0) folded += "<empty trace>\n";
    inTrace = false;
    folded += line + "\n";
  }
  if (inTrace && frames == 0) folded += "<empty trace>\n";
  return folded;
}

// Takes every line after the first heading up to the end of the text, whether or not it has the
// shape of a frame, unlike withTraceFolded.
std::vector<std::string> traceFrames(const std::string& err) {
  std::vector<std::string> frames;
  bool inTrace = false;
  for (const std::string& line : linesOf(err)) {
    if (inTrace) frames.push_back(line);
    if (line.rfind("Image ", 0) == 0) inTrace = true;
  }
  return frames;
}

// The view must go before the sandbox it lies in, so declare it after the Sandbox; C++ destroys in
// reverse order.
FuseView::~FuseView() {
  if (at.empty()) return;
  // A process that worked in the view (a job's background writer, say) has
  // closed its files there a moment before it lets go of its working
  // directory, and the view is busy until it has: the unmount is tried
  // again until no process holds the view.
  const std::string unmount = "fusermount3 -u '" + at + "' 2>/dev/null || fusermount -u '" + at +
                              "' 2>/dev/null || umount '" + at + "' 2>/dev/null";
  if (waitFor([&] { return std::system(unmount.c_str()) == 0; },
              "every process to let go of the FUSE view at " + at + ", so that it can be unmounted")) {
    return;
  }
  // Detached all the same, so that the sandbox can be removed.
  if (std::system(
          ("umount -l '" + at + "' 2>/dev/null || fusermount3 -uz '" + at + "' 2>/dev/null").c_str()) != 0) {
    ADD_FAILURE() << "cannot detach " << at;
  }
}

std::string mountFuseView(FuseView& view, const std::string& under, const std::string& at,
                          const std::string& options) {
  if (std::system("command -v bindfs > /dev/null 2>&1") != 0) return "bindfs is not installed";
  if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return "cannot make " + at;
  if (std::system(
          ("bindfs --no-allow-other " + options + " '" + under + "' '" + at + "' 2>/dev/null").c_str()) !=
      0) {
    return "bindfs cannot mount here (no FUSE for this user)";
  }
  // Set only once the mount has succeeded, so the destructor does not try to unmount something
  // that was never mounted.
  view.at = at;
  return "";
}

// Returns once the child has run |hold| as the neighbour's uid, or has failed or run out of time.
// The child reports with one byte sent after |hold|, then sleeps with whatever it took until the
// destructor kills it.
NeighbourProcess::NeighbourProcess(const std::function<void()>& hold) {
  int ready[2];
  if (geteuid() != 0 || pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "a neighbour's process needs root, and a pipe";
    return;
  }
  child_ = fork();
  if (child_ == 0) {
    close(ready[0]);
    gWhyDescriptor = STDERR_FILENO;
    if (setgroups(0, nullptr) != 0 || setgid(kNeighbourUserId) != 0 || setuid(kNeighbourUserId) != 0) {
      endChild(124, "cannot become the neighbour, uid " + std::to_string(kNeighbourUserId), errno);
    }
    hold();
    if (::write(ready[1], "r", 1) != 1) _exit(124);
    for (;;) pause();
  }
  // With this copy closed, a child that dies early leaves end of file on the pipe, and the read
  // below returns 0 instead of the byte.
  close(ready[1]);
  if (child_ < 0) {
    close(ready[0]);
    ADD_FAILURE() << "cannot fork the neighbour";
    return;
  }
  // What it does takes a moment; a neighbour that ended first said why.
  const Deadline deadline;
  pollfd wait{ready[0], POLLIN, 0};
  int polled;
  do {
    polled = poll(&wait, 1, deadline.millisecondsLeft());
  } while (polled < 0 && errno == EINTR);
  char byte = 0;
  const ssize_t n = polled == 1 ? ::read(ready[0], &byte, 1) : 0;
  close(ready[0]);
  if (polled == 0)
    ADD_FAILURE() << "the neighbour did not take what it was to hold within " << kDeadline.count() << " s";
  if (n != 1) ADD_FAILURE() << "the neighbour could not take what it was to hold (its reason is above)";
}

NeighbourProcess::~NeighbourProcess() {
  // After a failed fork child_ is -1, and kill(-1) would signal every process the tests are
  // allowed to signal.
  if (child_ <= 0) return;
  kill(child_, SIGKILL);
  waitpid(child_, nullptr, 0);
}

std::string whyNoStrace() {
  if (shell("command -v strace >/dev/null 2>&1 && echo yes") != "yes\n") {
    return "strace is not installed (Debian package strace)";
  }
  // Having the program is not enough, as a container or kernel setting may forbid tracing, so a
  // real trace is tried.
  const std::string probe = shell("strace -f -qq -o /dev/null /bin/true 2>&1 && echo traced");
  if (probe.find("traced") == std::string::npos) return "strace cannot trace a process here: " + probe;
  return "";
}

// Tells a file from a later one that reuses its inode number, by its birth time in nanoseconds or
// else its inode generation. A birth at 1700000000 s and 5 ns gives ".b1700000000000000005". The
// result is empty if the file cannot be opened or the file system offers neither. O_NONBLOCK keeps
// the open from waiting on a fifo.
std::string heldNameMark(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string mark;
  struct statx sx;
  int generation = 0;
  // statx can succeed without knowing the birth time, so the mask has to be checked as well.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    mark = ".b" + std::to_string(static_cast<unsigned long long>(sx.stx_btime.tv_sec) * 1000000000ull +
                                 sx.stx_btime.tv_nsec);
  } else if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0 && generation != 0) {
    mark = ".g" + std::to_string(static_cast<std::uint32_t>(generation));
  }
  close(fd);
  return mark;
}

// The leak check does not work in a traced process. The setting is appended because the last one
// wins: "abort_on_error=1" becomes "abort_on_error=1:detect_leaks=0". It changes the environment
// of the calling process, and programs started from there inherit it.
void noLeakCheckUnderTrace() {
  const char* old = std::getenv("ASAN_OPTIONS");
  std::string options =
      std::string(old != nullptr && *old != '\0' ? std::string(old) + ":" : "") + "detect_leaks=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

}  // namespace zarvo::e2e
