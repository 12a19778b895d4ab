#pragma once
// Text composed into fixed storage, and bytes handed whole to a descriptor:
// the small procedures every layer shares. Nothing here allocates or ends
// the process, so the signal handler and the way out use them too.

#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarvo {

/// Text composed into a fixed area; what does not fit is dropped.
struct TextBuffer {
  std::span<char> area;
  std::size_t used = 0;
};

void appendText(TextBuffer& out, std::string_view text);
void appendDecimal(TextBuffer& out, std::int64_t value);

/// Appends |text|, bytes anyone may have written (a lock file's claim, a host
/// name, a queued line), so that none acts on a terminal or splits a line or
/// its columns: each byte below 32, 127, and each above 127 (the 8-bit
/// controls 0x80-0x9f, and the parts of a character in some encoding, which
/// a terminal may take for one) as '?'. One byte shows as one column.
void appendHarmless(TextBuffer& out, std::string_view text);

/// Appends |value| in at least |width| digits, zeros in front.
void appendZeroPadded(TextBuffer& out, std::int64_t value, int width);

/// Appends |time| (of CLOCK_REALTIME) in UTC to the millisecond:
/// "2026-12-20T15:19:03.123Z". Async-signal-safe, as the rest here.
void appendUtcTime(TextBuffer& out, const timespec& time);

/// Completes a write of |size| bytes to |descriptor| whose first try
/// returned |first|, as writeWhole does.
int writeRest(int descriptor, const char* bytes, std::size_t size, ssize_t first);

/// Hands all of |size| bytes to |descriptor|, completing partial writes and
/// retrying one a signal interrupted. Returns 0, or the error of the write
/// that refused (EIO for one that took nothing). Async-signal-safe.
inline int writeWhole(int descriptor, const char* bytes, std::size_t size) {
  // Inline for the write of every line: the one write that takes it all
  // costs no call.
  if (size == 0) return 0;
  const ssize_t first = write(descriptor, bytes, size);
  return first == static_cast<ssize_t>(size) ? 0 : writeRest(descriptor, bytes, size, first);
}

}  // namespace zarvo
