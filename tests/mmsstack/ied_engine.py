"""What the test IED does for its associations: names, values, data sets, files, report control
blocks and control objects, the way the simulated IED of the MMS layer does them, so that the
same tests hold for both. Services return the confirmed response's service element, raise
ServiceError, or return None when an injected time-out leaves the request unanswered."""
import os
import time
from collections import deque

import ied_values as v
from ied_model import assign, data_of, fault_number, leaves, name_text, parse_name, type_of

DATA_CHANGE, QUALITY_CHANGE, DATA_UPDATE, INTEGRITY, GI = 1, 2, 3, 4, 5
OBJECT_NON_EXISTENT, ACCESS_DENIED, TEMPORARILY_UNAVAILABLE = 10, 3, 2
TYPE_INCONSISTENT, ATTRIBUTE_INCONSISTENT, ACCESS_UNSUPPORTED, VALUE_INVALID = 7, 8, 9, 11
ADD_CAUSE_NOT_SUPPORTED, ADD_CAUSE_NOT_SELECTED = 1, 18
# An injected access error is one of the DataAccessError codes (0 object-invalidated to 11
# object-value-invalid).
is_access_error = lambda text: fault_number(text, 0, VALUE_INVALID) is not None


class ServiceError(Exception):
    def __init__(self, error_class, code):
        super().__init__("service error %d/%d" % (error_class, code))
        self.error_class, self.code = error_class, code


def definition_error():
    return ServiceError(2, 1)  # definition: object-undefined


def file_error():
    return ServiceError(11, 7)  # file: file-non-existent


class Association:
    """What one association holds: its lists, selections, open files and the way to its peer."""

    def __init__(self, origin, send):
        self.origin, self.send = origin, send
        self.lists, self.selected, self.files = {}, set(), {}
        self.next_frsm = 1
        self.max_pdu = 65000


class RcbRun:
    def __init__(self, rcb, node):
        self.rcb, self.node = rcb, node
        self.owner, self.enabled = None, False
        self.sq_num, self.pending, self.pending_since = 0, {}, 0.0
        self.next_integrity, self.buffer, self.overflow, self.entries = 0.0, deque(), False, 0


def leaf_bool(node):
    try:
        return bool(v.parse_one(node.value).content[0])
    except (v.BerError, IndexError, AttributeError):
        return False


def leaf_unsigned(node):
    try:
        return int.from_bytes(v.parse_one(node.value).content, "big")
    except (v.BerError, AttributeError):
        return 0


def leaf_bits(node):
    """Bit n of the bit string as (value >> n) & 1."""
    try:
        bits = v.bits_of(v.parse_one(node.value).content)
    except (v.BerError, AttributeError):
        return 0
    return sum(1 << i for i, b in enumerate(bits[:32]) if b == "1")


def leaf_string(node):
    try:
        return v.parse_one(node.value).content.decode("latin-1")
    except (v.BerError, AttributeError):
        return ""


class Ied:
    def __init__(self, model, state, log):
        self.model, self.state, self.log = model, state, log
        self.data_sets = dict(model.data_sets)
        self.runs = [RcbRun(r, model.find((r.domain, r.item))) for r in model.rcbs]
        self.entry_counter = 0
        self.catch_up()

    # ---- the state directory ----------------------------------------------------------------------

    def catch_up(self):
        entries = self.state.read_new()
        for origin, kind, name, rest in entries:
            self.apply(kind, parse_name(name), rest)
        if entries:
            self.flush_reports(True)

    def apply(self, kind, name, rest):
        if name is None or name[0] in ("", "@"):
            return
        if kind in ("set", "setber"):
            node = self.model.find(name)
            if node is None:
                return
            try:
                data = bytes.fromhex(rest) if kind == "setber" else v.encode_text(rest)
            except ValueError:
                return
            if v.fits(data, type_of(node)):
                self.set_value(name[0], node, data)
        elif kind == "define":
            members = [parse_name(m) for m in rest.split()]
            self.data_sets[name] = [[m for m in members if m], True]
        elif kind == "delete":
            self.data_sets.pop(name, None)

    def set_value(self, domain, node, data):
        before = [(leaf, leaf.value) for leaf in leaves(node)]
        assign(node, data)
        for leaf, old in before:
            if leaf.value != old:
                self.leaf_changed(domain, leaf)

    def fault(self, kind, target, accepts=None):
        return self.state.take_fault(kind, target, accepts)

    # ---- association --------------------------------------------------------------------------------

    def release(self, a):
        for run in self.runs:
            if run.owner is not a:
                continue
            run.node.child("RptEna").value = v.tlv(v.BOOLEAN, b"\x00")
            if not run.rcb.buffered:
                run.node.child("Resv").value = v.tlv(v.BOOLEAN, b"\x00")
            run.owner, run.enabled = None, False
            run.pending.clear()
            run.buffer.clear()
            run.overflow = False
        a.lists.clear()
        a.selected.clear()
        a.files.clear()

    def identify(self, a):
        vendor, model, revision = self.model.identity
        return v.ctx(2, v.ctx(0, vendor.encode(), False) + v.ctx(1, model.encode(), False) +
                     v.ctx(2, revision.encode(), False))

    # ---- names --------------------------------------------------------------------------------------

    def get_name_list(self, a, object_class, scope, domain, after):
        names = []
        if object_class == 9 and scope == "vmd":
            names = list(self.model.domains)
        elif scope == "domain" and domain not in self.model.domains:
            raise definition_error()
        elif object_class == 0 and scope == "domain":
            names = self.model.variable_names(domain)
        elif object_class == 2 and scope == "domain":
            names = [item for (d, item) in self.data_sets if d == domain]
        elif object_class == 2 and scope == "aa":
            names = [item for (_, item) in a.lists]
        names.sort()
        if after:
            names = [n for n in names if n > after]
        more = len(names) > self.model.names_per_response
        names = names[:self.model.names_per_response]
        return v.ctx(1, v.ctx(0, b"".join(v.tlv(0x1A, n.encode()) for n in names)) +
                     v.ctx(1, b"\xff" if more else b"\x00", False))

    # ---- variables ----------------------------------------------------------------------------------

    def read_one(self, a, name):
        code = self.fault("access-error", name_text(name), is_access_error)
        if code is not None:
            return v.tlv(0x80, v.int_content(int(code)))
        node = self.model.find(name) if name[0] not in ("", "@") else None
        if node is None:
            return v.tlv(0x80, bytes([OBJECT_NON_EXISTENT]))
        control = self.model.control_of(*name)
        if control and name[1] == control.item + "$SBO":
            return self.read_select(a, control, name)
        return data_of(node)

    def read(self, a, names):
        return v.ctx(4, v.ctx(1, b"".join(self.read_one(a, n) for n in names)))

    def write_one(self, a, name, data, after):
        code = self.fault("access-error", name_text(name), is_access_error)
        if code is not None:
            return int(code)
        node = self.model.find(name) if name[0] not in ("", "@") else None
        if node is None:
            return OBJECT_NON_EXISTENT
        if not v.fits(data, type_of(node)):
            return TYPE_INCONSISTENT
        domain, item = name
        rcb = self.model.rcb_of(domain, item)
        if rcb is not None:
            if item == rcb.item:
                return ACCESS_UNSUPPORTED
            run = next(r for r in self.runs if r.rcb is rcb)
            return self.write_rcb(a, run, item[len(rcb.item) + 1:], name, data)
        control = self.model.control_of(domain, item)
        if control is not None:
            return self.write_control(a, control, name, data, after)
        fc = item.split("$")[1][:2] if "$" in item else ""
        if fc in ("ST", "MX", ""):
            return ACCESS_DENIED
        self.set_value(domain, node, data)
        self.state.record(a.origin, "write", name_text(name), v.decode_text(data))
        return -1

    def write(self, a, names, datas, after):
        if self.operate_unanswered(a, names):
            return None  # the whole write goes unanswered
        results = b""
        for name, data in zip(names, datas):
            code = self.write_one(a, name, data, after)
            self.flush_reports(True)
            results += v.ctx(1, b"", False) if code < 0 else v.tlv(0x80, v.int_content(code))
        return v.ctx(5, results)

    def get_variable_access_attributes(self, a, name):
        node = self.model.find(name) if name[0] not in ("", "@") else None
        if node is None:
            raise definition_error()
        return v.ctx(6, v.ctx(0, b"\x00", False) + v.ctx(2, v.encode_type(type_of(node))))

    # ---- named variable lists -----------------------------------------------------------------------

    def _list(self, a, name):
        return a.lists.get(name) if name[0] == "@" else self.data_sets.get(name)

    def define_list(self, a, name, members):
        ok = name[0] != "" and self._list(a, name) is None and members
        if name[0] not in ("", "@"):
            ok = ok and name[0] in self.model.domains
        ok = ok and all(m[0] not in ("", "@") and self.model.find(m) is not None for m in members)
        if not ok:
            raise definition_error()
        if name[0] == "@":
            a.lists[name] = [list(members), True]
        else:
            self.data_sets[name] = [list(members), True]
        return v.ctx(11, b"", False)

    def delete_list(self, a, name):
        matched = deleted = 0
        entry = self._list(a, name)
        if entry is not None:
            matched = 1
            in_use = any(r.enabled and self.data_set_of(leaf_string(r.node.child("DatSet"))) is entry for r in self.runs)
            if entry[1] and not in_use:
                deleted = 1
                (a.lists if name[0] == "@" else self.data_sets).pop(name)
        return v.ctx(13, v.ctx(0, v.uint_content(matched), False) + v.ctx(1, v.uint_content(deleted), False))

    def get_list_attributes(self, a, name):
        entry = self._list(a, name)
        if entry is None:
            raise definition_error()
        from mms_codec import object_name
        members = b"".join(v.tlv(0x30, v.ctx(0, object_name(m))) for m in entry[0])
        return v.ctx(12, v.ctx(0, b"\xff" if entry[1] else b"\x00", False) + v.ctx(1, members))

    def data_set_of(self, reference):
        name = parse_name(reference)
        if name is None:
            return None
        return self._list(None, name) if name[0] != "@" else None

    # ---- files --------------------------------------------------------------------------------------

    def _path(self, name):
        if "\\" in name or "\0" in name:
            return None
        parts = [p for p in name.split("/") if p]
        if ".." in parts:
            return None
        return os.path.join(self.state.files, *parts) if parts else self.state.files

    def _entry(self, path, name):
        size = os.path.getsize(path)
        stamp = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(os.stat(path).st_mtime)).encode()
        return v.tlv(0x30, v.ctx(0, v.tlv(0x19, name.encode())) +
                     v.ctx(1, v.ctx(0, v.uint_content(size), False) + v.ctx(1, stamp, False)))

    def file_directory(self, a, path, after):
        where = self._path(path)
        entries = []
        if where is not None and os.path.isfile(where):
            entries.append(path)
        elif where is not None and os.path.isdir(where):
            for root, _, files in os.walk(where):
                for f in files:
                    entries.append(os.path.relpath(os.path.join(root, f), self.state.files).replace(os.sep, "/"))
        else:
            raise file_error()
        entries.sort()
        listed, more = [], False
        for e in entries:
            if after and e <= after:
                continue
            if len(listed) == self.model.files_per_response:
                more = True
                break
            listed.append(e)
        body = b"".join(self._entry(self._path(e) if e != path else where, e) for e in listed)
        return v.ctx(77, v.ctx(0, v.tlv(0x30, body)) + v.ctx(1, b"\xff" if more else b"\x00", False))

    def file_open(self, a, name, position):
        where = self._path(name) if name else None
        if where is None or not os.path.isfile(where):
            raise file_error()
        with open(where, "rb") as f:
            content = f.read()
        frsm = a.next_frsm
        a.next_frsm += 1
        a.files[frsm] = [content, min(position, len(content))]
        stamp = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(os.stat(where).st_mtime)).encode()
        return v.ctx(72, v.ctx(0, v.int_content(frsm), False) +
                     v.ctx(1, v.ctx(0, v.uint_content(len(content)), False) + v.ctx(1, stamp, False)))

    def file_read(self, a, frsm):
        if frsm not in a.files:
            raise file_error()
        entry = a.files[frsm]
        content, pos = entry
        chunk = content[pos:pos + self.model.file_chunk]
        entry[1] = pos + len(chunk)
        more = entry[1] < len(content)
        return v.ctx(73, v.ctx(0, chunk, False) + v.ctx(1, b"\xff" if more else b"\x00", False))

    def file_close(self, a, frsm):
        if a.files.pop(frsm, None) is None:
            raise file_error()
        return v.ctx(74, b"", False)

    def file_delete(self, a, name):
        where = self._path(name) if name else None
        if where is None or not os.path.isfile(where):
            raise file_error()
        os.remove(where)
        self.state.record(a.origin, "file-delete", name, "")
        return v.ctx(76, b"", False)

    # ---- report control blocks and controls (ied_reports.py) ------------------------------------------

    from ied_reports import (write_rcb, leaf_changed, flush_reports, all_members, build_report, deliver,
                             send_report, read_select, write_control, send_last_appl_error, operate_unanswered,
                             tick)
