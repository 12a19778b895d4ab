/*
 * Composes text left to right in the caller's area: an append writes at out.used and moves it on,
 * so the order of calls is the order of the text. Times are built from padded decimals, those from
 * plain decimals. writeRest stands apart and carries on a write that writeWhole began.
 */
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
  // Negated as unsigned, since the lowest int64_t has no positive counterpart: 0 - 2^63 wraps to
  // 2^63, its true magnitude.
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

void appendZeroPadded(TextBuffer& out, std::int64_t value, int width) {
  char digits[24];
  TextBuffer number{digits};
  appendDecimal(number, value);
  for (int n = static_cast<int>(number.used); n < width; ++n) appendText(out, "0");
  appendText(out, std::string_view(digits, number.used));
}

void appendUtcTime(TextBuffer& out, const timespec& time) {
  // The civil date of a day count, by hand: gmtime_r takes the time zone's
  // lock, which a signal may have interrupted.
  std::int64_t seconds = time.tv_sec;
  std::int64_t days = seconds / 86400;
  std::int64_t inDay = seconds % 86400;
  // Division rounds toward zero, so a time before 1970 borrows a day: second -1 gives day 0 and
  // -1, then day -1 and 86399.
  if (inDay < 0) {
    inDay += 86400;
    --days;
  }
  // Days since 0000-03-01, in eras of 400 years of 146097 days each.
  const std::int64_t z = days + 719468;
  // Rounds down for negative z too: z = -1 gives era -1 and dayOfEra 146096, never a negative day.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  // Takes out the leap days passed so that 365 divides evenly: day 1460, a 29 February, gives 1459
  // / 365 = 3, still the fourth year.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // March to July have 153 days, and the pattern repeats: dayOfYear 31 gives 157 / 153 = 1, April,
  // and day 31 - 31 + 1 = 1.
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  // Years here begin in March, so January and February belong to the next civil year.
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  appendZeroPadded(out, year, 4);
  appendText(out, "-");
  appendZeroPadded(out, month, 2);
  appendText(out, "-");
  appendZeroPadded(out, day, 2);
  appendText(out, "T");
  appendZeroPadded(out, inDay / 3600, 2);
  appendText(out, ":");
  appendZeroPadded(out, inDay / 60 % 60, 2);
  appendText(out, ":");
  appendZeroPadded(out, inDay % 60, 2);
  appendText(out, ".");
  appendZeroPadded(out, time.tv_nsec / 1'000'000, 3);
  appendText(out, "Z");
}

int writeRest(int descriptor, const char* bytes, std::size_t size, ssize_t first) {
  for (ssize_t n = first;; n = write(descriptor, bytes, size)) {
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing ends the loop, which would otherwise spin for good.
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    if (size == 0) return 0;
  }
}

}  // namespace zarvo
