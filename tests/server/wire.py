"""Decoding of what the client sends, for the records."""

import struct


def text(b):
    return b.decode('utf-8', 'backslashreplace') if isinstance(b, bytes) else b


class Reader:
    """Minimal SSH wire decoder over a byte string."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError('short packet')
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v

    def byte(self):
        return self.take(1)[0]

    def boolean(self):
        return self.byte() != 0

    def u32(self):
        return struct.unpack('>I', self.take(4))[0]

    def u64(self):
        return struct.unpack('>Q', self.take(8))[0]

    def string(self):
        return self.take(self.u32())

    def namelist(self):
        s = self.string()
        return [text(x) for x in s.split(b',')] if s else []

    def left(self):
        return len(self.data) - self.pos


def parse_attrs(r):
    """SFTP v3 ATTRS as a dict of the fields present."""
    flags = r.u32()
    a = {}
    if flags & 0x1:
        a['size'] = r.u64()
    if flags & 0x2:
        a['uid'] = r.u32()
        a['gid'] = r.u32()
    if flags & 0x4:
        a['permissions'] = r.u32()
    if flags & 0x8:
        a['atime'] = r.u32()
        a['mtime'] = r.u32()
    if flags & 0x80000000:
        n = r.u32()
        a['extended'] = {text(r.string()): text(r.string()) for _ in range(n)}
    return a


def sftp_init_extensions(r):
    """The name/value pairs that fill the rest of an SFTP INIT."""
    exts = {}
    while r.left():
        name = text(r.string())
        exts[name] = text(r.string())
    return exts
