"""Basic encoding rules, MMS Data and type specifications and the value texts, for the test IED.

Written from ISO/IEC 8825-1 and ISO 9506-2; it shares no code with the client under test.
"""
import calendar
import math
import struct
import time


class BerError(ValueError):
    pass


# ---- elements ---------------------------------------------------------------------------------

class Elem:
    """One TLV element: class (0x00, 0x40, 0x80, 0xC0), constructed flag, tag number, content."""
    __slots__ = ("cls", "cons", "num", "content", "raw")

    def __init__(self, cls, cons, num, content, raw):
        self.cls, self.cons, self.num, self.content, self.raw = cls, cons, num, content, raw

    def ctx(self, n):
        return self.cls == 0x80 and self.num == n

    def univ(self, n):
        return self.cls == 0x00 and self.num == n


def parse_all(data):
    """Every element of data; BerError when one does not fit."""
    out, pos = [], 0
    data = bytes(data)
    while pos < len(data):
        start = pos
        first = data[pos]
        pos += 1
        num = first & 0x1F
        if num == 0x1F:
            num = 0
            while True:
                if pos >= len(data):
                    raise BerError("tag cut short")
                b = data[pos]
                pos += 1
                num = (num << 7) | (b & 0x7F)
                if not b & 0x80:
                    break
        if pos >= len(data):
            raise BerError("length missing")
        length = data[pos]
        pos += 1
        if length & 0x80:
            n = length & 0x7F
            if n == 0 or n > 4 or pos + n > len(data):
                raise BerError("length form")
            length = int.from_bytes(data[pos:pos + n], "big")
            pos += n
        if pos + length > len(data):
            raise BerError("content longer than its container")
        out.append(Elem(first & 0xC0, bool(first & 0x20), num, data[pos:pos + length], data[start:pos + length]))
        pos += length
    return out


def parse_one(data):
    elems = parse_all(data)
    if len(elems) != 1:
        raise BerError("not exactly one element")
    return elems[0]


def length_octets(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tag_octets(cls_cons, num):
    if num < 0x1F:
        return bytes([cls_cons | num])
    parts = [num & 0x7F]
    num >>= 7
    while num:
        parts.insert(0, 0x80 | (num & 0x7F))
        num >>= 7
    return bytes([cls_cons | 0x1F] + parts)


def tlv(tag, content=b""):
    """tag: the identifier octet, or (class|constructed, number) for any number."""
    content = bytes(content)
    head = bytes([tag]) if isinstance(tag, int) else tag_octets(*tag)
    return head + length_octets(len(content)) + content


def ctx(n, content=b"", cons=True):
    return tlv((0xA0 if cons else 0x80, n), content)


def int_content(v):
    n = 1
    while not -(1 << (8 * n - 1)) <= v < (1 << (8 * n - 1)):
        n += 1
    return (v & ((1 << (8 * n)) - 1)).to_bytes(n, "big")


def uint_content(v):
    body = v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")
    return b"\x00" + body if body[0] & 0x80 else body


def int_of(content):
    if not content or len(content) > 8:
        raise BerError("integer size")
    return int.from_bytes(content, "big", signed=True)


def uint_of(content):
    if not content or content[0] & 0x80:
        raise BerError("unsigned sign")
    return int.from_bytes(content, "big")


# ---- Data tags ----------------------------------------------------------------------------------

ARRAY, STRUCTURE, BOOLEAN, BITSTRING, INTEGER, UNSIGNED, FLOAT = 0xA1, 0xA2, 0x83, 0x84, 0x85, 0x86, 0x87
OCTETS, VISIBLE, GENTIME, BINTIME, BCD, OBJID, MMSSTRING, UTCTIME = 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8F, 0x90, 0x91

KINDS = {
    "bool": BOOLEAN, "bitString": BITSTRING, "integer": INTEGER, "unsigned": UNSIGNED, "floating": FLOAT,
    "octetString": OCTETS, "visibleString": VISIBLE, "generalizedTime": GENTIME, "binaryTime": BINTIME,
    "bcd": BCD, "objectId": OBJID, "mmsString": MMSSTRING, "utcTime": UTCTIME,
}


def bits_token(bits):
    """A bit string Data token of the given '0'/'1' text."""
    content = bytearray(1 + (len(bits) + 7) // 8)
    content[0] = (8 - len(bits) % 8) % 8
    for i, b in enumerate(bits):
        if b == "1":
            content[1 + i // 8] |= 0x80 >> (i % 8)
    return tlv(BITSTRING, content)


def bits_of(content):
    """The '0'/'1' text of a bit string's content."""
    if not content or content[0] > 7:
        raise BerError("bit string")
    count = (len(content) - 1) * 8 - content[0]
    return "".join("1" if content[1 + i // 8] & (0x80 >> (i % 8)) else "0" for i in range(count))


# ---- type specifications ------------------------------------------------------------------------

class TypeSpec:
    def __init__(self, kind, size=0):
        self.kind, self.size = kind, size
        self.elements, self.element, self.components = 0, None, []


def parse_leaf_spec(spec):
    """'integer 8 = 1' -> (TypeSpec, value text or '')."""
    head, _, value = spec.partition("=")
    words = head.split()
    if not words or words[0] not in KINDS:
        raise ValueError("no type: " + spec)
    t = TypeSpec(words[0])
    if len(words) > 1:
        t.size = int(words[1])
    elif t.kind == "floating":
        t.size = 32
    elif t.kind == "binaryTime":
        t.size = 6
    if len(words) > 2:
        raise ValueError("no type: " + spec)
    return t, value.strip() if "=" in spec else ""


def encode_type(t):
    if t.kind == "array":
        return tlv(0xA1, tlv(0x81, uint_content(t.elements)) + tlv(0xA2, encode_type(t.element)))
    if t.kind == "structure":
        comps = b""
        for name, ct in t.components:
            comps += tlv(0x30, (tlv(0x80, name.encode()) if name else b"") + tlv(0xA1, encode_type(ct)))
        return tlv(0xA2, tlv(0xA1, comps))
    tag = {"floating": 0xA7}.get(t.kind, KINDS[t.kind])
    if t.kind in ("bool", "generalizedTime", "objectId", "utcTime"):
        return tlv(tag)
    if t.kind == "binaryTime":
        return tlv(tag, b"\xff" if t.size == 6 else b"\x00")
    if t.kind == "floating":
        return tlv(tag, tlv(0x02, int_content(t.size)) + tlv(0x02, int_content(8)))
    return tlv(tag, int_content(t.size))


def default_data(t):
    if t.kind == "array":
        return tlv(ARRAY, b"".join(default_data(t.element) for _ in range(t.elements)))
    if t.kind == "structure":
        return tlv(STRUCTURE, b"".join(default_data(ct) for _, ct in t.components))
    tag = KINDS[t.kind]
    if t.kind == "bool":
        return tlv(tag, b"\x00")
    if t.kind == "bitString":
        return bits_token("0" * abs(t.size))
    if t.kind in ("integer", "unsigned", "bcd"):
        return tlv(tag, b"\x00")
    if t.kind == "floating":
        return tlv(tag, bytes([11] + [0] * 8) if t.size == 64 else bytes([8, 0, 0, 0, 0]))
    if t.kind == "octetString":
        return tlv(tag, bytes(max(t.size, 0)))
    if t.kind == "binaryTime":
        return tlv(tag, bytes(6 if t.size == 6 else 4))
    if t.kind == "utcTime":
        return tlv(tag, bytes(8))
    if t.kind == "objectId":
        return tlv(tag, b"\x2b")
    return tlv(tag)


def fits(data, t):
    """Whether one Data token is a value of the type."""
    try:
        e = parse_one(data)
    except BerError:
        return False
    tag = {"array": ARRAY, "structure": STRUCTURE}.get(t.kind) or KINDS[t.kind]
    if e.raw[0] != tag:
        return False
    c = e.content

    def within(n):
        return n == t.size or t.size == 0 if t.size >= 0 else n <= -t.size

    try:
        if t.kind in ("array", "structure"):
            parts = parse_all(c)
            if t.kind == "array":
                return len(parts) == t.elements and all(fits(p.raw, t.element) for p in parts)
            return len(parts) == len(t.components) and all(fits(p.raw, ct) for p, (_, ct) in zip(parts, t.components))
        if t.kind == "bitString":
            return bool(c) and c[0] <= 7 and within((len(c) - 1) * 8 - c[0])
        if t.kind in ("octetString", "visibleString", "mmsString"):
            return within(len(c))
        if t.kind == "bool":
            return len(c) == 1
        if t.kind == "floating":
            return len(c) in (5, 9)
        if t.kind == "utcTime":
            return len(c) == 8
        if t.kind == "binaryTime":
            return len(c) in (4, 6)
        if t.kind == "integer":
            v = int_of(c)
            return t.size <= 0 or t.size >= 64 or -(1 << (t.size - 1)) <= v < (1 << (t.size - 1))
        if t.kind == "unsigned":
            v = uint_of(c)
            return t.size <= 0 or t.size >= 64 or v < (1 << t.size)
    except BerError:
        return False
    return True


# ---- value texts ----------------------------------------------------------------------------------

def _days_in_month(year, month):
    return calendar.monthrange(year, month)[1]


def format_utc(seconds, fraction, quality):
    ms = ((fraction & 0xFFFFFF) * 1000 + (1 << 23)) >> 24
    if ms >= 1000:
        ms -= 1000
        seconds += 1
    t = time.gmtime(seconds)
    bits = "".join("1" if quality & (0x80 >> i) else "0" for i in range(8))
    return "(u%02d/%02d/%04d_%02d:%02d:%02d.%03d,[%s])" % (t.tm_mon, t.tm_mday, t.tm_year, t.tm_hour, t.tm_min,
                                                         t.tm_sec, ms, bits)


def format_binary_time(ms, days):
    t = time.gmtime((days + 5113) * 86400)  # 1984-01-01 is day 5113 after 1970-01-01
    return "%02d/%02d/%04d_%02d:%02d:%02d.%03d" % (t.tm_mon, t.tm_mday, t.tm_year, ms // 3600000, ms // 60000 % 60,
                                                  ms // 1000 % 60, ms % 1000)


def decode_text(data):
    """The value text of one Data token (the forms the daemon's codec writes)."""
    e = parse_one(data)
    tag, c = e.raw[0], e.content
    if tag in (ARRAY, STRUCTURE):
        inner = ",".join(decode_text(p.raw) for p in parse_all(c))
        return ("<%s>" if tag == ARRAY else "{%s}") % inner
    if tag == BOOLEAN:
        return "T" if c[0] else "F"
    if tag == BITSTRING:
        return "[" + bits_of(c) + "]"
    if tag == INTEGER:
        return "%d" % int_of(c)
    if tag == UNSIGNED:
        return "+%d" % int.from_bytes(c, "big")
    if tag == FLOAT:
        value = struct.unpack(">f", c[1:5])[0] if len(c) == 5 else struct.unpack(">d", c[1:9])[0]
        return "f%e" % value
    if tag == OCTETS:
        return "'" + c.hex() + "'"
    if tag == VISIBLE:
        return '"' + c.decode("latin-1") + '"'
    if tag == GENTIME:
        return "#" + c.decode("latin-1") + "#"
    if tag == MMSSTRING:
        return "`" + c.decode("latin-1") + "`"
    if tag == BINTIME:
        return "(" + format_binary_time(int.from_bytes(c[:4], "big"), int.from_bytes(c[4:6], "big") if len(c) == 6 else 0) + ")"
    if tag == BCD:
        return "!%d" % int_of(c)
    if tag == UTCTIME:
        return format_utc(int.from_bytes(c[:4], "big"), int.from_bytes(c[4:7], "big"), c[7])
    return "unknown tag: %d\n" % tag


def _split_elements(text):
    """Top-level elements of a comma separated list, delimiters respected."""
    out, i, n = [], 0, len(text)
    while i < n:
        start = i
        ch = text[i]
        closers = {"{": "}", '"': '"', "#": "#", "'": "'", "`": "`", "[": "]", "(": ")"}
        if ch == "{":
            level = 0
            while i < n:
                if text[i] == "{":
                    level += 1
                elif text[i] == "}":
                    level -= 1
                    if level == 0:
                        break
                i += 1
            if i >= n:
                raise ValueError("unclosed structure")
            i += 1
        elif ch in closers:
            end = text.find(closers[ch], i + 1)
            if end < 0:
                raise ValueError("unclosed " + ch)
            i = end + 1
        elif ch in "uU" and i + 1 < n and text[i + 1] == "(":
            end = text.find(")", i + 2)
            if end < 0:
                raise ValueError("unclosed time")
            i = end + 1
        else:
            while i < n and text[i] != ",":
                i += 1
        out.append(text[start:i])
        if i < n:
            if text[i] != ",":
                raise ValueError("no comma after " + text[start:i])
            i += 1
    return out


def _parse_utc(text, now):
    body = text
    if body[:2] in ("u(", "U("):
        body = body[2:-1]
    elif body.startswith("("):
        body = body[1:-1]
    quality = 0
    if "," in body:
        body, q = body.split(",", 1)
        q = q.strip("[]")
        for i, b in enumerate(q):
            if b == "1":
                quality |= 0x80 >> i
    body = body.strip().lstrip("uU")
    if body in ("now", "NOW", "today", "TODAY"):
        seconds, fraction = int(now), int((now % 1) * (1 << 24))
    elif "/" in body:
        date, _, clock = body.partition("_")
        month, day, year = (int(x) for x in date.split("/"))
        hour = minute = second = 0
        frac = 0.0
        if clock:
            parts = clock.split(":")
            hour = int(parts[0])
            minute = int(parts[1]) if len(parts) > 1 else 0
            if len(parts) > 2:
                sec = parts[2]
                if "." in sec:
                    sec, f = sec.split(".")
                    frac = float("0." + f) if f else 0.0
                second = int(sec)
        if not 1 <= month <= 12 or not 1 <= day <= _days_in_month(year, month):
            raise ValueError("date")
        seconds = calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))
        fraction = min(int(math.floor(frac * 16777216.0 + 0.5)), 16777215)
    else:
        whole, _, f = body.partition(".")
        seconds = int(whole)
        fraction = min(int(math.floor(float("0." + f) * 16777216.0 + 0.5)), 16777215) if f else 0
    return tlv(UTCTIME, seconds.to_bytes(4, "big") + fraction.to_bytes(3, "big") + bytes([quality]))


def encode_text(text, now=None):
    """One Data token of a value text; ValueError when it is not one."""
    now = time.time() if now is None else now
    elements = _split_elements(text)
    if len(elements) != 1:
        raise ValueError("not one value: " + text)
    return _encode_element(elements[0], now)


def _encode_element(e, now):
    if not e:
        raise ValueError("empty element")
    ch = e[0]
    if ch == "{":
        inner = e[1:-1]
        return tlv(STRUCTURE, b"".join(_encode_element(x, now) for x in _split_elements(inner)) if inner else b"")
    if e == "T":
        return tlv(BOOLEAN, b"\xff")
    if e == "F":
        return tlv(BOOLEAN, b"\x00")
    if ch == "[":
        bits = e[1:-1]
        if any(b not in "01" for b in bits):
            raise ValueError("bits")
        return bits_token(bits)
    if ch == "+":
        return tlv(UNSIGNED, uint_content(int(e[1:])))
    if ch == "f":
        return tlv(FLOAT, b"\x08" + struct.pack(">f", float(e[1:])))
    if ch == "'":
        return tlv(OCTETS, bytes.fromhex(e[1:-1]))
    if ch == '"':
        return tlv(VISIBLE, e[1:-1].encode("latin-1"))
    if ch == "#":
        return tlv(GENTIME, e[1:-1].encode("latin-1"))
    if ch == "`":
        return tlv(MMSSTRING, e[1:-1].encode("latin-1"))
    if ch == "!":
        return tlv(BCD, int_content(int(e[1:])))
    if e == "t":
        return _parse_utc("now", now)
    if ch == "(" or e[:2] in ("u(", "U("):
        return _parse_utc(e, now)
    return tlv(INTEGER, int_content(int(e)))
