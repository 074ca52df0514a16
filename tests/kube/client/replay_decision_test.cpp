#include "kube/client/replay_decision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using std::chrono::seconds;

TransferResult answer(long status, std::optional<std::string> retryAfter = std::nullopt) {
  TransferResult r;
  r.end = TransferEnd::Response;
  r.status = status;
  r.retryAfter = std::move(retryAfter);
  return r;
}

TransferResult ended(TransferEnd end) {
  TransferResult r;
  r.end = end;
  r.err = Error("Get \"https://127.0.0.1:6443/api/v1/nodes\": it ended");
  return r;
}

// Stopped by the caller while an answer was arriving: whatever its status
// said, the caller decided, so nothing is sent again.
TransferResult aborted(long status, std::optional<std::string> retryAfter = std::nullopt) {
  TransferResult r = answer(status, std::move(retryAfter));
  r.end = TransferEnd::Aborted;
  return r;
}

constexpr RequestKind kGet{true, false};
constexpr RequestKind kDelete{false, false};
constexpr RequestKind kWatch{true, true};

constexpr Attempt kFirst{};
constexpr Attempt kExec{0, true, false};
constexpr Attempt kExecReplayed{0, true, true};
constexpr Attempt kNinthRetryDone{9, false, false};
constexpr Attempt kTenthRetryDone{kMaxRetries, false, false};

const Replay kFinal{};
Replay afterPause(seconds s) { return {Replay::Action::AfterPause, s}; }
const Replay kFreshCredential{Replay::Action::WithFreshCredential};

TEST(DecideReplay, FollowsTheRequestTheOutcomeAndWhatCameBefore) {
  struct Case {
    const char* name;
    RequestKind kind;
    TransferResult outcome;
    Attempt attempt;
    Replay want;
  } cases[] = {
      // 429/5xx: only with a whole-second Retry-After, for any method.
      {"503 with Retry-After", kGet, answer(503, "2"), kFirst, afterPause(seconds(2))},
      {"429 with Retry-After", kGet, answer(429, "1"), kFirst, afterPause(seconds(1))},
      {"500 with Retry-After 0", kGet, answer(500, "0"), kFirst, afterPause(seconds(0))},
      {"negative Retry-After waits nothing", kGet, answer(502, "-3"), kFirst, afterPause(seconds(0))},
      {"DELETE answered 503 with Retry-After", kDelete, answer(503, "1"), kFirst, afterPause(seconds(1))},
      {"503 without Retry-After", kGet, answer(503), kFirst, kFinal},
      {"503 with a date in Retry-After", kGet, answer(503, "Wed, 21 Oct 2015 07:28:00 GMT"), kFirst, kFinal},
      {"404 with Retry-After", kGet, answer(404, "1"), kFirst, kFinal},
      {"200", kGet, answer(200), kFirst, kFinal},
      {"watch answered 503 with Retry-After", kWatch, answer(503, "1"), kFirst, kFinal},
      // The limit: ten sends again in all, lost connections and statuses alike.
      {"tenth retry", kGet, answer(503, "1"), kNinthRetryDone, afterPause(seconds(1))},
      {"past ten retries", kGet, answer(503, "1"), kTenthRetryDone, kFinal},
      {"lost past ten retries", kGet, ended(TransferEnd::ConnectionLost), kTenthRetryDone, kFinal},
      // A lost connection: a GET only, as a 500 with Retry-After 1.
      {"lost GET", kGet, ended(TransferEnd::ConnectionLost), kFirst, afterPause(seconds(1))},
      {"lost GET with an exec credential", kGet, ended(TransferEnd::ConnectionLost), kExec, afterPause(seconds(1))},
      {"lost DELETE", kDelete, ended(TransferEnd::ConnectionLost), kFirst, kFinal},
      {"lost watch", kWatch, ended(TransferEnd::ConnectionLost), kFirst, kFinal},
      // Every other end is final.
      {"refused", kGet, ended(TransferEnd::ConnectionRefused), kFirst, kFinal},
      {"too large", kGet, ended(TransferEnd::TooLarge), kFirst, kFinal},
      {"failed", kGet, ended(TransferEnd::Failed), kFirst, kFinal},
      {"aborted during a 503 with Retry-After", kGet, aborted(503, "1"), kFirst, kFinal},
      {"aborted during a 401 to an exec credential", kGet, aborted(401), kExec, kFinal},
      // An exec plug-in's credential refused: once per request, watches too,
      // whatever the retries so far.
      {"401 to an exec credential", kGet, answer(401), kExec, kFreshCredential},
      {"401 to an exec credential, DELETE", kDelete, answer(401), kExec, kFreshCredential},
      {"401 to an exec credential, watch", kWatch, answer(401), kExec, kFreshCredential},
      {"401 to an exec credential past ten retries", kGet, answer(401), {kMaxRetries, true, false},
       kFreshCredential},
      {"second 401 to an exec credential", kGet, answer(401), kExecReplayed, kFinal},
      {"401 to another credential", kGet, answer(401), kFirst, kFinal},
      {"403 to an exec credential", kGet, answer(403), kExec, kFinal},
      {"503 after the exec replay", kGet, answer(503, "1"), kExecReplayed, afterPause(seconds(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Replay got = decideReplay(c.kind, c.outcome, c.attempt);
    EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(c.want.action));
    EXPECT_EQ(got.retryAfter, c.want.retryAfter);
  }
}

}  // namespace
