#!/usr/bin/env python3
"""Where the controller's CPU goes, by component, from a perf profile taken
with DWARF call graphs while it lists nodes on a quiet cluster:

    perf record -e cpu-clock -F 1999 --call-graph dwarf,16384 -p PID -o perf.data -- sleep 30
    bench/real/perf_split.py perf.data --ms-per-list 8.45 --bytes 3110000

--ms-per-list is the CPU per list measured without perf (its unwinding
costs the process time of its own); the shares turn into milliseconds per
list and nanoseconds per body byte. Kernel samples are split by the system
call they sit in, user samples by the library of the nearest function that
names one: a libc leaf (memmove, malloc, strcmp) or an inlined helper counts
for its caller, so a copy shows up with the layer that makes it. The copies
are also listed on their own, and so are the parts of the receive path a
change of design would touch: OpenSSL's read-ahead memmove, its per-record
cipher set-up and error-queue clearing, libcurl's per-frame chain.
"""
import argparse
import collections
import re
import subprocess

FRAME = re.compile(r"^\s*[0-9a-f]+\s+(.*) \((.*)\)\s*$")
LIBC = ("libc.so", "ld-linux")
COPY = re.compile(r"mem(move|cpy)")
AES = re.compile(r"^(_?aesni|aes_|gcm_(ghash|gmult|init)|CRYPTO_gcm128|ghash)")
CURL = re.compile(r"^(Curl|curl_|cf_|multi_|h2_|on_(data_chunk_recv|frame_recv|header|begin_headers|stream_close)|"
                  r"ossl_(recv|send|data_pending)|bio_cf_|ssl_cf_|readwrite|http2_|drain|data_source|send_callback|"
                  r"should_close|conn_|easy_)")
NGHTTP2 = re.compile(r"^(nghttp2|session_|inbound_)")
OPENSSL = re.compile(r"^(ssl|SSL_|tls|TLS|EVP_|evp_|ERR_|err_|OSSL_|ossl_|CRYPTO|BIO_|bio_|bread_conv|WPACKET|wpacket|"
                     r"OPENSSL_|openssl_|gcm_cipher|generic_aes_gcm|RECORD_LAYER|PACKET|OBJ_)")
JSON = re.compile(r"^rebalancer::kube::(Json|json_rule|BodyDecoder|.*Decoder|WatchStream|decodeJson|decodeWatchEvent|"
                  r"\(anonymous namespace\)::(scan|skip))")
SCHEDULE = {"__schedule", "schedule", "finish_task_switch.isra.0", "schedule_hrtimeout_range_clock",
            "schedule_hrtimeout_range"}


def samples(path):
    out = subprocess.run(["perf", "script", "-i", path, "-F", "ip,sym,dso"], capture_output=True, text=True,
                         check=True).stdout
    for block in out.split("\n\n"):
        frames = [m.groups() for m in map(FRAME.match, block.split("\n")) if m]
        if frames:
            yield frames  # (symbol, dso), leaf first; an inlined frame has the dso "inlined"


def library(sym):
    for name, pattern in (("AES-GCM", AES), ("libcurl", CURL), ("nghttp2", NGHTTP2),
                          ("OpenSSL record layer", OPENSSL), ("JSON decode", JSON)):
        if pattern.match(sym):
            return name
    return None


def kernel_part(names):
    if SCHEDULE.intersection(names):
        return "kernel: scheduling"
    for n in names:
        m = re.match(r"__(?:x64|do)_sys_(\w+)", n)
        if m:
            return {"recvfrom": "kernel: receive", "recvmsg": "kernel: receive", "read": "kernel: receive",
                    "poll": "kernel: poll", "ppoll": "kernel: poll", "futex": "kernel: sleep, futex",
                    "clock_nanosleep": "kernel: sleep, futex"}.get(m.group(1), "kernel: other system calls")
    return "kernel: interrupts, faults, entry"


def classify(frames):
    """(component, the function making the copy if the leaf is one, detail)."""
    names = [s for s, _ in frames]
    has = lambda *k: any(x in names for x in k)  # noqa: E731
    if "kernel" in frames[0][1]:
        part = kernel_part(names)
        detail = ""
        if part == "kernel: receive":
            detail = ("copy to user" if has("_copy_to_iter", "__skb_datagram_iter") else
                      "ACKs sent (on loopback: the peer's ACK processing too)" if has("__tcp_transmit_skb")
                      else "TCP receive, freeing, entry")
        return part, None, detail
    copy = COPY.search(frames[0][0]) is not None
    owner = None
    for sym, dso in frames:
        if "kernel" in dso:
            break
        owner = library(sym)
        if owner:
            copier = sym if copy else None
            break
        if any(x in dso for x in LIBC) or dso == "inlined" or sym.startswith(("std::", "operator new",
                                                                                "operator delete")):
            continue
        break
    if not owner:
        return "the rest", None, ""
    detail = ""
    if owner == "OpenSSL record layer":
        detail = ("read-ahead memmove" if copier == "ssl3_read_n" else
                  "copy of the record to the caller" if copier == "ssl3_read_bytes" else
                  "ERR_clear_error before each SSL_read" if has("ERR_clear_error") else
                  "per-record cipher set-up" if has("tls13_enc", "tls1_enc") else "record parsing, the rest")
    elif owner == "libcurl":
        detail = ("copy into the stream buffer" if copier else
                  "poll loop" if has("Curl_poll", "curl_multi_poll", "multi_getsock", "Curl_socket_check") else
                  "socket read" if has("cf_socket_recv", "bio_cf_in_read") else "per-frame receive chain")
    return owner, copier, detail


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("perf_data")
    ap.add_argument("--ms-per-list", type=float, required=True)
    ap.add_argument("--bytes", type=float, required=True, help="bytes of one node list")
    a = ap.parse_args()
    parts, details, copies = collections.Counter(), collections.Counter(), collections.Counter()
    n = 0
    for frames in samples(a.perf_data):
        n += 1
        part, copier, detail = classify(frames)
        parts[part] += 1
        if detail:
            details[(part, detail)] += 1
        if copier:
            copies[(part, copier)] += 1
    if n == 0:
        raise SystemExit("perf_split: no samples")

    def row(label, k):
        ms = a.ms_per_list * k / n
        return f"| {label} | {100 * k / n:.1f} % | {ms:.2f} | {ms * 1e6 / a.bytes:.3f} |"

    print(f"{n} samples\n\n| component | share | ms per list | ns per byte |\n|---|---:|---:|---:|")
    for part, k in parts.most_common():
        print(row(part, k))
        for (p, detail), kd in sorted(details.items(), key=lambda x: -x[1]):
            if p == part:
                print(row(f"&nbsp;&nbsp;{detail}", kd))
    print("\n| copy (leaf memmove/memcpy) | share | ms per list | ns per byte |\n|---|---:|---:|---:|")
    for (part, copier), k in copies.most_common(8):
        print(row(f"{part}: {copier}", k))


if __name__ == "__main__":
    main()
