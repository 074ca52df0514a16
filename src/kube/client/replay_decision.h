// Whether an attempt's outcome sends the request again, and how: the one
// place that weighs the request, how its attempt ended and what was tried
// before. KubeClient::send carries the decision out (the plug-in run, the
// sleep, the rate limit); the rules are those of kube_client.h.
#pragma once

#include <chrono>

#include "kube/client/retry_policy.h"
#include "kube/http/transport.h"

namespace rebalancer::kube {

// What the request is, as far as sending it again goes.
struct RequestKind {
  bool get = false;    // a GET: sent again after a lost connection; other methods may have acted
  bool watch = false;  // never sent again on a 429/5xx or a lost connection
};

// What the request has been through before this outcome.
struct Attempt {
  int retries = 0;                  // sends again after a 429/5xx or a lost connection (at most kMaxRetries)
  bool credentialFromExec = false;  // this attempt carried an exec plug-in's credential
  bool execReplayed = false;        // the plug-in already ran again for this request
};

struct Replay {
  enum class Action {
    Return,               // the outcome is final
    WithFreshCredential,  // run the exec plug-in again and send at once
    AfterPause,           // send again after retryAfter (and the backoff's pause)
  };
  Action action = Action::Return;
  std::chrono::seconds retryAfter{0};  // AfterPause only
};

Replay decideReplay(RequestKind kind, const TransferResult& outcome, Attempt attempt);

}  // namespace rebalancer::kube
