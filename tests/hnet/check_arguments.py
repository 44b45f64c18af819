#!/usr/bin/env python3
"""hnet's command line: --help on every subcommand, and bad arguments refused with a
non-zero status and a message that says what was expected, never a crash. Both go
out byte for byte: a line ends in LF alone on every system."""
import argparse
import sys

from hnet_support import Run, expect

HELP = [["--help"], ["listen", "--help"], ["connect", "--help"], ["echo", "--help"], ["bench", "--help"],
        ["bench", "-h"], ["connect", "127.0.0.1", "--help"]]

# (arguments, a piece of the message that says what was expected)
BAD = [
    ([], "usage"),
    (["frobnicate"], "unknown command"),
    (["listen"], "expects [ADDRESS:]PORT"),
    (["listen", "70000"], "port number from 0 to 65535"),
    (["listen", "127.0.0.1:"], "port number"),
    (["listen", "1", "2"], "second argument"),
    (["listen", "--keep-open=yes", "0"], "takes no value"),
    (["listen", "--no-shutdown=1", "0"], "takes no value"),
    (["listen", "-N=1", "0"], "unknown option"),
    (["listen", "--quit-after", "soon", "0"], "number of seconds from 0 to 86400"),
    (["listen", "-q", "-1", "0"], "number of seconds"),
    (["connect", "-q"], "expects a value"),
    (["connect", "--quit-after=", "127.0.0.1", "80"], "number of seconds"),
    (["connect"], "expects HOST PORT"),
    (["connect", "127.0.0.1"], "expects HOST PORT"),
    (["connect", "127.0.0.1", "0"], "port number from 1 to 65535"),
    (["connect", "127.0.0.1", "-5"], "unknown option"),
    (["connect", "127.0.0.1", "99999999999999999999999"], "port number"),
    (["connect", "no.such.host.invalid", "80"], "IPv4 address"),
    (["connect", "--timeout", "abc", "127.0.0.1", "80"], "number of seconds"),
    (["connect", "--timeout"], "expects a value"),
    (["echo", "--port"], "expects a value"),
    (["echo", "--port", "http"], "port number"),
    (["echo", "--threads", "-1"], "whole number from 0 to 256"),
    (["echo", "--frob"], "unknown option"),
    (["echo", "extra"], "no positional argument"),
    (["bench", "--mode", "fast"], "pingpong, pipeline, bulk, connrate or udp"),
    (["bench", "--mode="], "pingpong, pipeline, bulk, connrate or udp"),
    (["bench", "--links", "0"], "whole number from 1 to 10000"),
    (["bench", "--links", "1e3"], "whole number"),
    (["bench", "--size", "0"], "byte count"),
    (["bench", "--size", "99999999999999G"], "byte count"),
    (["bench", "--size", "12Q"], "byte count"),
    (["bench", "--mode", "udp", "--size", "4"], "byte count from 8 to 65507"),
    (["bench", "--seconds", "nan"], "number of seconds"),
    (["bench", "--seconds", "-1"], "number of seconds"),
    (["bench", "--seconds", ""], "number of seconds"),
    (["bench", "--target", "127.0.0.1"], "HOST:PORT"),
    (["bench", "--target", ":80"], "HOST:PORT"),
    (["bench", "--threads", "\u00e9"], "whole number"),
]

# Where the build has no TLS (the Windows build: its toolchain has no OpenSSL), every
# command refuses --tls with status 1, saying so.
WITHOUT_TLS = [
    ["listen", "--tls", "--cert", "c.pem", "--key", "k.pem", "127.0.0.1:0"],
    ["connect", "--tls", "127.0.0.1", "443"],
    ["echo", "--tls", "--cert", "c.pem", "--key", "k.pem"],
    ["bench", "--tls", "--cert", "c.pem", "--key", "k.pem"],
    ["bench", "--tls"],
    ["bench", "--tls", "--target", "127.0.0.1:443"],
]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("hnet")
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--without-tls", action="store_true", help="this build has no TLS")
    arguments = parser.parse_args()
    limit = 30 * arguments.scale
    help_cases = HELP
    bad_cases = BAD
    for words in help_cases:
        run = Run(arguments.hnet, words)
        status = run.finish(limit)
        expect(status == 0 and b"usage:" in run.stdout, f"hnet {words}: status {status}, {bytes(run.stdout)!r}")
        expect(b"\r" not in run.stdout, f"hnet {words}: a CR in the help text")
    for words, expected in bad_cases:
        run = Run(arguments.hnet, words)
        status = run.finish(limit)
        message = bytes(run.stderr).decode("utf-8", "replace")
        # A negative status is a signal: a crash.
        expect(status > 0, f"hnet {words}: status {status}; {message!r}")
        expect(expected in message, f"hnet {words}: the message {message!r} does not say {expected!r}")
        expect("\r" not in message, f"hnet {words}: a CR in the message {message!r}")
    # listen and connect say what each of the options for ending a direction does.
    for command in ("listen", "connect"):
        run = Run(arguments.hnet, [command, "--help"])
        run.finish(limit)
        text = bytes(run.stdout).decode()
        for option in ("-N, --half-close", "--no-shutdown", "--keep-open", "-q, --quit-after SECONDS"):
            expect(option in text, f"hnet {command} --help does not explain {option}")
    tls_cases = WITHOUT_TLS if arguments.without_tls else []
    for words in tls_cases:
        run = Run(arguments.hnet, words)
        status = run.finish(limit)
        message = bytes(run.stderr).decode("utf-8", "replace")
        expect(status == 1 and f"hnet {words[0]}: TLS is not available in this build" in message,
               f"hnet {words}: status {status}; {message!r}")
    print(f"{len(help_cases)} help texts, {len(bad_cases)} refusals and {len(tls_cases)} refusals of TLS: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
