// The reflector's state machine: where a list-and-watch cycle stands, and
// one pure function that, given the outcome of the last request, says what
// comes next and which request to perform. The reflector's loop performs the
// requests (list pages, watches, waits on the clock) and feeds back what they
// gave; every rule about versions, paging, relists and backoff lives here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kube/api/cluster_api.h"
#include "support/clock.h"

namespace rebalancer::kube {

inline constexpr int64_t kListPageSize = 500;
// A watch that ends sooner than this without an event counts as failed.
inline constexpr auto kMinWatchDuration = std::chrono::seconds(1);

// How the first good list came back. Once it has come whole, a list at a
// specific version is asked for whole too.
enum class FirstList : uint8_t { NotYet, Paged, Whole };

// One list, page by page.
struct Listing {
  enum class Stage : uint8_t {
    FirstPage,  // asked at resourceVersion, with a limit when paged
    NextPage,   // asked with continueToken and a limit
    Whole,      // a continue token expired: one unpaged list at resourceVersion instead
  };
  // "0" before any list has succeeded, then the last version seen; nullopt
  // while the server refuses it (expired or too large): not sent.
  std::optional<std::string> resourceVersion;
  bool paged = true;  // the first page's limit; a retry without a version keeps it
  FirstList firstList = FirstList::NotYet;
  Stage stage = Stage::FirstPage;
  std::string continueToken;  // NextPage: the token to send
  std::string listVersion;    // after the first page: its version, the list's

  bool operator==(const Listing&) const = default;
};

// Watching, watch after watch, from the last version seen.
struct Watching {
  std::string resourceVersion;
  FirstList firstList = FirstList::Paged;  // Paged or Whole: a list has succeeded

  bool operator==(const Watching&) const = default;
};

// Which backoff sequence a wait draws from.
enum class Delay : uint8_t {
  Cycle,    // between list-and-watch cycles
  Refused,  // between watches whose connection was refused
};

// Waiting out a delay, then going on with `then`: a new list from its first
// page, or (after a refused connection) another watch.
struct BackingOff {
  Delay delay = Delay::Cycle;
  std::variant<Listing, Watching> then;

  bool operator==(const BackingOff&) const = default;
};

using ReflectorState = std::variant<Listing, Watching, BackingOff>;

// The requests, one per state: Listing asks for a page, Watching for a
// watch (whose timeout the loop draws), BackingOff for a wait.
struct ListPageRequest {
  NodeListOptions options;
};
struct WatchRequest {
  std::string resourceVersion;
};
struct WaitRequest {
  Delay delay = Delay::Cycle;
};
using ReflectorRequest = std::variant<ListPageRequest, WatchRequest, WaitRequest>;

// What the requests gave. The loop keeps the pages' items and pushes the
// watch's events itself; the machine needs only what decides the next step.
struct ListPageOutcome {
  std::string resourceVersion;
  std::string continueToken;
  ApiError err;
};
struct WatchOutcome {
  size_t events = 0;                             // ERROR events included
  std::optional<std::string> lastVersion;        // of the latest event that carried one
  std::optional<ApiError> errorEvent;            // an ERROR event ended the watch
  ApiError err;                                  // the request or the stream failed
  Clock::Duration lasted{};
};
struct WaitOutcome {};
using ReflectorOutcome = std::variant<ListPageOutcome, WatchOutcome, WaitOutcome>;

// A diagnostic line the step calls for; the loop words it with its names.
struct ReflectorReport {
  enum class Kind : uint8_t {
    ListFailed,     // E "Failed to watch T: failed to list T: <error>"
    RequestFailed,  // E "Failed to watch T: <error>"
    WatchEnded,     // W "watch of T ended with: <error>"
    ShortWatch,     // W "watch of T ended with: very short watch: ..."
  };
  Kind kind;
  std::string error;  // the error's text; empty for ShortWatch

  bool operator==(const ReflectorReport&) const = default;
};

struct ReflectorStep {
  ReflectorState state;
  ReflectorRequest request;
  bool storeList = false;  // the list just succeeded: its pages replace the queue's view
  std::optional<ReflectorReport> report;  // written before the request is performed
};

// The first step: a paged list at version "0".
ReflectorStep firstReflectorStep();

// What comes after `outcome`, the result of the request `state` asked for.
// Pure: the same arguments give the same step.
ReflectorStep nextReflectorStep(const ReflectorState& state, const ReflectorOutcome& outcome);

// The request a state asks for.
ReflectorRequest requestFor(const ReflectorState& state);

// The line's text for an API error: its message, else what failed.
std::string apiErrorText(const ApiError& err);

}  // namespace rebalancer::kube
