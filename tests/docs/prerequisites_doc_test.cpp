// The README's one line of prerequisites against what building and using it
// takes: every build dependency of the Debian package, and the package of
// each command the README's own commands run, so that a clean Debian set up
// by that line alone builds the packages and runs every command shown.

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "documents.hpp"

namespace zarvo {
namespace {

// The packages the README's line installs: the words after "apt-get install
// -y" in the first command line after "<!-- prerequisites -->", up to the
// quote that ends the shell's argument.
std::set<std::string> prerequisites() {
  const std::vector<std::string> lines = docs::linesOf(docs::readDocument(ZARVO_README));
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != "<!-- prerequisites -->") ++i;
  while (++i < lines.size() && lines[i].empty()) {
  }
  std::set<std::string> packages;
  if (i >= lines.size()) return packages;
  const std::string install = "apt-get install -y ";
  const std::size_t at = lines[i].find(install);
  if (at == std::string::npos) return packages;
  std::string list = lines[i].substr(at + install.size());
  list = list.substr(0, list.find('\''));
  std::istringstream words(list);
  for (std::string word; words >> word;) packages.insert(word);
  return packages;
}

// The packages of debian/control's Build-Depends, without versions, build
// profiles and architectures; of alternatives the first. debhelper-compat is
// provided by debhelper.
std::vector<std::string> buildDepends() {
  std::string field;
  bool inside = false;
  for (const std::string& line : docs::linesOf(docs::readDocument(ZARVO_SOURCE_DIR "/debian/control"))) {
    if (line.rfind("Build-Depends:", 0) == 0) {
      inside = true;
      field += line.substr(line.find(':') + 1);
    } else if (inside && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      field += line;
    } else {
      inside = false;
    }
  }
  std::vector<std::string> packages;
  std::istringstream entries(field);
  for (std::string entry; std::getline(entries, entry, ',');) {
    entry = entry.substr(0, entry.find('|'));
    std::istringstream words(entry);
    std::string name;
    words >> name;
    if (name.empty()) continue;
    if (name == "debhelper-compat") name = "debhelper";
    packages.push_back(name);
  }
  return packages;
}

TEST(Prerequisites, NameEveryBuildDependencyOfTheDebianPackage) {
  const std::set<std::string> line = prerequisites();
  ASSERT_FALSE(line.empty()) << "README.md has no apt-get install -y line after <!-- prerequisites -->";
  const std::vector<std::string> depends = buildDepends();
  ASSERT_FALSE(depends.empty()) << "debian/control has no Build-Depends";
  for (const std::string& package : depends) {
    EXPECT_TRUE(line.count(package)) << "the README's prerequisites lack " << package
                                     << ", a build dependency in debian/control";
  }
}

// A command the README runs, as it stands in its text, and the packages of
// which any one brings it on Debian 12.
struct CommandPackage {
  const char* command;
  std::vector<std::string> packages;
};

TEST(Prerequisites, NameThePackageOfEveryCommandTheReadmeRuns) {
  const std::set<std::string> line = prerequisites();
  ASSERT_FALSE(line.empty()) << "README.md has no apt-get install -y line after <!-- prerequisites -->";
  const std::string readme = docs::readDocument(ZARVO_README);
  const CommandPackage table[] = {
      {"cmake ", {"cmake"}},
      {"ctest ", {"cmake"}},
      {"g++", {"g++", "build-essential"}},
      {"column ", {"bsdextrautils"}},
      {"man ", {"man-db"}},
      {"strace", {"strace"}},
      {"git ", {"git"}},
      {"dpkg-buildpackage", {"dpkg-dev", "build-essential"}},
  };
  for (const CommandPackage& c : table) {
    // Run where it begins a line, a code span, a subshell or a word.
    bool runs = false;
    for (const char* before : {"\n", "`", "(", " "}) {
      runs = runs || readme.find(std::string(before) + c.command) != std::string::npos;
    }
    if (!runs) continue;
    bool named = false;
    for (const std::string& package : c.packages) named = named || line.count(package);
    EXPECT_TRUE(named) << "the README runs " << c.command << " but its prerequisites name none of "
                       << ::testing::PrintToString(c.packages);
  }
}

// The packages some tests need, which skip without them (and say why only
// in tests/skipped): each that CI installs for the suite is on the line too,
// so that a machine set up by the README runs what CI runs.
TEST(Prerequisites, NameWhatTheTestsNeedThatCiInstalls) {
  const std::set<std::string> line = prerequisites();
  ASSERT_FALSE(line.empty()) << "README.md has no apt-get install -y line after <!-- prerequisites -->";
  std::set<std::string> ci;
  std::istringstream words(docs::readDocument(ZARVO_SOURCE_DIR "/.ci/run"));
  for (std::string word; words >> word;) ci.insert(word);
  for (const char* package : {"strace", "bindfs"}) {
    EXPECT_TRUE(ci.count(package)) << ".ci/run no longer installs " << package
                                   << "; this table is out of date";
    EXPECT_TRUE(line.count(package)) << "the README's prerequisites lack " << package
                                     << ", which tests skip without and .ci/run installs";
  }
}

}  // namespace
}  // namespace zarvo
