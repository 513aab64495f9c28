#!/usr/bin/env python3
"""Makes the LZMA member data of the member channel benchmark.

    lzma_members.py big TEXT OUT
        OUT = TEXT compressed as one LZMA member
    lzma_members.py small TEXT COUNT SIZE DIR
        DIR/small-K.lzma for K below COUNT: SIZE-byte pieces of TEXT, each
        compressed alone, with the header's dictionary size raised to 64 MiB
    lzma_members.py bomb SIZE OUT
        OUT = SIZE zero bytes compressed with a 1 MiB dictionary, the header
        asking for a 4 GiB one

LZMA member data is the classic .lzma form less its 8 size bytes (bytes 5 to
12). The fastest preset keeps data generation to seconds; decoding speed
depends little on it.
"""
import lzma
import struct
import sys


def member(data):
    stream = lzma.compress(data, format=lzma.FORMAT_ALONE, preset=0)
    return stream[:5] + stream[13:]


def main():
    if sys.argv[1] == "big":
        with open(sys.argv[2], "rb") as f:
            data = f.read()
        with open(sys.argv[3], "wb") as f:
            f.write(member(data))
    elif sys.argv[1] == "small":
        count, size = int(sys.argv[3]), int(sys.argv[4])
        with open(sys.argv[2], "rb") as f:
            text = f.read(count * size)
        for k in range(count):
            data = bytearray(member(text[k * size:(k + 1) * size]))
            # The dictionary size a header asks for, little-endian at 1..4.
            data[1:5] = struct.pack("<I", 64 << 20)
            with open("%s/small-%d.lzma" % (sys.argv[5], k), "wb") as f:
                f.write(data)
    elif sys.argv[1] == "bomb":
        size = int(sys.argv[2])
        filters = [{"id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": 1 << 20}]
        c = lzma.LZMACompressor(format=lzma.FORMAT_ALONE, filters=filters)
        chunk = bytes(16 << 20)
        parts = []
        for start in range(0, size, len(chunk)):
            parts.append(c.compress(chunk[: min(len(chunk), size - start)]))
        parts.append(c.flush())
        stream = b"".join(parts)
        stream = stream[:1] + struct.pack("<I", 0xFFFFFFFF) + stream[13:]
        with open(sys.argv[3], "wb") as f:
            f.write(stream)
    else:
        sys.exit("usage: lzma_members.py big TEXT OUT | small TEXT COUNT SIZE DIR"
                 " | bomb SIZE OUT")


if __name__ == "__main__":
    main()
