/*
 * Checks the text procedures by what they leave in a small local area, read back through out.used
 * because no terminating zero is written. Tables of cases cover the decimals, the UTC times and
 * the replaced bytes; two tests fill an area to its end. The last one sends bytes through a real
 * pipe.
 */
#include "text/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace zarvo {
namespace {

// The two limits matter most: the lowest value cannot be negated as int64_t, and with its sign it
// takes 20 characters, the longest text there is.
TEST(Text, DecimalsOfEveryRange) {
  const struct {
    std::int64_t value;
    std::string_view text;
  } kCases[] = {
      {0, "0"},
      {7, "7"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : kCases) {
    char area[32];
    TextBuffer out{area};
    appendDecimal(out, c.value);
    EXPECT_EQ(std::string_view(area, out.used), c.text);
  }
}

TEST(Text, UtcTimeToTheMillisecond) {
  struct Case {
    const char* what;
    timespec time;
    const char* text;
  };
  // The leap day of 2000 is the last day of a 400-year era: dayOfEra 146096 gives 145999 / 365 =
  // 399, where without the last correction it would give 400. The day after it starts the next era
  // at dayOfEra 0. Second -1 exercises the borrowed day.
  const Case kCases[] = {
      {"the epoch", {0, 0}, "1970-01-01T00:00:00.000Z"},
      {"milliseconds rounded down", {0, 999'999'999}, "1970-01-01T00:00:00.999Z"},
      {"the last second of a day", {86399, 1'000'000}, "1970-01-01T23:59:59.001Z"},
      {"a leap day", {951782400, 0}, "2000-02-29T00:00:00.000Z"},
      {"the day after it", {951868800, 0}, "2000-03-01T00:00:00.000Z"},
      {"the end of a year", {1798761599, 500'000'000}, "2026-12-31T23:59:59.500Z"},
      {"a time of 2026", {1797780543, 123'456'789}, "2026-12-20T15:29:03.123Z"},
      {"before the epoch", {-1, 0}, "1969-12-31T23:59:59.000Z"},
      {"past 2038", {4102444800, 0}, "2100-01-01T00:00:00.000Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    char area[64];
    TextBuffer out{area};
    appendUtcTime(out, c.time);
    EXPECT_EQ(std::string_view(area, out.used), c.text);
  }
}

// After "abc" two bytes are left, so the number keeps its leading digits "12"; the last append
// finds no room and leaves used at 5.
TEST(Text, WhatDoesNotFitIsDropped) {
  char area[5];
  TextBuffer out{area};
  appendText(out, "abc");
  appendDecimal(out, 12345);
  appendText(out, "never");
  EXPECT_EQ(std::string_view(area, out.used), "abc12");
}

TEST(Text, UntrustedBytesShowHarmlessly) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of a literal with a zero byte inside, which a plain pointer
  // would end there. "\x9b" stands apart from "2J" because a hex escape would take the 2 as
  // another digit.
  const struct {
    const char* what;
    std::string_view bytes;
    std::string_view shown;
  } kCases[] = {
      {"printable ASCII as it is", "pid 42 on host a-b.c_d~", "pid 42 on host a-b.c_d~"},
      {"C0 controls, a tab and a line feed among them", "a\tb\nc\rd\x1b[2Je\0f"sv, "a?b?c?d?[2Je?f"},
      {"DEL", "a\x7f"sv, "a?"},
      {"C1 controls: an 8-bit CSI, NEL, the first and last",
       "\x9b"
       "2J\x85\x80\x9f"sv,
       "?2J???"},
      {"bytes above the C1 controls, UTF-8 among them", "caf\xc3\xa9 \xa0\xff"sv, "caf?? ??"},
      {"nothing", ""sv, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    char area[64];
    TextBuffer out{area};
    appendHarmless(out, c.bytes);
    EXPECT_EQ(std::string_view(area, out.used), c.shown);
  }
}

// Two bytes are free: the control byte takes one as '?', x the other, and yz is dropped.
TEST(Text, HarmlessTextThatDoesNotFitIsDropped) {
  char area[4];
  TextBuffer out{area};
  appendText(out, "ab");
  appendHarmless(out, "\x9bxyz");
  EXPECT_EQ(std::string_view(area, out.used), "ab?x");
}

TEST(Text, WriteWholeHandsOverEveryByteOrSaysWhy) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Small enough for the pipe to hold whole, as nothing reads until the write has returned.
  const std::string bytes(3000, 'x');
  EXPECT_EQ(writeWhole(ends[1], bytes.data(), bytes.size()), 0);
  std::string got(bytes.size(), '\0');
  std::size_t read_ = 0;
  // A read may return less than was asked for, so the parts are gathered; an end or an error fails
  // the assertion instead of looping on.
  while (read_ < got.size()) {
    ssize_t n = read(ends[0], got.data() + read_, got.size() - read_);
    ASSERT_GT(n, 0);
    read_ += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, bytes);
  // The reading end takes no write: the system's reason comes back.
  EXPECT_EQ(writeWhole(ends[0], "y", 1), EBADF);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace zarvo
