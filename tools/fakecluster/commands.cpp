/*
 * Turns command text into Command values, applies them to a SimCluster and plays scripted ones on
 * time. A script is split into entries, each of which goes through the same parser as a single
 * typed line, and the sorted result is what ScriptRunner walks on its own thread. The runner only
 * hands each command to its callback; it does not touch the cluster itself. Its mutex guards the
 * stop flag, which the condition variable announces.
 */
#include "commands.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "placement.h"
#include "support/result.h"

namespace fakecluster {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A node name as the API accepts it: lower-case letters, digits, '-' and '.'.
bool validNodeName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// "5s", "500ms"
rebalancer::Result<std::chrono::milliseconds> parseTime(std::string_view s) {
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The unit is whatever follows the digits: "500ms" gives n = 500 and unit "ms". A bare "5"
  // leaves it empty and is refused below.
  std::string_view unit(end, static_cast<size_t>(s.data() + s.size() - end));
  // Bounded, so that the product below cannot overflow: a day is plenty.
  constexpr long long kMaxMs = 24LL * 3600 * 1000;
  if (ec != std::errc() || n < 0 || n > kMaxMs) return {{}, Error("bad time \"" + std::string(s) + "\"")};
  if (unit == "ms") return {std::chrono::milliseconds(n), {}};
  // The limit is a day in either unit, so "86400s" passes, while "86401s" falls through to the
  // error.
  if (unit == "s" && n <= kMaxMs / 1000) return {std::chrono::seconds(n), {}};
  return {{}, Error("bad time \"" + std::string(s) + "\" (use 5s or 500ms)")};
}

}  // namespace

rebalancer::Result<Command> parseCommand(std::string_view line) {
  line = trim(line);
  std::string_view verb = line.substr(0, line.find(' '));
  std::string_view arg = verb.size() < line.size() ? trim(line.substr(verb.size())) : std::string_view();

  static const std::pair<std::string_view, Command::Kind> kNodeVerbs[] = {
      {"ready", Command::Kind::Ready},
      {"notready", Command::Kind::NotReady},
      {"add", Command::Kind::Add},
      {"touch", Command::Kind::Touch},
  };
  for (const auto& [name, kind] : kNodeVerbs) {
    if (verb != name) continue;
    // The argument is all the text after the verb, so a missing name and a second name ("ready
    // node-1 node-2") both fail here: neither an empty string nor an inner space is valid.
    if (!validNodeName(arg)) return {{}, Error(std::string(name) + " needs a node name, e.g. " + std::string(name) + " node-4")};
    return {{kind, std::string(arg)}, {}};
  }
  if ((verb == "placement" || verb == "quit") && arg.empty())
    return {{verb == "quit" ? Command::Kind::Quit : Command::Kind::Placement, ""}, {}};
  return {{}, Error("unknown command \"" + std::string(line) +
                    "\" (ready NAME, notready NAME, add NAME, touch NAME, placement, quit)")};
}

rebalancer::Result<std::vector<ScheduledCommand>> parseScript(std::string_view script) {
  std::vector<ScheduledCommand> out;
  while (!script.empty()) {
    const size_t semi = script.find(';');
    // Without a further semicolon, find gives npos, and substr then takes the whole rest as the
    // last entry.
    std::string_view entry = trim(script.substr(0, semi));
    script = semi == std::string_view::npos ? std::string_view() : script.substr(semi + 1);
    // Tolerates a trailing or doubled ";".
    if (entry.empty()) continue;
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos)
      return {{}, Error("script entry \"" + std::string(entry) + "\" has no TIME: part")};
    auto [at, timeErr] = parseTime(trim(entry.substr(0, colon)));
    if (timeErr) return {{}, timeErr};
    auto [command, commandErr] = parseCommand(entry.substr(colon + 1));
    if (commandErr) return {{}, commandErr};
    out.push_back({at, command});
  }
  // ScriptRunner waits for the entries one after another, so an early entry left behind a later
  // one would run late.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  return {out, {}};
}

rebalancer::Result<std::string> applyCommand(const Command& command, SimCluster& cluster) {
  switch (command.kind) {
    case Command::Kind::Ready:
    case Command::Kind::NotReady: {
      const bool ready = command.kind == Command::Kind::Ready;
      if (Error err = cluster.setReady(command.node, ready)) return {"", err};
      return {command.node + " is " + (ready ? "Ready" : "NotReady"), {}};
    }
    case Command::Kind::Add:
      if (Error err = cluster.addNode(command.node, true)) return {"", err};
      return {"added " + command.node + " (Ready)", {}};
    case Command::Kind::Touch:
      if (Error err = cluster.touchNode(command.node)) return {"", err};
      return {"touched " + command.node + " (a change event with nothing changed)", {}};
    case Command::Kind::Placement: {
      std::string table = formatPlacement(cluster.loads());
      // The other results carry no final newline, so the table drops its own.
      if (!table.empty() && table.back() == '\n') table.pop_back();
      return {table, {}};
    }
    case Command::Kind::Quit:
      break;
  }
  return {"", {}};
}

ScriptRunner::ScriptRunner(std::vector<ScheduledCommand> script, std::function<void(const Command&)> run)
    : script_(std::move(script)), run_(std::move(run)) {}

ScriptRunner::~ScriptRunner() { stop(); }

void ScriptRunner::start() {
  // A second start() while the thread exists does nothing. After stop() a new thread would end at
  // its first wait, because stopped_ is never cleared.
  if (thread_.joinable() || script_.empty()) return;
  // The clock is read on the calling thread, so a slow thread start does not shift the schedule.
  thread_ = std::thread([this, t0 = std::chrono::steady_clock::now()] { loop(t0); });
}

void ScriptRunner::stop() {
  {
    // Set under the mutex so that the loop cannot check the flag, miss the notification and then
    // sleep until its next entry is due.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // Waits for a command in progress to return, so run_ must not call stop() itself: a thread
  // cannot join itself.
  if (thread_.joinable()) thread_.join();
}

void ScriptRunner::loop(std::chrono::steady_clock::time_point start) {
  for (const auto& entry : script_) {
    {
      std::unique_lock lock(mu_);
      // The wait is for an absolute time, so a slow command does not push back later ones: if the
      // entry at 5 s takes 3 s, one at 20 s still runs at 20 s. The lock is released before run_,
      // which lets stop() set the flag meanwhile.
      if (cv_.wait_until(lock, start + entry.at, [&] { return stopped_; })) return;
    }
    run_(entry.command);
  }
}

}  // namespace fakecluster
