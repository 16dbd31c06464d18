"""The link between the gateway and its field device: passes bytes both ways, until SIGUSR1
makes it a broken device that accepts every connection and closes it as soon as a request
arrives, without answering.

    device_link.py LISTEN_PORT DEVICE_PORT

Prints "READY" once listening, "BREAKING" when the signal came and "CLOSED <n>" after the n-th
request it closed a connection on.
"""
import asyncio
import signal
import sys

state = {"breaking": False, "closed": 0}
clients = set()


async def pump(reader, writer):
    try:
        while True:
            data = await reader.read(4096)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def serve(client_reader, client_writer, device_port):
    if state["breaking"]:
        data = await client_reader.read(300)
        if data:
            state["closed"] += 1
            print("CLOSED", state["closed"], flush=True)
        client_writer.close()
        return
    try:
        device_reader, device_writer = await asyncio.open_connection("127.0.0.1", device_port)
    except OSError:
        client_writer.close()
        return
    clients.add(client_writer)
    try:
        await asyncio.gather(pump(client_reader, device_writer), pump(device_reader, client_writer))
    finally:
        clients.discard(client_writer)
        device_writer.close()


async def main():
    listen_port, device_port = int(sys.argv[1]), int(sys.argv[2])

    def breaking():
        state["breaking"] = True
        for writer in list(clients):
            writer.close()  # the connections of before break as well
        print("BREAKING", flush=True)

    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, breaking)
    server = await asyncio.start_server(lambda r, w: serve(r, w, device_port), "127.0.0.1", listen_port)
    print("READY", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
