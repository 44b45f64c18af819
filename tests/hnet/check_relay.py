#!/usr/bin/env python3
"""hnet connect and hnet listen against python3 peers: byte for byte both ways,
a few megabytes of binary data through standard input and output."""
import argparse
import socket
import subprocess
import sys
import tempfile
import threading

from hnet_support import Run, expect, listening_socket, payload, receive_exactly, receive_to_end

SIZE = 3 << 20


def stdin_file(data):
    handle = tempfile.TemporaryFile()
    handle.write(data)
    handle.seek(0)
    return handle


def connect_sends_standard_input(hnet, limit):
    # Standard input ends, all of it is written, then hnet closes and exits.
    server, port = listening_socket()
    sent = payload(SIZE, 1)
    with stdin_file(sent) as stdin:
        run = Run(hnet, ["connect", "127.0.0.1", str(port)], stdin=stdin)
        server.settimeout(limit)
        connection, _ = server.accept()
        connection.settimeout(limit)
        received = receive_to_end(connection)
        status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(received == sent, f"the server got {len(received)} bytes, not the {len(sent)} sent, or changed ones")


def connect_both_ways(hnet, limit):
    # The server takes all of standard input, answers with its own data and closes.
    server, port = listening_socket()
    sent = payload(SIZE, 2)
    answer = payload(SIZE, 3)
    with stdin_file(sent) as stdin:
        run = Run(hnet, ["connect", "--keep-open", "localhost", str(port)], stdin=stdin)
        server.settimeout(limit)
        connection, _ = server.accept()
        connection.settimeout(limit)
        received = receive_exactly(connection, len(sent))
        connection.sendall(answer)
        connection.close()
        status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(received == sent, "the server got other bytes than standard input held")
    expect(bytes(run.stdout) == answer, f"standard output has {len(run.stdout)} bytes, not the {len(answer)} answered")


def connect_until_the_peer_closes(hnet, limit):
    # Standard input never ends; the peer's close ends hnet.
    server, port = listening_socket()
    answer = payload(SIZE, 4)
    run = Run(hnet, ["connect", "127.0.0.1", str(port)], stdin=subprocess.PIPE)
    server.settimeout(limit)
    connection, _ = server.accept()
    connection.sendall(answer)
    connection.close()
    status = run.finish(limit)
    run.process.stdin.close()
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(bytes(run.stdout) == answer, f"standard output has {len(run.stdout)} bytes, not {len(answer)}")


def connect_refused(hnet, limit):
    # A port that is bound but not listening refuses the connection.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    run = Run(hnet, ["connect", "127.0.0.1", str(port)])
    status = run.finish(limit)
    closed.close()
    text = bytes(run.stderr).decode()
    expect(status == 1, f"exit status {status}")
    expect("ConnectFailed" in text and text.count("\n") == 1, f"not the one-line reason: {text!r}")


def start_listen(hnet, arguments, stdin, limit):
    run = Run(hnet, ["listen"] + arguments + ["127.0.0.1:0"], stdin=stdin)
    port = int(run.wait_for_output(r"listening on 127\.0\.0\.1:(\d+)", limit, "stderr").group(1))
    client = socket.create_connection(("127.0.0.1", port), timeout=limit)
    return run, client


def listen_sends_standard_input(hnet, limit):
    sent = payload(SIZE, 5)
    with stdin_file(sent) as stdin:
        run, client = start_listen(hnet, [], stdin, limit)
        received = receive_to_end(client)
        status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(received == sent, f"the client got {len(received)} bytes, not the {len(sent)} sent, or changed ones")


def listen_both_ways(hnet, limit):
    # Both send at once; the client closes once it has all of standard input.
    sent = payload(SIZE, 6)
    answer = payload(SIZE, 7)
    with stdin_file(sent) as stdin:
        run, client = start_listen(hnet, ["--keep-open"], stdin, limit)
        sender = threading.Thread(target=client.sendall, args=(answer,))
        sender.start()
        received = receive_exactly(client, len(sent))
        sender.join()
        client.close()
        status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(received == sent, "the client got other bytes than standard input held")
    expect(bytes(run.stdout) == answer, f"standard output has {len(run.stdout)} bytes, not the {len(answer)} sent")


def listen_until_the_peer_closes(hnet, limit):
    answer = payload(SIZE, 8)
    run, client = start_listen(hnet, [], subprocess.PIPE, limit)
    client.sendall(answer)
    client.close()
    status = run.finish(limit)
    run.process.stdin.close()
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(bytes(run.stdout) == answer, f"standard output has {len(run.stdout)} bytes, not {len(answer)}")


CASES = {function.__name__: function for function in (
    connect_sends_standard_input, connect_both_ways, connect_until_the_peer_closes, connect_refused,
    listen_sends_standard_input, listen_both_ways, listen_until_the_peer_closes)}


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
