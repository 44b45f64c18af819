#!/usr/bin/env python3
"""The other end of the TLS tests, on python3's ssl module.

server: listens on 127.0.0.1 (a port of the system's choice), prints "PORT <n>",
        accepts one connection and shakes hands.
client: connects to 127.0.0.1:<port> and shakes hands, verifying the server against
        --ca and --name.
raw:    connects without TLS and plays a broken peer (--mode garbage, stall or
        hangup).

After the handshake it prints "HANDSHAKE <version> <alpn or ->" and plays --mode:
  echo        sends back everything it reads, until the stream ends
  bulk        sends --bytes random bytes (seeded by --seed) while reading as many
              back, and prints "BULK ok" when they match, "BULK mismatch" otherwise
  hello-close sends "hello", reads it back, then closes first (close_notify, and
              waits for the answer)
  hello-wait  sends "hello", reads it back, then reads until the other end closes
At the end it prints "EOF clean" when the other end's stream ended with close_notify,
"EOF unclean" when it ended without, and after its own close_notify has been
answered "END clean". Failures print "ERROR <text>" and exit 1.
"""
import argparse
import random
import socket
import ssl
import sys


def say(*words):
    print(*words, flush=True)


VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def context_for(arguments):
    if arguments.role == "server":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments.cert, arguments.key)
    else:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(arguments.ca)
    if arguments.version:
        context.minimum_version = VERSIONS[arguments.version]
        context.maximum_version = VERSIONS[arguments.version]
    if arguments.alpn:
        context.set_alpn_protocols(arguments.alpn.split(","))
    return context


def read_until_end(connection, sink=None):
    """Reads until the stream ends; tells how it ended."""
    while True:
        try:
            data = connection.recv(65536)
        except ssl.SSLEOFError:
            say("EOF unclean")
            return False
        except (ConnectionResetError, BrokenPipeError):
            say("EOF unclean")
            return False
        if not data:
            say("EOF clean")
            return True
        if sink is not None:
            sink(data)


def read_exactly(connection, size):
    data = bytearray()
    while len(data) < size:
        chunk = connection.recv(min(65536, size - len(data)))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def finish(connection):
    try:
        connection.unwrap()
        say("END clean")
    except (ssl.SSLError, OSError) as error:
        say("END unclean", type(error).__name__)


def play(connection, arguments):
    say("HANDSHAKE", connection.version(), connection.selected_alpn_protocol() or "-")
    if arguments.mode == "echo":
        if read_until_end(connection, connection.sendall):
            finish(connection)
    elif arguments.mode == "bulk":
        payload = random.Random(arguments.seed).randbytes(arguments.bytes)
        # A piece at a time, each read back before the next goes: an ssl socket must not
        # be read on one thread while another writes it (its records can be corrupted).
        echoed = bytearray()
        for at in range(0, len(payload), 65536):
            piece = payload[at:at + 65536]
            connection.sendall(piece)
            echoed += read_exactly(connection, len(piece))
        say("BULK", "ok" if bytes(echoed) == payload else "mismatch")
        finish(connection)
    elif arguments.mode == "hello-close":
        connection.sendall(b"hello")
        if read_exactly(connection, 5) != b"hello":
            say("ERROR no echo")
            return 1
        finish(connection)
    elif arguments.mode == "hello-wait":
        connection.sendall(b"hello")
        if read_exactly(connection, 5) != b"hello":
            say("ERROR no echo")
            return 1
        if read_until_end(connection):
            finish(connection)
    return 0


def play_raw(arguments):
    with socket.create_connection(("127.0.0.1", arguments.port)) as raw:
        if arguments.mode == "garbage":
            raw.sendall(b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n" + bytes(range(256)) * 4)
        elif arguments.mode in ("stall", "hangup"):
            # The first bytes of a handshake record, and nothing after them; a peer
            # that hangs up ends its stream there.
            raw.sendall(bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00]))
            if arguments.mode == "hangup":
                raw.shutdown(socket.SHUT_WR)
        say("SENT")
        received = b""
        while True:
            data = raw.recv(65536)
            if not data:
                break
            received += data
        say("CLOSED", len(received))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["server", "client", "raw"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ca")
    parser.add_argument("--name", default="localhost")
    parser.add_argument("--version", choices=sorted(VERSIONS))
    parser.add_argument("--alpn")
    parser.add_argument("--mode", default="echo")
    parser.add_argument("--bytes", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    arguments = parser.parse_args()
    if arguments.role == "raw":
        return play_raw(arguments)
    context = context_for(arguments)
    try:
        if arguments.role == "server":
            with socket.socket() as listener:
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                say("PORT", listener.getsockname()[1])
                raw, _ = listener.accept()
                with context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False) as connection:
                    return play(connection, arguments)
        with socket.create_connection(("127.0.0.1", arguments.port)) as raw:
            with context.wrap_socket(raw, server_hostname=arguments.name, suppress_ragged_eofs=False) as connection:
                return play(connection, arguments)
    except (ssl.SSLError, OSError) as error:
        say("ERROR", type(error).__name__, str(error).replace("\n", " "))
        return 1


if __name__ == "__main__":
    sys.exit(main())
