#!/usr/bin/env python3
"""hnet connect and hnet listen against python3 peers: byte for byte both ways,
a few megabytes of binary data through standard input and output, each direction
ending on its own."""
import argparse
import socket
import struct
import subprocess
import sys
import tempfile
import threading

from hnet_support import Run, command, expect, listening_socket, payload, receive_exactly, receive_to_end

SIZE = 3 << 20


def stdin_file(data):
    handle = tempfile.TemporaryFile()
    handle.write(data)
    handle.seek(0)
    return handle


def connect_sends_standard_input(hnet, limit):
    # Standard input ends, all of it is written, then hnet closes by itself and exits,
    # without waiting for the peer's end (--quit-after 0).
    server, port = listening_socket()
    sent = payload(SIZE, 1)
    with stdin_file(sent) as stdin:
        run = Run(hnet, ["connect", "--quit-after", "0", "127.0.0.1", str(port)], stdin=stdin)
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


def connect_half_closes(hnet, limit):
    # Standard input ends: the server reads all of it and then the end of the stream,
    # while hnet keeps receiving; only then does the server answer and close.
    server, port = listening_socket()
    sent = payload(SIZE, 9)
    answer = payload(SIZE, 10)
    with stdin_file(sent) as stdin:
        run = Run(hnet, ["connect", "127.0.0.1", str(port)], stdin=stdin)
        server.settimeout(limit)
        connection, _ = server.accept()
        connection.settimeout(limit)
        received = receive_to_end(connection)
        connection.sendall(answer)
        connection.close()
        status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(received == sent, f"the server got {len(received)} bytes, not the {len(sent)} sent, or changed ones")
    expect(bytes(run.stdout) == answer, f"standard output has {len(run.stdout)} bytes, not the {len(answer)} answered")


def after_the_peer_ends(run, connection, limit):
    """The peer has sent its answer and ended its stream; hnet finishes its standard
    output and goes on sending standard input, which ends only now. What the peer
    got afterwards."""
    run.wait_until(lambda: "stdout" in run.ended, limit, "hnet closing its standard output")
    later = payload(SIZE, 11)
    run.feed(later)
    run.end_input(limit)
    received = receive_to_end(connection)
    connection.close()
    expect(received == later, f"the peer got {len(received)} bytes after its end, not the {len(later)} sent")


def connect_after_the_peer_ends(hnet, limit):
    server, port = listening_socket()
    answer = payload(SIZE, 4)
    run = Run(hnet, ["connect", "127.0.0.1", str(port)], stdin=subprocess.PIPE)
    server.settimeout(limit)
    connection, _ = server.accept()
    connection.settimeout(limit)
    connection.sendall(answer)
    connection.shutdown(socket.SHUT_WR)
    after_the_peer_ends(run, connection, limit)
    status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(bytes(run.stdout) == answer, f"standard output has {len(run.stdout)} bytes, not {len(answer)}")


def connect_reset_while_the_tail_is_written(hnet, limit):
    # The server ends its stream, takes almost nothing (a receive buffer of a few
    # kilobytes) and resets once hnet has read all of standard input, while most of it
    # is still queued on the link: both directions look ended, yet the data did not
    # go out, and exit status 0 would hide that.
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    sent = payload(SIZE, 18)
    with stdin_file(sent) as stdin:
        run = Run(hnet, ["connect", "127.0.0.1", str(server.getsockname()[1])], stdin=stdin)
        server.settimeout(limit)
        connection, _ = server.accept()
        connection.sendall(b"bye")
        connection.shutdown(socket.SHUT_WR)
        run.wait_until(lambda: standard_input_offset(run) == len(sent), limit, "hnet reading all of standard input")
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
        status = run.finish(limit)
    message = bytes(run.stderr).decode()
    expect(status == 1, f"exit status {status} after a reset with data unsent; stderr {message!r}")
    expect(message.count("\n") == 1 and "reset" in message, f"not a one-line reason: {message!r}")


def standard_input_offset(run):
    """How far hnet has read its standard input (a file), as the kernel tells."""
    try:
        with open(f"/proc/{run.process.pid}/fdinfo/0") as info:
            for line in info:
                if line.startswith("pos:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def closed_standard_input(hnet, arguments):
    """hnet started with standard input closed, as `<&-` in a shell leaves it."""
    return Run("/bin/sh", ["-c", 'exec "$0" "$@" <&-'] + command(hnet, arguments))


def connect_standard_input_closed(hnet, limit):
    # A closed standard input reads as empty: hnet ends its sending side at once and
    # takes what the server sends. Before, its own first descriptor took number 0 and
    # was read as standard input, and hnet hung.
    server, port = listening_socket()
    answer = payload(SIZE, 19)
    run = closed_standard_input(hnet, ["connect", "127.0.0.1", str(port)])
    server.settimeout(limit)
    connection, _ = server.accept()
    connection.settimeout(limit)
    connection.sendall(answer)
    received = receive_to_end(connection)
    connection.close()
    status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(received == b"", f"the server got {len(received)} bytes from a closed standard input")
    expect(bytes(run.stdout) == answer, f"standard output has {len(run.stdout)} bytes, not {len(answer)}")


def listen_standard_input_closed(hnet, limit):
    run = closed_standard_input(hnet, ["listen", "127.0.0.1:0"])
    port = int(run.wait_for_output(r"listening on 127\.0\.0\.1:(\d+)", limit, "stderr").group(1))
    client = socket.create_connection(("127.0.0.1", port), timeout=limit)
    sent = payload(SIZE, 20)
    client.sendall(sent)
    client.shutdown(socket.SHUT_WR)
    received = receive_to_end(client)
    client.close()
    status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(received == b"", f"the client got {len(received)} bytes from a closed standard input")
    expect(bytes(run.stdout) == sent, f"standard output has {len(run.stdout)} bytes, not the {len(sent)} sent")


def connect_server_ends_at_once(hnet, limit):
    # The server shuts its sending side down as it accepts and only reads; standard
    # input must still reach it whole.
    server, port = listening_socket()
    sent = payload(SIZE, 12)
    with stdin_file(sent) as stdin:
        run = Run(hnet, ["connect", "127.0.0.1", str(port)], stdin=stdin)
        server.settimeout(limit)
        connection, _ = server.accept()
        connection.settimeout(limit)
        connection.shutdown(socket.SHUT_WR)
        received = receive_to_end(connection)
        connection.close()
        status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(received == sent, f"the server got {len(received)} bytes, not the {len(sent)} sent, or changed ones")


def connect_quit_after(hnet, limit):
    # The server never ends its stream: hnet gives up receiving a moment after
    # standard input has ended, and closes once all of it has been written.
    server, port = listening_socket()
    sent = payload(SIZE, 13)
    with stdin_file(sent) as stdin:
        run = Run(hnet, ["connect", "--quit-after", "0.2", "127.0.0.1", str(port)], stdin=stdin)
        server.settimeout(limit)
        connection, _ = server.accept()
        connection.settimeout(limit)
        received = receive_to_end(connection)
        status = run.finish(limit)
        connection.close()
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(received == sent, f"the server got {len(received)} bytes, not the {len(sent)} sent, or changed ones")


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
        run, client = start_listen(hnet, ["-q", "0"], stdin, limit)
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


def listen_after_the_peer_ends(hnet, limit):
    answer = payload(SIZE, 8)
    run, client = start_listen(hnet, [], subprocess.PIPE, limit)
    client.sendall(answer)
    client.shutdown(socket.SHUT_WR)
    after_the_peer_ends(run, client, limit)
    status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(bytes(run.stdout) == answer, f"standard output has {len(run.stdout)} bytes, not {len(answer)}")


def listen_request_then_late_read(hnet, limit):
    # A client sends its whole request, ends its stream and only then reads the reply
    # (standard input): the reply is not cut off by the client's end.
    request = payload(SIZE, 14)
    reply = payload(SIZE, 15)
    with stdin_file(reply) as stdin:
        run, client = start_listen(hnet, [], stdin, limit)
        client.sendall(request)
        client.shutdown(socket.SHUT_WR)
        received = receive_to_end(client)
        client.close()
        status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(received == reply, f"the client got {len(received)} bytes of the {len(reply)} of the reply, or changed ones")
    expect(bytes(run.stdout) == request, f"standard output has {len(run.stdout)} bytes, not the {len(request)} sent")


def listen_input_already_ended(hnet, limit):
    # Standard input is at its end from the start (a script, < /dev/null): hnet ends
    # its sending side, and still takes everything the client sends.
    run, client = start_listen(hnet, [], subprocess.DEVNULL, limit)
    sent = payload(SIZE, 16)
    client.sendall(sent)
    client.shutdown(socket.SHUT_WR)
    received = receive_to_end(client)
    client.close()
    status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(received == b"", f"the client got {len(received)} bytes from an empty standard input")
    expect(bytes(run.stdout) == sent, f"standard output has {len(run.stdout)} bytes, not the {len(sent)} sent")


def listen_peer_resets(hnet, limit):
    # Standard input has ended; the client sends a little and resets instead of ending
    # its stream. That is a failure, not an end: one line, status 1.
    run, client = start_listen(hnet, [], subprocess.DEVNULL, limit)
    sent = payload(1000, 17)
    client.sendall(sent)
    run.wait_until(lambda: len(run.stdout) == len(sent), limit, "the client's bytes on standard output")
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()
    status = run.finish(limit)
    lines = [line for line in bytes(run.stderr).decode().splitlines() if "listening on" not in line]
    expect(status == 1, f"exit status {status} after a reset; stderr {bytes(run.stderr)!r}")
    expect(len(lines) == 1 and "reset" in lines[0], f"not a one-line reason: {lines!r}")
    expect(bytes(run.stdout) == sent, "the bytes before the reset did not reach standard output")


CASES = {function.__name__: function for function in (
    connect_sends_standard_input, connect_both_ways, connect_half_closes, connect_after_the_peer_ends,
    connect_server_ends_at_once, connect_reset_while_the_tail_is_written, connect_quit_after, connect_refused,
    connect_standard_input_closed, listen_sends_standard_input, listen_both_ways, listen_after_the_peer_ends,
    listen_request_then_late_read, listen_input_already_ended, listen_peer_resets, listen_standard_input_closed)}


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
