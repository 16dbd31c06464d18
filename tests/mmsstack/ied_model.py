"""The test IED's model: logical devices of a model file (the simulated IED's format, see
src/mmsstack/README.md) as a tree of named nodes, its data sets, report control blocks, control
objects and files, and the state directory that sim_ied.py drives (journal, faults, writes)."""
import contextlib
import fcntl
import json
import os
import re

from ied_values import (STRUCTURE, TypeSpec, default_data, encode_text, fits, parse_all, parse_leaf_spec, tlv)


class ModelError(Exception):
    pass


class Node:
    __slots__ = ("name", "item", "structure", "type", "value", "trigger", "children")

    def __init__(self, name, item, structure=False):
        self.name, self.item, self.structure = name, item, structure
        self.type, self.value, self.trigger, self.children = None, b"", None, []

    def child(self, name):
        for c in self.children:
            if c.name == name:
                return c
        return None


def _trigger(fc, name):
    if fc not in ("ST", "MX"):
        return None
    return {"q": "quality", "t": None}.get(name, "data")


def make_leaf(name, item, spec, fc):
    node = Node(name, item)
    try:
        node.type, text = parse_leaf_spec(spec)
        node.value = encode_text(text) if text else default_data(node.type)
    except ValueError as e:
        raise ModelError("attribute %s: %s" % (item, e))
    if not fits(node.value, node.type):
        raise ModelError("attribute %s cannot hold %s" % (item, text))
    node.trigger = _trigger(fc, name)
    return node


def make_node(name, item, spec, fc):
    if isinstance(spec, str):
        return make_leaf(name, item, spec, fc)
    if "$array" in spec:
        node = Node(name, item)
        element, _ = parse_leaf_spec(spec.get("$of", ""))
        node.type = TypeSpec("array")
        node.type.elements, node.type.element = int(spec["$array"]), element
        node.value = default_data(node.type)
        return node
    node = Node(name, item, structure=True)
    for child, child_spec in spec.items():
        node.children.append(make_node(child, item + "$" + child, child_spec, fc))
    return node


def type_of(node):
    if not node.structure:
        return node.type
    t = TypeSpec("structure")
    t.components = [(c.name, type_of(c)) for c in node.children]
    return t


def data_of(node):
    if not node.structure:
        return node.value
    return tlv(STRUCTURE, b"".join(data_of(c) for c in node.children))


def leaves(node):
    if not node.structure:
        return [node]
    return [leaf for c in node.children for leaf in leaves(c)]


def assign(node, data):
    """Stores a value that fits the node's type into its leaves."""
    if not node.structure:
        node.value = bytes(data)
        return
    for c, part in zip(node.children, parse_all(parse_all(data)[0].content)):
        assign(c, part.raw)


def parse_name(text):
    """'LD/item' -> ('LD', 'item'); '@name' -> ('@', 'name'); 'name' -> ('', 'name'); None when empty."""
    if not text:
        return None
    if text.startswith("@"):
        return ("@", text[1:]) if len(text) > 1 else None
    if "/" not in text:
        return ("", text)
    domain, _, item = text.partition("/")
    return (domain, item) if domain and item else None


def name_text(name):
    domain, item = name
    return "@" + item if domain == "@" else item if not domain else domain + "/" + item


class Rcb:
    def __init__(self, domain, item, buffered, buffer_size):
        self.domain, self.item, self.buffered, self.buffer_size = domain, item, buffered, buffer_size


class Control:
    def __init__(self, domain, item, ctl_model, status):
        self.domain, self.item, self.ctl_model, self.status = domain, item, ctl_model, status


class Model:
    def __init__(self, path):
        try:
            with open(path) as f:
                j = json.load(f)
        except (OSError, ValueError) as e:
            raise ModelError("cannot read %s: %s" % (path, e))
        self.edition = j.get("edition", 2)
        ident = j.get("identity", {})
        self.identity = (ident.get("vendor", "lumox"), ident.get("model", "simulated IED"), ident.get("revision", "1"))
        self.names_per_response = max(1, j.get("namesPerResponse", 20))
        self.files_per_response = max(1, j.get("filesPerResponse", 10))
        self.file_chunk = max(1, j.get("fileChunk", 8000))
        self.domains = {}
        for ld, nodes in j.get("devices", {}).items():
            domain = Node(ld, "", structure=True)
            for ln, fcs in nodes.items():
                node = Node(ln, ln, structure=True)
                for fc, objects in fcs.items():
                    node.children.append(make_node(fc, ln + "$" + fc, objects, fc))
                domain.children.append(node)
            self.domains[ld] = domain
        self.data_sets = {}  # (domain, item) -> [members, deletable]
        for ref, members in j.get("dataSets", {}).items():
            name = parse_name(ref)
            parsed = [parse_name(m) for m in members]
            if any(m is None or self.find(m) is None for m in parsed):
                raise ModelError("data set " + ref)
            self.data_sets[name] = [parsed, False]
        self.rcbs = []
        for ref, spec in j.get("reports", {}).items():
            self._add_rcb(ref, spec)
        self.controls = []
        for ref, spec in j.get("controls", {}).items():
            self._add_control(ref, spec)
        self.files = {}
        for name, spec in j.get("files", {}).items():
            if isinstance(spec, str):
                self.files[name] = spec.encode()
            else:
                self.files[name] = bytes((i * 7 + 3) & 0xFF for i in range(spec.get("size", 0)))

    def _ensure(self, domain, item):
        node = self.domains[domain]
        path = ""
        for part in item.split("$"):
            path = path + "$" + part if path else part
            child = node.child(part)
            if child is None:
                child = Node(part, path, structure=True)
                node.children.append(child)
            node = child
        return node

    def _add_rcb(self, ref, spec):
        domain, item = parse_name(ref)
        buffered = "$BR$" in item
        rcb = self._ensure(domain, item)

        def leaf(name, s):
            rcb.children.append(make_leaf(name, item + "$" + name, s, ""))
        leaf("RptID", 'visibleString -129 = "%s"' % spec.get("rptId", ""))
        leaf("RptEna", "bool")
        if not buffered:
            leaf("Resv", "bool")
        leaf("DatSet", 'visibleString -129 = "%s"' % spec.get("datSet", ""))
        leaf("ConfRev", "unsigned 32 = +%d" % spec.get("confRev", 1))
        leaf("OptFlds", "bitString 10 = " + spec.get("optFlds", "[0111101010]"))
        leaf("BufTm", "unsigned 32 = +%d" % spec.get("bufTm", 0))
        leaf("SqNum", "unsigned 16" if buffered else "unsigned 8")
        leaf("TrgOps", "bitString 6 = " + spec.get("trgOps", "[011111]"))
        leaf("IntgPd", "unsigned 32 = +%d" % spec.get("intgPd", 0))
        leaf("GI", "bool")
        if buffered:
            leaf("PurgeBuf", "bool")
            leaf("EntryID", "octetString 8")
            leaf("TimeofEntry", "binaryTime 6")
            if self.edition >= 2:
                leaf("ResvTms", "integer 16")
        self.rcbs.append(Rcb(domain, item, buffered, spec.get("bufferSize", 100)))

    def _add_control(self, ref, spec):
        domain, item = parse_name(ref)
        ctl_model = spec.get("ctlModel", 1)
        status = parse_name(spec["status"]) if "status" in spec else None
        oper = {"ctlVal": spec.get("ctlVal", "bool"), "origin": {"orCat": "integer 8", "orIdent": "octetString -64"},
                "ctlNum": "unsigned 8", "T": "utcTime", "Test": "bool"}
        cancel = dict(oper)
        oper["Check"] = "bitString 2"
        obj = self._ensure(domain, item)
        if ctl_model == 2:
            obj.children.append(make_node("SBO", item + "$SBO", "visibleString -129", "CO"))
        if ctl_model == 4:
            obj.children.append(make_node("SBOw", item + "$SBOw", oper, "CO"))
        obj.children.append(make_node("Oper", item + "$Oper", oper, "CO"))
        obj.children.append(make_node("Cancel", item + "$Cancel", cancel, "CO"))
        cf = item.replace("$CO$", "$CF$", 1)
        self._ensure(domain, cf).children.append(make_leaf("ctlModel", cf + "$ctlModel", "integer 8 = %d" % ctl_model, "CF"))
        self.controls.append(Control(domain, item, ctl_model, status))

    def find(self, name):
        domain, item = name
        node = self.domains.get(domain)
        if node is None or not item:
            return None
        for part in item.split("$"):
            node = node.child(part)
            if node is None:
                return None
        return node

    def variable_names(self, domain):
        names, stack = [], list(self.domains[domain].children)
        while stack:
            n = stack.pop()
            names.append(n.item)
            stack.extend(n.children)
        return sorted(names)

    def rcb_of(self, domain, item):
        for r in self.rcbs:
            if r.domain == domain and (item == r.item or item.startswith(r.item + "$")):
                return r
        return None

    def control_of(self, domain, item):
        for c in self.controls:
            if c.domain == domain and item.startswith(c.item + "$"):
                return c
        return None


def fault_number(text, first, last):
    """A fault's numeric argument: the whole text a decimal number from first to last; None
    otherwise."""
    if re.fullmatch(r"-?[0-9]+", text) is None:
        return None
    value = int(text)
    return value if first <= value <= last else None


class State:
    """The state directory shared with sim_ied.py: journal (read), faults (taken), writes (appended)."""

    def __init__(self, directory, model):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        for name in ("journal", "faults", "writes"):
            open(os.path.join(directory, name), "a").close()
        files = os.path.join(directory, "files")
        if not os.path.isdir(files):
            for name, content in model.files.items():
                if ".." in name or not name or name.startswith("/"):
                    continue
                path = os.path.join(files, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(content)
            os.makedirs(files, exist_ok=True)
        self.files = files
        self.offset = 0

    @contextlib.contextmanager
    def locked(self):
        with open(os.path.join(self.dir, "lock"), "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)

    def read_new(self):
        """Complete journal lines not read yet: (origin, kind, name, rest)."""
        with open(os.path.join(self.dir, "journal"), "rb") as f:
            f.seek(self.offset)
            chunk = f.read()
        end = chunk.rfind(b"\n")
        if end < 0:
            return []
        self.offset += end + 1
        entries = []
        for line in chunk[:end].decode("utf-8", "replace").split("\n"):
            parts = line.split(" ", 3)
            if len(parts) >= 3:
                entries.append((parts[0], parts[1], parts[2], parts[3] if len(parts) > 3 else ""))
        return entries

    def take_fault(self, kind, target, accepts=None):
        """Takes one use of the first matching fault; its argument, or None. With accepts, a line
        whose argument it refuses is no fault of that kind and stays as it is."""
        path = os.path.join(self.dir, "faults")
        with self.locked():
            with open(path) as f:
                lines = f.read().splitlines()
            taken, out = None, []
            for line in lines:
                fields = line.split()
                if taken is None and len(fields) == 4 and fields[0] == kind and fields[1] in (target, "*") \
                        and int(fields[3]) != 0 and (accepts is None or accepts(fields[2])):
                    taken = fields[2]
                    count = int(fields[3])
                    if count > 0:
                        count -= 1
                    if count == 0:
                        continue
                    line = " ".join(fields[:3] + [str(count)])
                out.append(line)
            if taken is None:
                return None
            with open(path + ".new", "w") as f:
                f.write("".join(l + "\n" for l in out))
            os.rename(path + ".new", path)
            return taken

    def record(self, origin, what, name, value):
        value = value.replace("\n", " ").replace("\r", " ")
        with self.locked():
            with open(os.path.join(self.dir, "writes"), "a") as f:
                f.write("%s %s %s %s\n" % (origin, what, name, value))

    def record_request(self, origin, service):
        path = os.path.join(self.dir, "requests")
        if os.path.exists(path):
            with open(path, "a") as f:
                f.write("%s %s\n" % (origin, service))
