#include "status/times.hpp"

#include <time.h>

#include "status/slices.hpp"

namespace zarvo {
namespace {

// Days since 1970-01-01 of a civil date.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The field of |text| from |at|, |width| digits long; false when it is not.
bool digitsAt(std::string_view text, std::size_t at, std::size_t width, std::int64_t& value) {
  if (at + width > text.size()) return false;
  const std::string_view field(text.data() + at, width);
  if (!isDigits(field)) return false;
  value = digitsValue(field);
  return true;
}

// A local time of day and date as seconds on a clock that never goes back
// nor jumps, for comparing the times a local clock shows.
std::int64_t wallSeconds(const tm& t) {
  return ((daysFromCivil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) * 24 + t.tm_hour) * 60 + t.tm_min) * 60 +
         t.tm_sec;
}

std::int64_t wallSecondsAt(time_t moment) {
  tm local{};
  return localtime_r(&moment, &local) != nullptr ? wallSeconds(local) : INT64_MIN;
}

// The first moment at which the local clock shows |wanted| or a later time:
// where the clocks go back over it, the first of the two moments it is
// shown; where they jump ahead over it, the moment of the jump. A "since"
// then leaves out no job that ended at or after that time by the clock.
// mktime takes the one or the other as the zone's rules of the moment have
// it, and a time in a jump to past the jump's end.
bool firstLocalMoment(const tm& wanted, time_t& moment) {
  const std::int64_t want = wallSeconds(wanted);
  bool exact = false;
  bool any = false;
  time_t low = 0;
  time_t high = 0;
  for (const int dst : {-1, 0, 1}) {
    tm each = wanted;
    each.tm_isdst = dst;
    const time_t t = mktime(&each);
    if (t == static_cast<time_t>(-1)) continue;
    if (wallSecondsAt(t) == want && (!exact || t < moment)) {
      moment = t;
      exact = true;
    }
    low = any && low < t ? low : t;
    high = any && high > t ? high : t;
    any = true;
  }
  if (exact) return true;
  if (!any) return false;
  // In a jump: the first moment past it, between the two readings of it.
  if (wallSecondsAt(low) >= want || wallSecondsAt(high) < want) {
    moment = wallSecondsAt(low) >= want ? low : high;
    return true;
  }
  while (high - low > 1) {
    const time_t middle = low + (high - low) / 2;
    (wallSecondsAt(middle) >= want ? high : low) = middle;
  }
  moment = high;
  return true;
}

// A date and a time of day as --since gives them, and whether in UTC.
struct SinceTime {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool dated = false;  // a date was given; without one, today
  bool utc = false;
};

// "90m", "12h", "2d" before |nowMs|; false for anything else.
bool parseTimeAgo(std::string_view text, std::int64_t nowMs, std::int64_t& ms) {
  const std::int64_t count = digitsValue(head(text, text.size() - 1));
  const char unit = text.back();
  const std::int64_t scale = unit == 'm' ? 60000 : unit == 'h' ? 3600000 : unit == 'd' ? 86400000 : 0;
  if (scale == 0 || text.size() > 10) return false;
  ms = nowMs - count * scale;
  return true;
}

// The date at the start of |text|, "2027-01-02", and the separator a time
// after it needs; |at| is where the time begins. Without a date: today,
// by the local clock at |nowMs|.
bool readDate(std::string_view text, std::int64_t nowMs, SinceTime& when, std::size_t& at) {
  at = 0;
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    if (!digitsAt(text, 0, 4, when.year) || !digitsAt(text, 5, 2, when.month) ||
        !digitsAt(text, 8, 2, when.day))
      return false;
    when.dated = true;
    at = 10;
    if (at < text.size()) {
      // A separator goes before a time only.
      if ((text[at] != ' ' && text[at] != 'T') || at + 1 == text.size()) return false;
      ++at;
    }
    return true;
  }
  if (text.empty()) return false;
  tm local{};
  const time_t now = static_cast<time_t>(nowMs / 1000);
  localtime_r(&now, &local);
  when.year = local.tm_year + 1900;
  when.month = local.tm_mon + 1;
  when.day = local.tm_mday;
  return true;
}

// The time of day from |at| to the end of |text|: "21:30", "21:30:05",
// either with a Z for UTC after a date; nothing at all is midnight.
bool readClock(std::string_view text, std::size_t at, SinceTime& when) {
  if (at == text.size()) return true;
  if (!digitsAt(text, at, 2, when.hour) || at + 2 >= text.size() || text[at + 2] != ':' ||
      !digitsAt(text, at + 3, 2, when.minute)) {
    return false;
  }
  at += 5;
  if (at < text.size() && text[at] == ':') {
    if (!digitsAt(text, at + 1, 2, when.second)) return false;
    at += 3;
  }
  // UTC goes with a full date only: a time of day alone is today's by the
  // local clock, and in UTC the day would be another where the dates differ.
  if (at < text.size() && text[at] == 'Z' && when.dated) {
    when.utc = true;
    ++at;
  }
  return at == text.size();
}

bool isCalendarTime(const SinceTime& when) {
  if (when.month < 1 || when.month > 12 || when.day < 1 || when.hour > 23 || when.minute > 59 ||
      when.second > 60)
    return false;
  // A day past its month's end is no date, though mktime would make one of
  // it in the next month.
  const bool december = when.month == 12;
  const std::int64_t monthDays =
      daysFromCivil(december ? when.year + 1 : when.year, december ? 1 : when.month + 1, 1) -
      daysFromCivil(when.year, when.month, 1);
  return when.day <= monthDays;
}

// The moment |when| stands for, in milliseconds since the epoch.
bool momentOf(const SinceTime& when, std::int64_t& ms) {
  if (when.utc) {
    ms = ((daysFromCivil(when.year, when.month, when.day) * 24 + when.hour) * 60 + when.minute) * 60000 +
         when.second * 1000;
    return true;
  }
  tm wanted{};
  wanted.tm_year = static_cast<int>(when.year - 1900);
  wanted.tm_mon = static_cast<int>(when.month - 1);
  wanted.tm_mday = static_cast<int>(when.day);
  wanted.tm_hour = static_cast<int>(when.hour);
  wanted.tm_min = static_cast<int>(when.minute);
  wanted.tm_sec = static_cast<int>(when.second);
  time_t seconds = 0;
  if (!firstLocalMoment(wanted, seconds)) return false;
  ms = static_cast<std::int64_t>(seconds) * 1000;
  return true;
}

}  // namespace

bool parseHistoryTime(std::string_view text, std::int64_t& ms) {
  std::int64_t year, month, day, hour, minute, second, milli;
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return false;
  }
  if (!digitsAt(text, 0, 4, year) || !digitsAt(text, 5, 2, month) || !digitsAt(text, 8, 2, day) ||
      !digitsAt(text, 11, 2, hour) || !digitsAt(text, 14, 2, minute) || !digitsAt(text, 17, 2, second) ||
      !digitsAt(text, 20, 3, milli)) {
    return false;
  }
  ms = ((daysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + milli;
  return true;
}

bool parseSince(std::string_view text, std::int64_t nowMs, std::int64_t& ms) {
  if (text.size() >= 2 && isDigits(head(text, text.size() - 1))) return parseTimeAgo(text, nowMs, ms);
  SinceTime when;
  std::size_t at = 0;
  return readDate(text, nowMs, when, at) && readClock(text, at, when) && isCalendarTime(when) &&
         momentOf(when, ms);
}

}  // namespace zarvo
