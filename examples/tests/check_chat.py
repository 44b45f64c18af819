"""Runs chat_server with python3 clients: each line goes to every other client and never
back to its sender, lines cut across sends are put together, a line without an end that
grows too long closes its client, and closing the server's input closes every client and
ends the server cleanly."""

import re

from example_driver import Server, connect, expect, parse_arguments


class Client:
    def __init__(self, port, scale, others):
        self.peer = connect(port, scale)
        self.name = "127.0.0.1:%d" % self.peer.getsockname()[1]
        self.buffer = b""
        # Once the welcome is here, the server counts this client in the room. `others`
        # is a pattern: a client that just closed may still be counted.
        line = self.line()
        expect(re.fullmatch("welcome %s, (%s) others here" % (re.escape(self.name), others), line or ""),
               "the welcome of %s: %r" % (self.name, line))

    def send(self, text):
        self.peer.sendall(text.encode())

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.peer.recv(4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def expect_line(self, expected):
        line = self.line()
        expect(line == expected, "expected %r, got %r" % (expected, line))

    def expect_closed(self):
        while True:
            try:
                chunk = self.peer.recv(65536)
            except ConnectionResetError:
                # Closed with bytes of ours still unread on the server's side.
                return
            if not chunk:
                return
            self.buffer += chunk
            expect(b"\n" not in self.buffer, "a closing client received %r" % self.buffer)


arguments = parse_arguments("server")
scale = arguments.scale
server = Server(arguments.server, scale)

a = Client(server.port, scale, "0")
b = Client(server.port, scale, "1")
a.send("hello\n")
b.expect_line(a.name + ": hello")

# A line in two pieces, with B's line (and its carriage return) in between: A's first
# line is B's, so nothing of A's own came back to it.
a.send("par")
b.send("ping\r\n")
a.expect_line(b.name + ": ping")
a.send("tial\nsecond\n")
b.expect_line(a.name + ": partial")
b.expect_line(a.name + ": second")

# Several lines in one send, in order; an empty line is a line.
a.send("one\n\ntwo\nthree\n")
for text in ("one", "", "two", "three"):
    b.expect_line(a.name + ": " + text)

# A client that joins and leaves changes nothing for the others.
c = Client(server.port, scale, "2")
c.peer.close()
a.send("after\n")
b.expect_line(a.name + ": after")

# A line that never ends is not kept growing: its client is closed, and none of it
# reaches the others.
d = Client(server.port, scale, "2|3")
d.send("x" * 10000)
d.expect_closed()
d.peer.close()
b.send("last\n")
a.expect_line(b.name + ": last")

output = server.stop()
for client in (a, b):
    client.expect_closed()
    client.peer.close()
expect("the room is empty" in output, "the server's summary: %r" % output[-2:])
print("chat server works")
