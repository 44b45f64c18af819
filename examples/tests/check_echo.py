"""Runs echo_server and checks it with echo_client and with python3 peers: short and long
messages, every byte value, several links at once, a peer that half-closes and reads its
echo late, a refused connection and bad arguments; then stops the server with a signal (its
standard input is at its end all along) and checks that it shut down cleanly."""

import signal
import socket
import threading

from example_driver import (RUNNER, Server, closed_port, connect, expect, parse_arguments, receive_exactly, run)

arguments = parse_arguments("server", "client")
scale = arguments.scale
server = Server(arguments.server, scale)
client = [arguments.client, "127.0.0.1", str(server.port)]

result = run(client + ["hello, server"], scale)
expect(result.returncode == 0 and result.stdout == "echo: hello, server\n",
       "a short echo: %d %r %r" % (result.returncode, result.stdout, result.stderr))

# Longer than one receive of either side; under a runner (the Windows build) as long as
# a Windows command line can carry (32767 characters with the program's name).
long_message = "".join(chr(33 + (i * 7) % 94) for i in range(30000 if RUNNER else 100000))
result = run(client + [long_message], scale)
expect(result.returncode == 0 and result.stdout == "echo: " + long_message + "\n",
       "a long echo: %d, %d bytes out, %r" % (result.returncode, len(result.stdout), result.stderr))

# Peers of our own, at the same time: every byte value, each link its own pattern.
failures = []


def echo_peer(number):
    data = bytes((i * (number + 3) + number) % 256 for i in range(300000))
    try:
        with connect(server.port, scale) as peer:
            sender = threading.Thread(target=peer.sendall, args=(data,))
            sender.start()
            echoed = receive_exactly(peer, len(data))
            sender.join()
        if echoed != data:
            failures.append("peer %d got %d bytes back, not what it sent" % (number, len(echoed)))
    except OSError as error:
        failures.append("peer %d: %s" % (number, error))


peers = [threading.Thread(target=echo_peer, args=(number,)) for number in range(3)]
for peer in peers:
    peer.start()
for peer in peers:
    peer.join()
expect(not failures, "; ".join(failures))

# A peer that sends everything, shuts its sending side down and only then reads, as
# `nc -N` does: the whole echo still comes back, then the end.
request = bytes((i * 13 + 7) % 256 for i in range(4 << 20))
with connect(server.port, scale) as peer:
    peer.sendall(request)
    peer.shutdown(socket.SHUT_WR)
    late = receive_exactly(peer, len(request) + 1)
expect(late == request, "a half-closing peer got %d of %d bytes back" % (len(late), len(request)))

result = run([arguments.client, "127.0.0.1", str(closed_port())], scale)
expect(result.returncode == 1 and "ConnectFailed" in result.stderr,
       "a refused connection: %d %r" % (result.returncode, result.stderr))
for bad in (["127.0.0.1"], ["127.0.0.1", "0"], ["127.0.0.1", "70000"], ["127.0.0.1", "port"]):
    result = run([arguments.client] + bad, scale)
    expect(result.returncode == 2 and "usage" in result.stderr, "bad arguments %r: %d" % (bad, result.returncode))
result = run([arguments.server, "--seconds"], scale)
expect(result.returncode == 2 and "usage" in result.stderr, "a server without its number of seconds")

# Under wine a signal other than Ctrl-C ends the program at once, so SIGTERM is sent
# only to a program of this platform.
output = server.stop(signal.SIGINT if RUNNER else signal.SIGTERM)
expect("served 6 links, echoed %d bytes" % (13 + len(long_message) + 3 * 300000 + len(request)) in output,
       "the server's summary: %r" % output[-2:])
print("echo server and client work")
