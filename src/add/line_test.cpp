#include "add/line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo {
namespace {

std::string quoted(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  std::string out(4096, '\0');
  const std::size_t n = quoteWords(static_cast<int>(argv.size()), argv.data(), out.data(), out.size());
  out.resize(n);
  return out;
}

TEST(QuoteWords, EachWordAsTheShellTakesIt) {
  struct Case {
    std::vector<std::string> words;
    const char* line;
  };
  const Case kCases[] = {
      {{"make", "-j4", "all"}, "make -j4 all"},                   // plain words stay bare
      {{"echo", "a b"}, "echo 'a b'"},                            // a blank
      {{"echo", "it's"}, "echo 'it'\\''s'"},                      // a quote inside
      {{"echo", ""}, "echo ''"},                                  // an empty word
      {{"echo", "$HOME", "*", "a;b"}, "echo '$HOME' '*' 'a;b'"},  // expansions and a separator
      {{"**", "x"}, "'**' x"},                                    // never a done mark
      {{"echo", "#x", "~"}, "echo '#x' '~'"},                     // a comment, a tilde
      {{"FOO=bar", "x=1"}, "'FOO=bar' x=1"},                      // an assignment only in the command's place
      {{"if", "then"}, "'if' then"},                              // a reserved word where it counts
      {{"-x", "-y", "+z"}, "'-x' -y +z"},                         // no shell option where the line begins
      {{"echo", "a\\ ", " "}, "echo 'a\\ ' ' '"},                 // never a blank at the line's end
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(quoted(c.words), c.line);
  }
}

TEST(QuoteWords, TooLittleRoomWritesNothing) {
  std::string word = "a b";
  char* argv[] = {word.data()};
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(quoteWords(1, argv, out, sizeof out), 5u);
  EXPECT_EQ(std::string(out, 4), "xxxx");
}

TEST(LineFault, WhatKeepsALineFromTheQueue) {
  struct Case {
    std::string line;
    LineFault fault;
  };
  const Case kCases[] = {
      {"echo a", LineFault::kNone},
      {"", LineFault::kNone},                      // an empty line is a pending line too
      {"echo a\nrm -rf x", LineFault::kLineFeed},  // two lines
      {std::string("echo a\0b", 8), LineFault::kNul},
      {"**echo a", LineFault::kMarkedDone},
      {"*echo a", LineFault::kNone},                     // one star marks nothing
      {"0123456789", LineFault::kTooLong},               // beyond the 8 of these cases
      {"01234567  ", LineFault::kNone},                  // the blanks the runner drops do not count
      {"echo a\\ ", LineFault::kEscapedBlankAtEnd},      // it would run as "echo a\\"
      {"echo \\\\\\  ", LineFault::kEscapedBlankAtEnd},  // the third backslash escapes the blank
      {"echo a\\\\ ", LineFault::kNone},                 // a backslash, then a blank that means nothing
      {"echo a\\", LineFault::kNone},                    // no blank to lose
      {"\\ ", LineFault::kEscapedBlankAtEnd},            // the whole line
      // A carriage return at the end goes first, as at the end of a line
      // of a file written with CR LF line ends, and then the blanks.
      {"echo a\\ \r", LineFault::kEscapedBlankAtEnd},  // it would run as "echo a\\"
      {"a\\\r", LineFault::kNone},                     // the return is the line's end
      {"a\\ \r\r", LineFault::kNone},                  // one return goes, the other stays
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(lineFault(c.line, 8), c.fault);
  }
}

}  // namespace
}  // namespace zarvo
