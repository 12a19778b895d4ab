#include "text/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarvo {

void appendText(TextBuffer& out, std::string_view text) {
  std::size_t room = out.area.size() - out.used;
  std::size_t n = text.size() < room ? text.size() : room;
  std::memcpy(out.area.data() + out.used, text.data(), n);
  out.used += n;
}

void appendDecimal(TextBuffer& out, std::int64_t value) {
  char digits[24];
  int n = 0;
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[sizeof digits - 1 - n++] = '-';
  appendText(out, std::string_view(digits + sizeof digits - n, n));
}

void appendHarmless(TextBuffer& out, std::string_view text) {
  std::size_t n = text.size() < out.area.size() - out.used ? text.size() : out.area.size() - out.used;
  char* to = out.area.data() + out.used;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    to[i] = c < 32 || c >= 127 ? '?' : static_cast<char>(c);
  }
  out.used += n;
}

int writeRest(int descriptor, const char* bytes, std::size_t size, ssize_t first) {
  for (ssize_t n = first;; n = write(descriptor, bytes, size)) {
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    if (size == 0) return 0;
  }
}

}  // namespace zarvo
