#pragma once
// Reading the README, the pages under doc/ and the manual page for the tests
// that hold them to the code's tables: whole files, the sections of each, the
// lines of a page, and the recipe blocks wherever they stand.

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

/// The Markdown documents a reader is sent to, README first: where the
/// recipe blocks and the tables stand.
inline const char* const kMarkdownDocuments[] = {
    ZARVO_SOURCE_DIR "/README.md",          ZARVO_SOURCE_DIR "/doc/guarantees.md",
    ZARVO_SOURCE_DIR "/doc/history.md",     ZARVO_SOURCE_DIR "/doc/building.md",
    ZARVO_SOURCE_DIR "/doc/performance.md",
};

/// The page of the guarantees, where the full tables of signals and
/// diagnostics stand.
inline const char* const kGuaranteesPage = ZARVO_SOURCE_DIR "/doc/guarantees.md";

/// The Markdown section under "## |heading|", up to the next "## "; empty
/// when there is none.
inline std::string markdownSection(const std::string& document, const std::string& heading) {
  std::size_t begin = document.find("\n## " + heading + "\n");
  if (begin == std::string::npos) return "";
  std::size_t end = document.find("\n## ", begin + 1);
  return document.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

/// The lines of |text|, without their line feeds.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

/// The commands of the block under "<!-- recipe: |name| -->" (between its
/// "```sh" and "```", comment lines left out), in whichever Markdown
/// document it stands; empty when there is none.
inline std::vector<std::string> recipeCommands(const std::string& name) {
  for (const char* path : kMarkdownDocuments) {
    const std::vector<std::string> lines = linesOf(readDocument(path));
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != "<!-- recipe: " + name + " -->") ++i;
    if (i == lines.size()) continue;
    std::vector<std::string> commands;
    if (i + 1 >= lines.size() || lines[i + 1] != "```sh") return commands;
    for (i += 2; i < lines.size() && lines[i] != "```"; ++i) {
      if (!lines[i].empty() && lines[i][0] != '#') commands.push_back(lines[i]);
    }
    return commands;
  }
  return {};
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
