#!/usr/bin/env python3
"""Writes the seed corpora from the string literals of the unit tests (run again after the tests change).

Each literal (adjacent ones joined, C++ escapes decoded) becomes one seed file named by its SHA-1, so
running it again only adds files."""
import hashlib
import os
import re
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "Source")

TARGETS = {
    "fuzz_json": ["norvane-protocol/src/json_test.cpp", "norvane-protocol/src/records_test.cpp"],
    "fuzz_records": ["norvane-protocol/src/records_test.cpp"],
    "fuzz_names": ["norvane-protocol/src/names_test.cpp"],
    "fuzz_ignore": ["norvane-protocol/src/ignore_test.cpp"],
    "fuzz_list_file": ["norvane/src/cli/file_arguments_test.cpp"],
    "fuzz_origin": ["norvane-client/src/store/origin_test.cpp"],
    "fuzz_request": ["norvane/src/daemon/messages/request_test.cpp", "norvane/src/daemon/messages/plugin_test.cpp"],
    "fuzz_handshake": ["norvane/src/daemon/messages/request_test.cpp", "norvane/src/daemon/messages/reply_test.cpp",
                       "norvane/src/daemon/messages/plugin_test.cpp", "norvane/src/daemon/client_test.cpp"],
}

LITERAL = re.compile(r'(?:u8)?R"([^(\s]{0,16})\((.*?)\)\1"|(?:u8)?"((?:[^"\\\n]|\\.)*)"', re.S)
SIMPLE = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'", "a": "\a", "b": "\b",
          "f": "\f", "v": "\v", "?": "?"}


def decode(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + n], 16)).encode("utf-8", "surrogatepass")
            i += 2 + n
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out += SIMPLE.get(e, e).encode()
            i += 2
    return bytes(out)


def literals(path):
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"^\s*#include.*$", "", text, flags=re.M)
    found, joined, last_end = [], None, None
    for m in LITERAL.finditer(text):
        value = m.group(2).encode() if m.group(2) is not None else decode(m.group(3))
        if joined is not None and text[last_end:m.start()].strip() == "":
            joined += value
        else:
            if joined is not None:
                found.append(joined)
            joined = value
        last_end = m.end()
    if joined is not None:
        found.append(joined)
    return found


def write(target, seeds):
    folder = os.path.join(ROOT, "fuzz", "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for seed in seeds:
        if seed:
            with open(os.path.join(folder, hashlib.sha1(seed).hexdigest()), "wb") as f:
                f.write(seed)


def frames():
    """Packs as the frame tests build them: well formed, cut short, too large; behind a piece-size byte."""
    def frame(body, length=None):
        return hashlib.sha256(body).digest() + struct.pack(">I", len(body) if length is None else length) + body
    packs = [b"", frame(b""), frame(b"hello"), frame(b"a") + frame(b"bb") + frame(b"ccc"),
             frame(b"hello")[:-2], frame(b"x")[:20], frame(b"", 8388609), frame(b"", 8388608), frame(b"y" * 300)]
    return [bytes([size]) + pack for pack in packs for size in (0, 7, 35, 63)]


def event_streams(lines):
    """The stream tests' lines joined into streams as the server sends them, and the server's own
    events; behind a piece-size byte."""
    server = [b"event: hello\ndata: {}\n\n", b": keep-alive\n",
              b'event: changed\ndata: {"project":"p1"}\n\n', b'event: changed\r\ndata: {"project": 7}\r\n\r\n',
              b"event: revoked\ndata: {}\n\n", b"id: 3\nretry: 10\ndata: a\ndata: b\n\n"]
    streams = server + [b"".join(server)] + [line + b"\n\n" for line in lines]
    return [bytes([size]) + stream for stream in streams for size in (0, 3, 31)]


def main():
    for target, files in TARGETS.items():
        seeds = []
        for name in files:
            seeds += literals(os.path.join(SRC, name))
        if target == "fuzz_ignore":
            # Each line as a rule file, asked about the literals beside it as paths.
            seeds = [line + b"\0" + b"\n".join(seeds[i + 1:i + 4]) for i, line in enumerate(seeds)]
        write(target, seeds)
    write("fuzz_frames", frames())
    write("fuzz_event_stream", event_streams(literals(os.path.join(SRC, "norvane-client/src/sync/stream_test.cpp"))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
