#!/usr/bin/env bash
# Checks the image archive that scripts/image.sh wrote, either kind: the OCI
# image index of both architectures (oci-archive) or one architecture's image
# (docker-archive). For every image in it: its platform and the architecture
# of the controller in it, its config (non-root user, the controller as
# entrypoint, no command), its OCI labels (version = scripts/version.sh,
# revision, source, licenses, title; also as annotations in an OCI archive),
# its contents (no shell, nothing but the controller, glibc of its
# architecture, the CA bundle, /config and the licences), its notices (a
# section with the full texts for each library the controller links and each
# file beside it, and .licenses the SPDX expression they give) and its size;
# then it unpacks the
# image and runs the controller from it, as the image's user in a chroot of
# the image's files, through one rebalancing of the simulated cluster
# (fakecluster --demo over TLS). An arm64 image runs under qemu-user
# (scripts/qemu_binfmt.sh registers it with binfmt_misc). Needs root for the
# chroot.
#   scripts/image_check.sh [ARCHIVE [FAKECLUSTER]]
# ARCHIVE defaults to build/pod-rebalancer-image.oci.tar when it exists, else
# build/pod-rebalancer-image.tar. IMAGE_CHECK_ARCHES="amd64 arm64" (say)
# also requires exactly those architectures.
set -euo pipefail
cd "$(dirname "$0")/.."

archive=${1:-}
if [ -z "$archive" ]; then
  archive=build/pod-rebalancer-image.tar
  [ -f build/pod-rebalancer-image.oci.tar ] && archive=build/pod-rebalancer-image.oci.tar
fi
fakecluster=${2:-build/tools/fakecluster}
max_kib=${IMAGE_MAX_KIB:-16384}  # glibc and the controller are about 9 MiB, per image
[ -f "$archive" ] || { echo "image check: no image at $archive; run scripts/image.sh" >&2; exit 1; }
[ -x "$fakecluster" ] || { echo "image check: no fakecluster at $fakecluster; build it (scripts/build.sh --target fakecluster)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "image check: running the image needs root (chroot)" >&2; exit 1; }
version=$(bash scripts/version.sh)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/archive"
tar -xf "$archive" -C "$work/archive"

# One line per image: architecture, user, entrypoint, size in KiB, and its
# layer files (comma-separated), as the archive's manifests name them.
# Each image's licenses label (and annotations, which must be the same) goes
# to $work/licenses-ARCH, to be checked against its notices.
/usr/bin/python3 - "$work/archive" "$version" "${IMAGE_CHECK_ARCHES:-}" "$work" >"$work/images" <<'EOF'
import json, os, sys
d, version, want_arches, work = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4]
bad = []
LICENSES = "org.opencontainers.image.licenses"
LABELS = {"org.opencontainers.image.title": "pod-rebalancer",
          "org.opencontainers.image.version": version,
          LICENSES: None,
          "org.opencontainers.image.revision": None,
          "org.opencontainers.image.source": None}

def check_meta(what, values, licenses=None):
    values = values or {}
    for k, want in LABELS.items():
        v = values.get(k)
        if not v or (want is not None and v != want):
            bad.append(f"{what}: {k} is {v!r}" + (f", not {want!r}" if want else ""))
    if licenses is not None and values.get(LICENSES) != licenses:
        bad.append(f"{what}: {LICENSES} is {values.get(LICENSES)!r}, not the label's {licenses!r}")

def blob(digest):
    algo, hexa = digest.split(":", 1)
    return os.path.join(d, "blobs", algo, hexa)

images = []  # (what, config path, layer paths, size in bytes, manifest annotations or None, index entry's)
if os.path.exists(os.path.join(d, "manifest.json")):
    for m in json.load(open(os.path.join(d, "manifest.json"))):
        files = [m["Config"]] + m["Layers"]
        size = sum(os.path.getsize(os.path.join(d, f)) for f in files)
        images.append((" ".join(m.get("RepoTags") or ["docker-archive"]), os.path.join(d, m["Config"]),
                       [os.path.join(d, f) for f in m["Layers"]], size, None, None))
elif os.path.exists(os.path.join(d, "index.json")):
    def walk(desc, what, entry_annotations=None):
        doc = json.load(open(blob(desc["digest"])))
        mt = doc.get("mediaType", desc.get("mediaType", ""))
        if "index" in mt or "manifest.list" in mt or "manifests" in doc:
            for entry in doc["manifests"]:
                p = entry.get("platform") or {}
                walk(entry, f"{what} {p.get('os')}/{p.get('architecture')}", entry.get("annotations") or {})
        else:
            size = os.path.getsize(blob(desc["digest"])) + doc["config"]["size"] + sum(l["size"] for l in doc["layers"])
            images.append((what, blob(doc["config"]["digest"]), [blob(l["digest"]) for l in doc["layers"]],
                           size, doc.get("annotations") or {}, entry_annotations))
    for top in json.load(open(os.path.join(d, "index.json")))["manifests"]:
        walk(top, (top.get("annotations") or {}).get("org.opencontainers.image.ref.name", "oci"))
else:
    sys.exit("image check: the archive is neither a docker-archive (manifest.json) nor an OCI layout (index.json)")

arches = []
for what, config_path, layers, size, annotations, entry_annotations in images:
    cfg = json.load(open(config_path))
    c = cfg.get("config", {})
    arch = cfg.get("architecture")
    if cfg.get("os") != "linux" or arch not in ("amd64", "arm64"):
        bad.append(f"{what}: platform {cfg.get('os')}/{arch}")
    arches.append(arch)
    if c.get("User") in (None, "", "0", "root") or c["User"].split(":")[0] in ("0", "root"):
        bad.append(f"{what}: user {c.get('User')!r} is root")
    if c.get("Entrypoint") != ["/usr/local/bin/pod-rebalancer"]:
        bad.append(f"{what}: entrypoint {c.get('Entrypoint')!r}")
    if c.get("Cmd"):
        bad.append(f"{what}: command {c.get('Cmd')!r}")
    labels = c.get("Labels") or {}
    check_meta(f"{what}: labels", labels)
    if annotations is not None:
        check_meta(f"{what}: annotations of its manifest", annotations, labels.get(LICENSES))
    if entry_annotations is not None:
        check_meta(f"{what}: annotations of its entry in the index", entry_annotations, labels.get(LICENSES))
    if arch in ("amd64", "arm64"):
        with open(os.path.join(work, f"licenses-{arch}"), "w") as f:
            print(labels.get(LICENSES) or "", file=f)
    print(arch, c["User"], c["Entrypoint"][0] if c.get("Entrypoint") else "-", (size + 1023) // 1024,
          ",".join(layers))
if not images:
    bad.append("no image in the archive")
if len(set(arches)) != len(arches):
    bad.append(f"architectures repeated: {arches}")
if want_arches and sorted(arches) != sorted(want_arches):
    bad.append(f"architectures {sorted(arches)}, not {sorted(want_arches)}")
if bad:
    sys.exit("image check: " + "; ".join(bad))
EOF

host_arch=$(case "$(uname -m)" in x86_64) echo amd64 ;; aarch64) echo arm64 ;; *) uname -m ;; esac)
archive_kib=$(du -k "$archive" | cut -f1)
checked=()
while read -r arch user entrypoint size_kib layers; do
  root=$work/root-$arch
  mkdir -p "$root"
  for layer in ${layers//,/ }; do tar -xf "$layer" -C "$root"; done

  case $arch in
    amd64) libc=./lib/x86_64-linux-gnu/libc.so.6 loader=./lib64/ld-linux-x86-64.so.2 machine="Advanced Micro Devices X86-64" ;;
    arm64) libc=./lib/aarch64-linux-gnu/libc.so.6 loader=./lib/ld-linux-aarch64.so.1 machine=AArch64 ;;
  esac
  files=$(cd "$root" && find . ! -type d | sort)
  doc=./usr/share/doc/pod-rebalancer
  want=$(printf '%s\n' ./config ./etc/ssl/certs/ca-certificates.crt "$libc" "$loader" ./usr/local/bin/pod-rebalancer \
    "$doc/LICENSE" "$doc/THIRD-PARTY-NOTICES" | sort)
  if [ "$files" != "$want" ]; then
    echo "image check: unexpected files in the $arch image:" >&2
    diff <(echo "$want") <(echo "$files") >&2 || true
    exit 1
  fi
  got=$(LC_ALL=C readelf -h "$root/usr/local/bin/pod-rebalancer" | sed -n 's/^ *Machine: *//p')
  [ "$got" = "$machine" ] || { echo "image check: the $arch image's controller is built for $got" >&2; exit 1; }
  [ ! -s "$root/config" ] || { echo "image check: /config is not empty in the $arch image" >&2; exit 1; }
  # The notices: a section for what the controller links (libcurl, OpenSSL,
  # nghttp2, yaml-cpp, fmt, the C++ run time) and for what lies beside it
  # (glibc, the CA bundle), each with its texts; the label their expression.
  notices=$root/$doc/THIRD-PARTY-NOTICES
  cmp -s "$root/$doc/LICENSE" LICENSE || { echo "image check: the $arch image's $doc/LICENSE is not the project's" >&2; exit 1; }
  for src in curl openssl nghttp2 yaml-cpp fmtlib "gcc-[0-9a-z-]*" "glibc\|cross-toolchain-base" ca-certificates; do
    grep -q "^  Debian source package: \($src\) " "$notices" ||
      { echo "image check: the $arch image's THIRD-PARTY-NOTICES has no section for Debian's $src" >&2; exit 1; }
  done
  sections=$(grep -c '^  Debian source package: ' "$notices")
  texts=$(grep -c '^----- .* -----$' "$notices")
  [ "$texts" -ge "$sections" ] || { echo "image check: the $arch image's THIRD-PARTY-NOTICES lacks licence texts ($texts for $sections sections)" >&2; exit 1; }
  expression=$(sed -n '/^The licences of the whole, as one SPDX expression:$/{n;s/^  //p;q}' "$notices")
  label=$(cat "$work/licenses-$arch")
  if [ -z "$expression" ] || [ "$label" != "$expression" ]; then
    echo "image check: the $arch image's org.opencontainers.image.licenses is '$label', not its notices' '$expression'" >&2
    exit 1
  fi
  if [ "$size_kib" -gt "$max_kib" ]; then
    echo "image check: the $arch image is $size_kib KiB, more than $max_kib KiB" >&2
    exit 1
  fi
  unpacked_kib=$(du -sk "$root" | cut -f1)
  echo "image check: linux/$arch: config user $user, entrypoint $entrypoint, no shell, OCI labels of $version," \
    "notices of $sections Debian sources;" \
    "$size_kib KiB in the archive, $unpacked_kib KiB unpacked" >&2

  # Another architecture's controller runs under qemu-user, which binfmt_misc
  # starts for it inside the chroot too; its demo gets more time.
  timeout=60
  if [ "$arch" != "$host_arch" ]; then
    bash scripts/qemu_binfmt.sh
    timeout=180
  fi
  # The controller as the demo runs it, but from the image: the kubeconfig and
  # the CA file it names are copied to the same paths inside the image's root.
  # The demo gives it a small PATH of its own, so chroot is named by its path.
  cat >"$work/controller-$arch" <<EOF
#!/usr/bin/env bash
set -euo pipefail
root=$root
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
  chmod +x "$work/controller-$arch"
  start=$SECONDS
  if ! timeout $((timeout * 2)) "$fakecluster" --demo --tls --controller "$work/controller-$arch" \
      --timeout "$timeout" >"$work/demo-$arch.log" 2>&1; then
    cat "$work/demo-$arch.log" >&2
    echo "image check: the controller from the $arch image did not rebalance the simulated cluster" >&2
    exit 1
  fi
  grep -E "deletions:|converged in" "$work/demo-$arch.log" >&2
  echo "image check: one rebalancing from the linux/$arch image done ($((SECONDS - start)) s)" >&2
  checked+=("linux/$arch ($size_kib KiB, $unpacked_kib KiB unpacked)")
done <"$work/images"
echo "image check: $archive ($archive_kib KiB): ${checked[*]}" >&2
