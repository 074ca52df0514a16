#!/usr/bin/env python3
"""The controller against a real control plane (scripts/controlplane.sh) with
kwok nodes: its idle and peak memory, CPU per pass, the census time against
the client-side rate limit's bound, and what it costs the API server on a
quiet cluster (resync only), measured with the controller and without it.

    bench/real/real_bench.py --controller build/pod-rebalancer [--nodes 1000,5000]
                             [--namespaces 200] [--window 60] [--write bench/README.md]
                             [--baseline OTHER-BINARY] [--strace 10] [--capture DIR] [--frames]

Prints one markdown table. Fails only when the harness breaks, never
because a figure is slow. With --baseline, a second binary (an earlier
build) then runs on the same cluster for the same window, and the table
gets a row for each. With --strace S, the controller's system calls are
counted (strace -c) for S seconds after its window: wake-ups and receive
calls per list. With --capture DIR, the node list exactly as the API server
sends it for the controller's request is kept in DIR/nodes-<N>.json. With
--frames, the DATA frames the API server sends for one node list are counted
(h2_frames.py) for libcurl 7.88's and 8.14's HTTP/2 settings and for the
largest frames and windows a client may ask for.
"""
import argparse
import calendar
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2_frames  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "scripts", "controlplane.sh")
USER = "pod-rebalancer-user"
TICK = os.sysconf("SC_CLK_TCK")
BEGIN, END = "<!-- real-control-plane:begin -->", "<!-- real-control-plane:end -->"


def log(msg):
    print(f"real-bench: {msg}", file=sys.stderr, flush=True)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                out[key] = int(value.split()[0])
    return out


class Sampler(threading.Thread):
    """Samples a process's memory every 200 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.stop = pid, [], threading.Event()

    def run(self):
        while not self.stop.wait(0.2):
            try:
                self.samples.append((time.monotonic(), memory_kib(self.pid)))
            except OSError:
                return


class Cluster:
    def __init__(self, nodes, lease):
        self.dir = tempfile.mkdtemp(prefix="real-bench-")
        t0 = time.monotonic()
        subprocess.run(["bash", SCRIPT, "up", "--dir", self.dir, "--nodes", str(nodes), "--owner-pid",
                        str(os.getpid()), "--lease-seconds", str(lease)], check=True, stdout=subprocess.DEVNULL)
        self.up_seconds = time.monotonic() - t0
        self.env = dict(line.strip().split("=", 1) for line in open(os.path.join(self.dir, "env")) if "=" in line)
        self.pids = dict(line.split() for line in open(os.path.join(self.dir, "pids")))

    def kubectl(self, *args, stdin=None):
        return subprocess.run([self.env["BIN"] + "/kubectl", "--kubeconfig", self.env["KUBECONFIG_ADMIN"], *args],
                              input=stdin, capture_output=True, text=True, check=True).stdout

    def metric_sum(self, name):
        pki = os.path.join(self.dir, "pki")
        text = subprocess.run(["curl", "-fsS", "--cacert", self.env["CA_FILE"], "--cert", pki + "/admin.crt",
                               "--key", pki + "/admin.key", self.env["API_URL"] + "/metrics"],
                              capture_output=True, text=True, check=True).stdout
        return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines() if line.startswith(name + "{"))

    def audit(self):
        events = []
        with open(self.env["AUDIT_LOG"]) as f:
            for line in f:
                try:
                    events.append(json.loads(line))
                except ValueError:
                    pass
        return [e for e in events if e.get("user", {}).get("username") == USER]

    def down(self):
        subprocess.run(["bash", SCRIPT, "down", "--dir", self.dir], check=False)


def ts(s):
    # 2026-12-16T12:00:00.123456Z
    base, _, frac = s.rstrip("Z").partition(".")
    return calendar.timegm(time.strptime(base, "%Y-%m-%dT%H:%M:%S")) + float("0." + (frac or "0"))


def api_cost(cluster, window):
    """API server CPU seconds per second and response bytes per second over a window."""
    pid = int(cluster.pids["kube-apiserver"])
    c0, b0, t0 = cpu_seconds(pid), cluster.metric_sum("apiserver_response_sizes_sum"), time.monotonic()
    time.sleep(window)
    c1, b1, t1 = cpu_seconds(pid), cluster.metric_sum("apiserver_response_sizes_sum"), time.monotonic()
    return (c1 - c0) / (t1 - t0), (b1 - b0) / (t1 - t0)


def node_lists(cluster):
    return sum(1 for e in cluster.audit() if e["verb"] == "list" and e["requestURI"].startswith("/api/v1/nodes"))


# The calls that show how often the transfer loop wakes and how the bytes come in.
COUNTED = ("poll", "ppoll", "recvfrom", "read", "getsockopt", "nanosleep", "clock_nanosleep", "futex", "sendto",
           "write")


def syscalls_per_list(cluster, pid, seconds):
    """Counts the controller's system calls (strace -c) over a window, per node list."""
    lists0 = node_lists(cluster)
    out = subprocess.run(["timeout", "-s", "INT", str(seconds), "strace", "-c", "-f", "-p", str(pid)],
                         capture_output=True, text=True).stderr
    lists = max(1, node_lists(cluster) - lists0)
    calls = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 5 and f[-1] in COUNTED and f[3].isdigit():
            calls[f[-1]] = int(f[3])
    return {name: n / lists for name, n in calls.items()}


def capture(cluster, path):
    """The node list as the API server sends it for the controller's request."""
    pki = os.path.join(cluster.dir, "pki")
    with open(path, "wb") as f:
        # The controller's User-Agent: the API server pretty-prints for curl's own.
        subprocess.run(["curl", "-fsS", "--http2", "-A", "pod-rebalancer/v0.0.0 (linux/amd64) kubernetes/$Format",
                        "-H", "Accept: application/json, */*", "--cacert",
                        cluster.env["CA_FILE"], "--cert", pki + "/admin.crt", "--key", pki + "/admin.key",
                        cluster.env["API_URL"] + "/api/v1/nodes"], stdout=f, check=True)
    log(f"captured {os.path.getsize(path)} bytes of node list into {path}")


# The client settings --frames compares: name, SETTINGS_MAX_FRAME_SIZE,
# stream window, connection window.
FRAME_SETTINGS = [("libcurl 7.88", 16384, 32 << 20, 32 << 20),
                  ("libcurl 8.14", 16384, 10 << 20, 100 * (10 << 20)),
                  ("16 MiB frames, 1 GiB windows", (1 << 24) - 1, (1 << 30) - 1, (1 << 30) - 1)]


def frames(cluster, nodes):
    rows = []
    for name, max_frame, stream_window, conn_window in FRAME_SETTINGS:
        m = h2_frames.measure(cluster.env, os.path.join(cluster.dir, "pki"), max_frame, stream_window, conn_window)
        log(f"{nodes} nodes, {name}: {m['data_frames']} DATA frames, median {m['median']} B, "
            f"largest {m['largest']} B")
        rows.append(dict(m, nodes=nodes, settings=name))
    return rows


def start_controller(cluster, controller, stderr):
    """The controller as an ordinary user with deploy/'s ClusterRole."""
    return subprocess.Popen([controller, "-kubeconfig=" + cluster.env["KUBECONFIG_USER"], "-max-pod-cnt=3"],
                            stderr=stderr, text=True, env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})


def steady_cost(cluster, controller, window, strace_s, base_bytes):
    """Another build on the same cluster: CPU per list over a quiet window."""
    proc = start_controller(cluster, controller, subprocess.DEVNULL)
    try:
        time.sleep(40)  # first list, watch and census under way; resync passes running
        cpu0, lists0 = cpu_seconds(proc.pid), node_lists(cluster)
        with_cpu, with_bytes = api_cost(cluster, window)
        cpu1, lists1 = cpu_seconds(proc.pid), node_lists(cluster)
        calls = syscalls_per_list(cluster, proc.pid, strace_s) if strace_s else {}
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    passes_per_s = max(1, lists1 - lists0) / window
    return {"cpu_per_pass": (cpu1 - cpu0) / max(1, lists1 - lists0), "passes_per_s": passes_per_s,
            "calls": calls, "api_cpu_with": with_cpu, "api_bytes_with": with_bytes,
            "list_bytes": (with_bytes - base_bytes) / passes_per_s}


def wait(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(1)
    raise SystemExit(f"real-bench: gave up waiting for {what}")


def scenario(controller, nodes, namespaces, window, baseline=None, strace_s=0, capture_dir=None,
             frame_rows=None):
    lease = 40 if nodes <= 1000 else 120
    log(f"{nodes} nodes: starting the control plane (node leases of {lease} s)")
    cluster = Cluster(nodes, lease)
    try:
        wait(lambda: cluster.kubectl("get", "nodes", "--no-headers").count(" Ready ") == nodes, 900,
             f"{nodes} Ready nodes")
        log(f"{nodes} nodes Ready after {cluster.up_seconds:.0f} s of start-up; {namespaces} managed pods")
        if capture_dir:
            capture(cluster, os.path.join(capture_dir, f"nodes-{nodes}.json"))
        if frame_rows is not None:
            frame_rows += frames(cluster, nodes)
        items = []
        for i in range(namespaces):
            ns = f"tenant-{i}"
            items.append({"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": ns}})
            items.append({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "minio-pod-0", "namespace": ns},
                          "spec": {"nodeName": f"node-{i % nodes + 1}",
                                   "containers": [{"name": "minio", "image": "registry.example/minio:bench"}]}})
        cluster.kubectl("create", "-f", "-", stdin=json.dumps({"apiVersion": "v1", "kind": "List", "items": items}))
        cluster.kubectl("apply", "-f", os.path.join(ROOT, "deploy", "clusterrole.yaml"))
        cluster.kubectl("create", "clusterrolebinding", "bench", "--clusterrole=pod-rebalancer", "--user=" + USER)
        time.sleep(10)

        log(f"{nodes} nodes: the API server without the controller, {window} s")
        base_cpu, base_bytes = api_cost(cluster, window)

        log(f"{nodes} nodes: the controller starts")
        t_start = time.monotonic()
        wall_start = time.time()
        proc = start_controller(cluster, controller, subprocess.PIPE)
        errors = []
        threading.Thread(target=lambda: errors.extend(proc.stderr), daemon=True).start()
        sampler = Sampler(proc.pid)
        sampler.start()

        def first_watch():
            return any(e["verb"] == "watch" for e in cluster.audit())
        wait(first_watch, 300, "the controller's first watch")
        first_watch_s = time.monotonic() - t_start
        # Idle: after the first list, before the first resync (30 s after it).
        time.sleep(20)
        idle = [m for t, m in sampler.samples if t > time.monotonic() - 10]

        # The first pass (lastValidNodeCnt is 0) takes the census.
        def census():
            ev = cluster.audit()
            gets = [e for e in ev if e["verb"] == "get" and e["requestURI"].endswith("/pods/minio-pod-0")]
            return len(gets) >= namespaces
        wait(census, 600, "the census")
        ev = cluster.audit()
        first_pass = [e for e in ev if e["verb"] == "list" and e["requestURI"].startswith("/api/v1/nodes")
                      and ts(e["requestReceivedTimestamp"]) >= wall_start]
        ns_list = next(e for e in ev if e["verb"] == "list" and e["requestURI"].startswith("/api/v1/namespaces"))
        gets = [e for e in ev if e["verb"] == "get" and e["requestURI"].endswith("/pods/minio-pod-0")][:namespaces]
        pass_lists = [e for e in first_pass if ts(e["requestReceivedTimestamp"]) <= ts(ns_list["requestReceivedTimestamp"])]
        census_start = ts(pass_lists[-1]["requestReceivedTimestamp"])
        census_s = ts(gets[-1]["stageTimestamp"]) - census_start
        # The pass's node list, the namespace list and one GET per namespace:
        # the first 10 from the bucket's burst, the rest at 5 per second.
        bound_s = max(0, namespaces + 2 - 10) / 5

        log(f"{nodes} nodes: the API server with the controller (resync only), {window} s")
        ctl_cpu0 = cpu_seconds(proc.pid)
        lists0 = node_lists(cluster)
        with_cpu, with_bytes = api_cost(cluster, window)
        ctl_cpu1 = cpu_seconds(proc.pid)
        lists1 = node_lists(cluster)
        passes = max(1, lists1 - lists0)
        calls = syscalls_per_list(cluster, proc.pid, strace_s) if strace_s else {}
        sampler.stop.set()
        proc.terminate()
        proc.wait(timeout=30)
        peak = max((m for _, m in sampler.samples), key=lambda m: m["VmRSS"])
        if not idle:
            raise SystemExit("real-bench: no memory sample of the idle controller")
        idle_med = {k: statistics.median(m[k] for m in idle) for k in idle[0]}
        row = {
            "nodes": nodes, "namespaces": namespaces, "first_watch_s": first_watch_s,
            "idle_rss": idle_med["VmRSS"], "idle_anon": idle_med["RssAnon"],
            "peak_rss": peak["VmRSS"], "peak_anon": peak["RssAnon"],
            "cpu_per_pass": (ctl_cpu1 - ctl_cpu0) / passes, "passes_per_s": passes / window,
            "census_s": census_s, "bound_s": bound_s,
            "api_cpu_without": base_cpu, "api_cpu_with": with_cpu,
            "api_bytes_without": base_bytes, "api_bytes_with": with_bytes,
            "error_lines": sum(1 for line in errors if "level=error" in line),
            "calls": calls, "build": "this build",
        }
        # Bytes of one list: what the controller added to the bytes served, per list.
        row["list_bytes"] = (with_bytes - base_bytes) / max(row["passes_per_s"], 1e-9)
        rows = [row]
        if baseline:
            log(f"{nodes} nodes: the baseline build, {window} s")
            rows.append(dict(row, build="baseline", **steady_cost(cluster, baseline, window, strace_s, base_bytes)))
        return rows
    finally:
        cluster.down()


def frame_table(rows):
    out = ["| nodes | client's HTTP/2 settings | DATA frames per list | median frame B | largest frame B |",
           "|---|---|---|---|---|"]
    for r in rows:
        out.append(f"| {r['nodes']:,} | {r['settings']} | {r['data_frames']} | {r['median']} | {r['largest']} |")
    return "\n".join(out)


def table(rows):
    mib = lambda kib: f"{kib / 1024:.1f}"
    mbs = lambda b: f"{b / 1e6:.2f}"
    out = ["| nodes | build | idle RSS (anon) MiB | peak RSS (anon) MiB | CPU per pass | ns per byte | passes/s | "
           "census (bound) | API server CPU s/s without → with | API bytes served MB/s without → with |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        nspb = r["cpu_per_pass"] * 1e9 / r["list_bytes"] if r["list_bytes"] > 0 else float("nan")
        idle = peak = census = ""
        if r["build"] == "this build":  # memory and census are measured with this build only
            idle = f"{mib(r['idle_rss'])} ({mib(r['idle_anon'])})"
            peak = f"{mib(r['peak_rss'])} ({mib(r['peak_anon'])})"
            census = f"{r['census_s']:.1f} s ({r['bound_s']:.1f} s, {r['namespaces']} namespaces)"
        out.append(f"| {r['nodes']:,} | {r['build']} | {idle} | {peak} | {r['cpu_per_pass'] * 1000:.1f} ms | "
                   f"{nspb:.2f} | {r['passes_per_s']:.1f} | {census} | "
                   f"{r['api_cpu_without']:.2f} → {r['api_cpu_with']:.2f} | "
                   f"{mbs(r['api_bytes_without'])} → {mbs(r['api_bytes_with'])} |")
    calls = [r for r in rows if r["calls"]]
    if calls:
        names = sorted({n for r in calls for n in r["calls"]})
        out += ["", "| nodes | build | " + " | ".join(f"{n} per list" for n in names) + " |",
                "|---|---|" + "---|" * len(names)]
        for r in calls:
            out.append(f"| {r['nodes']:,} | {r['build']} | " +
                       " | ".join(f"{r['calls'].get(n, 0):.0f}" for n in names) + " |")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--controller", required=True)
    ap.add_argument("--nodes", default="1000,5000")
    ap.add_argument("--namespaces", type=int, default=200)
    ap.add_argument("--window", type=int, default=60)
    ap.add_argument("--write", help="put the table into this markdown file, between its markers")
    ap.add_argument("--baseline", help="an earlier build to measure on the same clusters")
    ap.add_argument("--strace", type=int, default=0, help="count system calls for this many seconds")
    ap.add_argument("--capture", help="keep the node list as served in this folder")
    ap.add_argument("--frames", action="store_true", help="count the DATA frames of a list per client settings")
    a = ap.parse_args()
    rows, frame_rows = [], [] if a.frames else None
    for n in a.nodes.split(","):
        rows += scenario(os.path.abspath(a.controller), int(n), a.namespaces, a.window,
                         a.baseline and os.path.abspath(a.baseline), a.strace, a.capture, frame_rows)
    text = table(rows)
    if frame_rows:
        text += "\n\n" + frame_table(frame_rows)
    print(text)
    if a.write:
        doc = open(a.write).read()
        stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        block = f"{BEGIN}\n_Measured {stamp}._\n\n{text}\n{END}"
        if BEGIN in doc:
            doc = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: block, doc, flags=re.S)
        else:
            doc += "\n" + block + "\n"
        open(a.write, "w").write(doc)


if __name__ == "__main__":
    main()
