/*
 * Turns RFC 3339 text into UTC seconds and nanoseconds. parseRfc3339 checks the fixed 19-character
 * date and time first, then walks the optional fraction and the zone with a moving position that
 * must end exactly at the end of the text. The civil fields become a day count without any system
 * time call, so the local zone plays no part.
 */
#include "support/rfc3339.h"

#include "support/decimal.h"
#include "support/result.h"

namespace rebalancer {

namespace {

// Digits of fixed width from text[pos]; false when any is not a digit.
bool readDigits(std::string_view text, size_t pos, size_t width, int& out) {
  // Checked first because substr clips a short tail, which would let fewer than `width` digits
  // pass.
  if (pos + width > text.size()) return false;
  const Decimal n = parseDecimal(text.substr(pos, width), 0, 9999);
  if (!n) return false;
  out = static_cast<int>(n.value);
  return true;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (negative
// before it); month 1..12.
int64_t daysFromCivil(int64_t year, int month, int day) {
  // January and February count as the end of the year before, so a leap day is the last day of its
  // year and shifts no other month.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so subtracting 399 rounds negative years down: year -1 falls
  // in era -1 as year 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01.
  // 2024-03-01 gives 5 * 146097 + 8766 - 719468 = 19783.
  return era * 146097 + dayOfEra - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Result<UnixTime> parseRfc3339(std::string_view text) {
  const Error bad("not an RFC 3339 time");
  int year, month, day, hour, minute, second;
  if (text.size() < 20 || !readDigits(text, 0, 4, year) || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !readDigits(text, 11, 2, hour) ||
      text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' ||
      !readDigits(text, 17, 2, second)) {
    return {{}, bad};
  }
  // The month range is tested before daysInMonth, which indexes its table with month - 1.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return {{}, bad};
  }
  size_t pos = 19;
  int32_t nanoseconds = 0;
  if (text[pos] == '.') {
    const size_t first = ++pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits the scale
    // is 0 and further digits add nothing.
    int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanoseconds += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return {{}, bad};
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int offHours, offMinutes;
    if (!readDigits(text, pos + 1, 2, offHours) || pos + 3 >= text.size() ||
        text[pos + 3] != ':' || !readDigits(text, pos + 4, 2, offMinutes) || offHours > 23 ||
        offMinutes > 59) {
      return {{}, bad};
    }
    // Local time is ahead of UTC by a positive offset, so it is subtracted below: 14:34:56+02:00
    // loses 7200 seconds and becomes 12:34:56Z.
    offset = (offHours * 60 + offMinutes) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return {{}, bad};
  }
  if (pos != text.size()) return {{}, bad};
  // The fraction only ever adds less than a second to the civil time's whole
  // seconds, so these are the floor, before 1970 as after.
  const int64_t days = daysFromCivil(year, month, day);
  return {{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanoseconds}, Error()};
}

}  // namespace rebalancer
