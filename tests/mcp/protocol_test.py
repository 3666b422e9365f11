"""tovrin-mcp given bad input, line by line: each line gets the protocol's
error, or none where the protocol gives none, and the next request is served."""
import json
import os
import select
import subprocess
import sys
import tempfile

MCP = os.environ["TOVRIN_MCP_BIN"]


def request(method, params=None, id=1):
    message = {"jsonrpc": "2.0", "id": id, "method": method}
    if params is not None:
        message["params"] = params
    return json.dumps(message).encode()


def error(code, id=None):
    return {"id": id, "error": code}


def tool_error(text, id=1):
    return {"id": id, "tool_error": text}


# One line of input (without its newline) and what it gets.
CASES = [
    ("garbage", b"}{ not json", error(-32700)),
    ("a line of 10 MB", b"x" * (10 << 20), error(-32700)),
    ("a request of 10 MB", request("ping", {"padding": "y" * (10 << 20)}, id=2), {"id": 2, "result": {}}),
    ("bytes that are not UTF-8", b'{"jsonrpc":"2.0","id":1,"method":"\xff"}', error(-32700)),
    ("a request without an id is a notification", b'{"jsonrpc":"2.0","method":"tools/list"}', None),
    ("an unknown notification", b'{"jsonrpc":"2.0","method":"notifications/whatever"}', None),
    ("an answer, where the server asked nothing", b'{"jsonrpc":"2.0","id":7,"result":{}}', None),
    ("an empty line", b"", None),
    ("a line ending in CR LF", request("ping", id=3) + b"\r", {"id": 3, "result": {}}),
    ("a batch", b"[" + request("ping") + b"]", error(-32600)),
    ("an empty batch", b"[]", error(-32600)),
    ("a bare value", b"42", error(-32600)),
    ("no jsonrpc member", b'{"id":4,"method":"ping"}', error(-32600, 4)),
    ("an id of null", b'{"jsonrpc":"2.0","id":null,"method":"ping"}', error(-32600)),
    ("an id that is a fraction", b'{"jsonrpc":"2.0","id":1.5,"method":"ping"}', error(-32600)),
    ("a method that is not text", b'{"jsonrpc":"2.0","id":5,"method":5}', error(-32600, 5)),
    ("an unknown method", request("resources/list"), error(-32601, 1)),
    ("params that are not an object", request("tools/call", []), error(-32602, 1)),
    ("initialize without a version", request("initialize", {}), error(-32602, 1)),
    ("a call without a tool name", request("tools/call", {"arguments": {}}), error(-32602, 1)),
    ("an unknown tool", request("tools/call", {"name": "agenda"}), error(-32602, 1)),
    ("a tool name in another case", request("tools/call", {"name": "Calendars"}), error(-32602, 1)),
    ("arguments that are not an object", request("tools/call", {"name": "events", "arguments": ["x"]}), error(-32602, 1)),
    ("a missing required argument", request("tools/call", {"name": "events", "arguments": {"start": "2025-03-01"}}),
     tool_error("events needs --start and --end")),
    ("an argument of the wrong type", request("tools/call", {"name": "reminders", "arguments": {"list": ["a"]}}),
     tool_error("tovrin-mcp: the argument 'list' must be a string, not an array")),
    ("an argument of another tool", request("tools/call", {"name": "reminders", "arguments": {"title": "x"}}),
     tool_error("tovrin-mcp: reminders takes no argument 'title'")),
]


class Server:
    def __init__(self, environment):
        self.process = subprocess.Popen([MCP], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=environment)
        self.buffer = b""

    def send(self, line):
        self.process.stdin.write(line + b"\n")
        self.process.stdin.flush()

    def read(self, timeout=30):
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.process.stdout], [], [], timeout)
            assert ready, "no answer"
            chunk = os.read(self.process.stdout.fileno(), 1 << 20)
            assert chunk, "the server ended"
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)


def check(name, got, expected):
    if "error" in expected:
        assert got.get("id") == expected["id"] and got["error"]["code"] == expected["error"], (name, got)
    elif "tool_error" in expected:
        assert got["id"] == expected["id"], (name, got)
        assert got["result"]["isError"] is True, (name, got)
        assert got["result"]["content"] == [{"type": "text", "text": expected["tool_error"]}], (name, got)
    else:
        assert got == {"jsonrpc": "2.0", **expected}, (name, got)


def main():
    with tempfile.TemporaryDirectory() as home:
        environment = {"PATH": "/usr/bin:/bin", "HOME": home, "TZ": "UTC",
                       "TOVRIN_EK_STORE": os.path.join(home, "store")}
        server = Server(environment)
        server.send(request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                           "clientInfo": {"name": "t", "version": "1"}}, id=0))
        assert server.read()["result"]["protocolVersion"] == "2025-11-25"
        for name, line, expected in CASES:
            server.send(line)
            # The next request is served all the same.
            server.send(request("ping", id="after"))
            # A call's answer may come after the ping's: calls overlap.
            answers = [server.read() for _ in range(1 if expected is None else 2)]
            pings = [a for a in answers if a.get("id") == "after"]
            assert pings == [{"jsonrpc": "2.0", "id": "after", "result": {}}], (name, answers)
            if expected is not None:
                check(name, next(a for a in answers if a.get("id") != "after"), expected)
            print("ok", name)

        # A run and the refresh hook it starts take a broken pipe as any
        # program does: the server's disregard of the signal is its own.
        hooks = os.path.join(home, "store", ".hooks")
        os.makedirs(hooks)
        seen = os.path.join(home, "ignored")
        with open(os.path.join(hooks, "refresh"), "w") as hook:
            hook.write(f"#!/bin/sh\ngrep SigIgn /proc/self/status > {seen}.new && mv {seen}.new {seen}\n")
        os.chmod(os.path.join(hooks, "refresh"), 0o755)
        server.send(request("tools/call", {"name": "events", "arguments": {
            "start": "2025-03-01", "end": "2025-03-02", "settle": "0"}}, id="hook"))
        assert server.read()["id"] == "hook"
        for _ in range(500):
            if os.path.exists(seen):
                break
            select.select([], [], [], 0.02)
        with open(seen) as f:
            ignored = int(f.read().split()[1], 16)
        assert not ignored & (1 << (13 - 1)), f"SIGPIPE ignored in the hook: {ignored:x}"
        os.remove(os.path.join(hooks, "refresh"))
        print("ok the hook of a run takes a broken pipe as any program does")

        # Input that ends in the middle of a line: the cut line is no
        # message; a call under way is still answered, then the server ends.
        server.send(request("tools/call", {"name": "events", "arguments": {
            "start": "2025-03-01", "end": "2025-03-02", "settle": "0.5"}}, id="last"))
        server.process.stdin.write(request("ping", id="cut"))
        server.process.stdin.close()
        last = server.read()
        assert last["id"] == "last" and last["result"]["structuredContent"] == {"events": []}, last
        assert server.process.wait(timeout=30) == 0
        assert server.buffer + server.process.stdout.read() == b""
        assert server.process.stderr.read() == b""
        print("ok input that ends in the middle of a line")
    print(f"{len(CASES) + 2} passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
