// The job history's recipes: the manual page's EXAMPLES give each command of
// the recipe block of doc/history.md as it stands there, so that a recipe
// mended in one is mended in both.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "documents.hpp"

namespace zarvo {
namespace {

// |command| as a line of a literal display: "$ " in front, each backslash
// as the escape "\e".
std::string asManLine(const std::string& command) {
  std::string line = "$ ";
  for (char c : command) line += c == '\\' ? std::string("\\e") : std::string(1, c);
  return line;
}

TEST(HistoryDocs, ManPageExamplesGiveEveryRecipeOfTheHistoryPage) {
  const std::vector<std::string> commands = docs::recipeCommands("history");
  ASSERT_FALSE(commands.empty()) << "no Markdown document has a block under <!-- recipe: history -->";
  const std::vector<std::string> examples = docs::manSection(docs::readDocument(ZARVO_MAN_PAGE), "EXAMPLES");
  for (const std::string& command : commands) {
    if (command.rfind("mv ", 0) == 0) continue;  // the rotation is told in JOB HISTORY
    bool found = false;
    for (const std::string& line : examples) found = found || line == asManLine(command);
    EXPECT_TRUE(found) << "EXAMPLES lacks " << asManLine(command);
  }
}

}  // namespace
}  // namespace zarvo
