#include "kube/watch/reflector_state.h"

#include <fmt/format.h>

namespace rebalancer::kube {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The API server's ways of saying "that resource version is no longer (or
// not yet) available": relisting without one is the only way forward.
bool versionUnavailable(const ApiError& err) {
  if (err.reason == "Expired" || err.reason == "Gone") return true;
  for (const ApiError::Cause& cause : err.causes) {
    if (cause.type == "ResourceVersionTooLarge") return true;
    if (err.reason == "Timeout" && cause.message == "Too large resource version") return true;
  }
  return false;
}

// A new list from its first page. It is paged unless it asks at a specific
// version and the first good list came whole.
Listing listFrom(std::optional<std::string> resourceVersion, FirstList firstList) {
  Listing next;
  next.paged = !(resourceVersion && *resourceVersion != "0" && firstList == FirstList::Whole);
  next.resourceVersion = std::move(resourceVersion);
  next.firstList = firstList;
  return next;
}

ReflectorStep to(ReflectorState state, std::optional<ReflectorReport> report = std::nullopt) {
  ReflectorRequest request = requestFor(state);
  return {std::move(state), std::move(request), false, std::move(report)};
}

ReflectorStep backOff(Delay delay, std::variant<Listing, Watching> then, ReflectorReport report) {
  return to(BackingOff{delay, std::move(then)}, std::move(report));
}

ReflectorStep listed(const Listing& l, std::string resourceVersion, bool singlePage) {
  FirstList firstList = l.firstList;
  if (firstList == FirstList::NotYet) firstList = singlePage ? FirstList::Whole : FirstList::Paged;
  ReflectorStep step = to(Watching{std::move(resourceVersion), firstList});
  step.storeList = true;
  return step;
}

ReflectorStep afterPage(const Listing& l, const ListPageOutcome& o) {
  if (!o.err) {
    switch (l.stage) {
      case Listing::Stage::FirstPage:
        if (o.continueToken.empty()) return listed(l, o.resourceVersion, true);
        break;
      case Listing::Stage::NextPage:
        if (o.continueToken.empty()) return listed(l, l.listVersion, false);
        break;
      case Listing::Stage::Whole:
        return listed(l, o.resourceVersion, false);
    }
    Listing next = l;
    if (l.stage == Listing::Stage::FirstPage) next.listVersion = o.resourceVersion;
    next.stage = Listing::Stage::NextPage;
    next.continueToken = o.continueToken;
    return to(std::move(next));
  }

  if (l.stage == Listing::Stage::NextPage && o.err.reason == "Expired") {
    // The continue token outlived the server's snapshot: one whole list at
    // the version the first page asked for stands in for the rest.
    Listing next = l;
    next.stage = Listing::Stage::Whole;
    next.continueToken.clear();
    return to(std::move(next));
  }
  if (l.resourceVersion && versionUnavailable(o.err)) {
    // At once, without the version, keeping the paging choice.
    Listing next;
    next.paged = l.paged;
    next.firstList = l.firstList;
    return to(std::move(next));
  }
  return backOff(Delay::Cycle, listFrom(l.resourceVersion, l.firstList),
                 {ReflectorReport::Kind::ListFailed, apiErrorText(o.err)});
}

ReflectorStep afterWatch(const Watching& w, const WatchOutcome& o) {
  std::string version = o.lastVersion.value_or(w.resourceVersion);
  auto relist = [&](ReflectorReport report) {
    return backOff(Delay::Cycle, listFrom(version, w.firstList), std::move(report));
  };
  if (o.errorEvent)
    return relist({ReflectorReport::Kind::WatchEnded, apiErrorText(*o.errorEvent)});
  if (o.err && o.events == 0) {
    ReflectorReport report{ReflectorReport::Kind::RequestFailed, apiErrorText(o.err)};
    // The server is not there yet: watch again later, keeping what the last
    // list gave.
    if (o.err.connectionRefused)
      return backOff(Delay::Refused, Watching{version, w.firstList}, std::move(report));
    return relist(std::move(report));
  }
  if (o.err) return relist({ReflectorReport::Kind::WatchEnded, apiErrorText(o.err)});
  if (o.events == 0 && o.lasted < kMinWatchDuration)
    return relist({ReflectorReport::Kind::ShortWatch, ""});
  // An ordinary end (the server's timeout): watch on from where we are.
  return to(Watching{std::move(version), w.firstList});
}

ReflectorStep afterWait(const BackingOff& b) {
  return std::visit([](const auto& then) { return to(then); }, b.then);
}

}  // namespace

std::string apiErrorText(const ApiError& err) {
  if (!err.message.empty()) return err.message;
  if (err.connectionRefused) return "connection refused";
  return fmt::format("request failed with status {}", err.code);
}

ReflectorStep firstReflectorStep() { return to(listFrom("0", FirstList::NotYet)); }

ReflectorRequest requestFor(const ReflectorState& state) {
  return std::visit(
      Overloaded{
          [](const Listing& l) -> ReflectorRequest {
            NodeListOptions options;
            switch (l.stage) {
              case Listing::Stage::FirstPage:
                options.resourceVersion = l.resourceVersion;
                options.limit = l.paged ? kListPageSize : 0;
                break;
              case Listing::Stage::NextPage:
                options.limit = kListPageSize;
                options.continueToken = l.continueToken;
                break;
              case Listing::Stage::Whole:
                options.resourceVersion = l.resourceVersion;
                break;
            }
            return ListPageRequest{std::move(options)};
          },
          [](const Watching& w) -> ReflectorRequest { return WatchRequest{w.resourceVersion}; },
          [](const BackingOff& b) -> ReflectorRequest { return WaitRequest{b.delay}; },
      },
      state);
}

ReflectorStep nextReflectorStep(const ReflectorState& state, const ReflectorOutcome& outcome) {
  return std::visit(
      Overloaded{
          [](const Listing& l, const ListPageOutcome& o) { return afterPage(l, o); },
          [](const Watching& w, const WatchOutcome& o) { return afterWatch(w, o); },
          [](const BackingOff& b, const WaitOutcome&) { return afterWait(b); },
          // An outcome of another request than the state's: the loop never
          // feeds one; the state stands and asks its request again.
          [&](const auto&, const auto&) { return to(state); },
      },
      state, outcome);
}

}  // namespace rebalancer::kube
