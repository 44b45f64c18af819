#!/usr/bin/env python3
"""hnet listen and hnet connect against programs that no one here wrote (socat,
OpenBSD netcat, ncat), a python3 peer and hnet itself, each in both roles: a few megabytes of
random bytes each way compared byte for byte, each order of the two half-closes,
standard input from a file, a pipe and the null device, a peer that ends its stream
at once and a peer that resets."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from hnet_support import (TCP_CLOSE_WAIT, TCP_LISTEN, Run, command, expect, free_port, socket_inodes, tcp_sockets,
                          wait_for)

SIZE = 3 << 20
HERE = os.path.dirname(os.path.abspath(__file__))


# How each peer listens or connects on loopback, given hnet's path, the port and the
# time limit. `package` is what the set-up script installs (None: built here). `quits_on_end`: as a listener, the program exits as soon as the other
# side ends its stream, without sending the rest of its standard input (OpenBSD
# netcat and ncat both do so in listen mode, and only there).
PEERS = {
    "socat": {
        "package": "socat",
        # -t: after one direction's end, wait this long for the other (not half a second).
        "listen": lambda hnet, port, limit: ["socat", "-t", str(limit), "-", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr"],
        "connect": lambda hnet, port, limit: ["socat", "-t", str(limit), "-", f"TCP:127.0.0.1:{port}"],
        "quits_on_end": False,
    },
    "nc": {
        "package": "netcat-openbsd",
        # -N: shut the sending side down when standard input ends (it never does otherwise).
        "listen": lambda hnet, port, limit: ["nc.openbsd", "-N", "-l", "127.0.0.1", str(port)],
        "connect": lambda hnet, port, limit: ["nc.openbsd", "-N", "127.0.0.1", str(port)],
        "quits_on_end": True,
    },
    "ncat": {
        "package": "ncat",
        "listen": lambda hnet, port, limit: ["ncat", "-l", "127.0.0.1", str(port)],
        "connect": lambda hnet, port, limit: ["ncat", "127.0.0.1", str(port)],
        "quits_on_end": True,
    },
    "python3": {
        "package": "python3",
        "listen": lambda hnet, port, limit: [sys.executable, os.path.join(HERE, "stream_peer.py"), "--listen",
                                       "127.0.0.1", str(port)],
        "connect": lambda hnet, port, limit: [sys.executable, os.path.join(HERE, "stream_peer.py"), "127.0.0.1", str(port)],
        "quits_on_end": False,
    },
    "hnet": {
        "package": None,
        "listen": lambda hnet, port, limit: [hnet, "listen", f"127.0.0.1:{port}"],
        "connect": lambda hnet, port, limit: [hnet, "connect", "127.0.0.1", str(port)],
        "quits_on_end": False,
    },
}

# The role of the peer, and how it is started: against hnet connect it listens,
# against hnet listen it connects.
ROLES = {"peer_listens": "listen", "peer_connects": "connect"}


class Connection:
    """One peer program and one hnet, connected on loopback through `port`."""

    def __init__(self, hnet, peer, role, limit, hnet_stdin, hnet_options=(), collect_peer_stdout=True):
        self.limit = limit
        program = PEERS[peer][ROLES[role]]
        executable = program(hnet, 0, limit)[0]
        self.peer_executable = executable
        if shutil.which(executable) is None:
            raise AssertionError(f"{executable} is not installed; scripts/setup installs it (Debian package "
                                 f"{PEERS[peer]['package']})")
        if role == "peer_listens":
            # The port was free a moment ago; when another test takes it meanwhile, the
            # peer cannot listen there and another port is tried.
            for attempt in range(5):
                self.port = free_port()
                self.peer = Run(executable, program(hnet, self.port, limit)[1:], stdin=subprocess.PIPE,
                                collect_stdout=collect_peer_stdout)
                wait_for(lambda: self._peer_listening() or self.peer.process.poll() is not None, limit,
                         f"{peer} listening on port {self.port}")
                if self._peer_listening():
                    break
                self.peer.finish(limit)
            expect(self._peer_listening(), f"{peer} never listened: {bytes(self.peer.stderr)!r}")
            self.hnet = Run(hnet, ["connect", *hnet_options, "127.0.0.1", str(self.port)], stdin=hnet_stdin)
        else:
            self.hnet = Run(hnet, ["listen", *hnet_options, "127.0.0.1:0"], stdin=hnet_stdin)
            found = self.hnet.wait_for_output(r"listening on 127\.0\.0\.1:(\d+)", limit, "stderr")
            self.port = int(found.group(1))
            self.peer = Run(executable, program(hnet, self.port, limit)[1:], stdin=subprocess.PIPE,
                            collect_stdout=collect_peer_stdout)

    def _peer_listening(self):
        """Whether the peer itself (not another program) listens on the port. The
        sockets of a program under the emulator belong to the emulator's server, not
        to the program's process: for one, any listener on the port counts."""
        under_runner = command(self.peer_executable)[0] != self.peer_executable
        ours = socket_inodes(self.peer.process.pid)
        return any(s["local"] == self.port and s["state"] == TCP_LISTEN and (under_runner or s["inode"] in ours)
                   for s in tcp_sockets(self.port))

    def connected(self):
        return [s for s in tcp_sockets(self.port) if s["state"] != TCP_LISTEN]

    def wait_for_half_close(self, who):
        """Until the kernel of the other side has the end that `who` sent (one socket
        of the connection is in CLOSE_WAIT), or the other side has exited."""
        other = self.hnet if who == "peer" else self.peer
        wait_for(lambda: any(s["state"] == TCP_CLOSE_WAIT for s in self.connected())
                 or other.process.poll() is not None, self.limit, f"the end of the stream from the {who}")

    def finish(self, expected_to_peer, expected_to_hnet):
        hnet_status = self.hnet.finish(self.limit)
        peer_status = self.peer.finish(self.limit)
        expect(hnet_status == 0, f"hnet exit status {hnet_status}; stderr {bytes(self.hnet.stderr)!r}")
        expect(peer_status == 0, f"peer exit status {peer_status}; stderr {bytes(self.peer.stderr)!r}")
        expect(bytes(self.peer.stdout) == expected_to_peer,
               f"the peer got {len(self.peer.stdout)} bytes, not the {len(expected_to_peer)} hnet was given, "
               "or other ones")
        expect(bytes(self.hnet.stdout) == expected_to_hnet,
               f"hnet wrote {len(self.hnet.stdout)} bytes, not the {len(expected_to_hnet)} the peer was given, "
               "or other ones")


def both_ways(hnet, peer, role, limit, first):
    """Both sides send at once; `first` ("hnet" or "peer") ends its stream while the
    other is still sending, and the other goes on sending the second half of its data."""
    ours, theirs = os.urandom(SIZE), os.urandom(SIZE)
    link = Connection(hnet, peer, role, limit, subprocess.PIPE)
    # A listener that quits at our end sends all of its data before it.
    quitter = role == "peer_listens" and PEERS[peer]["quits_on_end"]
    halves = {"hnet": SIZE // 2, "peer": SIZE if first == "hnet" and quitter else SIZE // 2}
    link.hnet.feed(ours[:halves["hnet"]])
    link.peer.feed(theirs[:halves["peer"]])
    link.hnet.wait_until(lambda: len(link.hnet.stdout) >= halves["peer"], limit, "the peer's first bytes at hnet")
    link.peer.wait_until(lambda: len(link.peer.stdout) >= halves["hnet"], limit, "hnet's first bytes at the peer")
    if first == "hnet":
        link.hnet.feed(ours[halves["hnet"]:])
        link.hnet.end_input(limit)
        link.wait_for_half_close("hnet")
        link.peer.feed(theirs[halves["peer"]:])
        link.peer.end_input(limit)
    else:
        link.peer.feed(theirs[halves["peer"]:])
        link.peer.end_input(limit)
        # hnet closes its standard output once it has handed on the peer's end.
        link.hnet.wait_until(lambda: "stdout" in link.hnet.ended, limit, "hnet finishing its standard output")
        link.hnet.feed(ours[halves["hnet"]:])
        link.hnet.end_input(limit)
    link.finish(ours, theirs)


def we_end_first(hnet, peer, role, limit):
    both_ways(hnet, peer, role, limit, "hnet")


def they_end_first(hnet, peer, role, limit):
    both_ways(hnet, peer, role, limit, "peer")


def from_standard_input(hnet, peer, role, limit, source):
    """hnet's standard input from `source` while the peer sends its own data."""
    ours = b"" if source == "devnull" else os.urandom(SIZE)
    theirs = os.urandom(SIZE)
    # Our end comes early here; a listener that quits at it would not send its data.
    options = ["--no-shutdown"] if role == "peer_listens" and PEERS[peer]["quits_on_end"] else []
    with tempfile.NamedTemporaryFile() as file:
        file.write(ours)
        file.flush()
        file.seek(0)
        writer = None
        if source == "file":
            stdin = file
        elif source == "pipe":
            writer = subprocess.Popen(["cat", file.name], stdout=subprocess.PIPE)
            stdin = writer.stdout
        else:
            stdin = subprocess.DEVNULL
        link = Connection(hnet, peer, role, limit, stdin, options)
        if writer is not None:
            writer.stdout.close()  # hnet holds the read end now
        link.peer.feed(theirs)
        link.peer.end_input(limit)
        link.finish(ours, theirs)
        if writer is not None:
            expect(writer.wait(limit) == 0, "cat failed")


def stdin_file(hnet, peer, role, limit):
    from_standard_input(hnet, peer, role, limit, "file")


def stdin_pipe(hnet, peer, role, limit):
    from_standard_input(hnet, peer, role, limit, "pipe")


def stdin_devnull(hnet, peer, role, limit):
    from_standard_input(hnet, peer, role, limit, "devnull")


def they_end_at_once(hnet, peer, role, limit):
    """The peer's standard input is at its end already: it shuts its sending side down
    at once, and must still get all of hnet's standard input."""
    ours = os.urandom(SIZE)
    with tempfile.TemporaryFile() as file:
        file.write(ours)
        file.seek(0)
        link = Connection(hnet, peer, role, limit, file)
        link.peer.end_input(limit)
        link.finish(ours, b"")


def they_reset(hnet, peer, role, limit):
    """The peer dies with data of ours unread (its standard output is never read, so it
    stops reading the socket); its system answers with a reset. hnet must say so in one
    line and exit 1, never 0."""
    link = Connection(hnet, peer, role, limit, subprocess.PIPE, collect_peer_stdout=False)
    link.hnet.feed(os.urandom(SIZE))
    wait_for(lambda: any(s["unread"] > 0 for s in link.connected()), limit, "data waiting unread at the peer")
    link.peer.process.kill()
    status = link.hnet.finish(limit)
    link.peer.finish(limit)
    # hnet listen says where it listens first; the reason is the one line after that.
    lines = [line for line in bytes(link.hnet.stderr).decode("utf-8", "replace").splitlines()
             if "listening on" not in line]
    expect(status == 1, f"exit status {status} after the reset; stderr {bytes(link.hnet.stderr)!r}")
    expect(len(lines) == 1 and "reset" in lines[0], f"not a one-line reason: {lines!r}")
    link.hnet.process.stdin.close()


def recv_only_server(hnet, peer, role, limit):
    """A server that shuts its sending side down as soon as it accepts (ncat's
    --recv-only) still gets all of hnet connect's standard input."""
    expect(peer == "ncat" and role == "peer_listens", "this case is for ncat as the server")
    if shutil.which("ncat") is None:
        raise AssertionError("ncat is not installed; scripts/setup installs it (Debian package ncat)")
    ours = os.urandom(SIZE)
    port = free_port()
    server = Run("ncat", ["-l", "--recv-only", "127.0.0.1", str(port)])

    def listening():
        return any(s["local"] == port and s["state"] == TCP_LISTEN and s["inode"] in socket_inodes(server.process.pid)
                   for s in tcp_sockets(port))

    wait_for(lambda: listening() or server.process.poll() is not None, limit, "ncat listening")
    expect(listening(), f"ncat did not listen on port {port}: {bytes(server.stderr)!r}")
    with tempfile.TemporaryFile() as file:
        file.write(ours)
        file.seek(0)
        run = Run(hnet, ["connect", "127.0.0.1", str(port)], stdin=file)
        status = run.finish(limit)
    server_status = server.finish(limit)
    expect(status == 0, f"hnet exit status {status}; stderr {bytes(run.stderr)!r}")
    expect(server_status == 0, f"ncat exit status {server_status}; stderr {bytes(server.stderr)!r}")
    expect(bytes(server.stdout) == ours, f"ncat got {len(server.stdout)} bytes, not the {len(ours)} sent")


CASES = {function.__name__: function for function in (
    we_end_first, they_end_first, stdin_file, stdin_pipe, stdin_devnull, they_end_at_once, they_reset,
    recv_only_server)}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("hnet")
    parser.add_argument("--peer", choices=sorted(PEERS), required=True)
    parser.add_argument("--role", choices=sorted(ROLES), required=True)
    parser.add_argument("--case", choices=sorted(CASES), required=True)
    parser.add_argument("--scale", type=int, default=1)
    arguments = parser.parse_args()
    CASES[arguments.case](arguments.hnet, arguments.peer, arguments.role, 30 * arguments.scale)
    print(f"{arguments.case} with {arguments.peer} ({arguments.role}): passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
