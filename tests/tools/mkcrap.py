#!/usr/bin/env python3
"""Writes CRAP archives for the tests, independently of the runtime's writers.

Reads a description from standard input, one directive per line, and writes
the archive to the file named on the command line:

    prefix TEXT                  bytes before the first member (\\n escapes)
    prefixfile PATH              a file's bytes before the first member
    member NAME [key=value ...]  one member; keys below
    end [first=N]                the end record (first-header offset override)
    trailer TEXT                 bytes after the end record, wherever it stands

Member keys:
    method=0|Z|L    stored, raw deflate (zlib), LZMA (classic form less its
                    8 size bytes); default 0
    data=TEXT       the member's bytes (\\n, \\t, \\xNN escapes; no spaces:
                    use \\x20)
    file=PATH       the member's bytes from a file
    random=N        N pseudo-random bytes (seeded by the name)
    repeat=N:TEXT   TEXT repeated N times
    zeros=N         N zero bytes
    mtime=N         default 1000000000
    usize=N csize=N override the recorded sizes
    magic=XXXX      header magic instead of FILE
    lzmadict=N      LZMA: encode with the fastest preset and an N-byte
                    dictionary (for large members)
    lzmaheader=N    LZMA: the header's dictionary size, written over the
                    encoder's after encoding
    corrupt=K       flip the K-th byte of the stored data
    cut=N           keep only the first N bytes of the stored data
    rawname=HEX     the name field's 128 bytes given in hex (no terminator)

Without an "end" line the end record is appended last, pointing at the first
member.

    mkcrap.py --serve

serves many requests from one process, as the tests use it (a Python start
costs more than most tests). Each request is a line holding a byte count N,
then N bytes of UTF-8: the output path, a newline, and the description. The
answer is one line: "ok", or "error " and the reason.
"""
import lzma
import random
import sys
import zlib


class DescriptionError(Exception):
    """A description this writer cannot follow."""


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def field(data, size):
    return data[:size].ljust(size, b"\0")


def compress(method, data, options):
    if method == "Z":
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == "L":
        # The classic form: properties byte, dictionary size, 8 size bytes,
        # range-coded data. The runtime's form leaves out the size bytes.
        if "lzmadict" in options:
            filters = [{"id": lzma.FILTER_LZMA1, "preset": 0,
                        "dict_size": int(options["lzmadict"])}]
            stream = lzma.compress(data, format=lzma.FORMAT_ALONE, filters=filters)
        else:
            stream = lzma.compress(data, format=lzma.FORMAT_ALONE)
        stream = stream[:5] + stream[13:]
        if "lzmaheader" in options:
            stream = stream[:1] + int(options["lzmaheader"]).to_bytes(4, "little") + stream[5:]
        return stream
    return data


def member_bytes(name, options):
    if "file" in options:
        with open(options["file"], "rb") as f:
            data = f.read()
    elif "random" in options:
        rng = random.Random(name)
        data = bytes(rng.getrandbits(8) for _ in range(int(options["random"])))
    elif "zeros" in options:
        data = bytes(int(options["zeros"]))
    elif "repeat" in options:
        count, text = options["repeat"].split(":", 1)
        data = unescape(text) * int(count)
    else:
        data = unescape(options.get("data", ""))
    method = options.get("method", "0")
    stored = compress(method, data, options)
    if "corrupt" in options:
        k = int(options["corrupt"])
        stored = stored[:k] + bytes([stored[k] ^ 0xFF]) + stored[k + 1:]
    if "cut" in options:
        stored = stored[: int(options["cut"])]
    header = bytearray(256)
    header[0:4] = options.get("magic", "FILE").encode("latin-1")
    header[4:6] = {"0": b"00", "Z": b"ZL", "L": b"L0"}.get(method, method.encode() + b"0")
    if "rawname" in options:
        header[6:134] = bytes.fromhex(options["rawname"])
    else:
        header[6:134] = field(name.encode("utf-8"), 128)
    header[134:146] = field(options.get("usize", str(len(data))).encode(), 12)
    header[146:158] = field(options.get("csize", str(len(stored))).encode(), 12)
    header[158:170] = field(options.get("mtime", "1000000000").encode(), 12)
    return bytes(header) + stored


def build(description):
    """The archive's bytes for a description."""
    out = bytearray()
    trailer = b""
    first = None
    ended = False
    for line in description.splitlines():
        words = line.split()
        if not words:
            continue
        kind, rest = words[0], words[1:]
        if kind == "prefix":
            out += unescape(line.split(None, 1)[1] if len(words) > 1 else "")
        elif kind == "prefixfile":
            with open(rest[0], "rb") as f:
                out += f.read()
        elif kind == "member":
            options = dict(w.split("=", 1) for w in rest[1:])
            if first is None:
                first = len(out)
            out += member_bytes(rest[0], options)
        elif kind == "end":
            options = dict(w.split("=", 1) for w in rest)
            offset = options.get("first", str(first if first is not None else len(out)))
            out += b"CRAP\0\0" + field(offset.encode(), 250)
            ended = True
        elif kind == "trailer":
            trailer += unescape(line.split(None, 1)[1])
        else:
            raise DescriptionError("unknown directive " + kind)
    if not ended:
        out += b"CRAP\0\0" + field(str(first if first is not None else len(out)).encode(), 250)
    return bytes(out + trailer)


def write(path, description):
    data = build(description)
    with open(path, "wb") as f:
        f.write(data)


def serve():
    requests = sys.stdin.buffer
    for header in requests:
        request = requests.read(int(header)).decode("utf-8")
        path, _, description = request.partition("\n")
        try:
            write(path, description)
            answer = "ok"
        except Exception as e:  # the test that asked reports it
            answer = "error " + " ".join(f"{type(e).__name__}: {e}".split())
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()


def main():
    if sys.argv[1:] == ["--serve"]:
        serve()
        return
    try:
        write(sys.argv[1], sys.stdin.read())
    except DescriptionError as e:
        sys.exit("mkcrap: " + str(e))


if __name__ == "__main__":
    main()
