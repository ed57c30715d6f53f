#!/usr/bin/env python3
"""Writes the EPUB archives with a damaged end record that the book check is tested on.

Each one begins with a well-formed stored "mimetype" entry and lists META-INF/container.xml;
only the end-of-central-directory record, or what follows it, is off. Run from anywhere; the
files land beside this script:  python3 tests/assets/selection/make-archives.py
"""
import os
import struct
import zlib

CONTAINER = (
    b'<?xml version="1.0"?><container version="1.0" '
    b'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
    b'<rootfile full-path="content.opf" media-type="application/oebps-package+xml"/>'
    b"</rootfiles></container>"
)
ENTRIES = [
    ("mimetype", b"application/epub+zip"),
    ("META-INF/container.xml", CONTAINER),
    ("content.opf", b"<package/>"),
]


def epub(this_disk=0, central_disk=0, here=None, comment_length=0, after=b""):
    body = b""
    central = b""
    for name, data in ENTRIES:
        encoded = name.encode()
        crc = zlib.crc32(data)
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc, len(data), len(data), len(encoded), 0)
        body += encoded + data
        central += struct.pack(
            "<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, crc, len(data), len(data), len(encoded),
            0, 0, 0, 0, 0, offset)
        central += encoded
    total = len(ENTRIES)
    end = struct.pack(
        "<IHHHHIIH", 0x06054B50, this_disk, central_disk, total if here is None else here, total, len(central),
        len(body), comment_length)
    return body + central + end + after


ARCHIVES = {
    # The record says a 30-byte comment follows; the file ends with the record.
    "comment-missing.epub": epub(comment_length=30),
    # Disk 1 of 1: this disk and the central directory's disk agree.
    "disk-one.epub": epub(this_disk=1, central_disk=1),
    # The central directory said to start on another disk than this one.
    "disks-differ.epub": epub(this_disk=0, central_disk=1),
    # The count of entries "on this disk" differs from the total.
    "entry-counts-differ.epub": epub(here=2),
    # More trailing bytes than any comment can hold.
    "trailing-70000.epub": epub(after=bytes(70000)),
    # A comment that holds another end record's signature: the last record in the file counts,
    # and that one describes an empty archive.
    "end-record-in-comment.epub": epub(comment_length=34, after=b"PK\x05\x06" + bytes(30)),
}

if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, data in ARCHIVES.items():
        with open(os.path.join(here, name), "wb") as file:
            file.write(data)
