"""What the checks of the examples share: running an example server with a time limit,
reading its port from its first line, talking to it through sockets with time limits,
and stopping it as a user would: Ctrl-C (SIGINT, which wine turns into the console's
Ctrl-C for a Windows program) or SIGTERM. Its standard input is at its end from the
start, as for a server started in the background.

HALVRIN_EXAMPLE_RUNNER, when set, is a command that every example is run through (the
Windows build runs its programs under wine)."""

import argparse
import os
import queue
import re
import shlex
import signal
import socket
import subprocess
import sys
import threading

# A safety limit for a server whose check died before stopping it.
SERVER_SECONDS = 50


RUNNER = shlex.split(os.environ.get("HALVRIN_EXAMPLE_RUNNER", ""))


def parse_arguments(*programs):
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=int, default=1, help="how much slower this build runs")
    for program in programs:
        parser.add_argument(program)
    return parser.parse_args()


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)


class Output(threading.Thread):
    """Collects the lines of a pipe; `line` waits for the next one."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.lines = queue.Queue()
        self.seen = []
        self.start()

    def run(self):
        for line in self.pipe:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        if line is not None:
            self.seen.append(line)
        return line

    def rest(self, timeout):
        self.join(timeout)
        while (line := self.line(0)) is not None:
            pass
        return self.seen


class Server:
    """An example server on a port of its own choosing, stopped by a signal."""

    def __init__(self, program, scale):
        self.scale = scale
        self.process = subprocess.Popen(
            RUNNER + [program, "--seconds", str(SERVER_SECONDS)], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.stdout = Output(self.process.stdout)
        self.stderr = Output(self.process.stderr)
        first = self.stdout.line(10 * scale)
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)$", first or "")
        if not match:
            self.process.kill()
            fail("the server did not report its port: %r %r" % (first, self.stderr.rest(5)))
        self.port = int(match.group(1))

    def running(self):
        return self.process.poll() is None

    def stop(self, how=signal.SIGINT):
        """Sends the server `how`, waits for it to end and returns its output; the
        shutdown line must say why it ended."""
        self.process.send_signal(how)
        try:
            status = self.process.wait(timeout=20 * self.scale)
        except subprocess.TimeoutExpired:
            self.process.kill()
            fail("the server did not end after %s" % signal.Signals(how).name)
        out, err = self.stdout.rest(5), self.stderr.rest(5)
        expect(status == 0, "the server ended with status %d: %s" % (status, "\n".join(out + err)))
        reason = "interrupted" if how == signal.SIGINT else "terminated"
        expect(reason + "; shutting down" in out, "the server did not say it was %s: %r" % (reason, out))
        return out


def connect(port, scale):
    peer = socket.create_connection(("127.0.0.1", port), timeout=10 * scale)
    peer.settimeout(10 * scale)
    return peer


def receive_exactly(peer, size):
    data = bytearray()
    while len(data) < size:
        chunk = peer.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def closed_port():
    """A TCP port of 127.0.0.1 with nothing listening on it."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run(argv, scale):
    return subprocess.run(RUNNER + argv, capture_output=True, text=True, timeout=20 * scale)
