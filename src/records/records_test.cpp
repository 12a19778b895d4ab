#include "records/records.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/files.hpp"
#include "record_rule.hpp"

namespace {

using zarvo::kReadBlock;
using zarvo::kRecordWidth;

constexpr char kMarker[2] = {'*', '*'};

using zarvo::model::asRecord;

// A line of |length| bytes that holds no line feed, carriage return or blank.
std::string patterned(std::size_t length) {
  std::string line(length, ' ');
  for (std::size_t i = 0; i < length; ++i) line[i] = static_cast<char>('a' + i % 26);
  return line;
}

class RecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zarvo-records-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "cannot make " << pattern;
    dir_ = pattern;
  }
  void TearDown() override {
    if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  void writeFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name.c_str()), std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string readFile(const char* name) const {
    std::ifstream f(path(name), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Every record readRecordOrFail hands out for a queue file holding |bytes|, read
  // into one record as the driver does.
  std::vector<std::string> readAll(const std::string& bytes) {
    writeFile("queue", bytes);
    std::string name = path("queue");
    zarvo::openExistingOrFail(zarvo::kQueueChannel, name);
    std::vector<std::string> records;
    zarvo::Record record;
    while (zarvo::readRecordOrFail(zarvo::kQueueChannel, record))
      records.emplace_back(zarvo::recordText(record));
    // At end of file the record keeps the line read last.
    std::string last(zarvo::recordText(record));
    EXPECT_FALSE(zarvo::readRecordOrFail(zarvo::kQueueChannel, record));
    EXPECT_EQ(zarvo::recordText(record), last);
    zarvo::closeFileOrFail(zarvo::kQueueChannel);
    zarvo::releaseRecord(record);
    return records;
  }

  std::string dir_;
};

TEST_F(RecordFiles, ReadsEachLineAsARecord) {
  const std::string x250 = patterned(250);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> records;
  };
  const Case kCases[] = {
      {"empty file holds no line", "", {}},
      {"a lone line feed is one empty line", "\n", {asRecord("")}},
      {"short line is padded", "abc\n", {asRecord("abc")}},
      {"last line without a line feed", "abc\ndef", {asRecord("abc"), asRecord("def")}},
      {"empty lines between lines", "a\n\n\nb\n", {asRecord("a"), asRecord(""), asRecord(""), asRecord("b")}},
      {"CR LF loses the CR", "a\r\n", {asRecord("a")}},
      {"CR CR LF keeps one CR", "a\r\r\n", {asRecord("a\r")}},
      {"CR in the middle stays", "a\rb\n", {asRecord("a\rb")}},
      {"lone CR ends the last line", "a\r", {asRecord("a")}},
      {"a line of one CR is empty", "\r\n\r", {asRecord(""), asRecord("")}},
      {"CR before a blank stays", "a\r \n", {asRecord("a\r")}},
      {"tabs stay, at the end too", "\ta\tb\t\n", {asRecord("\ta\tb\t")}},
      {"NUL bytes stay", std::string("a\0b\0\n", 5), {asRecord(std::string("a\0b\0", 4))}},
      {"bytes above 127 stay", "\x80\xfe\xff\n", {asRecord("\x80\xfe\xff")}},
      {"leading blanks stay", "   x\n", {asRecord("   x")}},
      {"exactly 200 columns", patterned(200) + "\n", {patterned(200)}},
      {"201 columns are kept whole", patterned(201) + "\n", {patterned(201)}},
      {"trailing blanks beyond 200 go", x250 + "   \n", {x250}},
      {"trailing blanks go down to column 200",
       patterned(198) + std::string(10, ' ') + "\n",
       {patterned(198) + "  "}},
      {"an all-blank long line is 200 blanks", std::string(300, ' ') + "\n", {asRecord("")}},
      {"inner blanks of a long line stay", x250 + "  y\n", {x250 + "  y"}},
      {"a tab after the blanks keeps them", x250 + " \t\n", {x250 + " \t"}},
      {"CR then blanks beyond 200", x250 + "  \r\n", {x250}},
      {"a marked short line comes back to 200", "**" + asRecord("abc") + "\n", {asRecord("**abc")}},
      {"a short line after a long one", x250 + "\nb\n", {x250, asRecord("b")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readAll(c.bytes), c.records);
  }
}

// Puts the end of a line at every offset around the read block boundaries,
// with each way a line can end, after a short first line or none.
TEST_F(RecordFiles, LinesAcrossBlockBoundaries) {
  const std::size_t kLengths[] = {kReadBlock - 3,     kReadBlock - 2, kReadBlock - 1,
                                  kReadBlock,         kReadBlock + 1, kReadBlock + 2,
                                  2 * kReadBlock - 1, 2 * kReadBlock, 3 * kReadBlock + 5};
  const char* const kEndings[] = {"\n", "\r\n", "\r\r\n", "", "\r"};
  const char* const kFirstLines[] = {"", "x\n", "\n"};
  for (const char* first : kFirstLines) {
    for (std::size_t length : kLengths) {
      for (const char* ending : kEndings) {
        std::string line = patterned(length);
        std::string bytes = std::string(first) + line + ending;
        std::vector<std::string> expected;
        if (*first != '\0')
          expected.push_back(asRecord(std::string(first).substr(0, std::string(first).size() - 1)));
        std::string kept = line;
        if (std::string(ending) == "\r\r\n") kept += '\r';
        expected.push_back(kept);
        // A line after the long one shows that nothing of it spills over.
        bool last = *ending == '\0' || std::string(ending) == "\r";
        if (!last) {
          bytes += "tail";
          expected.push_back(asRecord("tail"));
        }
        SCOPED_TRACE(::testing::Message()
                     << "first line " << std::string(first).size() << " bytes, length " << length
                     << ", ending of " << std::string(ending).size() << " bytes");
        EXPECT_EQ(readAll(bytes), expected);
      }
    }
  }
}

// Many short lines so that block boundaries fall at every place within a line.
TEST_F(RecordFiles, ShortLinesOverManyBlocks) {
  std::string bytes;
  std::vector<std::string> expected;
  for (std::size_t i = 0; bytes.size() < 3 * kReadBlock; ++i) {
    std::string line = patterned(i % 211) + (i % 3 == 0 ? "\r" : "");
    bytes += line + "\n";
    expected.push_back(asRecord(i % 3 == 0 ? line.substr(0, line.size() - 1) : line));
  }
  EXPECT_EQ(readAll(bytes), expected);
}

TEST_F(RecordFiles, WritesRecordAndMarkedLinesByteForByte) {
  struct Case {
    const char* what;
    std::string line;  // as read from the queue file
    std::string recordLine;
    std::string markedLine;
  };
  const std::string x5000 = patterned(5000);
  const Case kCases[] = {
      {"short line", "abc", asRecord("abc") + "\n", "**" + asRecord("abc") + "\n"},
      {"empty line", "", std::string(200, ' ') + "\n", "**" + std::string(200, ' ') + "\n"},
      {"NUL, tab and high bytes", std::string("\0\t\xff", 3), asRecord(std::string("\0\t\xff", 3)) + "\n",
       "**" + asRecord(std::string("\0\t\xff", 3)) + "\n"},
      {"long line", x5000, x5000 + "\n", "**" + x5000 + "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    writeFile("queue", c.line + "\n");
    std::string queue = path("queue");
    std::string temp = path("temp");
    zarvo::Record record;
    zarvo::openExistingOrFail(zarvo::kQueueChannel, queue);
    ASSERT_TRUE(zarvo::readRecordOrFail(zarvo::kQueueChannel, record));
    zarvo::closeFileOrFail(zarvo::kQueueChannel);
    // Marking composes the line in the record's own storage; the plain
    // record written after it must not show the marker.
    zarvo::openOrCreateOrFail(zarvo::kTempChannel, temp, zarvo::kQueueChannel);
    zarvo::writeRecordOrFail(zarvo::kTempChannel, record);
    zarvo::writeMarkedRecordOrFail(zarvo::kTempChannel, kMarker, record);
    zarvo::writeRecordOrFail(zarvo::kTempChannel, record);
    zarvo::closeFileOrFail(zarvo::kTempChannel);
    zarvo::releaseRecord(record);
    EXPECT_EQ(readFile("temp"), c.recordLine + c.markedLine + c.recordLine);
    if (c.line.size() < kRecordWidth) {
      EXPECT_EQ(c.recordLine.size(), 201u);
      EXPECT_EQ(c.markedLine.size(), 203u);
    }
  }
}

// What a pass writes of a queue file holding |bytes|, and what its reading
// leaves: the copy, the lines, the last line's unended bytes and the bytes
// read last.
struct Copied {
  std::string copy;
  std::int64_t lines = 0;
  std::size_t unended = 0;
  std::string lastRead;
  bool operator==(const Copied&) const = default;
};

void PrintTo(const Copied& c, std::ostream* out) {
  *out << c.lines << " lines, " << c.copy.size() << " bytes copied, " << c.unended << " unended, "
       << c.lastRead.size() << " read last";
}

class StandingLines : public RecordFiles {
 protected:
  // Copies the queue file holding |bytes| to the temporary file, each line
  // through a record, or first through copyStandingLinesOrFail with |which| where
  // |standing| is set; |first| gets what the first copyStandingLinesOrFail took.
  Copied copy(const std::string& bytes, bool standing, zarvo::LinesCopied which,
              std::string* first = nullptr) {
    writeFile("queue", bytes);
    writeFile("temp", "");
    const std::string queue = path("queue");
    const std::string temp = path("temp");
    zarvo::openExistingOrFail(zarvo::kQueueChannel, queue);
    zarvo::openOrCreateOrFail(zarvo::kTempChannel, temp, zarvo::kQueueChannel);
    Copied result;
    zarvo::Record record;
    for (bool once = true;; once = false) {
      if (standing)
        result.lines += zarvo::copyStandingLinesOrFail(zarvo::kQueueChannel, zarvo::kTempChannel, which);
      if (once && first != nullptr) *first = readFile("temp");
      if (!zarvo::readRecordOrFail(zarvo::kQueueChannel, record)) break;
      result.unended = zarvo::unendedBytes(zarvo::kQueueChannel);
      ++result.lines;
      zarvo::writeRecordOrFail(zarvo::kTempChannel, record);
    }
    result.lastRead = std::string(zarvo::lastBytesRead(zarvo::kQueueChannel));
    zarvo::closeFileOrFail(zarvo::kTempChannel);
    zarvo::closeFileOrFail(zarvo::kQueueChannel);
    zarvo::releaseRecord(record);
    result.copy = readFile("temp");
    return result;
  }
};

// The first lines of |bytes|, |count| of them with their line feeds.
std::string firstLines(const std::string& bytes, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i) end = bytes.find('\n', end) + 1;
  return bytes.substr(0, end);
}

// Lines that are their own record go over as they stand; each other line
// stops the run and goes through a record. Either way the copy, the count
// of lines and what the reading leaves are those of a line-by-line copy.
TEST_F(StandingLines, CopyAsALineByLineCopyDoes) {
  using zarvo::LinesCopied;
  const std::string done = "**:" + std::string(197, ' ') + "\n";  // as a pass leaves it
  const std::string pending = ":\n";
  const std::string long250 = "**" + patterned(248) + "\n";
  std::string doneBlocks;  // done lines over three blocks and a bit
  while (doneBlocks.size() < 3 * kReadBlock + 1000) doneBlocks += done;
  struct Case {
    const char* what;
    std::string bytes;
    LinesCopied which;
    std::size_t first;  // lines the first copyStandingLinesOrFail takes
  };
  const Case kCases[] = {
      {"an empty file", "", LinesCopied::kDone, 0},
      {"done lines up to a pending one", done + done + done + pending + done, LinesCopied::kDone, 3},
      {"a pending line first", pending + done, LinesCopied::kDone, 0},
      {"a long pending line stops done lines", done + ":" + patterned(300) + "\n" + done, LinesCopied::kDone,
       1},
      {"a long pending line goes with any line", done + ":" + patterned(300) + "\n" + done, LinesCopied::kAny,
       3},
      {"a short done line is padded", done + "**x\n" + done, LinesCopied::kDone, 1},
      {"a short pending line is padded, any line", done + "x\n" + done, LinesCopied::kAny, 1},
      {"CR LF loses the CR", done + "**" + patterned(200) + "\r\n" + done, LinesCopied::kDone, 1},
      {"200 columns ending in a CR are padded again", done + "**" + patterned(197) + "\r\n" + done,
       LinesCopied::kDone, 1},
      {"CR CR LF keeps one CR", done + "**" + patterned(200) + "\r\r\n", LinesCopied::kDone, 1},
      {"a CR inside stands", "**\r" + patterned(200) + "\n" + done, LinesCopied::kDone, 2},
      {"a blank at column 200 stands", done + "**" + patterned(197) + " \n", LinesCopied::kDone, 2},
      {"blanks beyond column 200 go", done + long250.substr(0, 250) + "  \n" + done, LinesCopied::kDone, 1},
      {"inner blanks and tabs of a long line stand", "**" + patterned(220) + "  \tx\n" + long250,
       LinesCopied::kDone, 2},
      {"NUL bytes and bytes above 127 stand", "**" + std::string(200, '\0') + "\xff\n" + done,
       LinesCopied::kDone, 2},
      {"a last done line without a line feed", done + done.substr(0, 200), LinesCopied::kDone, 1},
      {"a last long line without a line feed", done + long250.substr(0, 249), LinesCopied::kAny, 1},
      {"a last line of one CR", done + "\r", LinesCopied::kAny, 1},
      {"lines across block boundaries", doneBlocks + pending, LinesCopied::kDone, kReadBlock / done.size()},
      {"a line longer than a block", "**" + patterned(kReadBlock + 10) + "\n" + done, LinesCopied::kDone, 0},
      {"a line of two blocks and a bit after a done line",
       done + "**" + patterned(2 * kReadBlock + 5) + "\n" + done + pending, LinesCopied::kDone, 1},
      {"a line with its line feed exactly a block, and on", "**" + patterned(kReadBlock - 3) + "\n" + done,
       LinesCopied::kDone, 2},
      {"a line exactly a block, its line feed in the next", "**" + patterned(kReadBlock - 2) + "\n" + done,
       LinesCopied::kDone, 0},
      {"a CR ending a block, its line feed in the next", "**" + patterned(kReadBlock - 3) + "\r\n" + done,
       LinesCopied::kDone, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string first;
    const Copied lineByLine = copy(c.bytes, false, c.which);
    EXPECT_EQ(copy(c.bytes, true, c.which, &first), lineByLine);
    EXPECT_EQ(first, firstLines(c.bytes, c.first));
  }
}

// The command a record stands for, as the shell gets it.
TEST(RecordCommand, BlanksAtTheEndDroppedAndANulEndsIt) {
  struct Case {
    const char* what;
    std::string text;
    std::string command;
  };
  const Case kCases[] = {
      {"padded to 200 columns", ": a" + std::string(197, ' '), ": a"},
      {"all blanks", std::string(200, ' '), ""},
      {"a tab at the end stays", "echo\t  ", "echo\t"},
      {"blanks inside stay", " a  b ", " a  b"},
      {"a NUL ends it", std::string("echo x\0rest", 11), "echo x"},
      {"blanks before a NUL stay", std::string("echo  \0x  ", 10), "echo  "},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::string(zarvo::recordCommand(c.text)), c.command);
  }
}

}  // namespace
