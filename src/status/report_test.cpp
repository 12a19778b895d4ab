// The times zarvo_status reads: the history's, in UTC, and those given to
// --since, in local time, in UTC or as a time ago.

#include "status/times.hpp"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "history/fields.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// 2027-01-02T21:30:05.250Z, in milliseconds since the epoch.
constexpr std::int64_t kThen = 1798925405250;

TEST(StatusTimes, HistoryTimeReadsWhatTheHistoryWrites) {
  for (const std::int64_t ms :
       {std::int64_t{0}, kThen, std::int64_t{951782400000}, std::int64_t{4102444799999}}) {
    char text[64];
    TextBuffer out{text};
    appendUtcTime(out, timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000});
    std::int64_t read = -1;
    ASSERT_TRUE(parseHistoryTime(std::string_view(text, out.used), read)) << std::string(text, out.used);
    EXPECT_EQ(read, ms) << std::string(text, out.used);
  }
  std::int64_t read = 0;
  for (const char* bad : {"", "2027-01-02T21:30:05Z", "2027-01-02 21:30:05.250Z", "2027-01-02T21:30:05.25xZ",
                          "2027-01-02T21:30:05.250"}) {
    EXPECT_FALSE(parseHistoryTime(bad, read)) << bad;
  }
}

struct Since {
  const char* text;
  std::int64_t ms;  // -1: not a time
};

TEST(StatusTimes, SinceTakesLocalTimesUtcAndTimesAgo) {
  // Local time is UTC here, so that the local forms have one answer.
  setenv("TZ", "UTC", 1);
  tzset();
  const Since cases[] = {
      {"2027-01-02", 1798848000000},
      {"2027-01-02 21:30", 1798925400000},
      {"2027-01-02T21:30:05", 1798925405000},
      {"2027-01-02T21:30:05Z", 1798925405000},
      {"21:30", 1798925400000},
      {"90m", kThen - 90 * 60000},
      {"12h", kThen - 12 * 3600000},
      {"2d", kThen - 2 * 86400000},
      {"soon", -1},
      {"12", -1},
      {"12x", -1},
      {"2027-13-01", -1},
      {"2027-01-02 25:00", -1},
      {"2027-01-02 21:30 ", -1},
      // Z goes with a full date only.
      {"21:30Z", -1},
      {"21:30:05Z", -1},
  };
  for (const Since& c : cases) {
    std::int64_t ms = -1;
    const bool read = parseSince(c.text, kThen, ms);
    EXPECT_EQ(read, c.ms >= 0) << c.text;
    if (read && c.ms >= 0) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

}  // namespace
}  // namespace zarvo
