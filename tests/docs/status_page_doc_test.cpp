// zarvo_status's manual page against the tables of its code: every exit
// status it may end with, and every option it takes, each listed once on
// the page and none there that the code does not have.

#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "documents.hpp"
#include "status/exit_status.hpp"

namespace zarvo {
namespace {

std::vector<std::string> section(const std::string& heading) {
  return docs::manSection(docs::readDocument(ZARVO_SOURCE_DIR "/doc/zarvo_status.1"), heading);
}

// The words of a page's item line after ".It ", as a reader sees them:
// "Fl \-since Ar time" gives "--since" and "time".
std::vector<std::string> itemWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line.substr(4));
  for (std::string word; in >> word;) {
    if (word == "Fl") {
      if (in >> word) {
        // "\-" is the page's way to write a "-".
        std::string option = "-";
        for (const char c : word) {
          if (c != '\\') option += c;
        }
        words.push_back(option);
      }
    } else if (word != "," && word != "Ar") {
      words.push_back(word);
    }
  }
  return words;
}

TEST(StatusPage, ExitStatusesAreTheCodes) {
  const std::vector<std::string> lines = section("EXIT STATUS");
  ASSERT_FALSE(lines.empty()) << "no EXIT STATUS section in doc/zarvo_status.1";
  std::multiset<std::string> listed;
  for (const std::string& line : lines) {
    if (line.rfind(".It ", 0) == 0) {
      for (const std::string& word : itemWords(line)) listed.insert(word);
    }
  }
  std::multiset<std::string> codes;
  for (const int status : kStatusExits) codes.insert(std::to_string(status));
  EXPECT_EQ(listed, codes) << "the page's EXIT STATUS items are not the statuses zarvo_status ends with";
}

TEST(StatusPage, OptionsAreTheCodes) {
  std::multiset<std::string> listed;
  for (const std::string& line : section("DESCRIPTION")) {
    if (line.rfind(".It Fl ", 0) != 0) continue;
    for (const std::string& word : itemWords(line)) {
      if (word.rfind("-", 0) == 0) listed.insert(word);
    }
  }
  std::multiset<std::string> options;
  for (const std::string_view option : kStatusOptions) {
    options.insert(std::string(option));
    // The usage line names every option but the one that writes it.
    if (option != "-h" && option != "--help") {
      EXPECT_NE(kStatusUsageText.find(option), std::string_view::npos) << "the usage line lacks " << option;
    }
  }
  EXPECT_EQ(listed, options) << "the page's options are not those zarvo_status takes";
}

}  // namespace
}  // namespace zarvo
