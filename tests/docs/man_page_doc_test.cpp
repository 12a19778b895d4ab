// The manual page against the tables the code ends the process by: every
// numbered failure and every reported signal with its exact diagnostic, and
// every exit status under EXIT STATUS. A row added or changed in the code
// alone fails here, named.

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "documents.hpp"
#include "runner/exit_status.hpp"

namespace zarvo {
namespace {

// failFatal reports every numbered failure as severe.
constexpr std::string_view kFailureSeverity = "severe";
// The part of a failure's template that the page leaves out: the channel and
// the file are filled in at run time.
constexpr std::string_view kFailureTail = ", unit %d, file %s";

std::string page() { return docs::readDocument(ZARVO_MAN_PAGE); }

bool hasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

// Whether an item of the EXIT STATUS list names |status|: ".It 0", or one of
// the numbers of ".It 9 , 28 , 29".
bool listsStatus(const std::vector<std::string>& section, const std::string& status) {
  for (const std::string& line : section) {
    if (line.rfind(".It ", 0) != 0) continue;
    std::istringstream words(line.substr(4));
    for (std::string word; words >> word;) {
      if (word == status) return true;
    }
  }
  return false;
}

TEST(ManPage, DiagnosticsHaveEveryFailureAndWarning) {
  const std::vector<std::string> section = docs::manSection(page(), "DIAGNOSTICS");
  ASSERT_FALSE(section.empty()) << "no DIAGNOSTICS section in " << ZARVO_MAN_PAGE;
  const auto expectItem = [&](std::int32_t number, const char* message, std::string_view severity) {
    const std::string text = docs::messageHead(message);
    ASSERT_NE(text, "") << "no \"" << kFailureTail << "\" at the end of " << number << ": " << message;
    const std::string item = ".It Sy " + std::string(severity) + " (" + std::to_string(number) + "): " + text;
    EXPECT_TRUE(hasLine(section, item))
        << "the manual page lacks " << severity << " " << number << ": " << item;
  };
  for (const Failure* f : kFailures) expectItem(f->number, f->text, kFailureSeverity);
  for (const Warning* w : kWarnings) expectItem(w->number, w->text, "warning");
}

TEST(ManPage, SignalsHaveEveryRowOfTheHandlerTable) {
  const std::vector<std::string> section = docs::manSection(page(), "SIGNALS");
  ASSERT_FALSE(section.empty()) << "no SIGNALS section in " << ZARVO_MAN_PAGE;
  for (const SignalReport& r : kSignalReports) {
    const std::string name = docs::signalName(r.signal);
    const std::string item = ".It Dv " + name;
    const std::string line =
        std::string(".Sy ") + r.severity + " (" + std::to_string(r.number) + "): " + r.message + " ;";
    // The diagnostic is the first line of the signal's own item.
    bool found = false;
    for (std::size_t i = 0; i + 1 < section.size(); ++i) {
      found = found || (section[i] == item && section[i + 1] == line);
    }
    EXPECT_TRUE(found) << "the manual page lacks the diagnostic of " << name << " under " << item << ": "
                       << line;
  }
}

TEST(ManPage, ExitStatusListsEveryStatus) {
  const std::vector<std::string> section = docs::manSection(page(), "EXIT STATUS");
  ASSERT_FALSE(section.empty()) << "no EXIT STATUS section in " << ZARVO_MAN_PAGE;
  std::set<std::string> statuses = {std::to_string(kExitNormal)};
  for (const Failure* f : kFailures) statuses.insert(std::to_string(f->number));
  for (const SignalReport& r : kSignalReports) {
    if (r.end == SignalEnd::kExit) statuses.insert(std::to_string(r.status));
  }
  for (const std::string& status : statuses) {
    EXPECT_TRUE(listsStatus(section, status)) << "EXIT STATUS lacks " << status;
  }
  for (const SignalReport& r : kSignalReports) {
    if (r.end != SignalEnd::kAbort) continue;
    EXPECT_TRUE(hasLine(section, ".It ended by Dv SIGABRT"))
        << "EXIT STATUS lacks the end by SIGABRT of " << docs::signalName(r.signal);
  }
}

// The header and footer name the program and its version, the one the build
// gives it; a release that moves the version without the page fails here.
TEST(ManPage, OsNamesTheProjectAndItsVersion) {
  bool found = false;
  for (const std::string& line : docs::linesOf(docs::readDocument(ZARVO_MAN_PAGE))) {
    if (line.rfind(".Os", 0) != 0) continue;
    EXPECT_EQ(line, std::string(".Os zarvo_executor ") + ZARVO_VERSION);
    found = true;
  }
  EXPECT_TRUE(found) << "no .Os line";
}

// A command as a literal display of the page holds it: a backslash is \e.
std::string asRoffLiteral(const std::string& command) {
  std::string text;
  for (char c : command) text += c == '\\' ? std::string("\\e") : std::string(1, c);
  return text;
}

// The page gives the recipes for a stopped queue, for telling after a kill
// whether the last line echoed was marked, and for feeding the queue from a
// program, the ones the recipes' test runs, command for command: the
// feed recipe is the one that is safe as written, not the short form that
// can lose every line the program writes.
TEST(ManPage, ExamplesGiveTheDocumentsRecipes) {
  const std::vector<std::string> examples = docs::manSection(page(), "EXAMPLES");
  for (const char* name : {"edit", "feed", "after-kill"}) {
    const std::vector<std::string> commands = docs::recipeCommands(name);
    EXPECT_FALSE(commands.empty()) << "no Markdown document has a block under <!-- recipe: " << name
                                   << " -->";
    for (const std::string& command : commands) {
      EXPECT_TRUE(hasLine(examples, "$ " + asRoffLiteral(command)))
          << "EXAMPLES lacks \"$ " << asRoffLiteral(command) << "\" of the recipe " << name;
    }
  }
  EXPECT_FALSE(hasLine(examples, "$ producer >> zarvo_batch.lst & zarvo_executor"));
}

}  // namespace
}  // namespace zarvo
