#!/usr/bin/env python3
"""hnet bench for one second in a mode, against its embedded server, against hnet
echo or against the example echo server of the same build: every echo matches and
the JSON result parses, or the table is printed. The servers are stopped as a user
would stop them (SIGINT, Ctrl-C for a Windows program under the emulator; SIGTERM for
the example server on Linux) and must end with status 0; the example server must
count the links and every byte the load got back."""
import argparse
import json
import re
import signal
import sys

from hnet_support import RUNNER, Run, expect


def bench(hnet, arguments, limit):
    run = Run(hnet, ["bench", "--seconds", "1"] + arguments)
    status = run.finish(limit)
    expect(status == 0, f"exit status {status}; stderr {bytes(run.stderr)!r}")
    return bytes(run.stdout).decode()


def check_json(text, mode):
    result = json.loads(text)
    expect(result["mode"] == mode, f"the result is for {result['mode']}")
    expect(result["mismatches"] == 0 and result["errors"] == 0, f"mismatches or errors: {result}")
    expect(result["messages"] > 0 and result["bytes_checked"] > 0, f"nothing was echoed: {result}")
    has_latency = mode != "bulk"
    expect((result["latency_p50_us"] is not None) == has_latency, f"latency where it does not apply: {result}")
    if has_latency:
        expect(0 < result["latency_p50_us"] <= result["latency_p99_us"], f"latencies out of order: {result}")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("hnet")
    parser.add_argument("--mode", required=True)
    parser.add_argument("--against", choices=("embedded", "echo", "example"), default="embedded")
    parser.add_argument("--echo-server", help="the example echo server, with --against example")
    parser.add_argument("--table", action="store_true")
    parser.add_argument("--links", type=int, default=2)
    parser.add_argument("--threads", type=int, help="threads of the load (and of the embedded server)")
    parser.add_argument("--scale", type=int, default=1)
    arguments = parser.parse_args()
    limit = 60 * arguments.scale
    mode_arguments = ["--mode", arguments.mode, "--links", str(arguments.links)]
    if arguments.threads is not None:
        mode_arguments += ["--threads", str(arguments.threads)]
    echo = None
    example = None
    if arguments.against == "echo":
        echo = Run(arguments.hnet, ["echo"] + (["--udp"] if arguments.mode == "udp" else []))
        port = echo.wait_for_output(r"port (\d+)", limit, "stdout").group(1)
        mode_arguments += ["--target", f"127.0.0.1:{port}"]
    elif arguments.against == "example":
        expect(arguments.echo_server is not None, "--against example needs --echo-server")
        example = Run(arguments.echo_server, ["--seconds", str(600 * arguments.scale)])
        port = example.wait_for_output(r"listening on 127\.0\.0\.1:(\d+)", limit, "stdout").group(1)
        mode_arguments += ["--target", f"127.0.0.1:{port}"]
    result = None
    try:
        if arguments.table:
            text = bench(arguments.hnet, mode_arguments, limit)
            for row in ("messages/s", "MB/s", "latency p50", "latency p99", "bytes checked", "mismatches"):
                expect(row in text, f"the table has no {row!r} row:\n{text}")
            expect("mismatches       0" in text, f"mismatches in the table:\n{text}")
        else:
            result = check_json(bench(arguments.hnet, mode_arguments + ["--json"], limit), arguments.mode)
    finally:
        if echo is not None:
            echo.process.send_signal(signal.SIGINT)
            expect(echo.finish(limit) == 0, "hnet echo did not shut down cleanly")
        if example is not None:
            example.process.send_signal(signal.SIGINT if RUNNER else signal.SIGTERM)
            status = example.finish(limit)
    if example is not None:
        output = bytes(example.stdout).decode("utf-8", "replace")
        expect(status == 0, f"the example echo server ended with status {status}: {output[-2000:]!r}")
        # Every byte sent was echoed back (nothing was lost), so the server echoed
        # exactly what the load checked.
        summary = re.search(r"served (\d+) links, echoed (\d+) bytes", output)
        expect(summary is not None, f"the example echo server printed no summary: {output[-2000:]!r}")
        expect(int(summary.group(1)) == arguments.links and int(summary.group(2)) == result["bytes_checked"],
               f"the example echo server served {summary.group(1)} links and echoed {summary.group(2)} bytes; "
               f"the load had {arguments.links} links and got {result['bytes_checked']} bytes back")
    print(f"bench {arguments.mode} against the {arguments.against} server: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
