/*
 * Turns a running total of drops into occasional log lines. The total already reported and the
 * time of the last line are kept together, and both move only when a line is written.
 */
#include "kube/watch/drop_report.h"

#include <fmt/format.h>

#include "support/diag.h"
#include "support/duration_text.h"

namespace rebalancer::kube {

DropReport::DropReport(std::string name, size_t bound) : name_(std::move(name)), bound_(bound) {}

void DropReport::update(uint64_t droppedTotal, Clock::TimePoint now) {
  if (droppedTotal == reported_) return;
  uint64_t fresh = droppedTotal - reported_;
  if (!lastLine_) {
    diag::warning(fmt::format(
        "{}: handler is behind, delivery buffer full ({} notifications): dropped {} "
        "notifications; nothing is lost, as every pass still queued starts after the dropped "
        "changes and reads the whole cluster. Expected while a resync brings more nodes than "
        "the buffer holds; later drops are summed up at most every {}",
        name_, bound_, fresh, durationText(kSummaryEvery)));
  } else if (now - *lastLine_ >= kSummaryEvery) {
    diag::info(fmt::format(
        "{}: delivery buffer full ({} notifications): dropped {} more notifications in the last "
        "{}; nothing is lost",
        name_, bound_, fresh, durationText(now - *lastLine_)));
  } else {
    // reported_ stays as it is, so these drops count in a later line. If 5 were reported and the
    // total is 8 after three minutes, nothing is written; at 12 after ten minutes, the line says
    // 7.
    return;
  }
  reported_ = droppedTotal;
  lastLine_ = now;
}

std::optional<Clock::TimePoint> DropReport::summaryDue(uint64_t droppedTotal) const {
  // Once a line exists, this is the earliest time at which update() would write the next.
  if (droppedTotal == reported_ || !lastLine_) return std::nullopt;
  return *lastLine_ + kSummaryEvery;
}

}  // namespace rebalancer::kube
