"""Independent readers for the chart exports, run by the tests.

  readers.py xml FILE    parses FILE as XML with lxml
  readers.py html FILE   parses FILE with html5lib in strict mode
  readers.py ink FILE    counts the pixels of a PNG that differ from its first pixel

The first two print "ok" or the reader's error; "ink" prints the count.
"""
import struct
import sys
import zlib


def parse_xml(path):
    from lxml import etree
    etree.parse(path, etree.XMLParser(resolve_entities=False, no_network=True))
    return "ok"


def parse_html(path):
    import html5lib
    with open(path, "rb") as f:
        html5lib.HTMLParser(strict=True).parse(f)
    return "ok"


def ink(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise ValueError("unsupported PNG layout")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    background = rows[0][:channels]
    return str(sum(1 for row in rows for x in range(0, stride, channels) if row[x:x + channels] != background))


def main():
    command, path = sys.argv[1], sys.argv[2]
    try:
        print({"xml": parse_xml, "html": parse_html, "ink": ink}[command](path))
    except Exception as error:  # the test shows whatever the reader said
        print("%s: %s" % (type(error).__name__, error))


main()
