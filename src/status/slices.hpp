#pragma once
// Pieces of the bytes zarvo_status reads, as views into them: made by hand,
// not by substr, whose range check would link the C++ library's exceptions
// into the program.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace zarvo {

/// The first |n| bytes of |text|, or all of it.
inline std::string_view head(std::string_view text, std::size_t n) {
  return std::string_view(text.data(), n < text.size() ? n : text.size());
}

/// |text| from byte |n| on; empty past its end.
inline std::string_view from(std::string_view text, std::size_t n) {
  return n < text.size() ? std::string_view(text.data() + n, text.size() - n) : std::string_view();
}

/// Whether |text| is one decimal digit or more, and nothing else.
inline bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

/// The value of the digits of |text|, which isDigits holds.
inline std::int64_t digitsValue(std::string_view text) {
  std::int64_t value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value;
}

/// The line of |bytes| that begins at |begin|, without its line feed;
/// |next| is where the line after it begins, one past the end of |bytes|
/// for a last line without its line feed.
inline std::string_view lineAt(std::string_view bytes, std::size_t begin, std::size_t& next) {
  const void* feed = std::memchr(bytes.data() + begin, '\n', bytes.size() - begin);
  const std::size_t end = feed == nullptr
                              ? bytes.size()
                              : static_cast<std::size_t>(static_cast<const char*>(feed) - bytes.data());
  next = end + 1;
  return std::string_view(bytes.data() + begin, end - begin);
}

}  // namespace zarvo
