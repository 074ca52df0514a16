#!/usr/bin/env python3
"""Makes the Helm chart's README.md from README.md.in and values.yaml.

Every value whose line in values.yaml follows a comment starting with "# --"
(the helm-docs convention) gets a row in the values table: its key, type,
default (as values.yaml parses it) and that comment. README.md.in holds the
prose, with @VERSION@, @APP_VERSION@, @KUBE_VERSION@ and @VALUES@ in it.

  scripts/chart_readme.py           writes deploy/helm/pod-rebalancer/README.md
  scripts/chart_readme.py --check   exits 1, with a diff, when the committed
                                    README.md differs from what it would write
"""
import difflib
import json
import os
import re
import sys

import yaml

CHART = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy", "helm", "pod-rebalancer")
KEY = re.compile(r"^( *)([A-Za-z0-9_.-]+):(\s|$)")


def documented(text):
    """The documented keys of values.yaml, in file order: (dotted path, description)."""
    out, stack, doc = [], [], None
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("# --"):
            doc = [stripped[4:].strip()]
            continue
        if stripped.startswith("#"):
            if doc is not None:
                doc.append(stripped[1:].strip())
            continue
        m = KEY.match(line)
        if not m:
            doc = None  # a blank line or a list item ends a comment
            continue
        indent, key = len(m.group(1)), m.group(2)
        while stack and stack[-1][0] >= indent:
            stack.pop()
        stack.append((indent, key))
        if doc is not None:
            out.append((".".join(k for _, k in stack), " ".join(doc).strip()))
        doc = None
    return out


def lookup(values, path):
    for part in path.split("."):
        values = values[part]
    return values


def type_of(v):
    for t, name in ((bool, "bool"), (int, "int"), (float, "float"), (str, "string"), (list, "list"), (dict, "object")):
        if isinstance(v, t):
            return name
    return "null"


def leaves(values, prefix=""):
    for k, v in values.items():
        if isinstance(v, dict) and v:
            yield from leaves(v, prefix + k + ".")
        else:
            yield prefix + k


def table(values_text):
    values = yaml.safe_load(values_text)
    docs = documented(values_text)
    paths = [p for p, _ in docs]
    missing = [leaf for leaf in leaves(values)
               if not any(leaf == p or leaf.startswith(p + ".") for p in paths)]
    if missing:
        raise SystemExit("chart readme: values.yaml has no '# --' comment for " + ", ".join(missing))
    rows = ["| key | type | default | description |", "|---|---|---|---|"]
    for path, doc in docs:
        v = lookup(values, path)
        default = json.dumps(v, separators=(", ", ": "))
        rows.append(f"| `{path}` | {type_of(v)} | `{default}` | {doc.replace('|', '&#124;')} |")
    return "\n".join(rows)


def render():
    with open(os.path.join(CHART, "values.yaml")) as f:
        values_text = f.read()
    with open(os.path.join(CHART, "Chart.yaml")) as f:
        chart = yaml.safe_load(f)
    with open(os.path.join(CHART, "README.md.in")) as f:
        text = f.read()
    for name, value in (("@VERSION@", chart["version"]), ("@APP_VERSION@", chart["appVersion"]),
                        ("@KUBE_VERSION@", chart["kubeVersion"]), ("@VALUES@", table(values_text))):
        text = text.replace(name, str(value))
    return text


def main(argv):
    if argv not in ([], ["--check"]):
        sys.stderr.write(__doc__)
        return 2
    want = render()
    path = os.path.join(CHART, "README.md")
    if argv == ["--check"]:
        have = open(path).read() if os.path.exists(path) else ""
        if have != want:
            sys.stdout.writelines(difflib.unified_diff(have.splitlines(True), want.splitlines(True),
                                                       "README.md (committed)", "README.md (from values.yaml)"))
            sys.stderr.write("chart readme: deploy/helm/pod-rebalancer/README.md is out of date; "
                             "run scripts/chart_readme.py\n")
            return 1
        return 0
    with open(path, "w") as f:
        f.write(want)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
