// DropReport: what the node watch says about the notifications its delivery
// buffer drops. Past about as many nodes as the buffer holds, every resync
// overflows it by design and loses nothing (see DeliveryQueue), so a steady
// backlog is no alarm: the first drop gets one warning that says why nothing
// is lost, later drops one info line per kSummaryEvery at most, with the
// count since the line before.
//
// Not thread-safe: the node watch's processing thread owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/clock.h"

namespace rebalancer::kube {

class DropReport {
 public:
  static constexpr Clock::Duration kSummaryEvery = std::chrono::minutes(10);

  // `name` names the watch in the lines; `bound` is the buffer's size.
  DropReport(std::string name, size_t bound);

  // Takes the buffer's count of drops so far (it only grows) and writes the
  // line that is due at `now`, if any.
  void update(uint64_t droppedTotal, Clock::TimePoint now);

  // When the summary of the drops not yet reported falls due; nullopt when
  // none wait, or only the first warning, which update() writes at once.
  std::optional<Clock::TimePoint> summaryDue(uint64_t droppedTotal) const;

 private:
  const std::string name_;
  const size_t bound_;
  uint64_t reported_ = 0;                      // drops counted in a line so far
  std::optional<Clock::TimePoint> lastLine_;   // when the last line was written
};

}  // namespace rebalancer::kube
