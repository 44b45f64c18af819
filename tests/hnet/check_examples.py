#!/usr/bin/env python3
"""hnet connect against the example echo server of the same build: what standard
input gives goes to the server, its echo comes back on standard output byte for byte,
and once standard input has ended and the server has echoed the last of it and ended
its stream, hnet exits with status 0. The server is stopped as a user would stop it
(Ctrl-C under the emulator, SIGTERM on Linux) and must report every byte echoed."""
import argparse
import re
import signal
import subprocess
import sys
import tempfile

from hnet_support import RUNNER, Run, expect, payload

# (what standard input holds, a name for messages)
CASES = [
    (b"hello, echo server\n", "one line"),
    (payload(1 << 20, 23), "a megabyte of every byte value"),
    (b"", "nothing at all"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("hnet")
    parser.add_argument("echo_server")
    parser.add_argument("--scale", type=int, default=1)
    arguments = parser.parse_args()
    limit = 30 * arguments.scale
    server = Run(arguments.echo_server, ["--seconds", str(600 * arguments.scale)], collect_stdout=True)
    found = server.wait_for_output(r"listening on 127\.0\.0\.1:(\d+)", limit, "stdout")
    port = found.group(1)
    try:
        for data, name in CASES:
            with tempfile.TemporaryFile() as stdin:
                stdin.write(data)
                stdin.seek(0)
                run = Run(arguments.hnet, ["connect", "127.0.0.1", port], stdin=stdin)
                status = run.finish(limit)
            expect(status == 0, f"{name}: exit status {status}; stderr {bytes(run.stderr)!r}")
            expect(bytes(run.stdout) == data,
                   f"{name}: {len(run.stdout)} bytes came back, not the {len(data)} sent")
    finally:
        server.process.send_signal(signal.SIGINT if RUNNER else signal.SIGTERM)
    status = server.finish(limit)
    output = bytes(server.stdout).decode("utf-8", "replace")
    expect(status == 0, f"the echo server ended with status {status}: {output!r}")
    total = sum(len(data) for data, _ in CASES)
    expect(re.search(rf"served {len(CASES)} links, echoed {total} bytes", output),
           f"the echo server's summary does not count {len(CASES)} links and {total} bytes: {output!r}")
    print(f"{len(CASES)} exchanges with the example echo server: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
