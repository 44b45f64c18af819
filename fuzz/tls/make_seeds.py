#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz_tls into fuzz/corpus/fuzz_tls (seed-*).

An input is a mode byte (bit 0: the client side; bit 1: after a handshake; bits 2
and 3: the program sends and closes in between) and then receives, each a length
byte and that many bytes. The seeds hold client hellos of both versions made by
python3's ssl module in memory, cut into receives of several sizes, and a few
records of the kinds a peer may send in the wrong place. No key is in any of them:
a hello carries only public values.
"""
import pathlib
import ssl

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "corpus" / "fuzz_tls"


def client_hello(version):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = version
    context.maximum_version = version
    context.set_alpn_protocols(["h2", "http/1.1"])
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    connection = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        connection.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def receives(data, size):
    out = bytearray()
    for start in range(0, len(data), size):
        piece = data[start:start + size]
        out.append(len(piece))
        out += piece
    return bytes(out)


def write(name, mode, data):
    (CORPUS / ("seed-" + name)).write_bytes(bytes([mode]) + data)


def main():
    CORPUS.mkdir(parents=True, exist_ok=True)
    for label, version in (("tls12", ssl.TLSVersion.TLSv1_2), ("tls13", ssl.TLSVersion.TLSv1_3)):
        hello = client_hello(version)
        for size in (255, 64, 5, 1):
            write(f"server-hello-{label}-{size}", 0, receives(hello, size))
    alert = bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28])
    write("client-alert", 1, receives(alert, 255))
    write("server-plain-text", 0, receives(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 255))
    data_record = bytes([0x17, 0x03, 0x03, 0x00, 0x20]) + bytes(range(32))
    for mode in (2, 3, 6, 14):
        write(f"established-{mode}-data-record", mode, receives(data_record * 3, 40))
    oversized = bytes([0x17, 0x03, 0x03, 0xFF, 0xFF]) + bytes(200)
    write("established-oversized-record", 2, receives(oversized, 255))


if __name__ == "__main__":
    main()
