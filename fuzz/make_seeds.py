#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed spells a short scenario in the byte layout that the target's steps read
(fuzz/support/InputReader.h): one byte for a choice below 256, two bytes (big end
first) for a choice below 65536. The fuzzer grows the corpus from these; a run's
findings are folded in with -merge=1 (see fuzz/README.md).
"""
import os
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))


def short(value):
    return bytes([(value >> 8) & 0xFF, value & 0xFF])


def text(value, limit):
    data = value.encode()
    assert len(data) <= limit
    return bytes([len(data)]) + data


# ---- fuzz_interface: header, then steps (see interface/Steps.cpp, RunStep) ----

def header(threads=1, repost=240, teardown=0, echo=False, close_on_mark=False):
    return bytes([threads - 1]) + short(repost - 16) + bytes([teardown, int(echo) | 2 * int(close_on_mark)])


def start_acceptor(chain=False, skip_callbacks=False):
    return bytes([0, int(chain), int(skip_callbacks)])


def connect(host=0, timeout=2, to_acceptor=1, extended=False, first=True, chain=False, form=2):
    owner = bytes([int(chain), 0]) if first else b""
    return bytes([1]) + owner + bytes([host, timeout, to_acceptor, int(extended), form])


def connect_interrupted(set_it, first=False, chain=False):
    owner = bytes([int(chain), 0]) if first else b""
    return bytes([3]) + owner + bytes([0, 2, 1, 0, int(set_it)])


def send(link, size, form=0, fill=0x41, given=b"hello"):
    given = (given * 32)[: min(size, 32)]
    length = bytes([1]) + short(size - 1) if size <= 4096 else bytes([0]) + (size - 1).to_bytes(4, "big")
    data = bytes([4, link, form]) + length + bytes([fill]) + given
    if form == 2:
        data += bytes([7])
    return data


def recv(link, size):
    return bytes([6, link]) + (bytes([0]) if size == 0 else bytes([1]) + short(size - 1))


def close(link, when_sent=False):
    return bytes([7, int(when_sent), link])


def queued(link):
    return bytes([8, link])


def read_stream(link):
    return bytes([9, link, 0])


def add_attribute(link, name, release=True, value=5):
    return bytes([10, link]) + text(name, 6) + bytes([value, int(release)])


def find_attribute(link, name, remove=False):
    return bytes([11, link, int(remove), 0]) + text(name, 6)


def set_data(link, form, value=9):
    return bytes([12, link, value, form])


def config(link, key, form=0, value=1):
    return bytes([13, link, key, form]) + value.to_bytes(4, "big")


def endpoint(link, local=True, size=16):
    return bytes([14, link, int(local), size])


def release(link, pair=False):
    return bytes([15, link, int(pair)])


def chain_add(name, variant=0, existing=False):
    data = bytes([16, 1]) + text(name, 8) + bytes([int(existing)])
    return data + (bytes([0]) if existing else bytes([variant]))


def chain_remove(name, destroy=True):
    return bytes([16, 0, 0]) + text(name, 8) + bytes([int(destroy)])


def refused(link, which):
    return bytes([17, link, which])


def stop_acceptor():
    return bytes([18, 1])


def register_callbacks():
    return bytes([18, 0])


def destroy_connector():
    return bytes([19])


def destroy_acceptor():
    return bytes([20])


def dg_start(end, system_port=False):
    return bytes([21, end, 0, 0, int(system_port)])


def dg_stop(end):
    return bytes([21, end, 0, 1])


def dg_recv(end, size):
    return bytes([21, end, 0, 2]) + (bytes([0]) if size == 0 else bytes([1]) + short(size - 1))


def dg_send(end, size, form=0, to_self=False, to_link=True):
    length = bytes([1]) + short(size - 1) if size <= 2048 else bytes([0]) + (size - 1).to_bytes(4, "big")
    return bytes([21, end, int(to_self), 3, form]) + length + bytes([1 if to_link else 0])


def dg_destroy(end):
    return bytes([21, end, 0, 5])


PAIR = start_acceptor() + connect()

INTERFACE = {
    "empty-session": header(),
    "connect-send-both-ways": header(2) + PAIR + send(0, 5) + send(1, 300, form=1) + send(0, 4096, form=2),
    "close-from-connector": header() + PAIR + send(0, 12) + close(0),
    "close-from-acceptor": header(3) + PAIR + send(1, 12) + close(1) + release(0) + release(1),
    "close-when-sent": header() + PAIR + send(0, 2000) + close(0, True) + send(0, 3),
    "receive-sizes": header(repost=16) + PAIR + recv(1, 1) + recv(1, 70000 % 65536) + send(0, 900) + recv(0, 0),
    "attributes": header() + PAIR + add_attribute(0, "a") + add_attribute(0, "") + add_attribute(0, "a")
    + find_attribute(0, "a") + find_attribute(0, "a", remove=True) + set_data(0, 1) + set_data(0, 2),
    "config-and-endpoints": header() + PAIR + config(0, 2) + config(1, 3, form=3) + config(0, 4)
    + endpoint(0) + endpoint(1, False, 4) + queued(0) + read_stream(1),
    "filters-in-chain": header() + chain_add("split", 3) + chain_add("pass", 4) + chain_add("split", 0)
    + start_acceptor(chain=True) + connect(chain=True) + send(0, 777) + send(1, 33) + close(1),
    "chain-change-between-owners": header() + chain_add("f", 7) + PAIR + send(0, 10) + destroy_connector()
    + destroy_acceptor() + chain_remove("f") + start_acceptor(chain=True) + connect(chain=True) + send(1, 50),
    "extended-connects": header() + start_acceptor() + connect(extended=True) + connect(host=1, first=False, form=0)
    + connect(host=2, first=False, form=1) + connect(host=3, first=False, extended=True, form=0),
    "interrupters": header() + start_acceptor() + connect_interrupted(True, first=True)
    + connect_interrupted(False),
    "refused-calls": header() + PAIR + b"".join(refused(i % 2, i) for i in range(12)) + refused(0, 0),
    "stop-and-restart": header() + PAIR + stop_acceptor() + connect(first=False) + start_acceptor()
    + connect(first=False) + send(2, 10),
    "missing-callbacks": header() + start_acceptor(skip_callbacks=True) + bytes([1, 0, 0x83, 0, 2, 1, 0])
    + register_callbacks() + start_acceptor() + connect(first=False),
    "references": header() + PAIR + release(0, True) + release(0) + send(1, 20) + release(1) + destroy_acceptor(),
    "echo": header(2, echo=True) + PAIR + send(0, 100) + send(0, 3000, form=1) + send(1, 5) + close(0),
    "echo-burst": header(2, repost=4096, echo=True) + PAIR + send(0, 200000) + close(1, True),
    "burst-close-when-sent": header(repost=4096) + PAIR + config(0, 0, value=1) + send(0, 262144) + close(0, True),
    "close-on-mark": header(close_on_mark=True) + PAIR + send(0, 10) + send(1, 10, fill=0xC1, given=b"\xc1")
    + send(0, 10),
    "datagrams": header(2) + dg_start(0) + dg_start(1) + dg_recv(0, 4096) + dg_recv(1, 100) + dg_send(1, 50)
    + dg_send(0, 300, form=1) + dg_send(0, 20, form=2, to_self=True) + dg_send(1, 1000) + dg_send(0, 70000)
    + dg_stop(1) + dg_send(0, 10) + dg_start(1, True) + dg_send(1, 10, to_link=False) + dg_destroy(0),
    "datagram-edges": header() + dg_send(0, 5) + dg_recv(0, 10) + dg_start(0) + dg_start(0) + dg_recv(0, 0)
    + dg_recv(0, 2) + dg_send(0, 64, to_self=True) + dg_send(0, 65507, to_self=True) + dg_stop(0) + dg_stop(0),
    "teardown-order": header(2, teardown=0x5A) + chain_add("x", 1) + PAIR + add_attribute(1, "r")
    + set_data(0, 1) + connect(first=False),
}

# ---- fuzz_text: steps (see text/TextSteps.cpp, RunTextStep) ----


def t_endpoint(address, port=80, version=1, size=16, null=False):
    return bytes([0]) + text(address, 24) + bytes([0 if null else 1]) + short(port) + bytes([version, size])


def t_config(key, form=0, value=1, pick=5):
    name = b"" if isinstance(key, int) else text(key, 20)
    chosen = key if isinstance(key, int) else pick
    return bytes([1, chosen]) + name + value.to_bytes(4, "big") + bytes([form])


def t_chain(operation, name, existing=False, new_filter=True):
    data = bytes([2, operation, int(existing)]) + (b"" if existing else text(name, 16)) + bytes([1])
    if operation == 0:
        data += bytes([0 if new_filter else 1])
    return data


def t_attribute(operation, name, value=3):
    return bytes([3, operation, 0]) + text(name, 12) + bytes([1, value])


def t_binding(operation, address, port=0, reuse=True, null=False):
    data = bytes([4, operation, 0]) + text(address, 24) + bytes([0 if null else 1])
    data += bytes([1]) if port == 0 else bytes([0]) + short(port)
    return data + (bytes([int(reuse)]) if operation == 0 else b"")


def t_connect(host, null=False):
    return bytes([5]) + text(host, 24) + bytes([0 if null else 1])


TEXT = {
    "endpoint-dotted": t_endpoint("192.168.1.20") + t_endpoint("255.255.255.255", 0, 2, 9),
    "endpoint-odd-forms": t_endpoint("0x7f.1") + t_endpoint("017.1.2.3", version=3) + t_endpoint("1.2.3")
    + t_endpoint("1", size=2) + t_endpoint("999.1.1.1") + t_endpoint("  10.0.0.1 ") + t_endpoint("", null=True),
    "endpoint-names": t_endpoint("localhost") + t_endpoint("example.invalid", 65535, 0, 0) + t_endpoint("1.2.3.4.5"),
    "config-known-keys": t_config(0, 0, 65536) + t_config(1, 2) + t_config(2, 1, 1) + t_config(3, 0, 0)
    + t_config(3, 3) + t_config(4),
    "config-odd-keys": t_config("keepalive") + t_config("TcpNoDelay ") + t_config("SendBufferSizeX", 2)
    + t_config("") + t_config("Recv", 3),
    "chain-names": t_chain(0, "compress") + t_chain(0, "") + t_chain(0, "compress") + t_chain(1, "compress")
    + t_chain(2, "compress") + t_chain(2, "missing") + t_chain(1, "") + t_chain(0, "x", new_filter=False),
    "attribute-names": t_attribute(0, "user") + t_attribute(0, "user") + t_attribute(1, "user")
    + t_attribute(2, "user") + t_attribute(1, "user") + t_attribute(0, "") + t_attribute(2, "nobody"),
    "bindings": t_binding(0, "127.0.0.1") + t_binding(0, "0.0.0.0") + t_binding(0, "", null=True)
    + t_binding(3, "") + t_binding(4, "") + t_binding(1, "127.0.0.1") + t_binding(2, ""),
    "bindings-bad": t_binding(0, "10.255.255.1") + t_binding(3, "") + t_binding(0, "localhost", 8080)
    + t_binding(1, "localhost", 8080) + t_binding(1, "nothing", 1),
    "connect-hosts": t_connect("127.0.0.1") + t_connect("127.1") + t_connect("127.0.0.9") + t_connect("")
    + t_connect("10.1.1.1"),
}


def write(target, seeds):
    folder = os.path.join(ROOT, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as file:
            file.write(data)


if __name__ == "__main__":
    write("fuzz_interface", INTERFACE)
    write("fuzz_text", TEXT)
    sys.exit(0)
