#!/usr/bin/env python3
"""Reads CRAP archives for the tests, independently of the runtime's reader.

    readcrap.py ARCHIVE [DIR]

Prints the archive's first-header offset on one line, then one line per
member, as Tcl lists:

    {NAME} METHOD USIZE CSIZE MTIME

with METHOD the two method bytes and the three numbers as the header holds
them. With DIR, writes each member's decompressed bytes to DIR/<index>
(1, 2, ...). Fails (status 1, reason on stderr) when anything does not hold:
the end record is not the last 256 bytes, a record in the chain is neither
a member header nor the end record, a name or number field is malformed, a
member's data runs past the end record, a deflate or LZMA stream is not
exactly CSIZE bytes of one complete stream, or the data is not USIZE bytes.
LZMA members (method byte "L") are read as the runtime reads them: the
properties byte, the dictionary size in four bytes, then raw LZMA data
closed by its end marker.
"""
import lzma
import os
import struct
import sys
import zlib

RECORD = 256


def fail(message):
    sys.stderr.write("readcrap: " + message + "\n")
    sys.exit(1)


def number(record, offset, what):
    field = record[offset:offset + 12]
    if b"\0" not in field:
        fail(what + " field has no terminator")
    text = field.split(b"\0", 1)[0]
    if field[len(text):] != bytes(12 - len(text)):
        fail(what + " field has bytes after its terminator")
    try:
        return int(text.decode("ascii"))
    except ValueError:
        fail(what + " field is not a decimal number: %r" % text)


def lzma_content(stored, index):
    if len(stored) < 5:
        fail("member %d is too short for LZMA properties" % index)
    props, dictionary = stored[0], struct.unpack("<I", stored[1:5])[0]
    lc, rest = props % 9, props // 9
    lp, pb = rest % 5, rest // 5
    decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{
        "id": lzma.FILTER_LZMA1, "dict_size": dictionary,
        "lc": lc, "lp": lp, "pb": pb}])
    try:
        content = decoder.decompress(stored[5:])
    except lzma.LZMAError as error:
        fail("member %d: %s" % (index, error))
    if not decoder.eof or decoder.unused_data:
        fail("member %d is not one complete LZMA stream" % index)
    return content


def tcl_word(text):
    return "{" + text + "}"


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    out_dir = sys.argv[2] if len(sys.argv) > 2 else None
    if len(data) < RECORD or data[-RECORD:-RECORD + 4] != b"CRAP":
        fail("no end record")
    end_offset = len(data) - RECORD
    end = data[end_offset:]
    first_text = end[6:].split(b"\0", 1)[0]
    if end[6 + len(first_text):] != bytes(250 - len(first_text)):
        fail("end record has bytes after its offset")
    first = int(first_text.decode("ascii"))
    print(first)
    offset = first
    index = 0
    while offset != end_offset:
        if offset > end_offset:
            fail("chain runs past the end record at %d" % offset)
        record = data[offset:offset + RECORD]
        if record[:4] != b"FILE":
            fail("record at %d is not a member header: %r" % (offset, record[:4]))
        method = record[4:6].decode("latin-1")
        name_field = record[6:134]
        name = name_field.split(b"\0", 1)[0]
        if name_field[len(name):] != bytes(128 - len(name)):
            fail("name field has bytes after its terminator")
        usize = number(record, 134, "uncompressed size")
        csize = number(record, 146, "compressed size")
        mtime = number(record, 158, "mtime")
        if record[170:] != bytes(86):
            fail("reserved bytes are not zero")
        stored = data[offset + RECORD:offset + RECORD + csize]
        if offset + RECORD + csize > end_offset:
            fail("member data runs past the end record")
        if method == "ZL":
            inflater = zlib.decompressobj(-15)
            content = inflater.decompress(stored)
            if not inflater.eof or inflater.unused_data:
                fail("member %d is not one complete raw deflate stream" % (index + 1))
        elif method[0] == "L":
            content = lzma_content(stored, index + 1)
        elif method == "00":
            content = stored
        else:
            fail("unexpected method bytes %r" % method)
        if len(content) != usize:
            fail("member %d holds %d bytes, its header says %d" % (index + 1, len(content), usize))
        index += 1
        print(" ".join([tcl_word(name.decode("utf-8")), method, str(usize), str(csize), str(mtime)]))
        if out_dir:
            with open(os.path.join(out_dir, str(index)), "wb") as f:
                f.write(content)
        offset += RECORD + csize


if __name__ == "__main__":
    main()
