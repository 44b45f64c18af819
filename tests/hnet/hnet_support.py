"""What the hnet drivers share: running hnet with a time limit, collecting its
output on threads, reading the port it prints, and a listening socket on a port the
system chose."""
import os
import re
import socket
import subprocess
import threading


class Run:
    """hnet running in the background, its standard output and error collected."""

    def __init__(self, hnet, arguments, stdin=subprocess.DEVNULL):
        self.process = subprocess.Popen([hnet] + arguments, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.stdout = bytearray()
        self.stderr = bytearray()
        self._lines = []
        self._changed = threading.Condition()
        self._readers = [threading.Thread(target=self._collect, args=(self.process.stdout, self.stdout)),
                         threading.Thread(target=self._collect, args=(self.process.stderr, self.stderr))]
        for reader in self._readers:
            reader.start()

    def _collect(self, pipe, into):
        while True:
            chunk = pipe.read1(65536)
            if not chunk:
                break
            with self._changed:
                into.extend(chunk)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for_output(self, pattern, limit, stream="any"):
        """The first match of `pattern` in standard output or error, within `limit` seconds."""
        expression = re.compile(pattern)
        with self._changed:
            found = None

            def look():
                nonlocal found
                texts = []
                if stream in ("any", "stdout"):
                    texts.append(bytes(self.stdout))
                if stream in ("any", "stderr"):
                    texts.append(bytes(self.stderr))
                for text in texts:
                    found = expression.search(text.decode("utf-8", "replace"))
                    if found:
                        return True
                return self.process.poll() is not None

            self._changed.wait_for(look, timeout=limit)
            if found is None:
                raise AssertionError(f"hnet never printed {pattern!r}; stderr: {bytes(self.stderr)!r}")
            return found

    def finish(self, limit):
        """Waits for the exit; returns the status. Kills hnet when it overstays."""
        try:
            status = self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"hnet did not exit within {limit} s; stderr: {bytes(self.stderr)!r}")
        for reader in self._readers:
            reader.join()
        return status


def listening_socket(kind=socket.SOCK_STREAM):
    """A socket on 127.0.0.1 and a port the system chose (listening, for TCP)."""
    server = socket.socket(socket.AF_INET, kind)
    server.bind(("127.0.0.1", 0))
    if kind == socket.SOCK_STREAM:
        server.listen(4)
    return server, server.getsockname()[1]


def receive_exactly(connection, size):
    data = bytearray()
    while len(data) < size:
        chunk = connection.recv(min(65536, size - len(data)))
        if not chunk:
            break
        data.extend(chunk)
    return bytes(data)


def receive_to_end(connection):
    data = bytearray()
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            return bytes(data)
        data.extend(chunk)


def payload(size, seed):
    """Binary data of every byte value, different for each seed."""
    return bytes((i * 7 + seed + (i >> 11)) & 0xFF for i in range(size)) if size < 4096 else os.urandom(size)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)
