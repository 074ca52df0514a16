// The Helm chart in deploy/helm/pod-rebalancer: it passes `helm lint --strict`,
// its defaults render the very objects of the kustomization in deploy/ (Helm's
// own labels aside), and the values operators set land where they should,
// while bad values are refused before anything reaches a cluster. Its README
// is the one scripts/chart_readme.py makes from values.yaml, and every place
// naming the release version agrees with scripts/version.sh.
// (tests/real/real_helm_test.cpp installs it on a real control plane.)
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testing/control_plane_programs.h"
#include "testing/controller_setup.h"
#include "testing/subprocess.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

using namespace std::chrono_literals;
using testing_support::RunOptions;
using testing_support::RunResult;

// TEST_SOURCE_DIR has to be a string literal supplied by the build. This constant must stay above
// the next one, because constants in one source file are initialised in the order they are written
// and kChart is built from it.
const std::string kDeployDir = std::string(TEST_SOURCE_DIR) + "/../deploy";
const std::string kChart = kDeployDir + "/helm/pod-rebalancer";
const std::string kScripts = std::string(TEST_SOURCE_DIR) + "/../scripts";
// The labels Helm charts put on their objects by convention; the
// kustomization has no release to name.
const std::vector<std::string> kHelmLabels = {"helm.sh/chart", "app.kubernetes.io/managed-by",
                                              "app.kubernetes.io/instance", "app.kubernetes.io/version"};

using Objects = std::map<std::string, YAML::Node>;  // by kind/namespace/name

// The middle part stays empty for an object without a namespace, so a ClusterRole gives
// "ClusterRole//pod-rebalancer" while a namespaced one gives "Deployment/tenant-a/pod-rebalancer".
// The tests below spell these keys out literally, so a change of format has to be made there too.
// A document lacking kind or metadata.name makes as() throw.
std::string key(const YAML::Node& d) {
  auto ns = d["metadata"]["namespace"];
  return d["kind"].as<std::string>() + "/" + (ns ? ns.as<std::string>() : "") + "/" +
         d["metadata"]["name"].as<std::string>();
}

// Being a std::map, the result is ordered by key, so key lists taken from two streams can be
// compared whatever order the tools print their objects in. If two documents share a key, the
// later one replaces the earlier.
Objects byKey(const std::string& stream) {
  Objects out;
  // An empty document between two separators loads as a null node, not a map, and has no kind to
  // make a key from, so it is skipped.
  for (const auto& d : YAML::LoadAll(stream))
    if (d.IsMap()) out[key(d)] = d;
  return out;
}

// The node comes by value, yet a YAML::Node is a handle to a shared tree, so the removals show in
// the caller's object. Tests that want to check Helm's labels must do so before calling this.
void dropHelmLabels(YAML::Node meta) {
  if (!meta || !meta["labels"]) return;
  YAML::Node labels = meta["labels"];
  for (const auto& l : kHelmLabels) labels.remove(l);
  // An object that carried nothing but Helm's labels would otherwise keep an empty map, and diff
  // would report it against a counterpart with no labels key.
  if (labels.size() == 0) meta.remove("labels");
}

// A scalar's value with its type as YAML resolves it: a quoted "3" is a
// string, a plain 3 an integer, so `replicas: "1"` differs from `replicas: 1`.
std::string typed(const YAML::Node& n) {
  // The result joins a type prefix and the original text, so both have to match: 1 and 1.0 differ
  // as "int:1" and "float:1.0", and true differs from True.
  const std::string& v = n.Scalar();
  // yaml-cpp tags a plain scalar "?" and a quoted one "!". Whatever is not plain counts as a
  // string here, before its text is looked at, so a quoted "3" gives "str:3".
  if (n.Tag() != "?") return "str:" + v;
  // The patterns are compiled once and kept. They need no anchors, since regex_match accepts a
  // scalar only when the whole text fits: 128Mi begins with digits but fits none of them and ends
  // up as "str:128Mi".
  static const std::regex integer("[-+]?[0-9]+"), boolean("true|false|True|False|TRUE|FALSE"),
      null("|~|null|Null|NULL"), number("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  if (std::regex_match(v, null)) return "null";
  if (std::regex_match(v, boolean)) return "bool:" + v;
  // This must come before the number pattern, which also fits plain integers. For example, 3 stops
  // here as "int:3", while 1e+06 fails here and becomes "float:1e+06" on the next line.
  if (std::regex_match(v, integer)) return "int:" + v;
  if (std::regex_match(v, number)) return "float:" + v;
  return "str:" + v;
}

// The differences between two trees, one line each, with their paths.
void diff(const YAML::Node& a, const YAML::Node& b, const std::string& path, std::vector<std::string>& out) {
  // Nodes of different kinds have no parts to pair up, so both are dumped whole and the walk stops
  // at this path. Two null nodes pass this test and enter no branch below, so they count as equal.
  if (a.Type() != b.Type()) {
    out.push_back(path + ": " + YAML::Dump(a) + " vs " + YAML::Dump(b));
    return;
  }
  if (a.IsScalar()) {
    if (typed(a) != typed(b)) out.push_back(path + ": " + typed(a) + " vs " + typed(b));
  } else if (a.IsSequence()) {
    // A difference in length gets its own line, and then the items both lists have are still
    // compared by position. With three items against two, the output says "3 vs 2 items" and items
    // 0 and 1 are walked; the min keeps the index inside the shorter list.
    if (a.size() != b.size()) out.push_back(path + ": " + std::to_string(a.size()) + " vs " +
                                            std::to_string(b.size()) + " items");
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) diff(a[i], b[i], path + "[" + std::to_string(i) + "]", out);
  } else if (a.IsMap()) {
    // Maps are matched by key, so the order of keys makes no difference. A key whose value is null
    // still counts as present and goes on to the comparison of values, because yaml-cpp treats a
    // null node as defined.
    for (const auto& kv : a) {
      auto k = kv.first.as<std::string>();
      if (!b[k]) out.push_back(path + "." + k + ": only in the first");
      else diff(kv.second, b[k], path + "." + k, out);
    }
    // Shared keys were already compared in the first loop, so this one looks just for keys the
    // first map lacks. Comparing values here as well would report each difference twice.
    for (const auto& kv : b)
      if (!a[kv.first.as<std::string>()]) out.push_back(path + "." + kv.first.as<std::string>() + ": only in the second");
  }
}

// The program paths are static and looked up once for the suite. GoogleTest builds a new fixture
// object for each test, so the scratch home directory and the file counter start afresh every
// time.
struct HelmChart : testing::Test {
  static inline std::string helm, kubectl, buildError;
  testing_support::ScratchDir home{"helm-chart"};

  // A program that cannot be provided leaves its path empty and its message in buildError. Nothing
  // fails at this point; SetUp turns the empty path into a failure that shows the message.
  static void SetUpTestSuite() {
    std::string error;
    auto helmDir = testing_support::helmBin(error);
    buildError += error;
    auto cpDir = testing_support::controlPlaneBin(error);  // for kubectl kustomize
    buildError += error;
    if (!helmDir.empty()) helm = helmDir + "/helm";
    if (!cpDir.empty()) kubectl = cpDir + "/kubectl";
  }

  // A fatal failure in SetUp keeps the test body from running, so no test starts a program with an
  // empty path. Both programs are required even by tests that use just one of them.
  void SetUp() override { ASSERT_TRUE(!helm.empty() && !kubectl.empty()) << buildError; }

  // The argument list starts with the program itself, followed by the caller's arguments. The exit
  // code is handed back unchecked, because some tests expect a failure.
  RunResult run(const std::string& program, std::vector<std::string> args) const {
    RunOptions o;
    o.args = {program};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // Helm keeps its caches and settings under HOME; nothing of the user's.
    o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path()}};
    o.timeout = 60s;
    // The namespace must be spelled out: inside this class a plain run would find the member
    // function itself, which takes different arguments.
    return testing_support::run(program, o);
  }

  // `helm template <release> <chart>` with the given flags.
  RunResult render(std::vector<std::string> flags, const std::string& release = "pod-rebalancer") const {
    std::vector<std::string> args = {"template", release, kChart};
    args.insert(args.end(), flags.begin(), flags.end());
    return run(helm, args);
  }

  // For renders that must succeed. The check is an EXPECT because GoogleTest's ASSERT macros
  // return without a value and cannot be used in a function that returns one. After a failure the
  // output is still parsed, so the caller goes on with whatever objects it holds.
  Objects rendered(const std::vector<std::string>& flags) const {
    auto r = render(flags);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return byKey(r.out);
  }

  // Each call writes a new file, values-0.yaml, then values-1.yaml and so on. The table of cases
  // in ValuesLandWhereOperatorsExpect makes its files before the first render, so a fixed name
  // would leave the earlier cases reading the last one's text. The stream is a temporary, closed
  // at the end of its statement, so the file is complete when the path is returned.
  std::string valuesFile(const std::string& text) const {
    std::string path = home.path() + "/values-" + std::to_string(files_++) + ".yaml";
    std::ofstream(path) << text;
    return path;
  }
  // Mutable because valuesFile is const, like the other helpers here, and still has to advance the
  // number.
  mutable int files_ = 0;
};

TEST_F(HelmChart, LintsStrictly) {
  // Linted once with the defaults and once for an install into a namespace that already exists,
  // since namespace.create=false takes other paths through the templates.
  for (const auto& flags : std::vector<std::vector<std::string>>{
           {}, {"--set", "namespace.create=false", "--namespace", "tenant-a"}}) {
    std::vector<std::string> args = {"lint", "--strict", kChart};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = run(helm, args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("0 chart(s) failed"), std::string::npos) << r.out;
  }
}

TEST_F(HelmChart, DefaultsRenderTheKustomization) {
  auto k = run(kubectl, {"kustomize", kDeployDir});
  ASSERT_EQ(k.exitCode, 0) << k.err;
  Objects want = byKey(k.out);
  // Guards against a comparison that passes on too little: if both tools printed nothing, the key
  // lists would be equal and the loop below would check no object. An object added to the
  // kustomization needs this count raised.
  ASSERT_EQ(want.size(), 5u);
  Objects got = rendered({});
  std::vector<std::string> wantKeys, gotKeys;
  for (const auto& [name, _] : want) wantKeys.push_back(name);
  for (const auto& [name, _] : got) gotKeys.push_back(name);
  // Fatal, because the loop below looks up want by the names in got. With a name missing from
  // want, the map's operator[] would insert an empty node and the diff would be misleading.
  ASSERT_EQ(gotKeys, wantKeys);
  for (auto& [name, obj] : got) {
    SCOPED_TRACE(name);
    // Every object and the pod carry Helm's labels.
    for (const auto& l : kHelmLabels) EXPECT_TRUE(obj["metadata"]["labels"][l]) << l;
    // Comes after the label checks above, as it removes those labels from the object itself. The
    // diff further down needs them gone, because the kustomization has none of them.
    dropHelmLabels(obj["metadata"]);
    // The pod template has metadata of its own, so its labels are checked and dropped separately.
    // Objects without a spec, such as the ServiceAccount, skip this part.
    if (obj["spec"] && obj["spec"]["template"]) {
      auto pod = obj["spec"]["template"]["metadata"];
      for (const auto& l : kHelmLabels) EXPECT_TRUE(pod["labels"][l]) << "pod: " << l;
      dropHelmLabels(pod);
    }
    std::vector<std::string> differences;
    // The kustomization goes first, so "only in the first" in a failure means the chart lacks the
    // field, and "only in the second" means the chart adds it.
    diff(want[name], obj, name, differences);
    EXPECT_EQ(differences, std::vector<std::string>{}) << "kustomize vs helm";
  }
}

TEST_F(HelmChart, ValuesLandWhereOperatorsExpect) {
  const std::string deployment = "Deployment/pod-rebalancer/pod-rebalancer";
  // These helpers look up the Deployment under its default namespace and return handles into the
  // rendered tree. Cases that move it to another namespace must use their own key: operator[] on
  // the map would insert an empty node for a missing one, which would also upset later counts and
  // key lists.
  auto podSpec = [&](Objects& o) { return o[deployment]["spec"]["template"]["spec"]; };
  auto container = [&](Objects& o) { return podSpec(o)["containers"][0]; };
  auto args = [&](Objects& o) { return container(o)["args"].as<std::vector<std::string>>(); };
  // Comparing dumps is strict about the order of keys. The expected texts below list map keys
  // alphabetically, as Helm's toYaml writes them, and not as the values file gave them.
  auto yaml = [](const YAML::Node& n) { return YAML::Dump(n); };
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::function<void(Objects&)> check;
    std::string release = "pod-rebalancer";
  };
  // Read from the chart so that a new release needs no change in these expectations.
  const std::string appVersion = YAML::LoadFile(kChart + "/Chart.yaml")["appVersion"].as<std::string>();
  auto keys = [](Objects& o) {
    std::vector<std::string> out;
    for (const auto& [k, _] : o) out.push_back(k);
    return out;
  };
  // The table is built in full before the first render. Its checks capture the helpers above by
  // reference, so they may be called only while this test body is running.
  const std::vector<Case> cases = {
      {"maxPodCnt from --set", {"--set", "maxPodCnt=7"},
       [&](Objects& o) { EXPECT_EQ(args(o), std::vector<std::string>{"-max-pod-cnt=7"}); }},
      // A values file hands the template a float: 1e+06 unless printed as an integer.
      {"maxPodCnt from a values file", {"-f", valuesFile("maxPodCnt: 1000000\n")},
       [&](Objects& o) { EXPECT_EQ(args(o), std::vector<std::string>{"-max-pod-cnt=1000000"}); }},
      {"image", {"--set", "image.repository=registry.example/pod-rebalancer,image.tag=1.0,image.pullPolicy=IfNotPresent"},
       [&](Objects& o) {
         // The tag 1.0 stays a string under --set, which turns whole numbers into integers. That
         // is why image.tag=2 appears among the refused values further down.
         EXPECT_EQ(container(o)["image"].as<std::string>(), "registry.example/pod-rebalancer:1.0");
         EXPECT_EQ(container(o)["imagePullPolicy"].as<std::string>(), "IfNotPresent");
       }},
      {"a limit alone keeps the other figures", {"--set", "resources.limits.memory=128Mi"},
       [&](Objects& o) {
         // Helm merges a map from the user into the chart's defaults key by key. Only the memory
         // limit was given, so the CPU limit and both requests must still be the defaults.
         EXPECT_EQ(yaml(container(o)["resources"]),
                   "limits:\n  cpu: 500m\n  memory: 128Mi\nrequests:\n  cpu: 50m\n  memory: 24Mi");
       }},
      {"placement",
       {"-f", valuesFile("nodeSelector: {kubernetes.io/os: linux}\n"
                         "tolerations: [{key: dedicated, operator: Equal, value: infra, effect: NoSchedule}]\n"
                         "affinity: {nodeAffinity: {requiredDuringSchedulingIgnoredDuringExecution: {nodeSelectorTerms: "
                         "[{matchExpressions: [{key: pool, operator: In, values: [infra]}]}]}}}\n"
                         "priorityClassName: system-cluster-critical\n")},
       [&](Objects& o) {
         auto spec = podSpec(o);
         EXPECT_EQ(yaml(spec["nodeSelector"]), "kubernetes.io/os: linux");
         // The values file gives key, operator, value and effect in that order; the rendered item
         // has them sorted, with effect first.
         EXPECT_EQ(yaml(spec["tolerations"]), "- effect: NoSchedule\n  key: dedicated\n  operator: Equal\n  value: infra");
         EXPECT_EQ(spec["affinity"]["nodeAffinity"]["requiredDuringSchedulingIgnoredDuringExecution"]["nodeSelectorTerms"][0]
                       ["matchExpressions"][0]["values"][0].as<std::string>(), "infra");
         EXPECT_EQ(spec["priorityClassName"].as<std::string>(), "system-cluster-critical");
       }},
      {"the chart's own namespace, renamed", {"--set", "namespace.name=ops"},
       [&](Objects& o) {
         // An ASSERT inside a check leaves just that lambda, so the remaining cases still run. It
         // has to precede the lookups below, which would otherwise insert the missing key.
         ASSERT_TRUE(o.count("Namespace//ops"));
         EXPECT_EQ(o["Namespace//ops"]["metadata"]["labels"]["pod-security.kubernetes.io/enforce"].as<std::string>(), "restricted");
         EXPECT_TRUE(o.count("ServiceAccount/ops/pod-rebalancer"));
         EXPECT_TRUE(o.count("Deployment/ops/pod-rebalancer"));
         // The binding must name the namespace the ServiceAccount lives in. If it kept the old
         // one, the install would succeed but the controller's account would hold no permissions.
         EXPECT_EQ(o["ClusterRoleBinding//pod-rebalancer"]["subjects"][0]["namespace"].as<std::string>(), "ops");
       }},
      {"a namespace of the operator's", {"--set", "namespace.create=false", "--namespace", "tenant-a"},
       [&](Objects& o) {
         std::vector<std::string> keys;
         for (const auto& [k, _] : o) keys.push_back(k);
         // The exact list also proves that no Namespace object is rendered when the operator
         // brings the namespace.
         EXPECT_EQ(keys, (std::vector<std::string>{"ClusterRole//pod-rebalancer", "ClusterRoleBinding//pod-rebalancer",
                                                   "Deployment/tenant-a/pod-rebalancer",
                                                   "ServiceAccount/tenant-a/pod-rebalancer"}));
         EXPECT_EQ(o["ClusterRoleBinding//pod-rebalancer"]["subjects"][0]["namespace"].as<std::string>(), "tenant-a");
       }},
      // The selector is immutable and must keep matching the pod, whatever labels come on top.
      {"labels and annotations",
       {"-f", valuesFile("commonLabels: {team: infra, app.kubernetes.io/name: other}\n"
                         "commonAnnotations: {owner: infra@example.org}\n"
                         "podAnnotations: {prometheus.io/scrape: 'false'}\n")},
       [&](Objects& o) {
         for (auto& [k, obj] : o) {
           // The empty fallback turns a missing label into an ordinary mismatch that names the
           // object; without it as() would throw and end the test.
           EXPECT_EQ(obj["metadata"]["labels"]["team"].as<std::string>(""), "infra") << k;
           EXPECT_EQ(obj["metadata"]["annotations"]["owner"].as<std::string>(""), "infra@example.org") << k;
           EXPECT_FALSE(obj["metadata"]["annotations"]["prometheus.io/scrape"]) << k;
         }
         auto d = o[deployment];
         // The values file tries to set this label to "other" through commonLabels, and the
         // chart's own value has to win.
         EXPECT_EQ(d["metadata"]["labels"]["app.kubernetes.io/name"].as<std::string>(), "pod-rebalancer");
         EXPECT_EQ(yaml(d["spec"]["selector"]), "matchLabels:\n  app.kubernetes.io/name: pod-rebalancer");
         auto pod = d["spec"]["template"]["metadata"];
         dropHelmLabels(pod);
         EXPECT_EQ(yaml(pod["labels"]), "app.kubernetes.io/name: pod-rebalancer\nteam: infra");
         // Still a string: the server refuses an annotation that is a bool.
         EXPECT_EQ(pod["annotations"].size(), 1u);
         EXPECT_EQ(typed(pod["annotations"]["prometheus.io/scrape"]), "str:false");
         // Pod Security labels stay the namespace's own.
         EXPECT_EQ(o["Namespace//pod-rebalancer"]["metadata"]["labels"]["pod-security.kubernetes.io/enforce"].as<std::string>(),
                   "restricted");
       }},
      // The tag follows the chart's appVersion unless set; a tag that is not
      // `latest` is pulled once per node.
      {"the image tag defaults to the appVersion", {"--set", "image.repository=registry.mycorp.example/pod-rebalancer"},
       [&](Objects& o) {
         EXPECT_EQ(container(o)["image"].as<std::string>(), "registry.mycorp.example/pod-rebalancer:" + appVersion);
         EXPECT_EQ(container(o)["imagePullPolicy"].as<std::string>(), "IfNotPresent");
       }},
      {"an empty pullPolicy leaves Kubernetes' default", {"--set", "image.pullPolicy="},
       [&](Objects& o) { EXPECT_FALSE(container(o)["imagePullPolicy"]); }},
      {"the release's name and the chart's on every object and the pod", {"--set", "commonLabels.app\\.kubernetes\\.io/instance=x"},
       [&](Objects& o) {
         // Without this count the loop would pass just as well on fewer objects.
         ASSERT_EQ(o.size(), 5u);
         for (auto& [k, obj] : o) {
           SCOPED_TRACE(k);
           auto labels = obj["metadata"]["labels"];
           EXPECT_EQ(labels["app.kubernetes.io/name"].as<std::string>(""), "pod-rebalancer");
           // The flags set this label to x through commonLabels, so finding ops-rebalancer shows
           // that the release's name takes precedence.
           EXPECT_EQ(labels["app.kubernetes.io/instance"].as<std::string>(""), "ops-rebalancer");
           EXPECT_EQ(labels["app.kubernetes.io/version"].as<std::string>(""), appVersion);
           EXPECT_EQ(labels["app.kubernetes.io/managed-by"].as<std::string>(""), "Helm");
           // By Helm's convention this label holds the chart's version, not its appVersion. The
           // expectation therefore also requires the two fields in Chart.yaml to be equal.
           EXPECT_EQ(labels["helm.sh/chart"].as<std::string>(""), "pod-rebalancer-" + appVersion);
         }
         auto pod = o[deployment]["spec"]["template"]["metadata"]["labels"];
         EXPECT_EQ(pod["app.kubernetes.io/name"].as<std::string>(""), "pod-rebalancer");
         EXPECT_EQ(pod["app.kubernetes.io/instance"].as<std::string>(""), "ops-rebalancer");
         EXPECT_EQ(yaml(o[deployment]["spec"]["selector"]), "matchLabels:\n  app.kubernetes.io/name: pod-rebalancer");
       },
       "ops-rebalancer"},
      {"imagePullSecrets", {"--set", "imagePullSecrets[0].name=regcred,imagePullSecrets[1].name=mirror"},
       [&](Objects& o) { EXPECT_EQ(yaml(podSpec(o)["imagePullSecrets"]), "- name: regcred\n- name: mirror"); }},
      {"a ServiceAccount of the chart's, renamed and annotated",
       {"-f", valuesFile("serviceAccount: {name: rebalancer, annotations: {iam.example/role: rebalancer}}\n")},
       [&](Objects& o) {
         ASSERT_TRUE(o.count("ServiceAccount/pod-rebalancer/rebalancer")) << yaml(YAML::Node(keys(o)));
         auto sa = o["ServiceAccount/pod-rebalancer/rebalancer"];
         EXPECT_EQ(yaml(sa["metadata"]["annotations"]), "iam.example/role: rebalancer");
         EXPECT_EQ(sa["metadata"]["labels"]["app.kubernetes.io/name"].as<std::string>(""), "pod-rebalancer");
         // The pod and the binding below must both follow the new name: a pod naming another
         // account would run without the permissions, or not be admitted if that account does not
         // exist.
         EXPECT_EQ(podSpec(o)["serviceAccountName"].as<std::string>(), "rebalancer");
         EXPECT_EQ(o["ClusterRoleBinding//pod-rebalancer"]["subjects"][0]["name"].as<std::string>(), "rebalancer");
         // Only the ServiceAccount gets its annotations.
         EXPECT_FALSE(o[deployment]["metadata"]["annotations"]);
       }},
      {"a ServiceAccount of the operator's, in their namespace",
       {"--set", "namespace.create=false,serviceAccount.create=false,serviceAccount.name=ops-controller", "--namespace",
        "tenant-a"},
       [&](Objects& o) {
         EXPECT_EQ(keys(o), (std::vector<std::string>{"ClusterRole//pod-rebalancer", "ClusterRoleBinding//pod-rebalancer",
                                                      "Deployment/tenant-a/pod-rebalancer"}));
         EXPECT_EQ(o["Deployment/tenant-a/pod-rebalancer"]["spec"]["template"]["spec"]["serviceAccountName"].as<std::string>(),
                   "ops-controller");
         EXPECT_EQ(yaml(o["ClusterRoleBinding//pod-rebalancer"]["subjects"]),
                   "- kind: ServiceAccount\n  name: ops-controller\n  namespace: tenant-a");
       }},
      {"rbac.create=false", {"--set", "rbac.create=false"},
       [&](Objects& o) {
         EXPECT_EQ(keys(o), (std::vector<std::string>{deployment, "Namespace//pod-rebalancer",
                                                      "ServiceAccount/pod-rebalancer/pod-rebalancer"}));
       }},
      {"podLabels on the pod alone, under the chart's own",
       {"-f", valuesFile("commonLabels: {team: infra}\n"
                         "podLabels: {team: storage, tier: control, app.kubernetes.io/name: other}\n")},
       [&](Objects& o) {
         auto pod = o[deployment]["spec"]["template"]["metadata"];
         dropHelmLabels(pod);
         // Shows three layers of precedence: podLabels' team: storage beats infra from
         // commonLabels, tier is added, and the chart's own name beats the "other" that podLabels
         // asks for.
         EXPECT_EQ(yaml(pod["labels"]), "app.kubernetes.io/name: pod-rebalancer\nteam: storage\ntier: control");
         for (auto& [k, obj] : o) {
           EXPECT_EQ(obj["metadata"]["labels"]["team"].as<std::string>(""), "infra") << k;
           EXPECT_FALSE(obj["metadata"]["labels"]["tier"]) << k;
         }
       }},
      // The proxy variables of the README, one from a Secret.
      {"env",
       {"-f", valuesFile("env:\n"
                         "  - {name: HTTPS_PROXY, value: 'http://proxy.example:3128'}\n"
                         "  - {name: NO_PROXY, value: '10.0.0.0/8,.svc'}\n"
                         "  - name: HTTP_PROXY\n"
                         "    valueFrom: {secretKeyRef: {name: proxy, key: url}}\n")},
       [&](Objects& o) {
         EXPECT_EQ(yaml(container(o)["env"]),
                   "- name: HTTPS_PROXY\n  value: http://proxy.example:3128\n"
                   "- name: NO_PROXY\n  value: 10.0.0.0/8,.svc\n"
                   "- name: HTTP_PROXY\n  valueFrom:\n    secretKeyRef:\n      key: url\n      name: proxy");
       }},
      // A platform that assigns user IDs itself: the IDs go, the rest stays.
      {"the pod's securityContext without its IDs", {"--set", "podSecurityContext.runAsUser=null,podSecurityContext.runAsGroup=null"},
       [&](Objects& o) {
         // Setting a default to null makes Helm delete the key. Both IDs must vanish from the
         // output, not appear as null, while runAsNonRoot and the seccomp profile remain.
         EXPECT_EQ(yaml(podSpec(o)["securityContext"]), "runAsNonRoot: true\nseccompProfile:\n  type: RuntimeDefault");
         EXPECT_EQ(yaml(container(o)["securityContext"]),
                   "allowPrivilegeEscalation: false\ncapabilities:\n  drop:\n    - ALL\nreadOnlyRootFilesystem: true");
       }},
      {"securityContexts overridden key by key",
       {"-f", valuesFile("podSecurityContext: {fsGroup: 2000, runAsUser: 1000}\n"
                         "securityContext: {seccompProfile: {type: Localhost, localhostProfile: profiles/rebalancer.json}}\n")},
       [&](Objects& o) {
         // Again a merge by key: fsGroup is added, runAsUser becomes 1000, and runAsGroup keeps
         // its default of 65532.
         EXPECT_EQ(yaml(podSpec(o)["securityContext"]),
                   "fsGroup: 2000\nrunAsGroup: 65532\nrunAsNonRoot: true\nrunAsUser: 1000\nseccompProfile:\n  type: RuntimeDefault");
         EXPECT_EQ(container(o)["securityContext"]["seccompProfile"]["localhostProfile"].as<std::string>(),
                   "profiles/rebalancer.json");
         EXPECT_EQ(container(o)["securityContext"]["readOnlyRootFilesystem"].as<std::string>(), "true");
       }},
      {"the oldest Kubernetes of the tested matrix", {"--kube-version", "1.34.0"}, [&](Objects& o) { EXPECT_EQ(o.size(), 5u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = render(c.flags, c.release);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A failed render leaves no objects to look at, and the checks would throw on missing nodes
    // and end the test before the remaining cases.
    if (r.exitCode != 0) continue;
    Objects o = byKey(r.out);
    c.check(o);
  }
}

// Refused at render time, with a message that names the value.
TEST_F(HelmChart, BadValuesAreRefused) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // Several rows differ from valid input just in type. With --set, whole numbers such as 2, 1 or
  // 3128 arrive as integers where a string is required; with --set-string, 3, yes and true arrive
  // as strings where a number or a boolean is required.
  const std::vector<Case> cases = {
      // The namespace the chart creates cannot hold the release's record.
      {{"--namespace", "pod-rebalancer"}, "namespace.create=false"},
      {{"--set", "maxPodCnt=-1"}, "maxPodCnt"},
      {{"--set-string", "maxPodCnt=3"}, "maxPodCnt"},
      {{"--set", "maxPodCount=3"}, "maxPodCount"},
      {{"--set", "image.pullPolicy=Sometimes"}, "pullPolicy"},
      {{"--set", "namespace.name=Pod_Rebalancer"}, "Pod_Rebalancer"},
      {{"--set", "image.tag=2"}, "tag"},
      // A list of names is not a list of LocalObjectReferences.
      {{"--set", "imagePullSecrets[0]=regcred"}, "imagePullSecrets"},
      {{"--set", "imagePullSecrets[0].name=Reg_Cred"}, "imagePullSecrets"},
      // The operator's ServiceAccount must be named: not the namespace's default.
      {{"--set", "serviceAccount.create=false"}, "serviceAccount.name"},
      // It exists before the install, so not in the namespace the chart creates.
      {{"--set", "serviceAccount.create=false,serviceAccount.name=ops-controller"}, "namespace.create=false"},
      {{"--set", "serviceAccount.name=Ops_Controller"}, "serviceAccount"},
      {{"--set", "serviceAccount.annotations.replicas=2"}, "serviceAccount"},
      {{"--set", "serviceAccount.automount=false"}, "automount"},
      {{"--set-string", "rbac.create=yes"}, "rbac"},
      {{"--set", "podLabels.tier=1"}, "podLabels"},
      {{"--set", "env[0].value=http://proxy.example:3128"}, "env"},
      {{"--set", "env[0].name=HTTPS_PROXY,env[0].value=3128"}, "env"},
      // A misspelt or mistyped security setting never silently falls away.
      {{"--set", "podSecurityContext.runAsUsr=1000"}, "runAsUsr"},
      {{"--set", "podSecurityContext.runAsUser=-1"}, "runAsUser"},
      {{"--set-string", "securityContext.privileged=true"}, "privileged"},
      {{"--set", "securityContext.seccompProfile.type=Default"}, "seccompProfile"},
      // Older than the Kubernetes minors the tests run on.
      {{"--kube-version", "1.33.9"}, "kubeVersion"},
  };
  for (const auto& c : cases) {
    std::string flags;
    for (const auto& f : c.flags) flags += f + " ";
    SCOPED_TRACE(flags);
    auto r = render(c.flags);
    EXPECT_NE(r.exitCode, 0) << r.out;
    // A non-zero exit alone could come from an unrelated error, so the message must also contain
    // the expected text. It is matched as a substring, which leaves the rest of Helm's wording
    // free to change.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Every place naming the release version agrees with scripts/version.sh,
// and the chart's README is the one its values.yaml makes.
TEST_F(HelmChart, ReleaseFilesAgree) {
  // Started through bash, so the script needs no execute permission. The exit code is the whole
  // verdict, and both output streams are attached to explain a failure.
  auto version = run("/bin/bash", {kScripts + "/check_version.sh"});
  EXPECT_EQ(version.exitCode, 0) << version.out << version.err;
  auto readme = run("/usr/bin/python3", {kScripts + "/chart_readme.py", "--check"});
  EXPECT_EQ(readme.exitCode, 0) << readme.out << readme.err;
}

// The package operators get: named by the version, with the README and the
// schema, without the README's template.
TEST_F(HelmChart, PackagesAsReleased) {
  // The archive goes to the test's scratch directory, so packaging leaves nothing in the source
  // tree.
  auto r = run(helm, {"package", kChart, "--destination", home.path()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Helm names the archive after the chart's version, not its appVersion, so that is the field to
  // read here.
  const auto chartVersion = YAML::LoadFile(kChart + "/Chart.yaml")["version"].as<std::string>();
  auto list = run("/bin/tar", {"-tzf", home.path() + "/pod-rebalancer-" + chartVersion + ".tgz"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  // The newline added to each name in the search makes it match to the end of an entry, so
  // README.md.in in the listing could not stand in for README.md.
  for (const char* f : {"pod-rebalancer/Chart.yaml", "pod-rebalancer/values.yaml", "pod-rebalancer/values.schema.json",
                        "pod-rebalancer/README.md", "pod-rebalancer/templates/deployment.yaml"})
    EXPECT_NE(list.out.find(std::string(f) + "\n"), std::string::npos) << f << " in\n" << list.out;
  EXPECT_EQ(list.out.find("README.md.in"), std::string::npos) << list.out;
}

}  // namespace
