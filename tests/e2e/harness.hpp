#pragma once
// Runs the real zarvo_executor in a fresh temporary directory and collects
// what it did: its wait status, both standard streams and the files left.

#include <sys/types.h>

#include <functional>
#include <string>

namespace zarvo::e2e {

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the sandbox goes.
struct Sandbox {
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string path(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  /// Puts a directory where the temporary file goes, so that a pass's open
  /// of it fails with 30 after the queue file has been opened.
  void blockTemporaryFile() const;

  std::string dir;
};

struct RunOptions {
  std::string input;                    // standard input; empty means /dev/null
  std::string cwd;                      // working directory; empty means the sandbox
  std::string pathPrefix;               // directory put first on PATH
  std::function<void()> inChild;        // runs in the child just before exec
  std::function<void(pid_t)> whileRunning;  // runs in the parent after the start
  bool collectOutput = true;            // false: standard output is left as inChild set it
};

struct Result {
  int status = 0;  // as waitpid gives it
  std::string out;
  std::string err;
  bool exited(int code) const;
  bool killedBy(int signal) const;
};

/// The path of the binary under test.
const char* runnerPath();

/// Runs the binary in |box| (or options.cwd) and waits for it to end.
Result runRunner(const Sandbox& box, const RunOptions& options = {});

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

}  // namespace zarvo::e2e
