"""A reader of IEC 62056-21 meters on a serial device (a pseudo-terminal), written from the
standard's message formats; it shares no code with the gateway.

    iec62056_reader.py --serial DEVICE [--readouts N] [--stray] [--noise]

Reads the meter N times in mode C (request "/?!" CR LF, identification, option select ACK "050"
CR LF, data message) and prints per readout "ID <identification line>" and "DATA <n> <lines
joined by |> <bcc ok|bad>", then "DONE". --stray sends a NAK and a few bytes of nothing before
the first request. --noise sends, before the request of each readout in turn: a lone ACK, 300
random bytes, and a 64 kB line with the request at its end in the same write. A readout without
an answer within 5 s prints "SILENT" and ends the run.
"""
import argparse
import os
import random
import select
import sys
import termios
import time
import tty

STX, ETX, ACK, NAK = 0x02, 0x03, 0x06, 0x15


def read_until(fd, done, seconds=5.0):
    data = b""
    end = time.monotonic() + seconds
    while not done(data):
        left = end - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            data += os.read(fd, 256)
    return data


def data_complete(data):
    at = data.find(bytes([ETX]))
    return at >= 0 and len(data) > at + 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serial", required=True)
    parser.add_argument("--readouts", type=int, default=1)
    parser.add_argument("--stray", action="store_true")
    parser.add_argument("--noise", action="store_true")
    args = parser.parse_args()
    fd = os.open(args.serial, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    print("READY", flush=True)
    if args.stray:
        os.write(fd, bytes([NAK]) + b"xy" + bytes([NAK]))
        time.sleep(0.2)
    noise = random.Random(5)
    for n in range(1, args.readouts + 1):
        request = b"/?!\r\n"
        kind = n % 3
        if args.noise and kind == 1:
            os.write(fd, bytes([ACK]))
            time.sleep(0.05)
        elif args.noise and kind == 2:
            os.write(fd, bytes(noise.randrange(256) for _ in range(300)))
            time.sleep(0.05)
        elif args.noise:
            request = b"A" * 65536 + request
        while request:
            written = os.write(fd, request)
            request = request[written:]
        ident = read_until(fd, lambda d: d.endswith(b"\r\n"))
        if ident is None:
            print("SILENT", flush=True)
            return 1
        print("ID " + ident[:-2].decode(errors="replace"), flush=True)
        os.write(fd, bytes([ACK]) + b"050\r\n")
        block = read_until(fd, data_complete)
        if block is None:
            print("SILENT", flush=True)
            return 1
        start, end = block.find(bytes([STX])), block.find(bytes([ETX]))
        bcc = 0
        for b in block[start + 1:end + 1]:
            bcc ^= b
        lines = block[start + 1:end].decode(errors="replace").split("\r\n")
        text = "|".join(line for line in lines if line and line != "!")
        print("DATA %d %s %s" % (n, text, "ok" if bcc == block[end + 1] else "bad"), flush=True)
    print("DONE", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
