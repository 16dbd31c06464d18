#!/usr/bin/env python3
"""A test IED that speaks MMS over ISO-on-TCP: TPKT (RFC 1006), COTP class 0, the session
kernel, presentation in normal mode, ACSE and MMS, written from the standards' encodings. It
serves a model file of the simulated IED (src/mmsstack/README.md) and takes the commands that
sim_ied.py leaves in the state directory (values, faults, recorded writes), so tests of the MMS
client interface hold against it as they hold against the simulated IED.

    iso_ied.py --model FILE --state DIR [--address A|auto] [--port 102] [--log FILE]
               [--ready FILE] [--max-pdu N] [--tsel HEX] [--ssel HEX] [--psel HEX]
               [--ap-title 1.3.9999.33]

--address auto takes a free address of 127/8 and writes it to the --ready file once listening.
--max-pdu caps the PDU size the IED grants (reports larger than it are segmented). The selectors
and AP title, when given, are what the IED accepts; others are refused. Besides the faults of
sim_ied.py it honours "abort SERVICE", "drop SERVICE" and "malformed SERVICE" (sim_ied.py
abort/drop/malformed): it aborts the association, closes the connection without a word, or
answers with a PDU whose inner lengths overrun it. SERVICE is also "associate" or "conclude".
The log has one line per event: connections, association parameters, each request
("request ORIGIN SERVICE ..."), releases and aborts.
"""
import argparse
import os
import random
import selectors
import socket
import sys
import time

import ied_values as v
from ied_engine import Association, Ied, ServiceError
from ied_model import Model, State
from mms_codec import (SERVICE_NAMES, confirmed_error, confirmed_response, decode_initiate_request, describe,
                       initiate_response, reject, serve)

ACSE_SYNTAX = bytes([0x52, 0x01, 0x00, 0x01])       # 2.2.1.0.1
MMS_SYNTAX = bytes([0x28, 0xCA, 0x22, 0x02, 0x01])  # 1.0.9506.2.1
BER_SYNTAX = bytes([0x51, 0x01])                    # 2.1.1
MMS_CONTEXT_NAME = bytes([0x28, 0xCA, 0x22, 0x02, 0x03])


def oid_text(content):
    arcs, value = [], 0
    for b in content:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(value)
            value = 0
    if not arcs:
        return ""
    first = arcs[0]
    head = [0, first] if first < 40 else [1, first - 40] if first < 80 else [2, first - 80]
    return ".".join(str(a) for a in head + arcs[1:])


def session_units(data):
    """(code, value) units of an SPDU's parameter area, lengths of one or three octets."""
    units, pos = [], 0
    while pos < len(data):
        if pos + 2 > len(data):
            raise v.BerError("session unit cut short")
        code, length, header = data[pos], data[pos + 1], 2
        if length == 0xFF:
            length, header = int.from_bytes(data[pos + 2:pos + 4], "big"), 4
        if pos + header + length > len(data):
            raise v.BerError("session unit longer than its SPDU")
        units.append((code, data[pos + header:pos + header + length]))
        pos += header + length
    return units


def session_spdu(code, params):
    return bytes([code]) + (bytes([len(params)]) if len(params) < 255 else b"\xff" + len(params).to_bytes(2, "big")) + params


def session_unit(code, value):
    return session_spdu(code, value)


class Connection:
    count = 0

    def __init__(self, server, sock, peer):
        Connection.count += 1
        self.server, self.sock, self.peer = server, sock, peer
        self.origin = "ied.%d" % Connection.count
        self.buffer, self.tsdu = bytearray(), bytearray()
        self.tpdu_size, self.reference = 128, Connection.count & 0xFFFF or 1
        self.phase = "transport"
        self.acse_context, self.mms_context = 1, 3
        self.association = None
        self.closed = False
        self.received_bytes = self.sent_bytes = 0

    def log(self, text):
        self.server.log("%s %s" % (self.origin, text))

    # ---- sending --------------------------------------------------------------------------------

    def send_raw(self, data):
        if self.closed:
            return
        try:
            self.sock.sendall(data)
            self.sent_bytes += len(data)
        except OSError:
            self.close("send failed")

    def send_tpdu(self, tpdu):
        self.send_raw(bytes([3, 0]) + (len(tpdu) + 4).to_bytes(2, "big") + tpdu)

    def send_tsdu(self, tsdu):
        chunk = self.tpdu_size - 3
        pos = 0
        while True:
            part = tsdu[pos:pos + chunk]
            pos += len(part)
            self.send_tpdu(bytes([2, 0xF0, 0x80 if pos >= len(tsdu) else 0x00]) + part)
            if pos >= len(tsdu):
                break

    def user_data(self, context, pdu):
        return v.tlv(0x61, v.tlv(0x30, v.tlv(0x02, v.int_content(context)) + v.ctx(0, pdu)))

    def send_mms(self, pdu):
        if self.phase == "associated":
            self.send_tsdu(b"\x01\x00\x01\x00" + self.user_data(self.mms_context, pdu))

    def abort(self):
        abrt = v.tlv(0x64, v.ctx(0, b"\x01", False))  # abort-source: service provider
        aru = v.ctx(0, self.user_data(self.acse_context, abrt))
        self.send_tsdu(session_spdu(25, session_unit(17, b"\x03") + session_unit(193, aru)))
        self.close("aborted by the IED")

    def close(self, why):
        if self.closed:
            return
        self.closed = True
        self.log("closed: %s (received %d sent %d)" % (why, self.received_bytes, self.sent_bytes))
        if self.association is not None:
            self.server.ied.release(self.association)
            self.association = None
        self.server.forget(self)
        try:
            self.sock.close()
        except OSError:
            pass

    # ---- receiving ------------------------------------------------------------------------------

    def received(self, data):
        self.received_bytes += len(data)
        self.buffer += data
        while len(self.buffer) >= 4 and not self.closed:
            if self.buffer[0] != 3:
                return self.close("not a TPKT")
            length = int.from_bytes(self.buffer[2:4], "big")
            if length < 7:
                return self.close("TPKT length %d" % length)
            if len(self.buffer) < length:
                return
            tpdu = bytes(self.buffer[4:length])
            del self.buffer[:length]
            try:
                self.transport(tpdu)
            except (v.BerError, ValueError, IndexError, KeyError) as e:
                self.log("malformed PDU: %s" % e)
                self.abort()

    def transport(self, tpdu):
        li, code = tpdu[0], tpdu[1] & 0xF0
        if code == 0xE0 and self.phase == "transport":
            params = {}
            pos = 7
            while pos + 2 <= li + 1:
                params[tpdu[pos]] = tpdu[pos + 2:pos + 2 + tpdu[pos + 1]]
                pos += 2 + tpdu[pos + 1]
            calling, called = params.get(0xC1, b""), params.get(0xC2, b"")
            size = params.get(0xC0, b"\x07")[0]
            self.log("transport connect calling-tsel %s called-tsel %s tpdu-size %d class %d" %
                     (calling.hex(), called.hex(), size, tpdu[6] >> 4))
            src = tpdu[4:6]
            if self.server.args.tsel is not None and called.hex() != self.server.args.tsel:
                self.send_tpdu(bytes([6, 0x80]) + src + self.reference.to_bytes(2, "big") + b"\x85")
                return self.close("transport selector refused")
            size = min(size, 11)
            self.tpdu_size = 1 << size
            cc = bytes([0xD0]) + src + self.reference.to_bytes(2, "big") + b"\x00" + bytes([0xC0, 1, size])
            if calling:
                cc += bytes([0xC1, len(calling)]) + calling
            if called:
                cc += bytes([0xC2, len(called)]) + called
            self.send_tpdu(bytes([len(cc)]) + cc)
            self.phase = "session"
        elif code == 0xF0 and self.phase != "transport":
            self.tsdu += tpdu[3:]
            if tpdu[2] & 0x80:
                tsdu, self.tsdu = bytes(self.tsdu), bytearray()
                self.session(tsdu)
        elif code == 0x80:
            self.close("disconnect request")
        else:
            raise v.BerError("TPDU %02x in phase %s" % (tpdu[1], self.phase))

    def session(self, tsdu):
        si = tsdu[0]
        length, header = tsdu[1], 2
        if length == 0xFF:
            length, header = int.from_bytes(tsdu[2:4], "big"), 4
        params = tsdu[header:header + length]
        if si == 13 and self.phase == "session":
            return self.connect(dict(session_units(params)))
        if si == 1 and self.phase == "associated":
            rest = tsdu[header + length:]  # give tokens, then the data transfer SPDU
            if len(rest) < 2 or rest[0] != 1:
                raise v.BerError("data transfer SPDU missing")
            data = rest[2 + rest[1]:]
            context, pdu = self.presentation_data(data)
            if context != self.mms_context:
                raise v.BerError("data of context %d" % context)
            return self.mms(pdu)
        if si == 9 and self.phase == "associated":
            units = dict(session_units(params))
            context, pdu = self.presentation_data(units.get(193, b""))
            if pdu[0] != 0x62:
                raise v.BerError("finish without release request")
            self.log("release")
            rlre = v.tlv(0x63, v.ctx(0, b"\x00", False))
            self.send_tsdu(session_spdu(10, session_unit(193, self.user_data(self.acse_context, rlre))))
            return self.close("released")
        if si == 25:
            return self.close("aborted by the client")
        raise v.BerError("SPDU %d in phase %s" % (si, self.phase))

    def presentation_data(self, data):
        outer = v.parse_one(data)
        if outer.raw[0] != 0x61:
            raise v.BerError("presentation data not fully encoded")
        pdv = v.parse_one(outer.content)
        context, value = None, None
        for e in v.parse_all(pdv.content):
            if e.univ(2):
                context = v.int_of(e.content)
            elif e.ctx(0):
                value = v.parse_one(e.content).raw
        if context is None or value is None:
            raise v.BerError("presentation data value incomplete")
        return context, value

    # ---- association ----------------------------------------------------------------------------

    def connect(self, units):
        args = self.server.args
        calling_s, called_s = units.get(51, b""), units.get(52, b"")
        version = dict(session_units(units.get(5, b""))).get(22, b"\x00")[0]
        cp = v.parse_one(units.get(193, units.get(194, b"")))
        if cp.raw[0] != 0x31:
            raise v.BerError("presentation connect is not a SET")
        parts = {e.num: e for e in v.parse_all(cp.content)}
        mode = v.int_of(v.parse_one(parts[0].content).content)
        calling_p = called_p = user_data = b""
        for e in v.parse_all(parts[2].content):
            if e.ctx(1):
                calling_p = e.content
            elif e.ctx(2):
                called_p = e.content
            elif e.ctx(4):
                for ctx_def in v.parse_all(e.content):
                    fields = v.parse_all(ctx_def.content)
                    ident, syntax = v.int_of(fields[0].content), fields[1].content
                    if syntax == ACSE_SYNTAX:
                        self.acse_context = ident
                    elif syntax == MMS_SYNTAX:
                        self.mms_context = ident
            elif e.raw[0] == 0x61:
                user_data = e.raw
        context, aarq = self.presentation_data(user_data)
        if aarq[0] != 0x60 or context != self.acse_context:
            raise v.BerError("presentation connect without AARQ")
        fields = {e.num: e for e in v.parse_all(v.parse_one(aarq).content) if e.cls == 0x80}
        title = oid_text(v.parse_one(fields[2].content).content) if 2 in fields else ""
        number = lambda n: v.int_of(v.parse_one(fields[n].content).content) if n in fields else None  # noqa: E731
        external = v.parse_one(fields[30].content)
        initiate = next(v.parse_one(e.content) for e in v.parse_all(external.content) if e.ctx(0))
        request = decode_initiate_request(initiate.content)
        proposed = request.get(0, 65000)
        self.log("associate calling-ssel %s called-ssel %s version %d calling-psel %s called-psel %s mode %d "
                 "ap-title %s ae-qualifier %s ap-invocation %s ae-invocation %s max-pdu %d" %
                 (calling_s.hex(), called_s.hex(), version, calling_p.hex(), called_p.hex(), mode, title or "-",
                  number(3), number(4), number(5), proposed))
        self.server.ied.state.record_request(self.origin, "associate")
        if self.server.ied.fault("timeout", "associate") is not None:
            self.log("request associate left unanswered")
            self.phase = "ignored"
            return
        if (args.ssel is not None and called_s.hex() != args.ssel) or \
                (args.psel is not None and called_p.hex() != args.psel):
            self.send_tsdu(session_spdu(12, session_unit(50, b"\x02")))
            return self.close("selector refused")
        grant = min(proposed, args.max_pdu)
        result, diagnostic = (0, 0) if args.ap_title is None or title == args.ap_title else (1, 7)
        user_info = v.ctx(30, v.tlv(0x28, v.tlv(0x02, v.int_content(self.mms_context)) +
                                    v.ctx(0, initiate_response(grant, 5))))
        aare = v.tlv(0x61, v.ctx(1, v.tlv(0x06, MMS_CONTEXT_NAME)) + v.ctx(2, v.tlv(0x02, bytes([result]))) +
                     v.ctx(3, v.ctx(1, v.tlv(0x02, bytes([diagnostic])))) + (user_info if result == 0 else b""))
        result_list = v.ctx(5, b"".join(v.tlv(0x30, v.ctx(0, b"\x00", False) + v.ctx(1, BER_SYNTAX, False))
                                        for _ in range(2)))
        cpa = v.tlv(0x31, v.ctx(0, v.ctx(0, b"\x01", False)) +
                    v.ctx(2, v.ctx(3, called_p, False) + result_list + self.user_data(self.acse_context, aare)))
        accept_item = session_unit(5, session_unit(19, b"\x00") + session_unit(22, b"\x02"))
        ac = session_spdu(14, accept_item + session_unit(20, b"\x00\x02") + session_unit(52, called_s) +
                          session_unit(193, cpa))
        self.send_tsdu(ac)
        if result != 0:
            self.log("association rejected: AP title %s" % (title or "-"))
            return
        self.phase = "associated"
        self.association = Association(self.origin, self.send_mms)
        self.association.max_pdu = grant

    # ---- MMS ------------------------------------------------------------------------------------

    def mms(self, pdu):
        ied = self.server.ied
        ied.catch_up()  # what the state directory says before this request counts for it
        top = v.parse_one(pdu)
        if top.raw[0] == 0x8B:
            self.log("request conclude")
            ied.state.record_request(self.origin, "conclude")
            if self.injected("conclude"):
                return
            ied.release(self.association)
            self.association = Association(self.origin, self.send_mms)
            return self.send_mms(v.tlv(0x8C))
        if top.raw[0] != 0xA0:
            return self.send_mms(reject(None, 5, 1))
        parts = v.parse_all(top.content)
        invoke = v.uint_of(parts[0].content)
        element = parts[-1]
        name = SERVICE_NAMES.get(element.num, "service%d" % element.num)
        self.log("request %s %s" % (name, describe(element.num, element)))
        ied.state.record_request(self.origin, name)
        if self.injected(name, invoke):
            return
        after = []
        try:
            served = serve(ied, self.association, element.num, element, after)
            if served is None:
                self.log("request %s left unanswered" % name)
                return
            answer = confirmed_response(invoke, served)
        except ServiceError as e:
            answer = confirmed_error(invoke, e.error_class, e.code)
        except KeyError:
            answer = reject(invoke, 1, 1)  # unrecognized service
        except (v.BerError, ValueError, IndexError, StopIteration) as e:
            self.log("request %s not understood: %s" % (name, e))
            answer = reject(invoke, 1, 4)  # invalid argument
        self.send_mms(answer)
        for pdu_after in after:
            self.send_mms(pdu_after)

    def injected(self, service, invoke=0):
        """Applies an injected fault to this request; True when it is not to be answered."""
        ied = self.server.ied
        if ied.fault("timeout", service) is not None:
            self.log("request %s left unanswered" % service)
            return True
        if ied.fault("abort", service) is not None:
            self.abort()
            return True
        if ied.fault("drop", service) is not None:
            self.close("dropped")
            return True
        if ied.fault("malformed", service) is not None:
            # A read response whose list claims more than the PDU holds.
            body = bytes([0xA4, 0x05, 0xA1, 0x10, 0x83, 0x01, 0x00])
            self.send_mms(v.tlv(0xA1, v.tlv(0x02, v.uint_content(invoke)) + body))
            return True
        return False


class Server:
    def __init__(self, args):
        self.args = args
        self.log_file = open(args.log, "a", buffering=1) if args.log else sys.stderr
        model = Model(args.model)
        self.ied = Ied(model, State(args.state, model), self.log)
        self.selector = selectors.DefaultSelector()
        self.listener = self.listen(args.address, args.port)
        self.selector.register(self.listener, selectors.EVENT_READ, None)
        self.connections = set()

    def log(self, text):
        self.log_file.write("%.3f %s\n" % (time.time(), text))

    def listen(self, address, port):
        candidates = [address] if address != "auto" else \
            ["127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
             for _ in range(200)]
        for candidate in candidates:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((candidate, port))
            except OSError:
                s.close()
                continue
            s.listen(16)
            self.log("listening %s:%d" % (candidate, port))
            if self.args.ready:
                with open(self.args.ready + ".new", "w") as f:
                    f.write(candidate + "\n")
                os.rename(self.args.ready + ".new", self.args.ready)
            return s
        raise SystemExit("no address to listen on")

    def forget(self, connection):
        if connection in self.connections:
            self.connections.discard(connection)
            self.selector.unregister(connection.sock)

    def run(self):
        parent = os.getppid()
        while os.getppid() == parent:  # ends with the test that started it
            for key, _ in self.selector.select(timeout=0.01):
                if key.data is None:
                    sock, peer = self.listener.accept()
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    c = Connection(self, sock, peer)
                    self.connections.add(c)
                    self.selector.register(sock, selectors.EVENT_READ, c)
                    c.log("connection from %s:%d" % peer)
                    continue
                c = key.data
                try:
                    data = c.sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    c.close("closed by the client")
                else:
                    c.received(data)
            self.ied.tick()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--model", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--address", default="auto")
    p.add_argument("--port", type=int, default=102)
    p.add_argument("--log")
    p.add_argument("--ready")
    p.add_argument("--max-pdu", type=int, default=65000)
    p.add_argument("--tsel")
    p.add_argument("--ssel")
    p.add_argument("--psel")
    p.add_argument("--ap-title")
    Server(p.parse_args()).run()


if __name__ == "__main__":
    main()
