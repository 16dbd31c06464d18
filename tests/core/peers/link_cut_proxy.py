#!/usr/bin/env python3
"""A TCP relay that can cut a link silently, as a broken cable or a dead switch would.

    link_cut_proxy.py [--close-clients] <listen port> <target port>

Relays every connection to 127.0.0.1:<target port>. SIGUSR1 cuts: nothing more is relayed in
either direction (the bytes are dropped, the connections stay open, no FIN or RST goes anywhere)
and the listener closes (a new connection is refused: a test cannot drop a SYN without changing
the machine). SIGUSR2 ends the cut: the relay listens again and relays the connections accepted
from then on (those of the cut stay silent). With --close-clients a cut closes the connections it
accepted at once (their clients see them end, as a client whose own line broke would), while
those to the target stay open and silent. Prints "LISTENING" once serving, "CUT" and
"RESTORED" on each change.
"""
import select
import signal
import socket
import sys

cut = False
changed = []


def on_cut(*_):
    global cut
    cut = True
    changed.append("CUT")


def on_restore(*_):
    global cut
    cut = False
    changed.append("RESTORED")


def main():
    arguments = sys.argv[1:]
    close_clients = "--close-clients" in arguments
    arguments = [a for a in arguments if a != "--close-clients"]
    listen_port, target = int(arguments[0]), int(arguments[1])
    signal.signal(signal.SIGUSR1, on_cut)
    signal.signal(signal.SIGUSR2, on_restore)
    def listen():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", listen_port))
        sock.listen(16)
        return sock

    listener = listen()
    print("LISTENING", flush=True)
    pairs = {}      # socket -> its partner (None for a connection held during a cut)
    silent = set()  # sockets that never relay again
    clients = set()  # the accepted sockets
    while True:
        while changed:
            word = changed.pop(0)
            if word == "CUT":
                silent.update(pairs.keys())
                if close_clients:
                    for client in list(clients):
                        pairs.pop(client, None)
                        silent.discard(client)
                        client.close()
                    clients.clear()
                if listener is not None:
                    listener.close()
                    listener = None
            elif listener is None:
                listener = listen()
            print(word, flush=True)
        try:
            watched = ([listener] if listener is not None else []) + list(pairs.keys())
            ready, _, _ = select.select(watched, [], [], 0.05)
        except InterruptedError:
            continue
        for sock in ready:
            if sock is listener:
                client, _ = listener.accept()
                try:
                    server = socket.create_connection(("127.0.0.1", target), timeout=2)
                except OSError:
                    client.close()
                    continue
                pairs[client], pairs[server] = server, client
                clients.add(client)
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if sock in silent:
                if not data:
                    pairs.pop(sock, None)
                    silent.discard(sock)
                    clients.discard(sock)
                    sock.close()
                continue
            other = pairs.get(sock)
            if not data:
                for s in (sock, other):
                    if s is not None:
                        pairs.pop(s, None)
                        clients.discard(s)
                        s.close()
                continue
            try:
                other.sendall(data)
            except OSError:
                pass


if __name__ == "__main__":
    main()
