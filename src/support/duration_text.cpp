#include "support/duration_text.h"

#include <cstdint>

namespace rebalancer {

namespace {

// value / 10^digits as a decimal with trailing zeros of the fraction dropped.
std::string fixedPoint(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negate in unsigned arithmetic so the most negative value works too.
  uint64_t u = ns < 0 ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);

  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixedPoint(u, 3) + "\xC2\xB5s";  // micro sign
  if (u < 1000000000) return sign + fixedPoint(u, 6) + "ms";

  uint64_t totalSeconds = u / 1000000000;
  uint64_t fracNs = u % 1000000000;
  uint64_t hours = totalSeconds / 3600;
  uint64_t minutes = totalSeconds / 60 % 60;
  uint64_t seconds = totalSeconds % 60;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += fixedPoint(seconds * 1000000000 + fracNs, 9) + "s";
  return out;
}

}  // namespace rebalancer
