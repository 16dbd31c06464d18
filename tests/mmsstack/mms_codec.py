"""MMS PDUs as the test IED reads and writes them (ISO 9506-2 encodings), and its confirmed
services: each request is decoded here and handed to the IED (ied_engine.Ied)."""
import ied_values as v

SERVICE_NAMES = {
    1: "getnamelist", 2: "identify", 4: "read", 5: "write", 6: "getvariableaccessattributes",
    11: "definelist", 12: "getlistattributes", 13: "deletelist", 72: "fileopen", 73: "fileread",
    74: "fileclose", 76: "filedelete", 77: "filedirectory",
}
CLASS_NAMES = {0: "named-variable", 2: "named-variable-list", 8: "journal", 9: "domain"}
SERVICES_SUPPORTED = bytes([0x03, 0x6E, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xED, 0x10])


def object_name(name):
    domain, item = name
    if domain == "@":
        return v.ctx(2, item.encode(), False)
    if not domain:
        return v.ctx(0, item.encode(), False)
    return v.ctx(1, v.tlv(0x1A, domain.encode()) + v.tlv(0x1A, item.encode()))


def decode_object_name(e):
    if e.ctx(0) and not e.cons:
        return ("", e.content.decode("latin-1"))
    if e.ctx(2) and not e.cons:
        return ("@", e.content.decode("latin-1"))
    if e.ctx(1) and e.cons:
        parts = v.parse_all(e.content)
        if len(parts) == 2 and all(p.univ(26) for p in parts):
            return (parts[0].content.decode("latin-1"), parts[1].content.decode("latin-1"))
    raise v.BerError("object name")


def decode_variables(content):
    """A listOfVariable: the object name of each entry."""
    names = []
    for entry in v.parse_all(content):
        parts = v.parse_all(entry.content)
        if not entry.univ(16) or not parts or not parts[0].ctx(0):
            raise v.BerError("variable specification")
        names.append(decode_object_name(v.parse_one(parts[0].content)))
    return names


def decode_file_name(content):
    return "".join(p.content.decode("latin-1") for p in v.parse_all(content))


def initiate_response(max_pdu, outstanding):
    detail = v.ctx(0, b"\x01", False) + v.ctx(1, b"\x05\xf1\x00", False) + v.ctx(2, SERVICES_SUPPORTED, False)
    return v.ctx(9, v.ctx(0, v.int_content(max_pdu), False) + v.ctx(1, v.int_content(outstanding), False) +
                 v.ctx(2, v.int_content(outstanding), False) + v.ctx(3, b"\x0a", False) + v.ctx(4, detail))


def decode_initiate_request(content):
    fields = {}
    for e in v.parse_all(content):
        if e.cls == 0x80 and not e.cons:
            fields[e.num] = v.int_of(e.content)
    return fields


def confirmed_response(invoke, service_element):
    return v.ctx(1, v.tlv(0x02, v.uint_content(invoke)) + service_element)


def confirmed_error(invoke, error_class, code):
    return v.ctx(2, v.ctx(0, v.uint_content(invoke), False) +
                 v.ctx(2, v.ctx(0, v.ctx(error_class, v.int_content(code), False))))


def reject(invoke, kind, reason):
    return v.ctx(4, (v.ctx(0, v.uint_content(invoke), False) if invoke is not None else b"") +
                 v.ctx(kind, v.int_content(reason), False))


def describe(service, e):
    """A short text of a request for the IED's log."""
    try:
        if service == 1:
            parts = v.parse_all(e.content)
            cls = v.int_of(v.parse_one(parts[0].content).content)
            scope = v.parse_one(parts[1].content)
            where = {0: "vmd", 1: "domain " + scope.content.decode("latin-1"), 2: "association"}.get(scope.num, "?")
            return "%s %s" % (CLASS_NAMES.get(cls, str(cls)), where)
        if service in (4, 5):
            spec = v.parse_all(e.content)[0]
            if service == 4:
                spec = v.parse_one(spec.content)
            return " ".join(("/".join(n) if n[0] else n[1]) for n in decode_variables(spec.content))
    except (v.BerError, IndexError):
        return "(undecodable)"
    return ""


def serve(ied, a, service, e, after):
    """The response's service element of one confirmed request; raises ServiceError or BerError."""
    c = e.content
    if service == 2:
        return ied.identify(a)
    if service == 1:
        parts = v.parse_all(c)
        object_class = v.int_of(v.parse_one(parts[0].content).content)
        scope = v.parse_one(parts[1].content)
        after_name = next((p.content.decode("latin-1") for p in parts[2:] if p.ctx(2)), "")
        scope_name = {0: "vmd", 1: "domain", 2: "aa"}[scope.num]
        return ied.get_name_list(a, object_class, scope_name, scope.content.decode("latin-1"), after_name)
    if service == 4:
        spec = next(p for p in v.parse_all(c) if p.ctx(1))
        inner = v.parse_one(spec.content)
        if not inner.ctx(0):
            raise v.BerError("read of a named list")
        return ied.read(a, decode_variables(inner.content))
    if service == 5:
        spec, data = v.parse_all(c)
        names = decode_variables(spec.content)
        values = [d.raw for d in v.parse_all(data.content)]
        if len(names) != len(values):
            raise v.BerError("write with %d variables and %d values" % (len(names), len(values)))
        return ied.write(a, names, values, after)
    if service == 6:
        return ied.get_variable_access_attributes(a, decode_object_name(v.parse_one(v.parse_one(c).content)))
    if service == 11:
        name_elem, members = v.parse_all(c)
        return ied.define_list(a, decode_object_name(name_elem), decode_variables(members.content))
    if service == 12:
        return ied.get_list_attributes(a, decode_object_name(v.parse_one(c)))
    if service == 13:
        names = next(p for p in v.parse_all(c) if p.ctx(1))
        return ied.delete_list(a, decode_object_name(v.parse_one(names.content)))
    if service == 77:
        parts = {p.num: p for p in v.parse_all(c)}
        path = decode_file_name(parts[0].content) if 0 in parts else ""
        after_name = decode_file_name(parts[1].content) if 1 in parts else ""
        return ied.file_directory(a, path, after_name)
    if service == 72:
        parts = {p.num: p for p in v.parse_all(c)}
        return ied.file_open(a, decode_file_name(parts[0].content), v.uint_of(parts[1].content))
    if service == 73:
        return ied.file_read(a, v.int_of(c))
    if service == 74:
        return ied.file_close(a, v.int_of(c))
    if service == 76:
        return ied.file_delete(a, decode_file_name(c))
    raise KeyError(service)
