#!/usr/bin/env python3
"""How the API server frames one node list over HTTP/2 for given client
settings: the DATA frames per list and their sizes, so that a change of the
settings the controller's libcurl announces can be judged by what it does to
the frames, not guessed at.

    bench/real/h2_frames.py --dir CLUSTER_DIR [--max-frame-size N]
                            [--stream-window N] [--connection-window N]

CLUSTER_DIR is a folder of scripts/controlplane.sh up. The request is the
controller's (its User-Agent and Accept), made with the admin's certificate.
Without options the settings are libcurl 7.88's (frames of 16 KiB, a 32 MiB
stream window); --as-curl8 takes libcurl 8.14's (a 10 MiB stream window, a
connection window of 100 streams' worth). Prints one line of JSON.
"""
import argparse
import json
import os
import socket
import ssl
import struct
import time

DATA, HEADERS, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, RST_STREAM = 0, 1, 4, 6, 7, 8, 3
END_STREAM, ACK = 0x1, 0x1
USER_AGENT = "pod-rebalancer/v0.0.0 (linux/amd64) kubernetes/$Format"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    """A header field as a literal without indexing, new name, no Huffman."""
    def string(s):
        b = s.encode()
        assert len(b) < 127, "long header values need the multi-byte integer form"
        return bytes([len(b)]) + b
    return b"\x00" + string(name) + string(value)


class Conn:
    def __init__(self, sock):
        self.sock, self.buf = sock, bytearray()

    def read_frame(self):
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise SystemExit("h2-frames: the server closed the connection mid-answer")
            self.buf += chunk
        n = int.from_bytes(self.buf[:3], "big")
        kind, flags, stream = self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
        payload = bytes(self.buf[9:9 + n])
        del self.buf[:9 + n]
        return kind, flags, stream, payload


def measure(env, pki, max_frame, stream_window, conn_window):
    url = env["API_URL"]
    host, port = url.split("//", 1)[1].rsplit(":", 1)
    ctx = ssl.create_default_context(cafile=env["CA_FILE"])
    ctx.load_cert_chain(os.path.join(pki, "admin.crt"), os.path.join(pki, "admin.key"))
    ctx.set_alpn_protocols(["h2"])
    sock = ctx.wrap_socket(socket.create_connection((host, int(port)), timeout=60), server_hostname=host)
    if sock.selected_alpn_protocol() != "h2":
        raise SystemExit("h2-frames: the server did not agree to HTTP/2")
    settings = struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, stream_window) + struct.pack(">HI", 2, 0)
    if max_frame != 16384:
        settings += struct.pack(">HI", 5, max_frame)
    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, settings)
    if conn_window > 65535:
        out += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", conn_window - 65535))
    block = b"".join(hpack_literal(k, v) for k, v in [
        (":method", "GET"), (":scheme", "https"), (":authority", f"{host}:{port}"), (":path", "/api/v1/nodes"),
        ("user-agent", USER_AGENT), ("accept", "application/json, */*")])
    out += frame(HEADERS, 0x4 | END_STREAM, 1, block)  # END_HEADERS, END_STREAM
    t0 = time.monotonic()
    sock.sendall(out)
    conn = Conn(sock)
    sizes, unacked_conn, unacked_stream, other = [], 0, 0, {}
    while True:
        kind, flags, stream, payload = conn.read_frame()
        if kind == SETTINGS and not flags & ACK:
            sock.sendall(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            sock.sendall(frame(PING, ACK, 0, payload))
        elif kind in (GOAWAY, RST_STREAM):
            raise SystemExit(f"h2-frames: the server ended the stream (frame type {kind})")
        elif kind == DATA and stream == 1:
            sizes.append(len(payload))
            unacked_conn += len(payload)
            unacked_stream += len(payload)
            # Window updates as a client that takes the data at once sends them.
            if unacked_conn >= conn_window // 2:
                sock.sendall(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", unacked_conn)))
                unacked_conn = 0
            if unacked_stream >= stream_window // 2:
                sock.sendall(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", unacked_stream)))
                unacked_stream = 0
        if kind != DATA:
            other[kind] = other.get(kind, 0) + 1
        if stream == 1 and kind in (DATA, HEADERS) and flags & END_STREAM:
            break
    seconds = time.monotonic() - t0
    sock.close()
    full = [s for s in sizes if s]
    return {"max_frame_size": max_frame, "stream_window": stream_window, "connection_window": conn_window,
            "bytes": sum(sizes), "data_frames": len(sizes), "largest": max(full or [0]),
            "median": sorted(full)[len(full) // 2] if full else 0, "seconds": round(seconds, 3),
            "other_frames": {str(k): v for k, v in sorted(other.items())}}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", required=True, help="a folder of scripts/controlplane.sh up")
    ap.add_argument("--max-frame-size", type=int, default=16384)
    ap.add_argument("--stream-window", type=int, default=32 << 20)
    ap.add_argument("--connection-window", type=int, default=32 << 20)
    ap.add_argument("--as-curl8", action="store_true", help="libcurl 8.14's windows")
    a = ap.parse_args()
    env = dict(line.strip().split("=", 1) for line in open(os.path.join(a.dir, "env")) if "=" in line)
    stream_window, conn_window = a.stream_window, a.connection_window
    if a.as_curl8:
        stream_window, conn_window = 10 << 20, 100 * (10 << 20)
    print(json.dumps(measure(env, os.path.join(a.dir, "pki"), a.max_frame_size, stream_window, conn_window)))


if __name__ == "__main__":
    main()
