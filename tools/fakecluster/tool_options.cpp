/*
 * Turns the argument list into a ToolOptions in one left-to-right pass and supplies the matching
 * help text. Each option is split into a name and an optional value, checked against the known
 * names, then converted, with numbers going through one range-checked parser. The first bad
 * argument ends the pass with an Error beside the options filled in so far. A repeated option
 * overwrites its earlier value.
 */
#include "tool_options.h"
#include "support/result.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

namespace fakecluster {
namespace {

// Accepts s only if the whole of it is a decimal number within lo..hi, both inclusive. Empty text,
// a leading space or plus sign, and a value too big for long long all give nullopt.
std::optional<long long> parseInt(const std::string& s, long long lo, long long hi) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing text: "80x" parses as 80 but stops before the x.
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

rebalancer::Result<ToolOptions> parseToolOptions(const std::vector<std::string>& args) {
  ToolOptions o;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg.rfind("--", 0) != 0) return {o, Error("unexpected argument \"" + arg + "\"")};
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=', so "--script=a=b" gives the value "a=b". The value must be copied
    // out before resize cuts it off the name.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help" || name == "demo" || name == "tls" || name == "realistic") {
      if (value) return {o, Error("--" + name + " takes no value")};
      (name == "help" ? o.help : name == "demo" ? o.demo : name == "tls" ? o.tls : o.realistic) = true;
      continue;
    }
    static const char* const kWithValue[] = {"controller", "kubeconfig", "script",    "max-pod-cnt", "port",
                                             "recreate-delay-ms", "timeout", "nodes", "namespaces", "storm-rate"};
    if (std::find(std::begin(kWithValue), std::end(kWithValue), name) == std::end(kWithValue))
      return {o, Error("unknown option --" + name)};
    // Without '=', the next argument is consumed whatever it looks like: "--script --tls" sets
    // script to "--tls" and leaves tls off.
    if (!value) {
      if (i + 1 >= args.size()) return {o, Error("--" + name + " needs a value")};
      value = args[++i];
    }
    const std::string& v = *value;
    if (name == "controller") {
      o.controller = v;
    } else if (name == "kubeconfig") {
      o.kubeconfig = v;
    } else if (name == "script") {
      o.script = v;
    } else if (name == "max-pod-cnt") {
      auto n = parseInt(v, -1'000'000'000, 1'000'000'000);
      if (!n) return {o, Error("--max-pod-cnt: not a number: \"" + v + "\"")};
      o.maxPodCnt = *n;
    } else if (name == "port") {
      auto n = parseInt(v, 0, 65535);
      if (!n) return {o, Error("--port: not a port number: \"" + v + "\"")};
      o.port = static_cast<int>(*n);
    } else if (name == "recreate-delay-ms") {
      auto n = parseInt(v, 0, 600'000);
      if (!n) return {o, Error("--recreate-delay-ms: want 0 to 600000: \"" + v + "\"")};
      o.recreateDelay = std::chrono::milliseconds(*n);
    } else if (name == "nodes" || name == "namespaces" || name == "storm-rate") {
      // The upper bound also keeps the narrowing to int below lossless.
      auto n = parseInt(v, 0, 100'000);
      if (!n) return {o, Error("--" + name + ": want 0 to 100000: \"" + v + "\"")};
      (name == "nodes" ? o.scaleNodes : name == "namespaces" ? o.scaleNamespaces : o.stormRate) = static_cast<int>(*n);
    } else {  // timeout
      // Reached for timeout only because kWithValue has already filtered the names; a name added
      // there without its own branch would be parsed as seconds here.
      auto n = parseInt(v, 1, 3600);
      if (!n) return {o, Error("--timeout: want 1 to 3600 seconds: \"" + v + "\"")};
      o.stepTimeout = std::chrono::seconds(*n);
    }
  }
  // Checked after the loop so that --demo and --controller may come in either order.
  if (o.demo && o.controller.empty()) return {o, Error("--demo needs --controller PATH")};
  return {o, {}};
}

// Defaults are spelled out by hand here, so a changed initializer in ToolOptions needs the same
// change in this text.
std::string usageText(const std::string& program) {
  return "Usage:\n"
         "  " + program + " --demo --controller PATH [--max-pod-cnt N] [--timeout SECONDS]\n"
         "      runs the controller at PATH against a simulated cluster and shows how it\n"
         "      spreads the managed pods when a node becomes Ready\n"
         "  " + program + " [--kubeconfig PATH] [--script \"5s:ready node-4;20s:add node-5\"]\n"
         "      serves a simulated cluster until \"quit\" or Ctrl-C; commands on standard input:\n"
         "      ready NAME, notready NAME, add NAME, touch NAME, placement, quit\n"
         "Common options:\n"
         "  --port N                 listen on 127.0.0.1:N (default: any free port)\n"
         "  --tls                    serve HTTPS with certificates made for this run\n"
         "  --recreate-delay-ms MS   how long a deleted managed pod stays away (default 1000)\n"
         "At scale (serving only):\n"
         "  --realistic              production-sized objects (a node is about 13 KB of JSON)\n"
         "  --nodes N                N more Ready nodes, ip-10-16-...compute.internal\n"
         "  --namespaces N           N more namespaces ns-00000... with a managed pod each\n"
         "  --storm-rate N           N heartbeat (MODIFIED) events per second of random nodes\n";
}

}  // namespace fakecluster
