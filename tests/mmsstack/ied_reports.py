"""Report control blocks and control objects of the test IED (methods of ied_engine.Ied):
reservation, enabling, triggers, general interrogation, integrity, buffering while disabled,
segmentation to the association's PDU size; select, operate and cancel as the control model
allows, with LastApplError and the termination of enhanced security."""
import time

import ied_values as v
from ied_model import data_of, fault_number, name_text, parse_name

DATA_CHANGE, QUALITY_CHANGE, DATA_UPDATE, INTEGRITY, GI = 1, 2, 3, 4, 5
ACCESS_DENIED, TEMPORARILY_UNAVAILABLE, ATTRIBUTE_INCONSISTENT, VALUE_INVALID = 3, 2, 8, 11
ADD_CAUSE_NOT_SUPPORTED, ADD_CAUSE_NOT_SELECTED = 1, 18
# An injected refusal's AddCause goes into LastApplError as an INT8.
is_add_cause = lambda text: fault_number(text, -128, 127) is not None
TRIGGER_BITS = {"data": DATA_CHANGE, "quality": QUALITY_CHANGE, "update": DATA_UPDATE}


def _bool(flag):
    return v.tlv(v.BOOLEAN, b"\xff" if flag else b"\x00")


def _leaf(run, name):
    return run.node.child(name)


def write_rcb(self, a, run, attribute, name, data):
    from ied_engine import leaf_bits, leaf_string, leaf_unsigned
    if run.owner is not None and run.owner is not a:
        return ACCESS_DENIED
    e = v.parse_one(data)
    flag = bool(e.content and e.content[0]) if e.raw[0] == v.BOOLEAN else False
    text = v.decode_text(data)
    self.state.record(a.origin, "write", name_text(name), text)
    node = self.model.find(name)

    def take():
        if run.owner is None:
            run.owner = a

    if attribute == "RptEna":
        if flag:
            if self.data_set_of(leaf_string(_leaf(run, "DatSet"))) is None:
                return ATTRIBUTE_INCONSISTENT
            take()
            node.value = _bool(True)
            run.enabled = True
            run.pending.clear()
            period = leaf_unsigned(_leaf(run, "IntgPd"))
            run.next_integrity = time.monotonic() + period / 1000.0
            kept, run.buffer = list(run.buffer), type(run.buffer)()
            for i, report in enumerate(kept):
                if i == 0 and run.overflow:
                    report["bufOvfl"] = True
                self.send_report(run, report)
            run.overflow = False
        else:
            node.value = _bool(False)
            run.enabled = False
            self.flush_reports(True)
            if not run.rcb.buffered and not v.parse_one(_leaf(run, "Resv").value).content[0]:
                run.owner = None
        return -1
    if attribute == "GI":
        if flag and run.enabled:
            self.all_members(run, GI)
        return -1
    if attribute == "PurgeBuf":
        if run.enabled:
            return TEMPORARILY_UNAVAILABLE
        if flag:
            run.buffer.clear()
            run.overflow = False
        return -1
    if attribute in ("ConfRev", "SqNum", "TimeofEntry"):
        return ACCESS_DENIED
    if attribute in ("Resv", "ResvTms"):
        reserve = flag if attribute == "Resv" else v.int_of(e.content) > 0
        if reserve:
            take()
        elif not run.enabled:
            run.owner = None
        node.value = bytes(data)
        return -1
    if run.enabled:
        return TEMPORARILY_UNAVAILABLE
    if attribute == "DatSet" and text not in ("", '""') and self.data_set_of(text[1:-1]) is None:
        return VALUE_INVALID
    if attribute == "EntryID":
        for i, report in enumerate(run.buffer):
            if report["entryId"] == e.content:
                for _ in range(i + 1):
                    run.buffer.popleft()
                break
    take()
    node.value = bytes(data)
    return -1


def leaf_changed(self, domain, leaf):
    from ied_engine import leaf_bits, leaf_string
    bit = TRIGGER_BITS.get(leaf.trigger)
    if bit is None:
        return
    for run in self.runs:
        if run.owner is None or (not run.enabled and not run.rcb.buffered):
            continue
        if not (leaf_bits(_leaf(run, "TrgOps")) >> bit) & 1:
            continue
        entry = self.data_set_of(leaf_string(_leaf(run, "DatSet")))
        if entry is None:
            continue
        for i, (d, item) in enumerate(entry[0]):
            if d != domain or not (leaf.item == item or leaf.item.startswith(item + "$")):
                continue
            if not run.pending:
                run.pending_since = time.monotonic()
            run.pending[i] = run.pending.get(i, 0) | (1 << bit)


def flush_reports(self, end_of_batch):
    from ied_engine import leaf_bits, leaf_unsigned
    now = time.monotonic()
    for run in self.runs:
        if run.pending:
            buf_tm = leaf_unsigned(_leaf(run, "BufTm")) / 1000.0
            if (buf_tm == 0 and end_of_batch) or (buf_tm > 0 and now - run.pending_since >= buf_tm):
                members, run.pending = run.pending, {}
                self.deliver(run, self.build_report(run, members))
        period = leaf_unsigned(_leaf(run, "IntgPd"))
        if run.enabled and period > 0 and (leaf_bits(_leaf(run, "TrgOps")) >> INTEGRITY) & 1 and now >= run.next_integrity:
            run.next_integrity = now + period / 1000.0
            self.all_members(run, INTEGRITY)


def all_members(self, run, reason_bit):
    from ied_engine import leaf_bits, leaf_string
    if not (leaf_bits(_leaf(run, "TrgOps")) >> reason_bit) & 1:
        return
    entry = self.data_set_of(leaf_string(_leaf(run, "DatSet")))
    if entry is None:
        return
    if run.pending:
        members, run.pending = run.pending, {}
        self.deliver(run, self.build_report(run, members))
    self.deliver(run, self.build_report(run, {i: 1 << reason_bit for i in range(len(entry[0]))}))


def build_report(self, run, members):
    from ied_engine import leaf_bits, leaf_string, leaf_unsigned
    opt = leaf_bits(_leaf(run, "OptFlds"))
    r = {"opt": opt, "rptId": leaf_string(_leaf(run, "RptID")) or name_text((run.rcb.domain, run.rcb.item)),
         "sqNum": run.sq_num, "datSet": leaf_string(_leaf(run, "DatSet")), "bufOvfl": False,
         "confRev": leaf_unsigned(_leaf(run, "ConfRev")), "entryId": bytes(8), "members": []}
    run.sq_num += 1
    ms = int(time.time() * 1000)
    r["time"] = (ms % 86400000, ms // 86400000 - 5113)
    self.entry_counter += 1
    if run.rcb.buffered:
        r["entryId"] = ((int(time.time()) << 24) | self.entry_counter).to_bytes(8, "big")
    entry = self.data_set_of(r["datSet"])
    size = len(entry[0]) if entry else 0
    r["size"] = size
    for index in sorted(members):
        if index >= size:
            continue
        node = self.model.find(entry[0][index])
        if node is None:
            continue
        reasons = "".join("1" if members[index] & (1 << n) else "0" for n in range(6))
        r["members"].append((index, name_text(entry[0][index]), data_of(node), v.bits_token(reasons)))
    return r


def deliver(self, run, report):
    if not report["members"]:
        return
    if run.enabled:
        self.send_report(run, report)
        return
    if not run.rcb.buffered:
        return
    run.buffer.append(report)
    while len(run.buffer) > run.rcb.buffer_size:
        run.buffer.popleft()
        run.overflow = True


def _report_pdu(report, members, sub_seq, more):
    opt = report["opt"]

    def has(bit):
        return (opt >> bit) & 1

    results = [v.tlv(v.VISIBLE, report["rptId"].encode()),
               v.bits_token("".join("1" if has(n) else "0" for n in range(10)))]
    if has(1):
        results.append(v.tlv(v.UNSIGNED, v.uint_content(report["sqNum"])))
    if has(2):
        ms, days = report["time"]
        results.append(v.tlv(v.BINTIME, ms.to_bytes(4, "big") + days.to_bytes(2, "big")))
    if has(4):
        results.append(v.tlv(v.VISIBLE, report["datSet"].encode()))
    if has(6):
        results.append(v.tlv(v.BOOLEAN, b"\xff" if report["bufOvfl"] else b"\x00"))
    if has(7):
        results.append(v.tlv(v.OCTETS, report["entryId"]))
    if has(8):
        results.append(v.tlv(v.UNSIGNED, v.uint_content(report["confRev"])))
    if has(9):
        results.append(v.tlv(v.UNSIGNED, v.uint_content(sub_seq)))
        results.append(v.tlv(v.BOOLEAN, b"\xff" if more else b"\x00"))
    included = {m[0] for m in members}
    results.append(v.bits_token("".join("1" if i in included else "0" for i in range(report["size"]))))
    if has(5):
        results += [v.tlv(v.VISIBLE, m[1].encode()) for m in members]
    results += [m[2] for m in members]
    if has(3):
        results += [m[3] for m in members]
    rpt = v.ctx(1, v.ctx(0, b"RPT", False))
    return v.ctx(3, v.ctx(0, rpt + v.ctx(0, b"".join(results))))


def send_report(self, run, report):
    a = run.owner
    if a is None:
        return
    members = report["members"]
    whole = _report_pdu(report, members, 0, False)
    if len(whole) <= a.max_pdu or not (report["opt"] >> 9) & 1 or len(members) < 2:
        a.send(whole)
        return
    # Segments: as many members as fit into each PDU, numbered by SubSeqNum.
    segments, current = [], []
    for m in members:
        if current and len(_report_pdu(report, current + [m], 0, True)) > a.max_pdu:
            segments.append(current)
            current = []
        current.append(m)
    segments.append(current)
    for n, segment in enumerate(segments):
        a.send(_report_pdu(report, segment, n, n + 1 < len(segments)))


def read_select(self, a, control, name):
    obj = name_text((control.domain, control.item))
    selected = ""
    if control.ctl_model == 2 and self.fault("refuse", obj, is_add_cause) is None:
        a.selected.add(control.item)
        selected = obj
        self.state.record(a.origin, "select", name_text(name), '"%s"' % selected)
    else:
        self.state.record(a.origin, "select-refused", name_text(name), '""')
    return v.tlv(v.VISIBLE, selected.encode())


LAST_APPL_ERROR = v.tlv(0x30, v.ctx(0, v.ctx(0, b"LastApplError", False)))


def last_appl_error(control, service, data, add_cause):
    """The value of LastApplError for a control service: CntrlObj, Error, Origin, ctlNum, AddCause."""
    try:
        parts = v.parse_all(v.parse_one(data).content)
    except v.BerError:
        parts = []
    origin = parts[1].raw if len(parts) > 1 else v.tlv(v.STRUCTURE)
    ctl_num = parts[2].raw if len(parts) > 2 else v.tlv(v.UNSIGNED, b"\x00")
    return v.tlv(v.STRUCTURE, v.tlv(v.VISIBLE, name_text((control.domain, control.item + "$" + service)).encode()) +
                 v.tlv(v.INTEGER, b"\x01") + origin + ctl_num + v.tlv(v.INTEGER, v.int_content(add_cause)))


def send_last_appl_error(self, a, control, service, data, add_cause):
    value = last_appl_error(control, service, data, add_cause)
    a.send(v.ctx(3, v.ctx(0, v.ctx(0, LAST_APPL_ERROR) + v.ctx(0, value))))


def operate_unanswered(self, a, names):
    """An operate among the variables that an injected silence leaves unanswered."""
    for domain, item in names:
        control = self.model.control_of(domain, item)
        if control is None or item != control.item + "$Oper":
            continue
        if self.fault("silent", name_text((control.domain, control.item))) is None:
            continue
        self.state.record(a.origin, "Oper-unanswered", name_text((domain, item)), "-")
        return True
    return False


def write_control(self, a, control, name, data, after):
    from mms_codec import object_name
    service = name[1][len(control.item) + 1:]
    obj = name_text((control.domain, control.item))
    text = v.decode_text(data)

    def refuse(add_cause):
        self.state.record(a.origin, service + "-refused", name_text(name), text)
        self.send_last_appl_error(a, control, service, data, add_cause)
        return ACCESS_DENIED

    if service not in ("Oper", "SBOw", "Cancel"):
        return ACCESS_DENIED
    if service == "Cancel":
        a.selected.discard(control.item)
        self.state.record(a.origin, "Cancel", name_text(name), text)
        return -1
    cause = self.fault("refuse", obj, is_add_cause)
    if cause is not None:
        return refuse(int(cause))
    if service == "SBOw":
        if control.ctl_model != 4:
            return refuse(ADD_CAUSE_NOT_SUPPORTED)
        a.selected.add(control.item)
        self.state.record(a.origin, "SBOw", name_text(name), text)
        return -1
    if control.ctl_model == 0:
        return refuse(ADD_CAUSE_NOT_SUPPORTED)
    if control.ctl_model in (2, 4) and control.item not in a.selected:
        return refuse(ADD_CAUSE_NOT_SELECTED)
    a.selected.discard(control.item)
    enhanced = control.ctl_model in (3, 4)
    cause = self.fault("fail", obj, is_add_cause)
    if cause is not None:
        # Accepted, but the operation fails: the status stays as it was. With enhanced security the
        # negative termination follows the answer: LastApplError and the Oper variable in one report.
        self.state.record(a.origin, "Oper-failed", name_text(name), text)
        if enhanced:
            variable = v.tlv(0x30, v.ctx(0, object_name(name)))
            value = last_appl_error(control, service, data, int(cause))
            after.append(v.ctx(3, v.ctx(0, v.ctx(0, LAST_APPL_ERROR + variable) + v.ctx(0, value + data))))
        return -1
    self.state.record(a.origin, "Oper", name_text(name), text)
    if control.status is not None:
        status = self.model.find(control.status)
        ctl_val = v.parse_all(v.parse_one(data).content)[0].raw
        if status is not None:
            value = ctl_val
            if ctl_val[0] == v.BOOLEAN and status.type.kind == "bitString":
                value = v.bits_token("10" if ctl_val[2] else "01")
            if v.fits(value, status.type):
                self.set_value(control.status[0], status, value)
    if enhanced:
        variable = v.tlv(0x30, v.ctx(0, object_name(name)))
        after.append(v.ctx(3, v.ctx(0, v.ctx(0, variable) + v.ctx(0, data))))
    return -1


def tick(self):
    """Takes the state directory's changes and sends the reports that are due."""
    self.catch_up()
    self.flush_reports(False)
