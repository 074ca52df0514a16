#!/usr/bin/env bash
# Checks the image that scripts/image.sh wrote: its config (non-root user, the
# controller as entrypoint, no command), its contents (no shell, nothing but
# the controller, glibc, the CA bundle and /config) and its size; then unpacks
# it and runs the controller from it, as the image's user in a chroot of the
# image's files, through one rebalancing of the simulated cluster
# (fakecluster --demo over TLS). Needs root for the chroot.
#   scripts/image_check.sh [ARCHIVE [FAKECLUSTER]]
set -euo pipefail
cd "$(dirname "$0")/.."

archive=${1:-build/pod-rebalancer-image.tar}
fakecluster=${2:-build/tools/fakecluster}
max_kib=${IMAGE_MAX_KIB:-16384}  # glibc and the controller are about 9 MiB
[ -f "$archive" ] || { echo "image check: no image at $archive; run scripts/image.sh" >&2; exit 1; }
[ -x "$fakecluster" ] || { echo "image check: no fakecluster at $fakecluster; build it (scripts/build.sh --target fakecluster)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "image check: running the image needs root (chroot)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/archive" "$work/root"
tar -xf "$archive" -C "$work/archive"

# Config and layers, as docker-archive's manifest names them.
read -r user entrypoint layers < <(/usr/bin/python3 - "$work/archive" <<'EOF'
import json, sys
d = sys.argv[1]
m = json.load(open(f"{d}/manifest.json"))[0]
c = json.load(open(f"{d}/{m['Config']}"))["config"]
bad = []
if c.get("User") in (None, "", "0", "root") or c["User"].split(":")[0] in ("0", "root"):
    bad.append(f"user {c.get('User')!r} is root")
if c.get("Entrypoint") != ["/usr/local/bin/pod-rebalancer"]:
    bad.append(f"entrypoint {c.get('Entrypoint')!r}")
if c.get("Cmd"):
    bad.append(f"command {c.get('Cmd')!r}")
if bad:
    sys.exit("image check: config: " + "; ".join(bad))
print(c["User"], c["Entrypoint"][0], ",".join(m["Layers"]))
EOF
)
for layer in ${layers//,/ }; do tar -xf "$work/archive/$layer" -C "$work/root"; done

files=$(cd "$work/root" && find . ! -type d | sort)
want=$'./config\n./etc/ssl/certs/ca-certificates.crt\n./lib/x86_64-linux-gnu/libc.so.6\n./lib64/ld-linux-x86-64.so.2\n./usr/local/bin/pod-rebalancer'
if [ "$files" != "$want" ]; then
  echo "image check: unexpected files in the image:" >&2
  diff <(echo "$want") <(echo "$files") >&2 || true
  exit 1
fi
[ ! -s "$work/root/config" ] || { echo "image check: /config is not empty" >&2; exit 1; }
size_kib=$(du -k "$archive" | cut -f1)
if [ "$size_kib" -gt "$max_kib" ]; then
  echo "image check: the image is $size_kib KiB, more than $max_kib KiB" >&2
  exit 1
fi
echo "image check: config user $user, entrypoint $entrypoint, no shell; $size_kib KiB" >&2

# The controller as the demo runs it, but from the image: the kubeconfig and
# the CA file it names are copied to the same paths inside the image's root.
# The demo gives it a small PATH of its own, so chroot is named by its path.
cat >"$work/controller" <<EOF
#!/usr/bin/env bash
set -euo pipefail
root=$work/root
for arg in "\$@"; do
  case "\$arg" in
    -kubeconfig=*)
      kc=\${arg#-kubeconfig=}
      mkdir -p "\$root\$(dirname "\$kc")"
      cp "\$kc" "\$root\$kc"
      ca=\$(sed -n 's/^ *certificate-authority: //p' "\$kc")
      if [ -n "\$ca" ]; then mkdir -p "\$root\$(dirname "\$ca")"; cp "\$ca" "\$root\$ca"; fi
      chmod -R a+rX "\$root\$(dirname "\$kc")" ;;
  esac
done
exec $(command -v chroot) --userspec=$user "\$root" $entrypoint "\$@"
EOF
chmod +x "$work/controller"
if ! timeout 120 "$fakecluster" --demo --tls --controller "$work/controller" --timeout 60 >"$work/demo.log" 2>&1; then
  cat "$work/demo.log" >&2
  echo "image check: the controller from the image did not rebalance the simulated cluster" >&2
  exit 1
fi
grep -E "deletions:|converged in" "$work/demo.log" >&2
echo "image check: one rebalancing from the image done" >&2
