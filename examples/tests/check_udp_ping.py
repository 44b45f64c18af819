"""Runs udp_ping with its own echo, against a python3 echo server, and against a peer that
never answers; checks the replies it reports, its summary and its exit status."""

import re
import socket
import threading

from example_driver import expect, parse_arguments, run

arguments = parse_arguments("ping")
scale = arguments.scale


def expect_replies(result, count, size, port=None):
    expect(result.returncode == 0, "udp_ping failed: %d %r %r" % (result.returncode, result.stdout, result.stderr))
    lines = result.stdout.splitlines()
    if port is None:
        match = re.fullmatch(r"echo listening on 0\.0\.0\.0:(\d+)", lines[0])
        expect(match, "no echo port in %r" % lines[0])
        port = int(match.group(1))
        lines = lines[1:]
    for sequence in range(1, count + 1):
        expect(re.fullmatch(r"%d bytes from 127\.0\.0\.1:%d: seq=%d time=\d+\.\d us" % (size, port, sequence),
                            lines[sequence - 1]), "reply %d: %r" % (sequence, lines[sequence - 1]))
    expect(re.fullmatch(r"%d sent, %d received, round trip min/avg/max = [\d./]+ us" % (count, count), lines[count]),
           "the summary: %r" % lines[count])


expect_replies(run([arguments.ping], scale), 5, 64)
expect_replies(run([arguments.ping, "--count", "3", "--size", "8192"], scale), 3, 8192)

# A python3 echo server: what udp_ping sends arrives as it was sent and comes back.
echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
echo.bind(("127.0.0.1", 0))
received = []


def serve():
    while True:
        data, sender = echo.recvfrom(65536)
        if data == b"stop":
            return
        received.append(data)
        echo.sendto(data, sender)


server = threading.Thread(target=serve)
server.start()
port = echo.getsockname()[1]
expect_replies(run([arguments.ping, "127.0.0.1", str(port), "--count", "4", "--size", "100"], scale), 4, 100, port)
echo.sendto(b"stop", echo.getsockname())
server.join()
echo.close()
expect([int.from_bytes(data[:4], "little") for data in received] == [1, 2, 3, 4] and
       all(len(data) == 100 for data in received), "what the echo received: %r" % received)

# A peer that never answers: the ping says so and fails.
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
    silent.bind(("127.0.0.1", 0))
    result = run([arguments.ping, "127.0.0.1", str(silent.getsockname()[1]), "--count", "1"], scale)
expect(result.returncode == 1 and "seq=1: no reply within 1 s" in result.stdout and "1 sent, 0 received" in result.stdout,
       "no replies: %d %r" % (result.returncode, result.stdout))

for bad in (["--size", "3"], ["--count", "0"], ["--count"], ["127.0.0.1", "0"], ["--speed", "1"]):
    result = run([arguments.ping] + bad, scale)
    expect(result.returncode == 2 and "usage" in result.stderr, "bad arguments %r: %d" % (bad, result.returncode))
print("udp_ping works")
