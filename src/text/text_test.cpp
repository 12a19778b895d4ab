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
  const std::string bytes(3000, 'x');
  EXPECT_EQ(writeWhole(ends[1], bytes.data(), bytes.size()), 0);
  std::string got(bytes.size(), '\0');
  std::size_t read_ = 0;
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
