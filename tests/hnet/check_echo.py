#!/usr/bin/env python3
"""hnet echo over TCP and UDP answered byte for byte by python3 clients and by
socat, OpenBSD netcat and ncat, a client that ends its sending side first getting
every byte back before the end, and shut down by a signal with exit status 0 (SIGINT,
which reaches a Windows program under the emulator as Ctrl-C, or SIGTERM)."""
import argparse
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

from check_interop import PEERS
from hnet_support import Run, expect, payload, receive_exactly, receive_to_end


def start_echo(hnet, arguments, limit):
    run = Run(hnet, ["echo"] + arguments)
    found = run.wait_for_output(r"listening on (TCP|UDP) port (\d+)", limit, "stdout")
    return run, int(found.group(2))


def stop_echo(run, stop_signal, limit):
    run.process.send_signal(stop_signal)
    status = run.finish(limit)
    expect(status == 0, f"exit status {status} after {stop_signal!r}; stderr {bytes(run.stderr)!r}")


def tcp_echo(hnet, limit, stop_signal=signal.SIGINT, arguments=()):
    # Three clients at once, each sending a megabyte while it reads the echo.
    run, port = start_echo(hnet, list(arguments), limit)
    failures = []

    def client(seed):
        data = payload(1 << 20, seed)
        with socket.create_connection(("127.0.0.1", port), timeout=limit) as connection:
            sender = threading.Thread(target=connection.sendall, args=(data,))
            sender.start()
            echoed = receive_exactly(connection, len(data))
            sender.join()
        if echoed != data:
            failures.append(f"client {seed} got {len(echoed)} bytes back, or changed ones")

    clients = [threading.Thread(target=client, args=(seed,)) for seed in range(3)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join()
    stop_echo(run, stop_signal, limit)
    expect(not failures, "; ".join(failures))


def tcp_echo_for_a_slow_reader(hnet, limit):
    # The client sends 32 MiB and reads only once several megabytes are out: the
    # server must hold back for it and go on once it reads, echoing everything.
    run, port = start_echo(hnet, [], limit)
    data = payload(32 << 20, 9)
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as connection:
        sent = threading.Event()
        progress = {"bytes": 0}

        def send():
            view = memoryview(data)
            for start in range(0, len(data), 1 << 20):
                connection.sendall(view[start:start + (1 << 20)])
                progress["bytes"] = start + (1 << 20)
                if progress["bytes"] >= (3 << 20):
                    sent.set()
            sent.set()

        sender = threading.Thread(target=send)
        sender.start()
        expect(sent.wait(limit), "the server took less than 3 MiB from a client that did not read")
        echoed = receive_exactly(connection, len(data))
        sender.join()
    stop_echo(run, signal.SIGINT, limit)
    expect(echoed == data, f"{len(echoed)} of {len(data)} bytes came back, or changed ones")


def udp_echo(hnet, limit):
    run, port = start_echo(hnet, ["--udp", "--threads", "2"], limit)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(2)
        for size in (1, 2, 64, 512, 1400, 8192, 60000):
            for attempt in range(3):
                data = payload(size, size + attempt)
                client.sendto(data, ("127.0.0.1", port))
                try:
                    while True:
                        echoed, sender = client.recvfrom(65536)
                        if echoed == data:
                            break
                    break
                except socket.timeout:
                    if attempt == 2:
                        raise AssertionError(f"no echo of a {size}-byte datagram in three tries")
            expect(sender == ("127.0.0.1", port), f"the echo came from {sender}")
    stop_echo(run, signal.SIGINT, limit)


def tcp_echo_after_the_client_ends(hnet, limit):
    # The client sends 6 MiB with a small receive buffer and without reading, then ends
    # its sending side: more than the sockets' buffers hold, so megabytes of the echo
    # are still queued in the server when the end arrives, and must all be written
    # before the server closes (an end of stream after the last byte, not a reset).
    run, port = start_echo(hnet, ["--threads", "2"], limit)
    data = payload(6 << 20, 11)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as connection:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        connection.settimeout(limit)
        connection.connect(("127.0.0.1", port))

        def send_then_end():
            connection.sendall(data)
            connection.shutdown(socket.SHUT_WR)

        sender = threading.Thread(target=send_then_end)
        sender.start()
        # Reading starts once all is sent and the end is on its way; should the server
        # hold the link back for want of a reader, it starts after the limit anyway.
        sender.join(limit)
        try:
            echoed = receive_to_end(connection)
        except ConnectionResetError:
            raise AssertionError("the server reset the connection instead of ending it after the echo")
        sender.join()
    stop_echo(run, signal.SIGINT, limit)
    expect(echoed == data, f"{len(echoed)} of {len(data)} bytes came back before the end, or changed ones")


def tcp_echo_to_a_peer_program(peer):
    # A program no one here wrote connects, sends its standard input, ends its sending
    # side and prints what comes back until the server ends the stream.
    def check(hnet, limit):
        client = PEERS[peer]["connect"](hnet, 0, limit)
        if shutil.which(client[0]) is None:
            raise AssertionError(f"{client[0]} is not installed; scripts/setup installs it (Debian package "
                                 f"{PEERS[peer]['package']})")
        run, port = start_echo(hnet, [], limit)
        data = payload(1 << 20, 13)
        with tempfile.TemporaryFile() as stdin:
            stdin.write(data)
            stdin.seek(0)
            try:
                done = subprocess.run(PEERS[peer]["connect"](hnet, port, limit), stdin=stdin, capture_output=True,
                                      timeout=limit)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"{peer} did not end within {limit} s")
        stop_echo(run, signal.SIGINT, limit)
        expect(done.returncode == 0, f"{peer} exited with status {done.returncode}: {done.stderr!r}")
        expect(done.stdout == data, f"{peer} got {len(done.stdout)} of {len(data)} bytes back, or changed ones")
    return check


CASES = {
    "tcp_sigint": lambda hnet, limit: tcp_echo(hnet, limit),
    "tcp_sigterm_two_threads": lambda hnet, limit: tcp_echo(hnet, limit, signal.SIGTERM, ["--threads", "2"]),
    "tcp_slow_reader": tcp_echo_for_a_slow_reader,
    "udp_sigint": udp_echo,
    "tcp_half_close": tcp_echo_after_the_client_ends,
    "peer_socat": tcp_echo_to_a_peer_program("socat"),
    "peer_nc": tcp_echo_to_a_peer_program("nc"),
    "peer_ncat": tcp_echo_to_a_peer_program("ncat"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("hnet")
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    parser.add_argument("--scale", type=int, default=1)
    arguments = parser.parse_args()
    for name in arguments.case or sorted(CASES):
        CASES[name](arguments.hnet, 30 * arguments.scale)
        print(f"{name}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
