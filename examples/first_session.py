#!/usr/bin/env python3
"""The README's first session, as a client of qvr_server (Python standard library only).

It listens for the render notification over HTTP, connects to the server,
registers an app, adds a package, prints its graphs, inputs and outputs,
changes one input, renders every image output of the first graph as an
8-bit PNG, waits for the notification, prints the files written and removes
its app. With its last app gone the server ends once the connection closes.

    ./run                                   # in one terminal, from the repository root
    python3 examples/first_session.py       # in another

The package path goes to the server as given, so a relative one is taken
from the server's working directory (the repository root under ./run). The
output folder is made here and sent as an absolute path: the server must run
on this machine to write into it. Exit status 0 when every output was
written, 1 on any failure.
"""

import argparse
import http.server
import json
import os
import queue
import socket
import sys
import threading

SYSTEM = "QVRS-SYST-0000-0001"
KVXAR = "QVRS-KVXR-0000-0002"


class SessionError(Exception):
    pass


class Notifications:
    """An HTTP listener that keeps the JSON body of every POST it receives."""

    def __init__(self, host):
        bodies = self.bodies = queue.Queue()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
                try:
                    bodies.put(json.loads(body))
                except ValueError:
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.host, self.port = host, self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait(self, seconds):
        try:
            return self.bodies.get(timeout=seconds)
        except queue.Empty:
            raise SessionError("no notification within %g seconds" % seconds) from None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Server:
    """One connection: a JSON request, then its reply, one complete JSON document (no terminator)."""

    def __init__(self, host, port):
        try:
            self.sock = socket.create_connection((host, port), timeout=60)
        except OSError as error:
            raise SessionError("cannot connect to %s:%d: %s" % (host, port, error)) from None
        self.pending = b""
        self.decoder = json.JSONDecoder()

    def request(self, kind, op, data):
        self.sock.sendall(json.dumps({"type": kind, "op": op, "data": data}).encode())
        while True:
            try:
                text = self.pending.decode().lstrip()
                reply, end = self.decoder.raw_decode(text)
                self.pending = text[end:].encode()
                return reply
            except ValueError:
                pass  # not whole yet
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SessionError("the server closed the connection")
            self.pending += chunk

    def expect(self, kind, op, data):
        """The reply's data; a reply with a result other than 0 ends the session."""
        reply = self.request(kind, op, data)
        if reply.get("result") != 0:
            raise SessionError("%s (result %s)" % (reply.get("message"), reply.get("result")))
        return reply.get("data")

    def close(self):
        self.sock.close()


def parse_setting(text):
    identifier, separator, value = text.partition("=")
    if not separator:
        raise argparse.ArgumentTypeError("expected IDENTIFIER=VALUE, got %r" % text)
    try:
        return identifier, json.loads(value)
    except ValueError:
        raise argparse.ArgumentTypeError("the value of %s is not JSON: %r" % (identifier, value)) from None


def shown(value):
    """A value as the server sends it, with single-precision floats to 6 digits."""
    if isinstance(value, list):
        return "[" + ", ".join(shown(v) for v in value) + "]"
    if isinstance(value, float):
        return "%.6g" % value
    return json.dumps(value)


def show_graphs(package):
    for index, graph in enumerate(package["graphs"]):
        print('graph %d "%s" (%s)' % (index, graph["label"], graph["packageUrl"]))
        for output in graph["outputs"]:
            print("  output %-12s %-6s %s" % (output["identifier"], output["guiType"], ", ".join(output["channelUse"])))
        for entry in graph["inputs"]:
            print("  input  %-14s %-8s %s" % (entry["identifier"], entry["type"], shown(entry.get("value"))))


def session(arguments):
    notifications = Notifications(arguments.listen_host)
    server = Server(arguments.host, arguments.port)
    app = {"pid": os.getpid(), "host": notifications.host, "port": notifications.port, "key": "first-session",
           "name": "first session"}
    try:
        server.expect(SYSTEM, 0, {"app": app})
        print("app %d registered; notifications to %s:%d" % (app["pid"], notifications.host, notifications.port))
        name = os.path.splitext(os.path.basename(arguments.package))[0]
        package = server.expect(KVXAR, 0, {"app": {"pid": app["pid"]},
                                           "kvxar": {"op": 0, "file": arguments.package, "name": name}})
        print("package %s added as %s" % (arguments.package, package["uuid"]))
        show_graphs(package)
        graph = package["graphs"][0]
        target = {"uuid": package["uuid"], "graph_idx": 0}
        inputs = {entry["identifier"]: entry for entry in graph["inputs"]}
        for identifier, value in arguments.set:
            if identifier not in inputs:
                raise SessionError('graph 0 has no input "%s"' % identifier)
            entry = inputs[identifier]
            server.expect(KVXAR, 2, {"app": {"pid": app["pid"]}, "kvxar": target,
                                     "input": {"id": entry["id"], "identifier": identifier, "type": entry["type"],
                                               "value": value}})
            print("%s set to %s" % (identifier, json.dumps(value)))
        folder = os.path.abspath(arguments.output)
        os.makedirs(folder, exist_ok=True)
        outputs = [{"identifier": output["identifier"], "format": "PNG", "bitdepth": "8"}
                   for output in graph["outputs"] if output["guiType"] == "image"]
        server.expect(KVXAR, 4, {"app": {"pid": app["pid"], "host": app["host"], "port": app["port"]},
                                 "kvxar": target, "render": {"path": folder, "outputs": outputs}})
        print("render of %d outputs queued into %s" % (len(outputs), folder))
        data = notifications.wait(arguments.timeout)["data"]
        written = [output for output in data["outputs"] if output.get("written")]
        for output in written:
            print("wrote %s" % output["path"])
        if "error" in data or len(written) != len(outputs):
            raise SessionError("%d of %d outputs written%s" % (
                len(written), len(outputs), ": " + data["error"] if "error" in data else ""))
        left = server.expect(SYSTEM, 1, {"app": {"pid": app["pid"]}})
        print("app removed; %d apps left in the server" % left["active_apps"])
    finally:
        server.close()
        notifications.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1", help="the server's host (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=9999, help="the server's port (default 9999)")
    parser.add_argument("--listen-host", default="127.0.0.1",
                        help="the address the server posts the notification to (default 127.0.0.1)")
    parser.add_argument("--package", default="examples/packages/bricks.kvxar",
                        help="the package, as the server finds it (default examples/packages/bricks.kvxar)")
    parser.add_argument("--output", default="first-session",
                        help="the folder the images go to, made if missing (default first-session)")
    parser.add_argument("--set", type=parse_setting, action="append", metavar="IDENTIFIER=VALUE",
                        help="an input to change before the render, its value in JSON "
                             "(default roughness=0.75; may be repeated)")
    parser.add_argument("--timeout", type=float, default=120.0,
                        help="seconds to wait for the notification (default 120)")
    arguments = parser.parse_args()
    if arguments.set is None:
        arguments.set = [("roughness", 0.75)]
    try:
        session(arguments)
    except (SessionError, OSError, KeyError, ValueError) as error:
        print("first_session: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
