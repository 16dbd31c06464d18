"""An SMS daemon stand-in: plays the daemon's side of the gateway's SMS exchange files.

    sms_daemon.py <exchange dir> <inbox dir> <log file>

Every 20 ms: when "stamp_queue" exists it "sends" the output file (logs "SENT <text>", line
feeds written as "\\n" and backslashes as "\\\\"), removes the stamp and the control-command
file of a command it delivered, and creates "stamp_sent". Otherwise, when the gateway has taken
the last message ("stamp_received" gone), it delivers the oldest file of the inbox (by name):
its first line is the message, a second line the control parameters ("ctrl_cmd.txt"), and
logs "RECEIVED <message>". It ends when the file "<inbox>/STOP" appears.
"""
import os
import sys
import time


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def main():
    exchange, inbox, log_path = sys.argv[1:4]
    log = open(log_path, "a", buffering=1, encoding="utf-8")
    ctrl_delivered = False
    while not os.path.exists(os.path.join(inbox, "STOP")):
        queue = os.path.join(exchange, "stamp_queue")
        if os.path.exists(queue):
            try:
                with open(os.path.join(exchange, "sms_cpp_output.txt"), encoding="utf-8") as f:
                    text = f.read()
            except OSError:
                text = ""
            os.remove(queue)
            log.write("SENT " + escape(text) + "\n")
            if ctrl_delivered:
                try:
                    os.remove(os.path.join(exchange, "ctrl_cmd.txt"))
                except OSError:
                    pass
                ctrl_delivered = False
            open(os.path.join(exchange, "stamp_sent"), "w").close()
        elif not os.path.exists(os.path.join(exchange, "stamp_received")):
            names = sorted(n for n in os.listdir(inbox) if n != "STOP" and not n.startswith("."))
            if names:
                path = os.path.join(inbox, names[0])
                with open(path, encoding="utf-8") as f:
                    lines = f.read().split("\n")
                os.remove(path)
                if len(lines) > 1 and lines[1]:
                    with open(os.path.join(exchange, "ctrl_cmd.txt"), "w", encoding="utf-8") as f:
                        f.write(lines[1] + "\n")
                    ctrl_delivered = True
                with open(os.path.join(exchange, "received_sms.txt"), "w", encoding="utf-8") as f:
                    f.write(lines[0] + "\n")
                open(os.path.join(exchange, "stamp_received"), "w").close()
                log.write("RECEIVED " + lines[0] + "\n")
        time.sleep(0.02)


if __name__ == "__main__":
    sys.exit(main())
