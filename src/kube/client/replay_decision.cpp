#include "kube/client/replay_decision.h"

namespace rebalancer::kube {

namespace {

// A GET whose connection broke is tried again as if the server had said so.
constexpr auto kLostConnectionRetryAfter = std::chrono::seconds(1);

}  // namespace

Replay decideReplay(RequestKind kind, const TransferResult& outcome, Attempt attempt) {
  const bool answered = outcome.end == TransferEnd::Response;
  if (answered && outcome.status == 401 && attempt.credentialFromExec && !attempt.execReplayed) {
    // The plug-in's credential was refused: nothing of the answer reached the
    // caller, so even a watch is sent once more, with a fresh credential.
    return {Replay::Action::WithFreshCredential};
  }
  if (kind.watch || attempt.retries >= kMaxRetries) return {};
  if (outcome.end == TransferEnd::ConnectionLost && kind.get) {
    return {Replay::Action::AfterPause, kLostConnectionRetryAfter};
  }
  if (answered && isRetryableStatus(outcome.status)) {
    if (auto wait = parseRetryAfter(outcome.retryAfter)) return {Replay::Action::AfterPause, *wait};
  }
  return {};
}

}  // namespace rebalancer::kube
