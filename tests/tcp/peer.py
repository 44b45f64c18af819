#!/usr/bin/env python3
"""An independent TCP peer for the connection tests.

server: listens on 127.0.0.1, port 0, prints the port, accepts one connection,
        expects IN bytes of the pattern with seed IN_SEED, answers with OUT bytes of
        the pattern with seed OUT_SEED, and waits for the other end to close.
client PORT: connects to 127.0.0.1:PORT, sends IN bytes, expects OUT bytes, closes.

Both print OK or BAD <reason> as their last line. Every wait has a time limit, so the
peer always exits.
"""
import socket
import sys

LIMIT = 30.0


def pattern(size, seed):
    return bytes((i * 7 + i // 251 + seed) % 256 for i in range(size))


def receive_exactly(connection, size):
    data = bytearray()
    while len(data) < size:
        chunk = connection.recv(min(65536, size - len(data)))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def exchange(connection, send_size, send_seed, expect_size, expect_seed):
    connection.sendall(pattern(send_size, send_seed))
    got = receive_exactly(connection, expect_size)
    if got != pattern(expect_size, expect_seed):
        return f"BAD received {len(got)} bytes, not the {expect_size} expected"
    return "OK"


def main():
    mode = sys.argv[1]
    in_size, in_seed, out_size, out_seed = (int(value) for value in sys.argv[-4:])
    if mode == "server":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(LIMIT)
        print(listener.getsockname()[1], flush=True)
        connection, _ = listener.accept()
        connection.settimeout(LIMIT)
        got = receive_exactly(connection, in_size)
        if got != pattern(in_size, in_seed):
            print(f"BAD received {len(got)} bytes, not the {in_size} expected", flush=True)
            return
        connection.sendall(pattern(out_size, out_seed))
        # The other end closes once it has checked the answer.
        rest = connection.recv(1)
        print("OK" if rest == b"" else "BAD more data than expected", flush=True)
    else:
        connection = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=LIMIT)
        connection.settimeout(LIMIT)
        result = exchange(connection, in_size, in_seed, out_size, out_seed)
        connection.close()
        print(result, flush=True)


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # reported to the test, which fails on anything but OK
        print(f"BAD {error!r}", flush=True)
