// The job history's recipes: the manual page's EXAMPLES give each command of
// the README's recipe block as it stands there, so that a recipe mended in
// one is mended in both.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "documents.hpp"

namespace zarvo {
namespace {

// The commands of the README's block under "<!-- recipe: |name| -->",
// without its comment lines.
std::vector<std::string> recipeCommands(const std::string& readme, const std::string& name) {
  std::vector<std::string> commands;
  const std::vector<std::string> lines = docs::linesOf(readme);
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != "<!-- recipe: " + name + " -->") ++i;
  if (i + 1 >= lines.size() || lines[i + 1] != "```sh") return commands;
  for (i += 2; i < lines.size() && lines[i] != "```"; ++i) {
    if (!lines[i].empty() && lines[i][0] != '#') commands.push_back(lines[i]);
  }
  return commands;
}

// |command| as a line of a literal display: "$ " in front, each backslash
// as the escape "\e".
std::string asManLine(const std::string& command) {
  std::string line = "$ ";
  for (char c : command) line += c == '\\' ? std::string("\\e") : std::string(1, c);
  return line;
}

TEST(HistoryDocs, ManPageExamplesGiveEveryRecipeOfTheReadme) {
  const std::vector<std::string> commands = recipeCommands(docs::readDocument(ZARVO_README), "history");
  ASSERT_FALSE(commands.empty()) << "README.md has no block under <!-- recipe: history -->";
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
