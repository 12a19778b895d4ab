#pragma once
// Reading the README and the manual page for the tests that hold them to the
// code's tables: whole files, the sections of each, and the lines of a page.

#include <signal.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zarvo::docs {

/// The whole file |path|; empty when it cannot be read.
inline std::string readDocument(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

/// The README's section under "## |heading|", up to the next "## "; empty
/// when there is none.
inline std::string markdownSection(const std::string& readme, const std::string& heading) {
  std::size_t begin = readme.find("\n## " + heading + "\n");
  if (begin == std::string::npos) return "";
  std::size_t end = readme.find("\n## ", begin + 1);
  return readme.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

/// The lines of |text|, without their line feeds.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

/// The manual page's lines under ".Sh |heading|", up to the next ".Sh ".
inline std::vector<std::string> manSection(const std::string& page, const std::string& heading) {
  std::vector<std::string> section;
  bool inside = false;
  for (const std::string& line : linesOf(page)) {
    if (line.rfind(".Sh ", 0) == 0) {
      inside = line == ".Sh " + heading;
      continue;
    }
    if (inside) section.push_back(line);
  }
  return section;
}

/// The message of a failure or warning template as the documents give it:
/// without its tail ", unit %d, file %s" and without a detail " (... %x ...)"
/// that the runner fills in. Empty when the template has no such tail.
inline std::string messageHead(std::string text) {
  const std::string tail = ", unit %d, file %s";
  if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return "";
  text.resize(text.size() - tail.size());
  const std::size_t detail = text.find("%x");
  if (detail != std::string::npos) {
    const std::size_t open = text.rfind(" (", detail);
    const std::size_t close = text.find(')', detail);
    if (open != std::string::npos && close != std::string::npos) text.erase(open, close + 1 - open);
  }
  return text;
}

/// "SIGINT" for SIGINT, as the documents name a signal.
inline std::string signalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

}  // namespace zarvo::docs
