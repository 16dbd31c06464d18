"""A meter that reads out over IEC 62056-21 on a serial device (a pseudo-terminal), written from
the standard's message formats; it shares no code with the gateway.

    iec62056_meter.py --serial DEVICE [--ident /ABC5XYZ] [--lines "1.8.0(001234.5*kWh)" ...]
                      [--answer normal|direct|nak|garbage|slow] [--push SECONDS]

It answers a request "/?address!" CR LF with its identification line and an option select
(ACK ...) with the data message (STX, the lines with CR LF, "!" CR LF ETX, BCC). --answer direct
sends the data message at once for the request, nak a NAK, garbage a few bytes of nothing, slow
the normal data message one byte every 0.5 s. --push sends identification and data message by
itself every SECONDS (a meter that is only listened to). Prints "READY", then "REQ <address>"
and "OPT <three option characters>" for what it receives.
"""
import argparse
import os
import sys
import termios
import time
import tty

STX, ETX, ACK, NAK, CR, LF = 0x02, 0x03, 0x06, 0x15, 0x0D, 0x0A


def data_message(lines):
    block = b"".join(line.encode() + b"\r\n" for line in lines) + b"!\r\n" + bytes([ETX])
    bcc = 0
    for b in block:
        bcc ^= b
    return bytes([STX]) + block + bytes([bcc])


def say(text):
    print(text, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serial", required=True)
    parser.add_argument("--ident", default="/ABC5XYZ")
    parser.add_argument("--lines", nargs="*", default=["1.8.0(001234.5*kWh)"])
    parser.add_argument("--answer", default="normal")
    parser.add_argument("--push", type=float, default=0)
    args = parser.parse_args()

    fd = os.open(args.serial, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[6][termios.VMIN] = 0
    attrs[6][termios.VTIME] = 1  # reads return after 0.1 s without bytes
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    ident = args.ident.encode() + b"\r\n"
    data = data_message(args.lines)
    say("READY")

    def send(payload):
        if args.answer == "slow":
            for b in payload:
                os.write(fd, bytes([b]))
                time.sleep(0.5)
        else:
            os.write(fd, payload)

    pending = b""
    next_push = time.monotonic() + args.push
    while True:
        if args.push and time.monotonic() >= next_push:
            os.write(fd, ident + data)
            say("PUSH")
            next_push = time.monotonic() + args.push
        chunk = os.read(fd, 256)
        if not chunk:
            continue
        pending += chunk
        while True:
            if pending[:1] == b"/" and b"\r\n" in pending:
                line, pending = pending.split(b"\r\n", 1)
                if line.startswith(b"/?") and line.endswith(b"!"):
                    say("REQ " + line[2:-1].decode(errors="replace"))
                    if args.answer == "direct":
                        send(data)
                    elif args.answer == "nak":
                        os.write(fd, bytes([NAK]))
                    elif args.answer == "garbage":
                        os.write(fd, b"XYZ\r\n")
                    else:
                        os.write(fd, ident)
            elif pending[:1] == bytes([ACK]) and b"\r\n" in pending:
                line, pending = pending.split(b"\r\n", 1)
                say("OPT " + line[1:].decode(errors="replace"))
                send(data)
            elif pending and pending[:1] not in (b"/", bytes([ACK])):
                pending = pending[1:]
                continue
            else:
                break


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (KeyboardInterrupt, BrokenPipeError):
        pass
