"""hnet listen --tls and connect --tls, as a user would run them, against each other,
openssl s_server and s_client, and python3's ssl module: random bytes both ways compared,
each end first, and the refusals a client must make (an untrusted certificate, a wrong
name) with their reason, or the opt-out that accepts them. The certificates are made
here, for this run."""
import argparse
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

from hnet_support import Run, expect, free_port, payload, receive_to_end, wait_for


def make_certificate(folder, name):
    key = os.path.join(folder, name + "-key.pem")
    cert = os.path.join(folder, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def listen(hnet, cert, key, data, extra=()):
    run = Run(hnet, ["listen", "--tls", "--cert", cert, "--key", key] + list(extra) + ["127.0.0.1:0"],
              stdin=subprocess.PIPE)
    port = int(run.wait_for_output(r"listening on 127\.0\.0\.1:(\d+)", 20).group(1))
    # hnet reads its input only once a peer has connected: the caller ends it then.
    run.feed(data)
    return run, port


def case_hnet_to_hnet(hnet, cert, key, limit):
    ours, theirs = payload(3 << 20, 1), payload(3 << 20, 2)
    server, port = listen(hnet, cert, key, ours)
    client = Run(hnet, ["connect", "--tls", "--ca", cert, "--server-name", "localhost", "127.0.0.1", str(port)],
                 stdin=subprocess.PIPE)
    client.feed(theirs)
    client.end_input()
    server.end_input()
    expect(client.finish(limit) == 0, f"connect failed: {bytes(client.stderr)!r}")
    expect(server.finish(limit) == 0, f"listen failed: {bytes(server.stderr)!r}")
    expect(bytes(client.stdout) == ours, f"connect got {len(client.stdout)} of {len(ours)} bytes, or others")
    expect(bytes(server.stdout) == theirs, f"listen got {len(server.stdout)} of {len(theirs)} bytes, or others")
    expect(b"TLSv1.3" in client.stderr and b"CN=localhost" in client.stderr,
           f"connect did not say what it spoke: {bytes(client.stderr)!r}")


def start_s_server(cert, key, port):
    # -quiet: data only. Its standard input is a pipe that stays empty and open, since
    # at its end s_server ends the connection. Two connections: the probe that finds it
    # listening, then hnet's.
    return subprocess.Popen(["openssl", "s_server", "-quiet", "-naccept", "2", "-cert", cert, "-key", key,
                             "-accept", str(port)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_listening(port, limit):
    def accepting():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for(accepting, limit, f"a server on port {port}")


def case_connect_to_s_server(hnet, cert, key, limit):
    port = free_port()
    server = start_s_server(cert, key, port)
    try:
        wait_listening(port, limit)
        request = b"".join(b"line %d over TLS\n" % i for i in range(2000))
        client = Run(hnet, ["connect", "--tls", "--ca", cert, "127.0.0.1", str(port)], stdin=subprocess.PIPE)
        client.feed(request)
        client.end_input()
        # s_server -quiet writes what it decrypted; hnet's close_notify ends the
        # connection, and with it s_server's last one. (communicate() would end its
        # standard input first.)
        out = bytearray()
        reader = threading.Thread(target=lambda: out.extend(server.stdout.read()))
        reader.start()
        reader.join(limit)
        expect(bytes(out) == request, f"s_server read {len(out)} of {len(request)} bytes, or others")
        client.finish(limit)
    finally:
        server.kill()
        server.wait()


def case_listen_for_python(hnet, cert, key, limit):
    ours = payload(1 << 20, 3)
    server, port = listen(hnet, cert, key, ours)
    context = ssl.create_default_context(cafile=cert)
    theirs = payload(1 << 20, 4)
    # One thread per TLS connection: an ssl socket must not read on one thread while it
    # writes on another. hnet queues what it sends meanwhile.
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as peer:
            server.end_input()
            peer.sendall(theirs)
            got = receive_to_end(peer)
            expect(got == ours, f"python got {len(got)} of {len(ours)} bytes, or others")
            peer.unwrap()
    expect(server.finish(limit) == 0, f"listen failed: {bytes(server.stderr)!r}")
    expect(bytes(server.stdout) == theirs, f"listen got {len(server.stdout)} of {len(theirs)} bytes, or others")


def refused(hnet, cert, key, limit, arguments):
    port = free_port()
    server = start_s_server(cert, key, port)
    try:
        wait_listening(port, limit)
        client = Run(hnet, ["connect", "--tls"] + arguments + ["127.0.0.1", str(port)])
        status = client.finish(limit)
        return status, bytes(client.stderr).decode("utf-8", "replace")
    finally:
        server.kill()
        server.wait()


def case_untrusted(hnet, cert, key, limit):
    status, err = refused(hnet, cert, key, limit, [])
    expect(status == 1 and "certificate verify failed" in err and "self-signed" in err,
           f"an untrusted certificate: status {status}, {err!r}")


def case_wrong_name(hnet, cert, key, limit):
    status, err = refused(hnet, cert, key, limit, ["--ca", cert, "--server-name", "example.org"])
    expect(status == 1 and "hostname mismatch" in err, f"a wrong name: status {status}, {err!r}")


def case_insecure(hnet, cert, key, limit):
    status, err = refused(hnet, cert, key, limit, ["--insecure"])
    expect(status == 0 and "NOT verified" in err, f"--insecure: status {status}, {err!r}")


def case_listen_without_certificate(hnet, cert, key, limit):
    run = Run(hnet, ["listen", "--tls", "127.0.0.1:0"])
    status = run.finish(limit)
    expect(status == 2 and b"--cert" in run.stderr, f"listen --tls without --cert: {status} {bytes(run.stderr)!r}")


def case_echo_and_bench(hnet, cert, key, limit):
    echo = Run(hnet, ["echo", "--tls", "--cert", cert, "--key", key, "--port", "0"])
    try:
        port = int(echo.wait_for_output(r"listening on TCP port (\d+)", 20).group(1))
        message = payload(300000, 5)
        context = ssl.create_default_context(cafile=cert)
        with socket.create_connection(("127.0.0.1", port), timeout=limit) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as peer:
                # A piece at a time, each read back before the next goes: one thread may
                # use an ssl socket, never two at once.
                got = bytearray()
                for at in range(0, len(message), 16384):
                    peer.sendall(message[at:at + 16384])
                    while len(got) < min(len(message), at + 16384):
                        chunk = peer.recv(65536)
                        if not chunk:
                            break
                        got.extend(chunk)
        expect(bytes(got) == message, f"the TLS echo gave back {len(got)} of {len(message)} bytes, or others")
        bench = Run(hnet, ["bench", "--tls", "--target", f"127.0.0.1:{port}", "--mode", "pipeline", "--links", "4",
                           "--seconds", "1", "--json"])
        expect(bench.finish(limit) == 0, f"bench --tls against hnet echo --tls failed: {bytes(bench.stderr)!r}")
        expect(b'"mismatches": 0' in bench.stdout, f"bench --tls result: {bytes(bench.stdout)!r}")
    finally:
        echo.process.send_signal(2)
        echo.finish(limit)
    # The embedded server over TLS, each TCP mode.
    for mode in ("pingpong", "bulk", "connrate"):
        bench = Run(hnet, ["bench", "--tls", "--cert", cert, "--key", key, "--mode", mode, "--links", "4",
                           "--seconds", "1"])
        expect(bench.finish(limit) == 0, f"bench --tls --mode {mode} failed: {bytes(bench.stderr)!r}")


CASES = {
    "echo_and_bench": case_echo_and_bench,
    "hnet_to_hnet": case_hnet_to_hnet,
    "connect_to_s_server": case_connect_to_s_server,
    "listen_for_python": case_listen_for_python,
    "untrusted_certificate": case_untrusted,
    "wrong_name": case_wrong_name,
    "insecure": case_insecure,
    "listen_without_certificate": case_listen_without_certificate,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("hnet")
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--case", choices=sorted(CASES), required=True)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        cert, key = make_certificate(folder, "server")
        try:
            CASES[arguments.case](arguments.hnet, cert, key, 60 * arguments.scale)
        except AssertionError as failure:
            print(f"FAILED: {failure}")
            return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
