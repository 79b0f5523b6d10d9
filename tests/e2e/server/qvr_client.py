"""A client of the render server written with Python's standard library only.

It speaks the protocol the server's README documents: one JSON request at a
time on a TCP connection, one compact JSON reply (no terminator) for each,
and an HTTP notification posted to the app's own endpoint when a render has
finished. NotificationListener receives those notifications on loopback.
"""

import collections
import contextlib
import http.server
import json
import os
import queue
import selectors
import socket
import struct
import subprocess
import threading
import time

SYSTEM = "QVRS-SYST-0000-0001"
KVXAR = "QVRS-KVXR-0000-0002"
PRESET = "QVRS-PRST-0000-0003"
DECODE_ERROR = "QVRS-DERR-0000-0004"
RENDER_NOTIFICATION = "QVRS-RNDR-0000-0005"
LINK_NOTIFICATION = "QVRS-LINK-0000-0006"

# The output format names the server knows; any other is written as BMP.
FORMATS = ["BMP", "EXR", "GIF", "HDR", "ICO", "J2K", "J2C", "JP2", "JPG", "JIF", "JPEG", "JPE", "JXR", "WDP",
           "HDP", "PBM", "PBMRAW", "PFM", "PGM", "PGMRAW", "PNG", "PPM", "TGA", "TARGA", "TIF", "TIFF", "WAP",
           "WBMP", "WBM", "WEBP", "XPM"]


class Connection:
    """One TCP connection to the server; replies are read as whole JSON documents."""

    def __init__(self, port, host="127.0.0.1", timeout=30.0, sock=None):
        self.sock = sock or socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""
        self.decoder = json.JSONDecoder()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def send_bytes(self, data):
        self.sock.sendall(data)

    def read_reply(self):
        """The next reply: read until the buffer starts with one complete JSON document."""
        while True:
            text = self.buffer.decode("utf-8", errors="strict").lstrip()
            if text:
                try:
                    reply, end = self.decoder.raw_decode(text)
                    self.buffer = text[end:].encode("utf-8")
                    return reply
                except json.JSONDecodeError:
                    pass
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buffer += chunk

    def request(self, kind, op, data):
        self.send_bytes(json.dumps({"type": kind, "op": op, "data": data}).encode("utf-8"))
        return self.read_reply()


class App:
    """A registered client app: its connection, pid and notification endpoint."""

    def __init__(self, connection, pid, port, host="127.0.0.1", key="secret", name="e2e"):
        self.connection = connection
        self.section = {"pid": pid, "host": host, "port": port, "key": key, "name": name}

    def register(self):
        return self.connection.request(SYSTEM, 0, {"app": self.section})

    def remove(self):
        return self.connection.request(SYSTEM, 1, {"app": self.section})

    def stop(self):
        return self.connection.request(SYSTEM, 3, {})

    def add_package(self, path, name="bricks", op=0, uuid=None, outputsize=None):
        kvxar = {"op": op, "file": path, "name": name}
        if uuid is not None:
            kvxar["uuid"] = uuid
        if outputsize is not None:
            kvxar["$outputsize"] = outputsize
        return self.connection.request(KVXAR, 0, {"app": self.section, "kvxar": kvxar})

    def remove_package(self, uuid):
        return self.connection.request(KVXAR, 1, {"app": self.section, "kvxar": {"uuid": uuid}})

    def update(self, uuid, graph, input_section):
        return self.connection.request(
            KVXAR, 2, {"app": self.section, "kvxar": {"uuid": uuid, "graph_idx": graph}, "input": input_section})

    def render(self, uuid, graph, path, outputs, app_section=None):
        return self.connection.request(KVXAR, 4, {
            "app": app_section or self.section,
            "kvxar": {"uuid": uuid, "graph_idx": graph},
            "render": {"path": path, "outputs": outputs}})

    def create_preset(self, uuid, graph, name):
        return self.connection.request(
            PRESET, 0, {"app": self.section, "kvxar": {"uuid": uuid, "graph_idx": graph}, "preset": {"name": name}})

    def load_preset(self, uuid, graph, text):
        return self.connection.request(
            PRESET, 5, {"app": self.section, "kvxar": {"uuid": uuid, "graph_idx": graph}, "preset": {"value": text}})


class NotificationListener:
    """An HTTP server on loopback that queues every JSON body posted to it."""

    def __init__(self):
        self.received = queue.Queue()
        listener = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                listener.received.put({"path": self.path, "headers": dict(self.headers), "body": json.loads(body)})
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def next(self, timeout=60.0):
        return self.received.get(timeout=timeout)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def read_http_request(sock, limit=1 << 20):
    """One HTTP request's head and the body its Content-Length announces; None when the peer stops early."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk or len(data) > limit:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        body += chunk
    return head, body[:length]


class HostileListener:
    """A notification listener that reads each request whole, then answers as a hostile one would.

    "stall": never answers; "drip": announces a 100000-byte body and sends one
    byte every 100 ms; "reset": closes with a reset; "garbage": answers bytes
    that are no HTTP; "oversized": announces and sends 16 MiB. Every request
    received is queued.
    """

    KINDS = ("stall", "drip", "reset", "garbage", "oversized")

    def __init__(self, kind):
        assert kind in self.KINDS
        self.kind = kind
        self.received = queue.Queue()
        self.closing = threading.Event()
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.server.settimeout(0.1)
        self.port = self.server.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.closing.is_set():
            try:
                client, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            request = read_http_request(client)
            if request is None:
                return
            self.received.put(json.loads(request[1]))
            if self.kind == "stall":
                self.closing.wait()
            elif self.kind == "drip":
                client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
                while not self.closing.wait(0.1):
                    client.sendall(b"x")
            elif self.kind == "reset":
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif self.kind == "garbage":
                client.sendall(b"SSH-2.0-nonsense\r\n\r\n")
            else:
                client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\n" + b"x" * (16 << 20))
        except OSError:
            pass  # the server gave up on this listener, as it should
        finally:
            client.close()

    def next(self, timeout=60.0):
        return self.received.get(timeout=timeout)

    def close(self):
        self.closing.set()
        self.server.close()


class NotificationCounter:
    """Many notification endpoints on one thread: counts the well-formed notifications each port receives.

    Answers each with 200 at once, so that it never holds the server up, even
    with a hundred apps rendering. For each port it also counts, by path, the
    image outputs notified as written and as not written.
    """

    def __init__(self, count):
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.counts = {}
        self.writes = {}
        self.malformed = 0
        self.ports = []
        for _ in range(count):
            server = socket.socket()
            server.bind(("127.0.0.1", 0))
            server.listen(128)
            server.setblocking(False)
            port = server.getsockname()[1]
            self.selector.register(server, selectors.EVENT_READ, port)
            self.ports.append(port)
            self.counts[port] = 0
            self.writes[port] = collections.Counter()
        self.closing = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.closing:
            for key, _ in self.selector.select(0.1):
                if isinstance(key.data, int):
                    self._accept(key.fileobj, key.data)
                else:
                    self._read(key.fileobj, key.data)

    def _accept(self, server, port):
        try:
            client, _ = server.accept()
        except BlockingIOError:
            return
        client.setblocking(False)
        self.selector.register(client, selectors.EVENT_READ, [port, b""])

    def _read(self, client, state):
        try:
            chunk = client.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        state[1] += chunk
        head, separator, body = state[1].partition(b"\r\n\r\n")
        length = None
        if separator:
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
        if chunk and (length is None or len(body) < length):
            return
        with self.lock:
            try:
                notification = json.loads(body[:length])
                self.counts[state[0]] += 1
                self._count_writes(state[0], notification)
            except ValueError:
                self.malformed += 1
        try:
            client.send(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except OSError:
            pass
        self.selector.unregister(client)
        client.close()

    def _count_writes(self, port, notification):
        data = notification.get("data") if isinstance(notification, dict) else None
        outputs = data.get("outputs") if isinstance(data, dict) else None
        for output in outputs if isinstance(outputs, list) else []:
            if isinstance(output, dict) and "written" in output:
                self.writes[port][(str(output.get("path", "")), output["written"] is True)] += 1

    def count(self, port):
        with self.lock:
            return self.counts[port]

    def written(self, port):
        """(path, written) of every image output notified to the port, with how many times each came."""
        with self.lock:
            return collections.Counter(self.writes[port])

    def total(self):
        with self.lock:
            return sum(self.counts.values())

    def close(self):
        self.closing = True
        self.thread.join(10)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ServerProcess:
    """qvr_server started on a free loopback port, stopped when closed.

    The port is free when probed but can be taken before the server binds it
    (other tests' connections draw from the same ephemeral range), so a server
    that cannot listen is started again on another port."""

    ATTEMPTS = 5

    def __init__(self, binary, extra=(), env=None, cwd=None):
        """env: the server's whole environment (None: this process's); cwd:
        its working directory (None: this process's)."""
        for attempt in range(self.ATTEMPTS):
            self._start(binary, extra, env, cwd)
            if self.ready.is_set():
                return
            if "cannot listen on port" not in self.output():
                break
        raise RuntimeError("qvr_server did not start:\n" + self.output())

    def _start(self, binary, extra, env, cwd):
        self.port = free_port()
        self.process = subprocess.Popen([binary, "--port=%d" % self.port, *extra], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=env, cwd=cwd)
        self.lines = []
        self.ready = threading.Event()
        self.ended = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 60
        while not self.ready.is_set() and not self.ended.is_set() and time.monotonic() < deadline:
            self.ready.wait(0.05)
        if not self.ready.is_set():
            self.kill()
            self.reader.join(10)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            if line.startswith("QVR listening"):
                self.ready.set()
        self.process.stdout.close()
        self.ended.set()

    def output(self):
        return "".join(self.lines)

    def shows(self, text, timeout=30.0):
        """Whether the server prints text within the timeout. A reply can
        arrive before the reader thread has taken the line printed with it."""
        return wait_until(lambda: text in self.output(), timeout=timeout)

    def wait(self, timeout=60):
        status = self.process.wait(timeout)
        self.reader.join(10)
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def wait_until(predicate, timeout=10.0, step=0.02):
    """Whether the predicate holds within the time; a predicate that raises counts as false."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if predicate():
                return True
        except OSError:
            pass
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def start_dripping(sockets, stop, every=1.0):
    """Sends one byte on each socket every `every` seconds, from a thread of
    its own, until `stop` (a threading.Event) is set."""

    def drip():
        while not stop.wait(every):
            for held in sockets:
                try:
                    held.sendall(b"x")
                except OSError:
                    pass

    dripper = threading.Thread(target=drip, daemon=True)
    dripper.start()
    return dripper


def closed_by_peer(sock):
    """Whether the peer has closed the connection (an orderly end or a reset)."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def environment(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set (the tests are run by CTest)" % name)
    return value


# The engines of --engine= and the names their start-up line gives them.
ENGINE_NAMES = {"CPU": "CPU", "OGL": "OpenGL", "VK": "Vulkan"}


def use_test_x_server():
    """DISPLAY names the run's Xvfb, started by the CTest fixture."""
    with open(environment("QVR_XVFB_DISPLAY_FILE")) as f:
        os.environ["DISPLAY"] = f.read().strip()


@contextlib.contextmanager
def engine_session(server_path, engine, pid):
    """The server at `server_path` on `engine`, which it must have loaded, a
    notification listener and an app of `pid` registered on one connection:
    yields (app, listener) and closes all three afterwards."""
    server = ServerProcess(server_path, ["--engine=" + engine])
    listener = NotificationListener()
    connection = Connection(server.port)
    try:
        if not server.shows("Using %s engine" % ENGINE_NAMES[engine]):
            raise AssertionError("the %s engine was not loaded:\n%s" % (engine, server.output()))
        app = App(connection, pid, listener.port)
        assert app.register()["result"] == 0
        yield app, listener
    finally:
        connection.close()
        listener.close()
        server.kill()
