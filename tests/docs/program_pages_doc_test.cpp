// The manual pages of zarvo_status and zarvo_add against the tables of
// their code: every exit status each may end with, and every option it
// takes, each listed once on its page and none there that the code does not
// have.

#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "add/exit_status.hpp"
#include "documents.hpp"
#include "status/exit_status.hpp"

namespace zarvo {
namespace {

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

// Each program's page, and the tables of its code.
struct Page {
  const char* file;  // under doc/
  std::span<const int> exits;
  std::span<const std::string_view> options;
  std::string_view usage;
};
const Page kPages[] = {
    {"zarvo_status.1", kStatusExits, kStatusOptions, kStatusUsageText},
    {"zarvo_add.1", kAddExits, kAddOptions, kAddUsageText},
};

std::vector<std::string> section(const Page& page, const std::string& heading) {
  const std::string path = std::string(ZARVO_SOURCE_DIR "/doc/") + page.file;
  return docs::manSection(docs::readDocument(path.c_str()), heading);
}

TEST(ProgramPages, ExitStatusesAreTheCodes) {
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.file);
    const std::vector<std::string> lines = section(page, "EXIT STATUS");
    ASSERT_FALSE(lines.empty()) << "no EXIT STATUS section in doc/" << page.file;
    std::multiset<std::string> listed;
    for (const std::string& line : lines) {
      if (line.rfind(".It ", 0) == 0) {
        for (const std::string& word : itemWords(line)) listed.insert(word);
      }
    }
    std::multiset<std::string> codes;
    for (const int status : page.exits) codes.insert(std::to_string(status));
    EXPECT_EQ(listed, codes) << "the page's EXIT STATUS items are not the statuses the program ends with";
  }
}

TEST(ProgramPages, OptionsAreTheCodes) {
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.file);
    std::multiset<std::string> listed;
    for (const std::string& line : section(page, "DESCRIPTION")) {
      if (line.rfind(".It Fl ", 0) != 0) continue;
      for (const std::string& word : itemWords(line)) {
        if (word.rfind("-", 0) == 0) listed.insert(word);
      }
    }
    std::multiset<std::string> options;
    for (const std::string_view option : page.options) {
      options.insert(std::string(option));
      // The usage line names every option but the one that writes it.
      if (option != "-h" && option != "--help") {
        EXPECT_NE(page.usage.find(option), std::string_view::npos) << "the usage line lacks " << option;
      }
    }
    EXPECT_EQ(listed, options) << "the page's options are not those the program takes";
  }
}

}  // namespace
}  // namespace zarvo
