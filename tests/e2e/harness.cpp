#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

Sandbox::Sandbox() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zarvo-e2e-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
}

Sandbox::~Sandbox() {
  // Tests may leave read-only or unsearchable folders behind.
  std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

void Sandbox::write(const std::string& name, const std::string& bytes) const {
  std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path(name));
}

void Sandbox::blockTemporaryFile() const {
  if (mkdir(path("tmp_zarvo_batch.lst").c_str(), 0755) != 0) throw std::runtime_error("cannot block the temporary file");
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

const char* runnerPath() { return ZARVO_BINARY; }

Result runRunner(const Sandbox& box, const RunOptions& options) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string inputFile;
  if (!options.input.empty()) {
    inputFile = box.dir + ".input";
    std::ofstream(inputFile, std::ios::binary) << options.input;
  }
  std::string path = std::string(options.pathPrefix.empty() ? "" : options.pathPrefix + ":") +
                     "/usr/local/bin:/usr/bin:/bin";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open(inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY);
    dup2(in, STDIN_FILENO);
    if (options.collectOutput) dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (chdir(options.cwd.empty() ? box.dir.c_str() : options.cwd.c_str()) != 0) _exit(125);
    setenv("PATH", path.c_str(), 1);
    if (options.inChild) options.inChild();
    execl(runnerPath(), "zarvo_executor", static_cast<char*>(nullptr));
    _exit(126);
  }
  close(out[1]);
  close(err[1]);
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
  if (!inputFile.empty()) unlink(inputFile.c_str());
  return result;
}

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
