"""A Lumox outstation for the master's tests, over TCP (as server) or a serial device.

Usage: lumox_outstation.py (--tcp PORT | --serial DEVICE) [--address N] [--subversion 4|5|6]
                           [--commands FILE]

Speaks the outstation's side of the protocol as its frame tables give it: a request is
[address][function][data][sum of the three, modulo 256]; an accepted request is acknowledged
with the byte 0x55, and inquiries, event inquiries and TC_COMMAND are then answered with
[address][function][data...][sum of all bytes before it, modulo 256]. The master acknowledges
each reply with 0x55.

Lines printed (flushed), times in milliseconds since start:
  READY                      serving
  CMD <n>                    the command file's first n commands are in force
  REQ <t> <function> <data>  a request was accepted
  ACK <t>                    the master acknowledged a reply
  EXEC <byte>                TC_CONFORMATION carried this command byte
  CLOCK <t>                  a clock setting ended: its last frame (the seconds) was answered

The command file is read as it grows, one command a line:
  di <n> <0|1>               digital input n (from 1) off or on
  ai <i> <byte>              data byte i of the analog replies
  cn <i> <value>             counter i (from 0)
  event <code> <YYYY-MM-DDTHH:MM:SS.mmm>   a new record in the event memory (the newest)
  echo right|wrong|none      how TC_COMMAND is answered
  silent <n>                 the next n requests get no answer at all
  quiet <ms>                 no request gets an answer for the next ms milliseconds (an outage)
  garbage <n>                n bytes of garbage before the next reply
  noise <n>                  n random bytes of line noise after every reply from now on (0: none)
  mute <function>            requests of the function are never answered from now on
  unmute <function>          they are answered again
"""
import argparse
import datetime
import os
import random
import select
import socket
import sys
import termios
import time
import tty

START = time.monotonic()


def now_ms():
    return int((time.monotonic() - START) * 1000)


def bcd(value):
    return ((value // 10) % 10) * 16 + value % 10


class Outstation:
    def __init__(self, address, subversion):
        self.address = address
        self.subversion = subversion
        self.on = [False] * 40
        self.analog = [0] * 48
        self.counters = [0] * 8
        self.memory = []  # (code, datetime, relative address), oldest first
        self.next_rel = 0
        self.pointer = -1
        self.echo = "right"
        self.silent = 0
        self.quiet_until = 0
        self.garbage = 0
        self.noise = 0
        self.muted = set()
        self.random = random.Random(1)
        self.awaiting_ack = False
        self.pending = bytearray()

    def frame(self, function, data):
        body = bytes([self.address, function]) + bytes(data)
        return body + bytes([sum(body) % 256])

    def record(self, index):
        if index < 0 or index >= len(self.memory):
            return [255, 0, 0, 0, 0, 0, 0, 0, 0, 250]
        code, when, rel = self.memory[index]
        ms = when.microsecond // 1000
        return [code, bcd(when.year % 100), bcd(when.month), bcd(when.day), bcd(when.hour), bcd(when.minute),
                bcd(when.second), bcd(ms // 10), bcd(ms % 10), rel]

    def answer(self, function, data):
        if self.silent > 0:
            self.silent -= 1
            return b""
        if now_ms() < self.quiet_until:
            return b""
        if function in self.muted:
            return b""
        reply = b""
        if function == 198:
            count = 4 if self.subversion == 4 else 5
            bits = [0] * count
            for n in range(count * 8):
                if not self.on[n]:
                    bits[n // 8] |= 1 << (n % 8)
            reply = self.frame(function, bits)
        elif function == 144:
            reply = self.frame(function, self.analog[:24])
        elif function == 149:
            reply = self.frame(function, self.analog)
        elif function == 23:
            data_bytes = []
            for value in self.counters:
                data_bytes += list(value.to_bytes(4, "little"))
            reply = self.frame(function, data_bytes)
        elif function == 0:
            self.pointer = len(self.memory) - 1
            reply = self.frame(function, self.record(self.pointer))
        elif function == 1:
            if self.pointer >= 0:
                self.pointer -= 1
            reply = self.frame(function, self.record(self.pointer))
        elif function == 231:
            if self.echo == "right":
                reply = self.frame(function, [data])
            elif self.echo == "wrong":
                reply = self.frame(function, [data ^ 0x80])
        elif function == 47:
            print("EXEC", data, flush=True)
        elif function == 246:
            print("CLOCK", now_ms(), flush=True)
        out = b"\x55"
        if reply:
            out += bytes([0x33] * self.garbage) + reply
            out += bytes(self.random.randrange(256) for _ in range(self.noise))
            self.garbage = 0
            self.awaiting_ack = True
        return out

    def take(self, data):
        out = b""
        self.pending += data
        while True:
            if self.awaiting_ack and self.pending[:1] == b"\x55":
                del self.pending[0]
                self.awaiting_ack = False
                print("ACK", now_ms(), flush=True)
                continue
            if len(self.pending) < 4:
                break
            a, f, d, s = self.pending[:4]
            if a != self.address or (a + f + d) % 256 != s:
                del self.pending[0]
                continue
            del self.pending[:4]
            self.awaiting_ack = False
            print("REQ", now_ms(), f, d, flush=True)
            out += self.answer(f, d)
        return out

    def command(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "di":
            self.on[int(words[1]) - 1] = words[2] == "1"
        elif words[0] == "ai":
            self.analog[int(words[1])] = int(words[2])
        elif words[0] == "cn":
            self.counters[int(words[1])] = int(words[2])
        elif words[0] == "event":
            when = datetime.datetime.strptime(words[2], "%Y-%m-%dT%H:%M:%S.%f")
            self.memory.append((int(words[1]), when, self.next_rel))
            self.next_rel = (self.next_rel + 1) % 200
        elif words[0] == "echo":
            self.echo = words[1]
        elif words[0] == "silent":
            self.silent = int(words[1])
        elif words[0] == "quiet":
            self.quiet_until = now_ms() + int(words[1])
        elif words[0] == "garbage":
            self.garbage = int(words[1])
        elif words[0] == "noise":
            self.noise = int(words[1])
        elif words[0] == "mute":
            self.muted.add(int(words[1]))
        elif words[0] == "unmute":
            self.muted.discard(int(words[1]))


class Commands:
    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = ""
        self.applied = 0

    def read(self):
        if not self.path or not os.path.exists(self.path):
            return []
        with open(self.path) as f:
            f.seek(self.offset)
            text = f.read()
            self.offset = f.tell()
        text = self.partial + text
        lines = text.split("\n")
        self.partial = lines.pop()
        return lines


def serve(read, write, fd, station, commands):
    while True:
        for line in commands.read():
            station.command(line)
            commands.applied += 1
            print("CMD", commands.applied, flush=True)
        ready, _, _ = select.select([fd], [], [], 0.005)
        if not ready:
            continue
        data = read()
        if not data:
            return
        out = station.take(data)
        if out:
            write(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int)
    parser.add_argument("--serial")
    parser.add_argument("--address", type=int, default=0)
    parser.add_argument("--subversion", type=int, default=6)
    parser.add_argument("--commands")
    args = parser.parse_args()
    station = Outstation(args.address, args.subversion)
    commands = Commands(args.commands)
    if args.serial:
        fd = os.open(args.serial, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        attributes = termios.tcgetattr(fd)
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(fd, termios.TCSANOW, attributes)
        print("READY", flush=True)
        serve(lambda: os.read(fd, 4096), lambda b: os.write(fd, b), fd, station, commands)
        return
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.tcp))
    server.listen(1)
    print("READY", flush=True)
    while True:
        connection, _ = server.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        station.pending.clear()
        station.awaiting_ack = False
        serve(lambda: connection.recv(4096), connection.sendall, connection.fileno(), station, commands)
        connection.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
