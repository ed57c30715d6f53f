#!/usr/bin/env python3
"""Writes the seed corpus of the book content checks into fuzz/corpus/book_content/.

Small PDFs of every page-tree shape the check must survive (the deep one compressed into an object
stream, so that 30,000 levels take about 250 KB) and a few EPUB archives. Run from
anywhere:  python3 fuzz/make-book-content-corpus.py
"""
import io
import os
import struct
import zipfile
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "book_content")
PAGE = b"<</Type/Page/MediaBox[0 0 612 792]>>"


def plain(objects, trailer=b"", xref=True):
    """Objects numbered from 1 (the catalog first), with a cross-reference table."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    start = len(out)
    if xref:
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
        out += b"".join(b"%010d 00000 n \n" % at for at in offsets)
    out += b"trailer\n<</Size %d/Root 1 0 R%s>>\n" % (len(objects) + 1, trailer)
    if xref:
        out += b"startxref\n%d\n" % start
    return bytes(out + b"%%EOF\n")


def compressed(objects, per_stream=100):
    """The same objects in compressed object streams of `per_stream` each (as qpdf writes them, so
    that damage to one stream costs a reader only that stream), found through a cross-reference
    stream."""
    count = len(objects)
    streams = [objects[at:at + per_stream] for at in range(0, count, per_stream)]
    first_stream = count + 1
    xref_number = first_stream + len(streams)
    out = bytearray(b"%PDF-1.5\n")
    stream_offsets = []
    for k, members in enumerate(streams):
        heads, bodies = [], bytearray()
        for i, body in enumerate(members):
            heads.append(b"%d %d" % (k * per_stream + i + 1, len(bodies)))
            bodies += body + b"\n"
        index = b" ".join(heads) + b"\n"
        data = zlib.compress(index + bytes(bodies), 9)
        stream_offsets.append(len(out))
        out += b"%d 0 obj\n<</Type/ObjStm/N %d/First %d/Filter/FlateDecode/Length %d>>\nstream\n" % (
            first_stream + k, len(members), len(index), len(data))
        out += data + b"\nendstream\nendobj\n"
    xref_at = len(out)
    rows = [struct.pack(">BII", 0, 0, 65535)]
    rows += [struct.pack(">BII", 2, first_stream + i // per_stream, i % per_stream) for i in range(count)]
    rows += [struct.pack(">BII", 1, at, 0) for at in stream_offsets + [xref_at]]
    # Each row as its difference from the one above (the PNG "up" predictor): nearly all alike.
    table, above = bytearray(), bytes(9)
    for row in rows:
        table += b"\x02" + bytes((a - b) % 256 for a, b in zip(row, above))
        above = row
    table = zlib.compress(bytes(table), 9)
    out += (b"%d 0 obj\n<</Type/XRef/Size %d/W[1 4 4]/Root 1 0 R/Filter/FlateDecode"
            b"/DecodeParms<</Predictor 12/Columns 9>>/Length %d>>\nstream\n") % (xref_number, xref_number + 1, len(table))
    out += table + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % xref_at
    return bytes(out)


def tree(*nodes):
    """A catalog over the page tree whose root is object 2."""
    return [b"<</Type/Catalog/Pages 2 0 R>>", *nodes]


def chain(levels):
    nodes = [b"<</Type/Pages/Kids[%d 0 R]/Count 1>>" % (level + 3) for level in range(levels)]
    return tree(*nodes, PAGE)


def epub(entries, first_extra=b""):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            archive.writestr(info, data)
    return buffer.getvalue()


CONTAINER = (b'<?xml version="1.0"?><container version="1.0" '
             b'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
             b'<rootfile full-path="content.opf" media-type="application/oebps-package+xml"/>'
             b"</rootfiles></container>")
STORED, DEFLATED = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED

FILES = {
    "one-page.pdf": plain(tree(b"<</Type/Pages/Kids[3 0 R]/Count 1>>", PAGE)),
    "two-levels.pdf": plain(chain(2)),
    "compressed.pdf": compressed(chain(3)),
    "no-page.pdf": plain(tree(b"<</Type/Pages/Kids[3 0 R]/Count 1>>", b"<<>>")),
    "kids-not-dictionaries.pdf": plain(tree(b"<</Type/Pages/Kids[5 (x) null 9 0 R]/Count 4>>")),
    "kids-loop.pdf": plain(tree(b"<</Type/Pages/Kids[3 0 R]/Count 1>>", b"<</Type/Pages/Kids[2 0 R]/Count 1>>")),
    "own-kid.pdf": plain(tree(b"<</Type/Pages/Kids[2 0 R 2 0 R]/Count 1>>")),
    "shared-kids.pdf": plain(tree(b"<</Type/Pages/Kids 3 0 R/Count 1>>", b"[2 0 R 4 0 R]", b"<</Kids 3 0 R>>")),
    "deep-257.pdf": compressed(chain(257)),
    "deep-30000.pdf": compressed(chain(30000)),
    "damaged-xref.pdf": plain(chain(1), xref=False),
    "drm.pdf": plain(tree(b"<</Type/Pages/Kids[3 0 R]/Count 1>>", PAGE, b"<</Filter/Adobe.APS/V 4/R 4/Length 128>>"),
                     trailer=b"/Encrypt 4 0 R/ID[<00112233445566778899aabbccddeeff><00112233445566778899aabbccddeeff>]"),
    "book.epub": epub([("mimetype", b"application/epub+zip", STORED),
                       ("META-INF/container.xml", CONTAINER, DEFLATED),
                       ("content.opf", b"<package/>", DEFLATED)]),
    "no-container.epub": epub([("mimetype", b"application/epub+zip", STORED),
                               ("content.opf", b"<package/>", STORED)]),
    "deflated-mimetype.epub": epub([("mimetype", b"application/epub+zip", DEFLATED),
                                    ("META-INF/container.xml", CONTAINER, STORED)]),
}

if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    for name, content in FILES.items():
        with open(os.path.join(HERE, name), "wb") as file:
            file.write(content)
