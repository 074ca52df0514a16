#!/usr/bin/env python3
"""Writes the SPDX 2.3 SBOM (JSON) of a release's image archive, from the
inventories scripts/third_party.sh made and the root file systems
scripts/image_rootfs.sh laid out, one of each per architecture.

  sbom.py OUT --version V --revision R --source URL --archive FILE ARCH=ROOTFS:INVENTORY...

The archive holds one image per architecture; each image holds files (the
controller, glibc's, the CA bundle, the licences), each with its checksums.
The controller is generated from pod-rebalancer's source and statically links
the libraries its build linked; glibc's files and the CA bundle are generated
from their Debian source packages. Every Debian source package is a package
of its own: name, version, licence, and its purl.
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import sys
import tarfile
import urllib.parse

CONTROLLER = "./usr/local/bin/pod-rebalancer"
STATIC = "statically linked into "


def die(msg):
    sys.exit(f"sbom: {msg}")


def ref(*parts):
    """An SPDX identifier: letters, digits, '.' and '-' only."""
    return "SPDXRef-" + "-".join(re.sub(r"[^A-Za-z0-9.]+", "-", p).strip("-") for p in parts)


def checksums(path):
    sha1, sha256 = hashlib.sha1(), hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            sha1.update(chunk)
            sha256.update(chunk)
    return [{"algorithm": "SHA1", "checksumValue": sha1.hexdigest()},
            {"algorithm": "SHA256", "checksumValue": sha256.hexdigest()}]


def archive_images(path):
    """{architecture: {"./path": sha256}} of the regular files in each image of
    an image archive, either kind scripts/image.sh writes (an OCI layout's
    index.json, a docker-archive's manifest.json)."""
    with tarfile.open(path) as t:
        def load(name):
            return t.extractfile(name.lstrip("/")).read()

        def blob(digest):
            algo, hexa = digest.split(":", 1)
            return f"blobs/{algo}/{hexa}"

        names = set(t.getnames())
        images = []  # (config, layer members)
        if "manifest.json" in names:
            for m in json.loads(load("manifest.json")):
                images.append((json.loads(load(m["Config"])), m["Layers"]))
        elif "index.json" in names:
            def walk(desc):
                doc = json.loads(load(blob(desc["digest"])))
                if "manifests" in doc:
                    for entry in doc["manifests"]:
                        walk(entry)
                else:
                    images.append((json.loads(load(blob(doc["config"]["digest"]))),
                                   [blob(layer["digest"]) for layer in doc["layers"]]))
            for top in json.loads(load("index.json"))["manifests"]:
                walk(top)
        else:
            die(f"{path} is neither a docker-archive nor an OCI layout")
        result = {}
        for config, layers in images:
            files = {}
            for layer in layers:
                with tarfile.open(fileobj=t.extractfile(layer), mode="r:*") as lt:
                    for m in lt:
                        name = "./" + os.path.normpath(m.name).lstrip("./")
                        if m.isfile():
                            files[name] = hashlib.sha256(lt.extractfile(m).read()).hexdigest()
                        else:
                            files.pop(name, None)
            result[config.get("architecture")] = files
        return result


def join_licences(exprs):
    """One AND expression of every term, the project's Apache-2.0 first (as scripts/notices.sh does)."""
    terms = {t for e in exprs for t in e.split(" AND ")} - {"Apache-2.0"}
    return " AND ".join(["Apache-2.0"] + sorted(terms, key=str.lower))


def read_inventory(path):
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 8:
                die(f"{path}: a line of {len(fields)} fields, not 8: {line!r}")
            arch, src, ver, licence, title, shipped, source_of, _texts = fields
            rows.append({"arch": arch, "src": src, "ver": ver, "licence": licence, "title": title,
                         "shipped": shipped.split("; "), "from": source_of})
    if not rows:
        die(f"{path} lists nothing")
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--version", required=True)
    ap.add_argument("--revision", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--archive", required=True)
    ap.add_argument("images", nargs="+", metavar="ARCH=ROOTFS:INVENTORY")
    a = ap.parse_args()

    packages, files, rels = [], [], []
    deb_refs = {}  # (source, version) -> SPDX id

    def deb_package(row):
        key = (row["src"], row["ver"])
        if key in deb_refs:
            return deb_refs[key]
        spdx_id = ref("Package", "deb", row["src"], row["ver"])
        deb_refs[key] = spdx_id
        purl = "pkg:deb/debian/{}@{}?arch=source&distro=debian-12".format(
            row["src"], urllib.parse.quote(row["ver"], safe=""))
        packages.append({
            "SPDXID": spdx_id, "name": row["src"], "versionInfo": row["ver"],
            "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False, "licenseConcluded": row["licence"], "licenseDeclared": row["licence"],
            "copyrightText": "NOASSERTION", "summary": row["title"],
            "comment": "The Debian source package; its copyright and licence texts are in THIRD-PARTY-NOTICES.",
            "primaryPackagePurpose": "OTHER" if row["src"] == "ca-certificates" else "LIBRARY",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl}],
        })
        return spdx_id

    project = ref("Package", "pod-rebalancer")
    download = a.source if re.match(r"^(https?|git\+|ssh)://", a.source) else "NOASSERTION"
    packages.append({
        "SPDXID": project, "name": "pod-rebalancer", "versionInfo": a.version,
        "downloadLocation": download, "filesAnalyzed": False,
        "licenseConcluded": "Apache-2.0", "licenseDeclared": "Apache-2.0", "copyrightText": "NOASSERTION",
        "sourceInfo": f"built from commit {a.revision}", "primaryPackagePurpose": "SOURCE",
    })

    archive = ref("Package", "image-archive")
    in_archive = archive_images(a.archive)
    given = [spec.partition("=")[0] for spec in a.images]
    if sorted(in_archive) != sorted(given):
        die(f"{a.archive} holds images of {sorted(in_archive)}, not of {sorted(given)}")
    all_licences = []
    image_refs = []
    for spec in a.images:
        arch, _, rest = spec.partition("=")
        rootfs, _, inventory = rest.partition(":")
        if not arch or not os.path.isdir(rootfs) or not os.path.isfile(inventory):
            die(f"'{spec}' is not ARCH=ROOTFS:INVENTORY of an existing folder and file")
        rows = read_inventory(inventory)
        if {r["arch"] for r in rows} != {arch}:
            die(f"{inventory} is not {arch}'s inventory")
        licences = join_licences(r["licence"] for r in rows)
        all_licences.append(licences)
        image = ref("Package", "image", arch)
        image_refs.append(image)
        image_package = {
            "SPDXID": image, "name": f"pod-rebalancer image linux/{arch}", "versionInfo": a.version,
            "downloadLocation": "NOASSERTION", "filesAnalyzed": True,
            "licenseConcluded": licences, "licenseDeclared": licences, "copyrightText": "NOASSERTION",
            "primaryPackagePurpose": "CONTAINER",
        }
        packages.append(image_package)
        rels.append((archive, "CONTAINS", image))

        # The image's files, by their path in it.
        file_refs = {}
        for dirpath, _dirs, names in os.walk(rootfs):
            for n in sorted(names):
                path = os.path.join(dirpath, n)
                name = "./" + os.path.relpath(path, rootfs)
                spdx_id = ref("File", arch, name[2:])
                file_refs[name] = spdx_id
                binary = name == CONTROLLER or ".so" in n
                files.append({
                    "SPDXID": spdx_id, "fileName": name, "checksums": checksums(path),
                    "fileTypes": ["BINARY"] if binary else ["TEXT"],
                    "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION",
                })
                rels.append((image, "CONTAINS", spdx_id))
        # The SHA1 of its files' SHA1s, sorted (SPDX's package verification code).
        sha1s = sorted(c["checksumValue"] for f in files if f["SPDXID"] in file_refs.values()
                       for c in f["checksums"] if c["algorithm"] == "SHA1")
        image_package["packageVerificationCode"] = {
            "packageVerificationCodeValue": hashlib.sha1("".join(sha1s).encode()).hexdigest()}
        # The files laid out again are those of the archive's image.
        laid_out = {f["fileName"]: c["checksumValue"] for f in files if f["SPDXID"] in file_refs.values()
                    for c in f["checksums"] if c["algorithm"] == "SHA256"}
        if laid_out != in_archive[arch]:
            differ = sorted(set(laid_out.items()) ^ set(in_archive[arch].items()))
            die(f"the files laid out again from {rootfs} are not those of the {arch} image in "
                f"{a.archive}: {', '.join(sorted({n for n, _ in differ}))}")
        if CONTROLLER not in file_refs:
            die(f"no {CONTROLLER} in {rootfs}")
        controller = file_refs[CONTROLLER]
        rels.append((controller, "GENERATED_FROM", project))
        linked = ["Apache-2.0"]
        for r in rows:
            deb = deb_package(r)
            for where in r["shipped"]:
                if where.startswith(STATIC):
                    rels.append((controller, "STATIC_LINK", deb))
                    linked.append(r["licence"])
                    continue
                name = "." + where
                if name not in file_refs:
                    die(f"{inventory} ships {where} from {r['src']}, which is not in {rootfs}")
                rels.append((file_refs[name], "GENERATED_FROM", deb))
                if ".so" in name:
                    rels.append((controller, "DYNAMIC_LINK", file_refs[name]))
                for f in files:
                    if f["SPDXID"] == file_refs[name]:
                        f["licenseConcluded"] = r["licence"]
        for f in files:
            if f["SPDXID"] == controller:
                f["licenseConcluded"] = join_licences(linked)

    packages.insert(0, {
        "SPDXID": archive, "name": "pod-rebalancer image", "versionInfo": a.version,
        "packageFileName": os.path.basename(a.archive), "checksums": checksums(a.archive),
        "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
        "licenseConcluded": join_licences(all_licences), "licenseDeclared": join_licences(all_licences),
        "copyrightText": "NOASSERTION", "primaryPackagePurpose": "CONTAINER",
        "comment": "An OCI image archive of one image per architecture; "
                   "the licences' texts are in each image's /usr/share/doc/pod-rebalancer/.",
    })

    sha = next(c["checksumValue"] for c in packages[0]["checksums"] if c["algorithm"] == "SHA256")
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    created = (datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch
               else datetime.datetime.now(datetime.timezone.utc)).strftime("%Y-%m-%dT%H:%M:%SZ")
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"pod-rebalancer-{a.version}",
        "documentNamespace": f"https://spdx.org/spdxdocs/pod-rebalancer-{a.version}-{sha[:32]}",
        "creationInfo": {"created": created, "creators": ["Tool: pod-rebalancer-scripts-sbom.py"]},
        "packages": packages,
        "files": files,
        "relationships": [{"spdxElementId": s, "relationshipType": t, "relatedSpdxElement": o}
                          for s, t, o in [("SPDXRef-DOCUMENT", "DESCRIBES", archive)] + rels],
    }
    tmp = a.out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
