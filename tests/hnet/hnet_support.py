"""What the hnet drivers share: running hnet (or a peer program) with a time limit,
feeding its standard input and collecting its output on threads, reading the port it
prints, a listening socket or a free port on loopback, and the kernel's view of the
TCP sockets on a port.

HALVRIN_HNET_RUNNER, when set, is a command that every Windows program (a name that
ends in .exe) is run through: the Windows build runs hnet.exe and the example servers
under wine."""
import os
import re
import shlex
import socket
import subprocess
import threading
import time


RUNNER = shlex.split(os.environ.get("HALVRIN_HNET_RUNNER", ""))


def command(program, arguments=()):
    """The command line that starts `program`: through the runner for a Windows one."""
    prefix = RUNNER if program.lower().endswith(".exe") else []
    return prefix + [program] + list(arguments)


class Run:
    """hnet running in the background, its standard output and error collected."""

    def __init__(self, hnet, arguments, stdin=subprocess.DEVNULL, collect_stdout=True):
        self.process = subprocess.Popen(command(hnet, arguments), stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.stdout = bytearray()
        self.stderr = bytearray()
        self.ended = set()  # "stdout" and "stderr" once the program closed them
        self._changed = threading.Condition()
        self._feeders = []
        self._readers = [threading.Thread(target=self._collect, args=(self.process.stderr, self.stderr, "stderr"))]
        # Without collecting, standard output stays unread: the program blocks on it
        # once the pipe is full, and stops reading its socket.
        if collect_stdout:
            self._readers.append(threading.Thread(target=self._collect,
                                                  args=(self.process.stdout, self.stdout, "stdout")))
        for reader in self._readers:
            reader.start()

    def _collect(self, pipe, into, name):
        while True:
            chunk = pipe.read1(65536)
            if not chunk:
                break
            with self._changed:
                into.extend(chunk)
                self._changed.notify_all()
        with self._changed:
            self.ended.add(name)
            self._changed.notify_all()

    def feed(self, data):
        """Writes `data` to standard input (a pipe) on a thread of its own, after what
        was fed before; a program that has exited meanwhile just stops taking it."""
        previous = self._feeders[-1] if self._feeders else None

        def write():
            if previous is not None:
                previous.join()
            try:
                self.process.stdin.write(data)
                self.process.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

        feeder = threading.Thread(target=write, daemon=True)
        feeder.start()
        self._feeders.append(feeder)

    def end_input(self, limit=60):
        """Closes standard input once everything fed has been written (within `limit`
        seconds: a program that stops reading its input fails the case, not hangs it)."""
        deadline = time.monotonic() + limit
        for feeder in self._feeders:
            feeder.join(max(0, deadline - time.monotonic()))
            if feeder.is_alive():
                self.process.kill()
                raise AssertionError(f"the program did not take its standard input within {limit} s; "
                                     f"stderr: {bytes(self.stderr)!r}")
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass

    def wait_until(self, check, limit, what):
        """Waits up to `limit` seconds until check() holds, re-checking whenever output
        arrives and at least every 20 ms (for checks on state outside this process)."""
        deadline = time.monotonic() + limit
        with self._changed:
            while not check():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{what} did not happen within {limit} s; stderr: {bytes(self.stderr)!r}")
                self._changed.wait(min(left, 0.02))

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


def free_port():
    """A loopback TCP port that was free a moment ago, for a peer program to listen on."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


# The states of /proc/net/tcp that matter here.
TCP_ESTABLISHED, TCP_CLOSE_WAIT, TCP_LISTEN = 0x01, 0x08, 0x0A


def tcp_sockets(port):
    """The IPv4 TCP sockets of this machine with `port` at either end, from the kernel:
    dicts of local and remote port, state and the bytes received but not yet read."""
    found = []
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, remote = (int(address.split(":")[1], 16) for address in fields[1:3])
            if port in (local, remote):
                queues = fields[4].split(":")
                found.append({"local": local, "remote": remote, "state": int(fields[3], 16),
                              "unread": int(queues[1], 16), "inode": int(fields[9])})
    return found


def socket_inodes(pid):
    """The inodes of the sockets that process `pid` holds open (empty once it exited)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(int(target[8:-1]))
    except OSError:
        pass
    return inodes


def wait_for(check, limit, what):
    """Waits up to `limit` seconds until check() holds, looking every 10 ms: for state
    outside this process that nothing signals, such as the kernel's sockets."""
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {limit} s")
        time.sleep(0.01)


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
