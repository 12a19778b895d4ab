#include "harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "record_rule.hpp"

namespace zarvo::e2e {

namespace {

std::string temporaryBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// Why uid 65534 could not reach a directory made in |base|, or start a
// program there; empty when it could. The modes alone are looked at, each
// directory from / down, as the probe in whyNoOrdinaryUser checks the rest.
std::string whyOutOfReach(const std::string& base) {
  char real[PATH_MAX];
  if (realpath(base.c_str(), real) == nullptr) return base + ": " + std::strerror(errno);
  std::string path = real;
  // "/" first, then each longer prefix, the whole path last.
  for (std::size_t end = 1;; end = path.find('/', end + 1)) {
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
  _exit(status);
}

std::string readAll(int fd) {
  std::string bytes;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

Sandbox::Sandbox(SandboxFor user) : madeFor(user) {
  std::string base = temporaryBase();
  const bool copyNeeded = user == SandboxFor::kOrdinaryUser && geteuid() == 0;
  if (copyNeeded) {
    std::string tried;
    std::string reachable;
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
  if (chmod(bin.c_str(), 0755) != 0 || !std::filesystem::copy_file(runnerPath(), copy, ec) ||
      chmod(copy.c_str(), 0755) != 0) {
    unreachable = "cannot copy the binary to " + copy + ": " + (ec ? ec.message() : std::strerror(errno));
    std::filesystem::remove_all(bin, ec);
    return;
  }
  ordinaryRunner = copy;
}

Sandbox::~Sandbox() {
  // Tests may leave read-only or unsearchable folders behind.
  std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
  if (!ordinaryRunner.empty()) cmd += " '" + dir + ".bin'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

void Sandbox::write(const std::string& name, const std::string& bytes) const {
  std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path(name));
}

void Sandbox::blockTemporaryFile() const {
  if (mkdir(path("tmp_zarvo_batch.lst").c_str(), 0755) != 0) {
    throw std::runtime_error("cannot block the temporary file");
  }
}

std::string Sandbox::read(const std::string& name) const {
  std::ifstream f(path(name), std::ios::binary);
  if (!f) return "<missing>";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Sandbox::exists(const std::string& name) const {
  std::error_code ec;
  return std::filesystem::symlink_status(path(name), ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

bool Result::exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool Result::killedBy(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

std::string describeEntry(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (!S_ISREG(st.st_mode)) return "device";
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY);
  char buf[65536];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
  if (fd >= 0) close(fd);
  return (fd >= 0 ? "file: " : "unreadable file: ") + bytes;
}

const char* runnerPath() { return ZARVO_BINARY; }

Result runRunner(const Sandbox& box, const RunOptions& options) {
  if (options.asOrdinaryUser && box.madeFor != SandboxFor::kOrdinaryUser) {
    ADD_FAILURE() << "a run as an ordinary user needs a sandbox made for SandboxFor::kOrdinaryUser";
  }
  int out[2], err[2], why[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(why, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string inputFile;
  if (!options.input.empty()) {
    inputFile = box.dir + ".input";
    std::ofstream(inputFile, std::ios::binary) << options.input;
  }
  std::string path = std::string(options.pathPrefix.empty() ? "" : options.pathPrefix + ":") +
                     "/usr/local/bin:/usr/bin:/bin";
  const std::string cwd = options.cwd.empty() ? box.dir : options.cwd;
  const bool drop = options.asOrdinaryUser && geteuid() == 0;
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    gWhyDescriptor = why[1];
    const char* input = inputFile.empty() ? "/dev/null" : inputFile.c_str();
    int in = open(input, O_RDONLY);
    if (in < 0) endChild(125, std::string("cannot open ") + input + " for standard input", errno);
    dup2(in, STDIN_FILENO);
    if (options.collectOutput) dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (chdir(cwd.c_str()) != 0) endChild(125, "cannot enter " + cwd, errno);
    setenv("PATH", path.c_str(), 1);
    if (options.inChild) options.inChild();
    const char* program = runnerPath();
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
      program = box.ordinaryRunner.c_str();
    }
    if (options.afterDrop) options.afterDrop();
    if (!options.launcher.empty()) {
      std::vector<char*> argv;
      for (const std::string& arg : options.launcher) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(const_cast<char*>(program));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      endChild(126, "cannot start " + options.launcher[0], errno);
    }
    execl(program, "zarvo_executor", static_cast<char*>(nullptr));
    endChild(126, std::string("cannot start ") + program + (drop ? " as uid 65534" : ""), errno);
  }
  close(out[1]);
  close(err[1]);
  close(why[1]);
  if (options.whileRunning) options.whileRunning(pid);
  Result result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  // Closed at the exec: anything in it was said by a child that never got there.
  result.notStarted = readAll(why[0]);
  close(why[0]);
  if (!result.notStarted.empty() && result.notStarted.back() == '\n') result.notStarted.pop_back();
  if (!result.notStarted.empty()) {
    ADD_FAILURE() << "the runner did not start (the child ended with "
                  << (WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1)
                  << "): " << result.notStarted;
  }
  if (!inputFile.empty()) unlink(inputFile.c_str());
  return result;
}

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
  std::string reason = readAll(why[0]);
  close(why[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!reason.empty() && reason.back() == '\n') reason.pop_back();
  if (reason.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    reason = "the probe as uid 65534 ended with wait status " + std::to_string(status);
  }
  return reason;
}

void failInChild(const char* what) { endChild(124, what, errno); }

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

std::string withTraceFolded(const std::string& err) {
  static const std::string kHeading =
      "Image              PC                Routine            Line        Source             ";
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

}  // namespace zarvo::e2e
