#!/usr/bin/env python3
"""A python3 peer for the hnet tests, used as the other programs are: one TCP
connection, standard input to it and it to standard output, each direction ended on
its own (standard input's end shuts the sending side down; the connection's end
closes standard output). Exits 0 once both have ended.

  stream_peer.py --listen ADDRESS PORT    waits for one connection
  stream_peer.py ADDRESS PORT             connects
"""
import argparse
import os
import socket
import sys
import threading


def copy_input(connection):
    while True:
        chunk = os.read(0, 65536)
        if not chunk:
            break
        connection.sendall(chunk)
    connection.shutdown(socket.SHUT_WR)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", action="store_true")
    parser.add_argument("address")
    parser.add_argument("port", type=int)
    arguments = parser.parse_args()
    if arguments.listen:
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((arguments.address, arguments.port))
        server.listen(1)
        connection, _ = server.accept()
        server.close()
    else:
        connection = socket.create_connection((arguments.address, arguments.port))
    sender = threading.Thread(target=copy_input, args=(connection,))
    sender.start()
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            break
        view = memoryview(chunk)
        while view:
            view = view[os.write(1, view):]
    os.close(1)
    sender.join()
    connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
