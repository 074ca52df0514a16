#!/usr/bin/python3
"""Where a running process's resident memory is: /proc/<pid>/smaps summed per
mapping (each shared library, the program, the heap, thread stacks, other
anonymous memory), largest first, with the shared and private parts.
    tests/soak/smaps_summary.py PID
"""
import re
import sys


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    pid = sys.argv[1]
    groups = {}
    name = None
    # glibc puts a guard page right below each thread stack (8 MiB by default).
    header = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$")
    prev_guard = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = header.match(line)
            if m:
                path = m.group(4).strip()
                perms = m.group(3)
                size_kib = (int(m.group(2), 16) - int(m.group(1), 16)) // 1024
                if path:
                    name = path.rsplit("/", 1)[-1]
                elif perms == "---p":
                    name = "[guard/reserved]"
                elif prev_guard and size_kib in (8192, 8188, 8196):
                    name = "[thread stack]"
                else:
                    name = "[anon]"
                prev_guard = perms == "---p"
                groups.setdefault(name, {"Rss": 0, "Shared": 0, "Private": 0, "Size": 0})
                groups[name]["Size"] += size_kib
                continue
            key, _, rest = line.partition(":")
            if key == "Rss":
                groups[name]["Rss"] += int(rest.split()[0])
            elif key in ("Shared_Clean", "Shared_Dirty"):
                groups[name]["Shared"] += int(rest.split()[0])
            elif key in ("Private_Clean", "Private_Dirty"):
                groups[name]["Private"] += int(rest.split()[0])
    total = sum(g["Rss"] for g in groups.values())
    print(f"{'mapping':32} {'RSS KiB':>8} {'shared':>8} {'private':>8} {'mapped':>9}")
    for n, g in sorted(groups.items(), key=lambda kv: -kv[1]["Rss"]):
        if g["Rss"] == 0:
            continue
        print(f"{n[:32]:32} {g['Rss']:8} {g['Shared']:8} {g['Private']:8} {g['Size']:9}")
    print(f"{'total':32} {total:8}")


if __name__ == "__main__":
    main()
