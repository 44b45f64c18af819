#!/usr/bin/env python3
"""An independent UDP peer for the datagram link tests, built on python's socket module.

echo COUNT:      bind 127.0.0.1 port 0, print the port, then for each of COUNT datagrams
                 print "got <hex> from <port>" and send b"echo:" + data back to its sender.
send PORT COUNT: bind 127.0.0.1 port 0, print the port, then send COUNT datagrams
                 b"py:<i>" to 127.0.0.1:PORT.
The peer always ends: after its work, or when nothing arrives for LIMIT seconds.
"""
import socket
import sys

LIMIT = 20.0


def main():
    mode = sys.argv[1]
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer.settimeout(LIMIT)
    print(peer.getsockname()[1], flush=True)
    if mode == "echo":
        for _ in range(int(sys.argv[2])):
            try:
                data, sender = peer.recvfrom(65536)
            except socket.timeout:
                print("timeout", flush=True)
                return 1
            print("got %s from %d" % (data.hex(), sender[1]), flush=True)
            peer.sendto(b"echo:" + data, sender)
    elif mode == "send":
        port = int(sys.argv[2])
        for i in range(int(sys.argv[3])):
            peer.sendto(b"py:%d" % i, ("127.0.0.1", port))
        print("sent", flush=True)
    peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
