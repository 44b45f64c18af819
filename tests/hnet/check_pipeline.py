#!/usr/bin/env python3
"""Two hnet.exe joined by a Windows pipe (hnet_pipeline runs them under the emulator):
the first connects to or listens for a python3 peer, the second connects to another
and sends it what the first writes. When the first one's peer ends its stream first,
the first hnet ends its standard output while it goes on running, which the second
sees as the end of its standard input: it sends all of it and half-closes. Then the
first one's standard input ends, it sends that and half-closes too, and both exit 0."""
import argparse
import socket
import subprocess
import sys

from hnet_support import Run, expect, listening_socket, payload, receive_to_end

SIZE = 1 << 20


def through_a_pipe(pipeline, first_role, limit):
    downstream, downstream_port = listening_socket()
    downstream.settimeout(limit)
    if first_role == "connect":
        upstream, upstream_port = listening_socket()
        upstream.settimeout(limit)
        first = ["connect", "127.0.0.1", str(upstream_port)]
    else:
        first = ["listen", "127.0.0.1:0"]
    run = Run(pipeline, first + ["--", "connect", "127.0.0.1", str(downstream_port)], stdin=subprocess.PIPE)
    if first_role == "connect":
        peer, _ = upstream.accept()
    else:
        found = run.wait_for_output(r"listening on 127\.0\.0\.1:(\d+)", limit, "stderr")
        peer = socket.create_connection(("127.0.0.1", int(found.group(1))), timeout=limit)
    peer.settimeout(limit)
    last, _ = downstream.accept()
    last.settimeout(limit)

    try:
        theirs, ours = payload(SIZE, 31), payload(SIZE, 37)
        peer.sendall(theirs)
        peer.shutdown(socket.SHUT_WR)
        # Only the first hnet ending its standard output ends the second one's input.
        got = receive_to_end(last)
        expect(got == theirs, f"the far end got {len(got)} bytes, not the {len(theirs)} the first peer sent, "
                              f"or other ones; stderr {bytes(run.stderr)!r}")
        expect(run.process.poll() is None, f"the pipeline ended with its first input still open: {bytes(run.stderr)!r}")

        run.feed(ours)
        run.end_input(limit)
        got = receive_to_end(peer)
        expect(got == ours, f"the first peer got {len(got)} bytes, not the {len(ours)} of standard input")
        peer.close()
        last.close()
        status = run.finish(limit)
        expect(status == 0 and b"first exited 0, second exited 0" in run.stderr,
               f"pipeline status {status}; stderr {bytes(run.stderr)!r}")
    except BaseException:
        # Whatever failed, nothing may keep the two hnet.exe waiting (they hold the
        # output pipes this check and ctest read): their peers and input end, and the
        # pipeline is killed.
        for connection in (peer, last):
            connection.close()
        try:
            run.process.stdin.close()
        except OSError:
            pass
        run.process.kill()
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("hnet")
    parser.add_argument("pipeline")
    parser.add_argument("--first", choices=["connect", "listen"], required=True)
    parser.add_argument("--scale", type=int, default=1)
    arguments = parser.parse_args()
    through_a_pipe(arguments.pipeline, arguments.first, 30 * arguments.scale)
    print(f"the first hnet {arguments.first}ing, ending its output early through a pipe: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
