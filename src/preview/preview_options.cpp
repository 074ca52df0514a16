/*
 * Turns the preview's command line and environment into PreviewOptions. Each option has a small
 * handler that stores the value and returns an empty string, or returns a complaint instead. The
 * environment is consulted only after the whole line has parsed, and only when no --kubeconfig was
 * given. A failure leaves as a single line that points to --help.
 */
#include "preview/preview_options.h"

#include <string_view>

#include "support/quote.h"

namespace rebalancer::preview {

std::string defaultKubeconfig(const Environment& env) {
  if (const char* list = env.get("KUBECONFIG")) {
    std::string_view rest = list;
    // Empty entries are skipped: "::/a:/b" gives /a, while ":" uses up the list and falls through
    // to HOME.
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) return std::string(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const char* home = env.get("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/.kube/config";
}

std::string previewUsage() {
  return "Prints what pod-rebalancer would delete if it started now. Every start of the controller\n"
         "counts a rise from 0 Ready nodes, so its first pass takes a census of the minio-pod-0 pods\n"
         "and trims every node with more than -max-pod-cnt of them to the even share, newest first.\n"
         "Read-only: it lists nodes and namespaces and reads pods; it deletes nothing.\n"
         "\n"
         "Usage: kubectl pod-rebalancer preview [options]\n"
         "\n"
         "Options (one or two dashes; a value after = or as the next argument):\n"
         "  --kubeconfig PATH   the kubeconfig file (default: the first entry of $KUBECONFIG,\n"
         "                      else ~/.kube/config)\n"
         "  --context NAME      a context of that file other than its current one\n"
         "  -max-pod-cnt N      the controller's -max-pod-cnt (default 3)\n"
         "  -h, --help          this text\n"
         "\n"
         "Exit status: 0 when the preview was printed, 1 when it could not be made.\n";
}

ParseResult parsePreviewArgs(const std::vector<std::string>& args, const Environment& env,
                             PreviewOptions& options) {
  bool kubeconfigGiven = false;
  // The handlers hold references to options and kubeconfigGiven, so flags must not outlive this
  // call.
  const std::vector<FlagSpec> flags = {
      {"kubeconfig",
       [&](const std::string& value) {
         // With empty values refused, an empty options.kubeconfig after parsing means that no
         // default was found, and runPreview reports it as that.
         if (value.empty()) return std::string("an empty path");
         options.kubeconfig = value;
         kubeconfigGiven = true;
         return std::string();
       }},
      {"context",
       [&](const std::string& value) {
         if (value.empty()) return std::string("an empty name");
         options.context = value;
         return std::string();
       }},
      {"max-pod-cnt", [&](const std::string& value) { return parseInt64(value, options.maxPodCnt); }},
  };
  ParseResult result = parseFlags(args, flags, previewUsage());
  // A failure is one line and where to read more, not the whole help.
  const std::string more = "; run 'kubectl pod-rebalancer preview --help' for the options\n";
  if (result.outcome == ParseOutcome::Bad) {
    // Keeps the text before the first newline; without a newline find gives npos and substr keeps
    // it all.
    return {ParseOutcome::Bad, result.output.substr(0, result.output.find('\n')) + more};
  }
  if (result.outcome != ParseOutcome::Ok) return result;

  // Everything the preview takes is an option: a word left over is a typo.
  if (result.operands < args.size()) {
    // operands indexes the first word left after the options, so only that one is named, however
    // many follow.
    return {ParseOutcome::Bad, "unexpected argument " + quote(args[result.operands]) + more};
  }
  if (!kubeconfigGiven) options.kubeconfig = defaultKubeconfig(env);
  return result;
}

}  // namespace rebalancer::preview
