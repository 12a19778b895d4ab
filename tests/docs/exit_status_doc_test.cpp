// The README's exit-status section against the handler table in the code:
// a row changed on one side only shows here.

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runner/exit_status.hpp"

namespace zarvo {
namespace {

std::string exitStatusSection() {
  std::ifstream f(ZARVO_README);
  std::ostringstream s;
  s << f.rdbuf();
  std::string readme = s.str();
  std::size_t begin = readme.find("\n## Exit status\n");
  if (begin == std::string::npos) return "";
  std::size_t end = readme.find("\n## ", begin + 1);
  return readme.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

const char* nameOf(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGQUIT: return "SIGQUIT";
    case SIGABRT: return "SIGABRT";
    case SIGSEGV: return "SIGSEGV";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    default: return "unnamed";
  }
}

TEST(ExitStatus, ReadmeHasEveryRowOfTheHandlerTable) {
  const std::string section = exitStatusSection();
  ASSERT_NE(section, "");
  for (const SignalReport& r : kSignalReports) {
    const std::string end =
        r.end == SignalEnd::kAbort ? "ended by SIGABRT" : "status " + std::to_string(r.status);
    const std::string row = std::string("| ") + nameOf(r.signal) + " | `zarvo: " + r.severity + " (" +
                            std::to_string(r.number) + "): " + r.message + "` | " + end + " |";
    EXPECT_NE(section.find(row), std::string::npos) << row;
    // ... and the status itself in the table of all statuses.
    const std::string status =
        r.end == SignalEnd::kAbort ? "| ended by SIGABRT |" : "| " + std::to_string(r.status) + " |";
    EXPECT_NE(section.find("\n" + status), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace zarvo
