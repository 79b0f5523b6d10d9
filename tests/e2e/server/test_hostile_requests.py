"""Thousands of malformed, truncated, oversized and out-of-order requests
against the real server, on loopback, bounded in count and time. Every
request must be answered as the protocol's error tables say, the server must
stay up and serve a well-formed client afterwards, and no file may appear
outside the output folder the hostile client names.
"""

import json
import os
import random
import re
import select
import socket
import tempfile
import threading
import time
import unittest

from qvr_client import (FORMATS, KVXAR, PRESET, SYSTEM, App, Connection, HostileListener, NotificationListener,
                        ServerProcess, closed_by_peer, environment, start_dripping)

SERVER = environment("QVR_SERVER")
FIXTURES = environment("QVR_FIXTURES")

# Every text a reply may carry, with its result codes.
KNOWN = {
    "Message is not in JSON format": {1}, "Unknown error in message": {1}, "Unknown message type": {1},
    "Unknown system message operation": {1}, "Unknown kvxar message operation": {1},
    "Unknown preset message operation": {1}, "QVR is unavailable": {1}, "App client cannot be found": {1},
    "App has already been added": {1}, "Kvxar operation is invalid": {1}, "Kvxar file not found": {1},
    "Kvxar file is empty": {1}, "Kvxar file is invalid": {1},
    "Kvxar duplicate failed due to inconsistencies": {1}, "Kvxar update failed, input not found": {1},
    "Kvxar update failed, value does not fit the input": {1}, "Kvxar update failed, image cannot be read": {1},
    "Kvxar graph index is out of range": {1},
    "Kvxar preset is invalid": {1}, "Kvxar render failed, output not found": {1},
    "Kvxar render failed, notification endpoint is not the app's": {1},
    "Kvxar render failed, output path is too long": {1}, "Kvxar render failed, output format cannot be written": {1},
    "Kvxar render refused, too many notifications are waiting": {1},
    "Kvxar render failed, bit depth must be 8, 16 or 32": {1},
    "App added correctly": {0}, "App removed correctly": {0}, "Kvxar added correctly": {0},
    "Kvxar removed correctly": {0}, "Kvxar updated correctly": {0}, "Kvxar render queued": {0},
    "Kvxar preset created correctly": {0}, "Kvxar preset loaded correctly": {0},
}

CLIENTS = 12
REQUESTS_PER_CLIENT = 300
# Against a server that stops answering, not a measure of speed: every
# client sends all its requests, however long a loaded machine takes.
TIME_LIMIT = 300.0


def known(reply):
    message = reply.get("message", "")
    if message.startswith("Error with key ["):
        return reply.get("result") in (2, 3)
    return reply.get("result") in KNOWN.get(message, ())


class HostileClient:
    """One connection sending a seeded mix of hostile requests and checking each reply."""

    def __init__(self, port, seed, notify_port, folder):
        self.random = random.Random(seed)
        self.connection = Connection(port, timeout=30)
        self.app = {"pid": 10000 + seed, "host": "127.0.0.1", "port": notify_port, "key": "k", "name": "h"}
        self.folder = folder
        self.failures = []
        self.sent = 0
        self.finished = False
        self.uuids = ["x"]  # identifiers of packages this client added, for requests that reach them

    def check(self, what, reply, expected=None):
        self.sent += 1
        if not isinstance(reply, dict) or not known(reply):
            self.failures.append((what, reply))
        elif expected is not None and reply.get("message") != expected:
            self.failures.append((what, reply, expected))

    def send(self, data):
        self.connection.send_bytes(data)
        return self.connection.read_reply()

    def garbage(self):
        # Bytes that open no document: one "not JSON" reply.
        alphabet = b"abcxyz0123456789:,\"}]\\ \x00\xff\x7f"
        data = bytes(self.random.choice(alphabet) for _ in range(self.random.randint(1, 200)))
        if not data.strip(b" \t\r\n"):
            data = b"x"
        self.check("garbage", self.send(data), "Message is not in JSON format")

    def truncated(self):
        text = json.dumps(self.plausible()).encode()
        cut = self.random.randint(1, len(text) - 1)
        self.check("truncated", self.send(text[:cut]), "Message is not in JSON format")

    def bad_json(self):
        text = json.dumps(self.plausible()).encode()
        choice = self.random.randrange(3)
        if choice == 0:
            data = text.replace(b":", b"", 1)
        elif choice == 1:
            data = b"[" + text + b"}"
        else:
            data = b'{"type": tru}'
        self.check("bad json", self.send(data), "Message is not in JSON format")

    def random_value(self, depth=0):
        kind = self.random.randrange(9 if depth < 2 else 6)
        makers = [lambda: None, lambda: True, lambda: -1, lambda: 2 ** 40, lambda: 3.5,
                  lambda: "../" * self.random.randint(0, 3) + "x",
                  lambda: [self.random_value(depth + 1)], lambda: {"k": self.random_value(depth + 1)},
                  lambda: {"pid": self.random_value(depth + 1), "uuid": "u"}]
        return makers[kind]()

    def plausible(self):
        """A request of a real kind and op whose sections are mutated at random."""
        kind, op = self.random.choice([(SYSTEM, 0)] * 2 + [(SYSTEM, 1)] + [(KVXAR, 0)] * 4 + [(KVXAR, 1)] +
                                      [(KVXAR, 2)] * 3 + [(KVXAR, 4)] * 3 + [(PRESET, 0)] * 2 + [(PRESET, 5)] * 2 +
                                      [(SYSTEM, 2), (KVXAR, 9), ("QVRS-FAKE-0000-0000", 0)])
        data = {
            "app": dict(self.app),
            "kvxar": {"op": self.random.choice([0, 0, 0, 1, 2, 7, -3]),
                      "uuid": self.random.choice(["", "NOPE", self.random.choice(self.uuids)] + self.uuids[-2:] * 3),
                      "file": self.random.choice([os.path.join(FIXTURES, "wood.kvxar")] * 4 + ["/dev/zero", "/",
                                                  os.path.join(FIXTURES, "garbage.kvxar"), "../../etc/passwd"]),
                      "name": self.random.choice(["../../esc", "a/b", "n"]), "graph_idx": self.random.choice([0, 1, 5, -2]),
                      "$outputsize": [self.random.randint(-5, 40), 99]},
            "input": {"id": self.random.choice([0, 100, 102, 106, 999]), "identifier": "x",
                      "type": self.random.choice(["float", "integer2", "image", "string", "bool", "float4"]),
                      "value": self.random.choice([0.5, 3, [1, 2], [1, 2, 3, 4], "NONE", "/dev/zero",
                                                   os.path.join(FIXTURES, "wood.kvxar"), self.random_value()])},
            "render": {"path": self.folder, "outputs": [{"identifier": self.random.choice(["basecolor"] * 3 + ["x", ""]),
                                                         "format": self.random.choice(["PNG"] * 8 + FORMATS + ["png", ""]),
                                                         "bitdepth": self.random.choice(["8", "16", "32", "abc",
                                                                                         "99999999999"])}]},
            "preset": {"name": self.random.choice(["", "p"]), "value": self.random.choice(["", "<kvxpreset", "x"])},
        }
        for _ in range(self.random.choice([0, 0, 1, 2, 4])):
            section = self.random.choice(list(data))
            if self.random.random() < 0.3:
                data[section] = self.random_value()
            elif isinstance(data[section], dict):
                data[section][self.random.choice(list(data[section]) or ["k"])] = self.random_value()
        envelope = {"type": kind, "op": op, "data": data}
        if self.random.random() < 0.1:
            del envelope[self.random.choice(list(envelope))]
        return envelope

    def mutated(self):
        reply = self.send(json.dumps(self.plausible()).encode())
        self.check("mutated", reply)
        uuid = reply.get("data", {}).get("uuid") if isinstance(reply.get("data"), dict) else None
        if uuid:
            self.uuids.append(uuid)

    def run(self, deadline):
        actions = [self.garbage, self.truncated, self.bad_json, self.mutated, self.mutated, self.mutated]
        try:
            for _ in range(REQUESTS_PER_CLIENT):
                if time.monotonic() > deadline:
                    break
                self.random.choice(actions)()
            else:
                self.finished = True
        except Exception as error:  # a closed connection or a reply that never came
            self.failures.append(("exception", repr(error)))
        finally:
            self.connection.close()


class HostileRequestsTest(unittest.TestCase):
    def test_the_server_answers_every_hostile_request_and_stays_up(self):
        sandbox = tempfile.TemporaryDirectory()
        folder = os.path.join(sandbox.name, "out")
        os.mkdir(folder)
        server = ServerProcess(SERVER, ("--request-timeout=30",))
        listener = NotificationListener()
        # An app kept registered throughout: a hostile removal of the last
        # app would otherwise (rightly) end the server at the next disconnect.
        keeper = Connection(server.port)
        try:
            self.assertEqual(App(keeper, 2, listener.port).register()["result"], 0)
            deadline = time.monotonic() + TIME_LIMIT
            clients = [HostileClient(server.port, seed, listener.port, folder) for seed in range(CLIENTS)]
            threads = [threading.Thread(target=client.run, args=(deadline,)) for client in clients]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(TIME_LIMIT + 60)
            failures = [f for client in clients for f in client.failures]
            self.assertEqual(failures[:5], [])
            self.assertEqual([client.finished for client in clients], [True] * CLIENTS)
            self.assertGreaterEqual(sum(client.sent for client in clients), CLIENTS * REQUESTS_PER_CLIENT)

            # Documents just beyond the 4 MiB cap: a reply, then the
            # connection is closed. A request must arrive whole within the
            # deadline of its first byte, so these go to a server whose
            # deadline 4 MiB meets on any loopback.
            roomy = ServerProcess(SERVER, ("--request-timeout=30000",))
            try:
                for opening in (b"[", b'{"type": "'):
                    big = Connection(roomy.port)
                    try:
                        big.send_bytes(opening * ((4 << 20) // len(opening) + 16))
                        self.assertEqual(big.read_reply()["message"], "Message is not in JSON format")
                        self.assertTrue(closed_by_peer(big.sock))
                    finally:
                        big.close()
            finally:
                roomy.kill()

            # A well-formed client is served afterwards, renders included.
            connection = Connection(server.port)
            app = App(connection, 1, listener.port)
            self.assertEqual(app.register()["result"], 0)
            added = app.add_package(os.path.join(FIXTURES, "hostile_label.kvxar"), name="../../../x")
            self.assertEqual(added["result"], 0, added)
            reply = app.render(added["data"]["uuid"], 0, folder,
                               [{"identifier": "basecolor", "format": "PNG", "bitdepth": "8"}])
            self.assertEqual(reply["message"], "Kvxar render queued")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                body = listener.next()["body"]
                if body["data"]["name"] == "../../../x":
                    self.assertTrue(body["data"]["outputs"][0]["written"])
                    break
            connection.close()
            self.assertIsNone(server.process.poll(), server.output())

            for root, _, files in os.walk(sandbox.name):
                for name in files:
                    self.assertEqual(root, folder, os.path.join(root, name))
        finally:
            keeper.close()
            listener.close()
            server.kill()
            sandbox.cleanup()


class EveryFormatNameTest(unittest.TestCase):
    def test_every_format_name_at_any_depth_is_answered_and_the_server_stays_up(self):
        sandbox = tempfile.TemporaryDirectory()
        folder = os.path.join(sandbox.name, "out")
        os.mkdir(folder)
        server = ServerProcess(SERVER)
        listener = NotificationListener()
        connection = Connection(server.port)
        try:
            app = App(connection, 3, listener.port)
            self.assertEqual(app.register()["result"], 0)
            uuid = app.add_package(os.path.join(FIXTURES, "wood.kvxar"))["data"]["uuid"]
            for name in FORMATS + ["png", "J\u00d8", "PNG\u0000"]:
                for depth in ("8", "16", "32", "12", "-8", "x"):
                    outputs = [{"identifier": i, "format": name, "bitdepth": depth}
                               for i in ("basecolor", "height", "normal")]
                    reply = app.render(uuid, 0, folder, outputs)
                    self.assertTrue(known(reply), (name, depth, reply))
                    if reply["result"] != 0:
                        continue
                    for output in listener.next()["body"]["data"]["outputs"]:
                        self.assertEqual(os.path.exists(output["path"]), output["written"], (name, depth, output))
                        if output["written"]:
                            os.unlink(output["path"])
            self.assertIsNone(server.process.poll(), server.output()[-4000:])
            for root, _, files in os.walk(sandbox.name):
                for name in files:
                    self.assertEqual(root, folder, os.path.join(root, name))
                    self.assertFalse(name.startswith("."), name)
        finally:
            connection.close()
            listener.close()
            server.kill()
            sandbox.cleanup()


class HostilePeersTest(unittest.TestCase):
    """Apps whose notification listeners stall, drip, reset, answer garbage or
    answer without end, and clients that hoard connections silently or a
    byte at a time, beside a well-behaved app: each hostile peer costs only
    itself, each lost notification is logged once, and no key is logged."""

    # Long beside what a loaded machine takes to deliver the good app's
    # notification, so that arriving well within it shows the good app did
    # not wait behind the hostile ones.
    NOTIFY_DEADLINE = 5.0
    # The silent hoarders' deadline; longer than a round of renders may take
    # (the good app's notification, within two notification deadlines), so
    # the hostile apps' own connections, idle meanwhile, are not closed.
    IDLE_DEADLINE = 15
    RENDERS_PER_HOSTILE_APP = 4
    SILENT_HOARDERS = 100
    DRIPPING_HOARDERS = 50

    def keep_alive_until(self, app, condition, patience):
        """Whether the condition holds within `patience` seconds, the app's
        connection meanwhile kept from idling by a request that changes
        nothing, sent at a quarter of the idle deadline."""
        deadline = time.monotonic() + patience
        due = time.monotonic()
        while not condition():
            if time.monotonic() >= deadline:
                return False
            if time.monotonic() >= due:
                self.assertEqual(app.register()["message"], "App has already been added")
                due = time.monotonic() + self.IDLE_DEADLINE / 4
            time.sleep(0.1)
        return True

    def test_hostile_listeners_and_hoarders_cost_only_themselves(self):
        sandbox = tempfile.TemporaryDirectory()
        server = ServerProcess(SERVER, ("--notify-timeout=%d" % (self.NOTIFY_DEADLINE * 1000), "--idle-timeout=%d" % self.IDLE_DEADLINE,
                                        "--request-timeout=500"))
        good_listener = NotificationListener()
        hostile = {kind: HostileListener(kind) for kind in HostileListener.KINDS}
        connections, hoard = [], []
        stop_dripping = threading.Event()
        try:
            package = os.path.join(FIXTURES, "wood.kvxar")
            entry = {"identifier": "basecolor", "format": "PNG", "bitdepth": "8"}
            apps = {}
            for pid, kind in enumerate(HostileListener.KINDS, start=100):
                connections.append(Connection(server.port))
                app = App(connections[-1], pid, hostile[kind].port, key="hostile-key-%s" % kind)
                self.assertEqual(app.register()["result"], 0)
                apps[kind] = (app, app.add_package(package, outputsize=[4, 4])["data"]["uuid"])
            connections.append(Connection(server.port))
            good = App(connections[-1], 1, good_listener.port, key="good-key")
            self.assertEqual(good.register()["result"], 0)
            good_uuid = good.add_package(package, outputsize=[4, 4])["data"]["uuid"]

            for index in range(self.SILENT_HOARDERS + self.DRIPPING_HOARDERS):
                hoard.append(socket.create_connection(("127.0.0.1", server.port)))
                if index % 16 == 15:
                    time.sleep(0.05)
            dripping = hoard[self.SILENT_HOARDERS:]
            for held in dripping:
                held.sendall(b'{"type": "')

            start_dripping(dripping, stop_dripping)

            slowest = 0.0
            for _ in range(self.RENDERS_PER_HOSTILE_APP):
                for kind, (app, uuid) in apps.items():
                    self.assertEqual(app.render(uuid, 0, sandbox.name, [entry])["message"], "Kvxar render queued")
                start = time.monotonic()
                self.assertEqual(good.render(good_uuid, 0, sandbox.name, [entry])["message"], "Kvxar render queued")
                self.assertEqual(good_listener.next(timeout=30)["body"]["data"]["uuid"], good_uuid)
                slowest = max(slowest, time.monotonic() - start)
                time.sleep(0.2)
            # Generous for a loaded machine; without the notifier's own
            # thread this is the hostile listeners' time, five deadlines.
            self.assertLess(slowest, 2 * self.NOTIFY_DEADLINE)
            # The good app's connection would idle from here on, for as long
            # as the machine takes to close the hoard: it sends a harmless
            # request well within its idle deadline while the test waits.
            for kind in HostileListener.KINDS:
                notified = self.keep_alive_until(good, lambda: not hostile[kind].received.empty(), 60)
                self.assertTrue(notified, kind)
                self.assertEqual(hostile[kind].next(timeout=0)["data"]["uuid"], apps[kind][1], kind)

            # The hoarders are gone once their deadlines pass.
            open_hoard = list(hoard)

            def hoard_closed():
                readable, _, _ = select.select(open_hoard, [], [], 0)
                for held in readable:
                    try:
                        closed = not held.recv(65536)  # replies first, if any
                    except ConnectionResetError:
                        closed = True
                    if closed:
                        open_hoard.remove(held)
                return not open_hoard

            self.assertTrue(self.keep_alive_until(good, hoard_closed, 120), "%d still open" % len(open_hoard))
            stop_dripping.set()

            self.assertEqual(good.stop()["message"], "QVR stopped succesfully")
            for connection in connections:
                connection.close()
            self.assertEqual(server.wait(60), 0)
            output = server.output()
            for kind in HostileListener.KINDS:
                lines = re.findall(r"Notification to 127\.0\.0\.1:%d not delivered: [^\n]*" % hostile[kind].port, output)
                self.assertEqual(len(lines), self.RENDERS_PER_HOSTILE_APP, (kind, lines))
            self.assertNotIn("Notification to 127.0.0.1:%d " % good_listener.port, output)
            self.assertNotIn("-key", output)
        finally:
            stop_dripping.set()
            for held in hoard:
                held.close()
            for connection in connections:
                connection.close()
            for listener in hostile.values():
                listener.close()
            good_listener.close()
            server.kill()
            sandbox.cleanup()


if __name__ == "__main__":
    unittest.main()
