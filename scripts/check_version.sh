#!/usr/bin/env bash
# Checks that every place naming the release version agrees with
# scripts/version.sh (CMakeLists.txt's project()), so a bump cannot miss one:
#   - the chart's version and appVersion (deploy/helm/pod-rebalancer/Chart.yaml),
#     and image.tag in its values.yaml (empty, which means the appVersion);
#   - the image of deploy/deployment.yaml (REPOSITORY:VERSION);
#   - CHANGELOG.md's newest release heading ("## [VERSION] - YYYY-MM-DD");
#   - every "pod-rebalancer:X.Y.Z", "pod-rebalancer-X.Y.Z",
#     "pod-rebalancer-image-X.Y.Z", "kubectl-pod_rebalancer-preview-X.Y.Z" or
#     "release/X.Y.Z" (an image reference, a release file, the release
#     folder) in README.md, deploy/ and the chart's README.
# helm_chart_test runs it; scripts/release.sh refuses to release without it.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(bash scripts/version.sh)
/usr/bin/python3 - "$version" <<'EOF'
import glob, os, re, sys
import yaml

version = sys.argv[1]
bad = []

chart = yaml.safe_load(open("deploy/helm/pod-rebalancer/Chart.yaml"))
for key in ("version", "appVersion"):
    if str(chart.get(key)) != version:
        bad.append(f"deploy/helm/pod-rebalancer/Chart.yaml: {key} is {chart.get(key)!r}, not {version!r}")
tag = yaml.safe_load(open("deploy/helm/pod-rebalancer/values.yaml"))["image"]["tag"]
if tag not in ("", version):
    bad.append(f"deploy/helm/pod-rebalancer/values.yaml: image.tag is {tag!r}; leave it empty (the appVersion)")

deployment = yaml.safe_load(open("deploy/deployment.yaml"))
for c in deployment["spec"]["template"]["spec"]["containers"]:
    if not c["image"].endswith(":" + version):
        bad.append(f"deploy/deployment.yaml: container {c['name']} has the image {c['image']}, not tagged {version}")

releases = re.findall(r"^## \[(\d+\.\d+\.\d+[^\]]*)\]", open("CHANGELOG.md").read(), re.M)
if not releases or releases[0] != version:
    bad.append(f"CHANGELOG.md: the newest release heading is {releases[0] if releases else 'missing'}, "
               f"not '## [{version}] - date'")

files = ["README.md", "deploy/helm/pod-rebalancer/README.md"] + [
    f for f in glob.glob("deploy/**", recursive=True) if os.path.isfile(f)]
for f in sorted(set(files)):
    try:
        text = open(f).read()
    except UnicodeDecodeError:
        continue
    for n, line in enumerate(text.splitlines(), 1):
        for m in re.finditer(r"(?:pod-rebalancer(?:-image)?[-:]|kubectl-pod_rebalancer-preview-|release/)(\d+\.\d+\.\d+)", line):
            if m.group(1) != version:
                bad.append(f"{f}:{n}: {m.group(0)}, not {version}")

for b in bad:
    print("version check: " + b, file=sys.stderr)
if bad:
    print(f"version check: scripts/version.sh says {version}; {len(bad)} place(s) disagree", file=sys.stderr)
    sys.exit(1)
print(f"version check: {version} everywhere")
EOF
