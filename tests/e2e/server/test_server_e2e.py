"""End-to-end tests of qvr_server: the real program with the real linker and
CPU engine, driven over TCP by a standard-library client, notified over HTTP
on a loopback listener, and judged by the image files it writes.

Run by CTest with QVR_SERVER (the program) and QVR_FIXTURES (the folder of
packages made by make_server_fixtures).
"""

import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from image_reader import read_bmp, read_pfm, read_png, uniform
from qvr_client import (DECODE_ERROR, KVXAR, PRESET, RENDER_NOTIFICATION, SYSTEM, App, Connection,
                        NotificationListener, ServerProcess, closed_by_peer, environment, free_port, wait_until)

SERVER = environment("QVR_SERVER")
FIXTURES = environment("QVR_FIXTURES")


def fixture(name):
    return os.path.join(FIXTURES, name)


class ServerTestCase(unittest.TestCase):
    server_options = ()

    def setUp(self):
        self.server = ServerProcess(SERVER, self.server_options)
        self.listener = NotificationListener()
        self.folder = tempfile.TemporaryDirectory()
        self.connection = Connection(self.server.port)
        self.app = App(self.connection, 4242, self.listener.port)

    def tearDown(self):
        self.connection.close()
        self.listener.close()
        self.folder.cleanup()
        self.server.kill()

    def assertReply(self, reply, result, message):
        self.assertEqual((reply.get("result"), reply.get("message")), (result, message), reply)

    def registered_package(self, path=None, **kwargs):
        self.assertReply(self.app.register(), 0, "App added correctly")
        reply = self.app.add_package(path or fixture("wood.kvxar"), **kwargs)
        self.assertReply(reply, 0, "Kvxar added correctly")
        return reply["data"]["uuid"]


class CommandLineTest(unittest.TestCase):
    def run_server(self, *words):
        return subprocess.run([SERVER, *words], capture_output=True, text=True, timeout=60)

    def test_help_lists_every_option_and_engine(self):
        done = self.run_server("--help")
        self.assertEqual(done.returncode, 0)
        for word in ("--port=", "-p=", "--engine=", "-e=", "CPU", "OGL", "VK", "DX", "MTL", "--listen-all"):
            self.assertIn(word, done.stdout)
        # The allowed range of every timeout, beside its default.
        for words in ("1-600000 (default 1000)", "1-86400 (default 60)", "1-600000 (default 2000)"):
            self.assertIn(words, done.stdout)

    def test_bad_options_are_refused_with_a_message(self):
        for words, expected in ((["--port=70000"], "invalid port"), (["--port=abc"], "invalid port"),
                                (["-p", "8080"], "takes its value after '=' in the same word, as in -p=8080"),
                                (["--engine", "VK"], "as in --engine=VK"), (["-e=vk"], "unknown engine"),
                                (["--bogus"], "unknown option"), (["--port=0"], "invalid port")):
            done = self.run_server(*words)
            self.assertEqual(done.returncode, 1, words)
            self.assertIn(expected, done.stderr, words)

    def test_a_second_server_on_the_same_port_ends_at_once(self):
        first = ServerProcess(SERVER)
        try:
            done = self.run_server("--port=%d" % first.port)
            self.assertEqual(done.returncode, 1)
            # The system's reason follows the port.
            self.assertRegex(done.stderr, r"cannot listen on port %d: .*in use" % first.port)
        finally:
            first.kill()

    def test_the_server_listens_on_loopback_only_by_default(self):
        server = ServerProcess(SERVER)
        try:
            self.assertIn("QVR listening on 127.0.0.1 port %d" % server.port, server.output())
            self.assertIn("Using CPU engine", server.output())
        finally:
            server.kill()


class SessionTest(ServerTestCase):
    """The protocol's example session: register, load, update, render, presets, stop."""

    def test_complete_session(self):
        self.assertReply(self.app.register(), 0, "App added correctly")
        added = self.app.add_package(fixture("wood.kvxar"), outputsize=[5, 5])
        self.assertReply(added, 0, "Kvxar added correctly")
        body = added["data"]
        uuid = body["uuid"]
        self.assertRegex(uuid, r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
        self.assertEqual([g["label"] for g in body["graphs"]], ["Wood Floor 2", "Second"])
        graph = body["graphs"][0]
        self.assertEqual([o["identifier"] for o in graph["outputs"]], ["basecolor", "height", "normal"])
        inputs = {i["identifier"]: i for i in graph["inputs"]}
        self.assertEqual(inputs["$outputsize"]["value"], [5, 5])
        self.assertEqual(inputs["normal_format"]["value"], 1)
        self.assertFalse(inputs["detail"]["visibleIf"])
        self.assertGreaterEqual(graph["uid"], 2 ** 31)

        updated = self.app.update(uuid, 0, {"id": 102, "identifier": "roughness", "type": "float", "value": 0.75})
        self.assertReply(updated, 0, "Kvxar updated correctly")
        visibility = {i["identifier"]: i["visibleIf"] for i in updated["data"]["inputs"]}
        self.assertTrue(visibility["detail"])
        self.assertIn("CUSTOM", updated["data"]["preset"])

        outputs = [{"identifier": "basecolor", "format": "PNG", "bitdepth": "8"},
                   {"identifier": "height", "format": "PNG", "bitdepth": "16"},
                   {"identifier": "normal", "format": "PFM", "bitdepth": "32"}]
        self.assertReply(self.app.render(uuid, 0, self.folder.name, outputs), 0, "Kvxar render queued")
        notification = self.listener.next()
        self.assertEqual(notification["path"], "/")
        self.assertEqual(notification["headers"]["Content-Type"], "application/json")
        data = notification["body"]["data"]
        self.assertEqual(notification["body"]["type"], RENDER_NOTIFICATION)
        self.assertEqual((data["name"], data["uuid"], data["graph_idx"], data["graph_label"]),
                         ("bricks", uuid, 0, "Wood Floor 2"))
        written = {o["identifier"]: o for o in data["outputs"]}
        self.assertEqual(sorted(written), ["basecolor", "height", "normal"])
        for identifier, extension in (("basecolor", ".png"), ("height", ".png"), ("normal", ".pfm")):
            output = written[identifier]
            self.assertTrue(output["written"], output)
            self.assertEqual(output["path"], os.path.join(self.folder.name,
                                                          "bricks_Wood_Floor_2_%s%s" % (identifier, extension)))
            self.assertEqual(output["ext"], extension)

        width, height, channels, rows = read_png(written["basecolor"]["path"])
        self.assertEqual((width, height), (32, 32))
        self.assertTrue(uniform(rows, [255, 0, 64, 255][:channels]), rows[0][:8])
        width, height, channels, rows = read_png(written["height"]["path"])
        self.assertEqual(channels, 1)
        self.assertTrue(uniform(rows, [65535]), rows[0][:4])
        width, height, channels, rows = read_pfm(written["normal"]["path"])
        self.assertEqual(channels, 3)
        self.assertTrue(uniform(rows, [0.5, 0.25, 0.75]), rows[0][:6])
        self.assertEqual(sorted(os.listdir(self.folder.name)),
                         sorted(os.path.basename(o["path"]) for o in written.values()))

        created = self.app.create_preset(uuid, 0, "Mine")
        self.assertReply(created, 0, "Kvxar preset created correctly")
        self.assertReply(self.app.update(uuid, 0, {"id": 102, "identifier": "roughness", "type": "float", "value": 0}),
                         0, "Kvxar updated correctly")
        loaded = self.app.load_preset(uuid, 0, created["data"]["value"])
        self.assertReply(loaded, 0, "Kvxar preset loaded correctly")
        roughness = [i for i in loaded["data"]["inputs"] if i["identifier"] == "roughness"][0]
        self.assertEqual(roughness["value"], 0.75)

        duplicate = self.app.add_package(fixture("wood.kvxar"), op=2, uuid=uuid)
        self.assertReply(duplicate, 0, "Kvxar added correctly")
        self.assertNotEqual(duplicate["data"]["uuid"], uuid)
        self.assertReply(self.app.remove_package(duplicate["data"]["uuid"]), 0, "Kvxar removed correctly")
        removed = self.app.remove()
        self.assertReply(removed, 0, "App removed correctly")
        self.assertEqual(removed["data"], {"active_apps": 0})
        # The last app is gone: the server ends when this client disconnects.
        self.connection.close()
        self.assertEqual(self.server.wait(), 0, self.server.output())


class RenderTest(ServerTestCase):
    def render_one(self, uuid, entry, graph=0, expect_notification=True):
        self.assertReply(self.app.render(uuid, graph, self.folder.name, [entry]), 0, "Kvxar render queued")
        return self.listener.next()["body"]["data"] if expect_notification else None

    def test_unknown_and_lower_case_formats_are_written_as_bmp(self):
        uuid = self.registered_package()
        data = self.render_one(uuid, {"identifier": "basecolor", "format": "png", "bitdepth": "8"})
        output = data["outputs"][0]
        self.assertEqual((output["format"], output["ext"], output["written"]), ("BMP", ".bmp", True))
        width, height, channels, rows = read_bmp(output["path"])
        self.assertTrue(uniform(rows, [255, 0, 64, 255][:channels]))

    def test_requested_depths_are_fixed_by_the_format(self):
        uuid = self.registered_package()
        output = self.render_one(uuid, {"identifier": "height", "format": "PNG", "bitdepth": "32"})["outputs"][0]
        self.assertEqual(output["bitdepth"], "32")
        self.assertTrue(output["written"])
        self.assertTrue(uniform(read_png(output["path"])[3], [65535]))  # saved with 16 bits
        # A depth no file is written at is refused before anything starts.
        entry = {"identifier": "basecolor", "format": "PNG", "bitdepth": "12"}
        self.assertReply(self.app.render(uuid, 0, self.folder.name, [entry]), 1,
                         "Kvxar render failed, bit depth must be 8, 16 or 32")
        self.assertEqual(os.listdir(self.folder.name), [os.path.basename(output["path"])])

    def test_disabled_outputs_are_neither_written_nor_listed(self):
        uuid = self.registered_package()
        data = self.render_one(uuid, {"identifier": "basecolor", "format": "PNG", "bitdepth": "8", "enabled": False})
        self.assertEqual(data["outputs"], [])
        self.assertEqual(os.listdir(self.folder.name), [])

    def test_file_names_from_package_content_stay_in_the_folder(self):
        uuid = self.registered_package(fixture("hostile_label.kvxar"), name="../../escape me")
        output = self.render_one(uuid, {"identifier": "basecolor", "format": "PNG", "bitdepth": "8"})["outputs"][0]
        self.assertTrue(output["written"])
        self.assertEqual(os.path.dirname(output["path"]), self.folder.name)
        self.assertEqual(os.listdir(self.folder.name), [".._.._escape_me_.._.._up_and_away_basecolor.png"])

    def test_a_second_render_cancels_the_first_and_both_are_notified_once(self):
        uuid = self.registered_package(fixture("wood_1024.kvxar"))
        entry = {"identifier": "normal", "format": "EXR", "bitdepth": "32"}
        self.assertReply(self.app.render(uuid, 0, self.folder.name, [entry]), 0, "Kvxar render queued")
        self.assertReply(self.app.render(uuid, 0, self.folder.name, [entry]), 0, "Kvxar render queued")
        first, second = self.listener.next(), self.listener.next()
        self.assertEqual(first["body"]["type"], RENDER_NOTIFICATION)
        self.assertWrittenOrCancelled(first["body"]["data"]["outputs"][0])
        self.assertTrue(second["body"]["data"]["outputs"][0]["written"])
        time.sleep(0.3)
        self.assertTrue(self.listener.received.empty())

    def test_closing_the_connection_cancels_its_render_which_is_still_notified(self):
        uuid = self.registered_package(fixture("wood_1024.kvxar"))
        entry = {"identifier": "normal", "format": "EXR", "bitdepth": "32"}
        self.assertReply(self.app.render(uuid, 0, self.folder.name, [entry]), 0, "Kvxar render queued")
        self.connection.close()
        notification = self.listener.next()
        self.assertEqual(notification["body"]["type"], RENDER_NOTIFICATION)
        self.assertWrittenOrCancelled(notification["body"]["data"]["outputs"][0])

    def assertWrittenOrCancelled(self, output):
        """A render that a later request or a closed connection cancelled
        notifies its outputs with an empty path, extension and type; one
        that was written names its file."""
        if output["written"]:
            self.assertEqual((output["type"], output["ext"]), ("image", ".exr"), output)
            self.assertTrue(os.path.isfile(output["path"]), output)
        else:
            self.assertEqual((output["path"], output["ext"], output["type"]), ("", "", ""), output)

    def test_the_notification_goes_only_to_the_registered_endpoint(self):
        uuid = self.registered_package()
        elsewhere = dict(self.app.section, port=free_port())
        reply = self.app.render(uuid, 0, self.folder.name,
                                [{"identifier": "basecolor", "format": "PNG", "bitdepth": "8"}], app_section=elsewhere)
        self.assertReply(reply, 1, "Kvxar render failed, notification endpoint is not the app's")

    def test_an_image_input_from_a_written_file(self):
        uuid = self.registered_package()
        output = self.render_one(uuid, {"identifier": "basecolor", "format": "PNG", "bitdepth": "8"})["outputs"][0]
        reply = self.app.update(uuid, 0, {"id": 106, "identifier": "mask", "type": "image", "value": output["path"]})
        self.assertReply(reply, 0, "Kvxar updated correctly")
        # A path that gives no image is refused, so the client learns of it.
        for path in (fixture("missing.png"), self.folder.name, fixture("garbage.kvxar")):
            reply = self.app.update(uuid, 0, {"id": 106, "identifier": "mask", "type": "image", "value": path})
            self.assertReply(reply, 1, "Kvxar update failed, image cannot be read")
        self.assertReply(self.app.update(uuid, 0, {"id": 106, "identifier": "mask", "type": "image", "value": "NONE"}),
                         0, "Kvxar updated correctly")


class NoEngineTest(ServerTestCase):
    server_options = ("-e=DX",)

    def test_a_render_without_engine_is_refused_and_the_server_stays_up(self):
        self.assertIn("DirectX engine not found", self.server.output())
        uuid = self.registered_package()
        reply = self.app.render(uuid, 0, self.folder.name, [{"identifier": "basecolor", "format": "PNG",
                                                             "bitdepth": "8"}])
        self.assertReply(reply, 1, "Kvxar render failed, no render engine is loaded")
        self.assertReply(self.app.create_preset(uuid, 0, "still up"), 0, "Kvxar preset created correctly")


class ErrorTableTest(ServerTestCase):
    """Every error reply of the protocol's tables, through the real server."""

    def test_error_replies(self):
        uuid = self.registered_package()
        app = self.app.section
        target = {"uuid": uuid, "graph_idx": 0}
        entry = {"identifier": "basecolor", "format": "PNG", "bitdepth": "8"}
        cases = [
            (b"not json", 1, "Message is not in JSON format"),
            (b"[]", 2, "Error with key [type]"),
            ({"type": 5, "op": 0, "data": {}}, 3, "Error with key [type]"),
            ({"type": SYSTEM, "data": {}}, 2, "Error with key [op]"),
            ({"type": SYSTEM, "op": "0", "data": {}}, 3, "Error with key [op]"),
            ({"type": SYSTEM, "op": 3}, 2, "Error with key [data]"),
            ({"type": "QVRS-NONE-0000-0000", "op": 0, "data": {}}, 1, "Unknown message type"),
            ({"type": SYSTEM, "op": 2, "data": {}}, 1, "Unknown system message operation"),
            ({"type": KVXAR, "op": 3, "data": {}}, 1, "Unknown kvxar message operation"),
            ({"type": PRESET, "op": 4, "data": {}}, 1, "Unknown preset message operation"),
            ({"type": SYSTEM, "op": 0, "data": {"app": dict(app, key="")}}, 2, "Error with key [app][key]"),
            ({"type": SYSTEM, "op": 0, "data": {"app": app}}, 1, "App has already been added"),
            ({"type": SYSTEM, "op": 1, "data": {"app": dict(app, pid=1)}}, 1, "App client cannot be found"),
            ({"type": KVXAR, "op": 0, "data": {"app": app, "kvxar": {"op": 0, "name": "n"}}}, 2,
             "Error with key [kvxar][file]"),
            ({"type": KVXAR, "op": 0, "data": {"app": app, "kvxar": {"op": 5, "file": "f", "name": "n"}}}, 1,
             "Kvxar operation is invalid"),
            ({"type": KVXAR, "op": 0, "data": {"app": app, "kvxar": {"op": 1, "file": fixture("wood.kvxar"),
                                                                      "name": "n"}}}, 2,
             "Error with key [kvxar][uuid]"),
            ({"type": KVXAR, "op": 0, "data": {"app": app, "kvxar": {"op": 0, "file": fixture("missing"), "name": "n"}}},
             1, "Kvxar file not found"),
            ({"type": KVXAR, "op": 0, "data": {"app": app, "kvxar": {"op": 0, "file": fixture("empty.kvxar"),
                                                                      "name": "n"}}}, 1, "Kvxar file is empty"),
            ({"type": KVXAR, "op": 0, "data": {"app": app, "kvxar": {"op": 0, "file": fixture("garbage.kvxar"),
                                                                      "name": "n"}}}, 1, "Kvxar file is invalid"),
            ({"type": KVXAR, "op": 0, "data": {"app": app, "kvxar": {"op": 2, "file": fixture("single.kvxar"),
                                                                      "name": "n", "uuid": uuid}}}, 1,
             "Kvxar duplicate failed due to inconsistencies"),
            ({"type": KVXAR, "op": 0, "data": {"app": app, "kvxar": {"op": 2, "file": fixture("wood.kvxar"),
                                                                      "name": "n"}}}, 1, "Kvxar file not found"),
            ({"type": KVXAR, "op": 1, "data": {"app": app, "kvxar": {"uuid": uuid.lower()}}}, 1, "Kvxar file not found"),
            ({"type": KVXAR, "op": 2, "data": {"app": app, "kvxar": target,
                                               "input": {"id": 999, "identifier": "x", "type": "float", "value": 1}}},
             1, "Kvxar update failed, input not found"),
            ({"type": KVXAR, "op": 2, "data": {"app": app, "kvxar": dict(target, graph_idx=9),
                                               "input": {"id": 102, "identifier": "x", "type": "float", "value": 1}}},
             1, "Kvxar graph index is out of range"),
            ({"type": KVXAR, "op": 2, "data": {"app": app, "kvxar": target,
                                               "input": {"id": 102, "identifier": "x", "type": "float2",
                                                         "value": [1, 2]}}},
             1, "Kvxar update failed, value does not fit the input"),
            ({"type": KVXAR, "op": 2, "data": {"app": app, "kvxar": target,
                                               "input": {"id": 102, "identifier": "x", "type": "bool", "value": 1}}},
             2, "Error with key [input][value]"),
            ({"type": KVXAR, "op": 4, "data": {"app": app, "kvxar": target, "render": {"path": "/tmp", "outputs": []}}},
             2, "Error with key [render][outputs]"),
            ({"type": KVXAR, "op": 4, "data": {"app": app, "kvxar": target,
                                               "render": {"path": "/tmp", "outputs": [dict(entry, format="")]}}},
             2, "Error with key [input][format]"),
            ({"type": KVXAR, "op": 4, "data": {"app": app, "kvxar": target,
                                               "render": {"path": "/tmp", "outputs": [dict(entry, identifier="x")]}}},
             1, "Kvxar render failed, output not found"),
            ({"type": KVXAR, "op": 4, "data": {"app": app, "kvxar": target,
                                               "render": {"path": "/tmp", "outputs": [dict(entry, bitdepth="12")]}}},
             1, "Kvxar render failed, bit depth must be 8, 16 or 32"),
            ({"type": KVXAR, "op": 4, "data": {"app": app, "kvxar": target,
                                               "render": {"path": "/tmp", "outputs": [dict(entry, bitdepth=8)]}}},
             2, "Error with key [input][bitdepth]"),
            ({"type": PRESET, "op": 0, "data": {"app": app, "kvxar": target, "preset": {"name": ""}}}, 2,
             "Error with key [preset][name]"),
            ({"type": PRESET, "op": 5, "data": {"app": app, "kvxar": target, "preset": {"value": "<kvxpreset"}}}, 1,
             "Kvxar preset is invalid"),
        ]
        for request, result, message in cases:
            raw = request if isinstance(request, bytes) else json.dumps(request).encode()
            self.connection.send_bytes(raw)
            reply = self.connection.read_reply()
            self.assertReply(reply, result, message)
            self.assertNotIn("data", reply)
        self.connection.send_bytes(json.dumps({"type": DECODE_ERROR, "op": 0, "data": {}}).encode())
        self.assertEqual(self.connection.read_reply(), {})

    def test_another_connection_cannot_use_or_stop_the_app(self):
        uuid = self.registered_package()
        other = Connection(self.server.port)
        try:
            intruder = App(other, self.app.section["pid"], self.listener.port)
            self.assertReply(intruder.remove_package(uuid), 1, "App client cannot be found")
            self.assertReply(intruder.remove(), 1, "App client cannot be found")
            self.assertReply(intruder.stop(), 1, "App client cannot be found")
        finally:
            other.close()
        self.assertReply(self.app.create_preset(uuid, 0, "mine"), 0, "Kvxar preset created correctly")


class FramingTest(ServerTestCase):
    # Long beside a pause of the test between the halves of a request on a
    # loaded machine.
    server_options = ("--request-timeout=2000",)

    def test_split_joined_and_partial_requests(self):
        self.assertReply(self.app.register(), 0, "App added correctly")
        request = json.dumps({"type": PRESET, "op": 9, "data": {}}).encode()
        self.connection.send_bytes(request[:10])
        time.sleep(0.05)
        self.connection.send_bytes(request[10:])
        self.assertReply(self.connection.read_reply(), 1, "Unknown preset message operation")
        self.connection.send_bytes(request + b"\n" + request)
        self.assertReply(self.connection.read_reply(), 1, "Unknown preset message operation")
        self.assertReply(self.connection.read_reply(), 1, "Unknown preset message operation")
        started = time.monotonic()
        self.connection.send_bytes(request[:-1])
        self.assertReply(self.connection.read_reply(), 1, "Message is not in JSON format")
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        self.assertReply(self.connection.request(PRESET, 9, {}), 1, "Unknown preset message operation")

    def test_replies_to_requests_sent_together_leave_whole_and_in_order(self):
        # Thousands of requests in one stream, on a connection whose
        # receive window is small.
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        sock.settimeout(60)
        sock.connect(("127.0.0.1", self.server.port))
        connection = Connection(self.server.port, sock=sock)
        app = App(connection, 4343, self.listener.port)
        self.assertReply(app.register(), 0, "App added correctly")
        uuid = app.add_package(fixture("wood.kvxar"))["data"]["uuid"]
        update = {"app": app.section, "kvxar": {"uuid": uuid, "graph_idx": 0},
                  "input": {"id": 102, "identifier": "roughness", "type": "float", "value": 0.5}}
        kinds = [(KVXAR, 2, update, "Kvxar updated correctly"),
                 (PRESET, 9, {}, "Unknown preset message operation"),
                 (KVXAR, 2, update, "Kvxar updated correctly")]
        requests = [kinds[i % len(kinds)] for i in range(12000)]
        stream = [json.dumps({"type": kind, "op": op, "data": data}).encode() for kind, op, data, _ in requests]
        # The first 9000 are read only once all are sent: their replies
        # (about 5 MB) fill the socket's buffers and the rest wait in the
        # server's queue. The last 3000 are sent while the replies are read,
        # so that the socket takes more while earlier replies still wait.
        connection.send_bytes(b"".join(stream[:9000]))
        sender = threading.Thread(target=connection.send_bytes, args=(b"".join(stream[9000:]),))
        sender.start()
        try:
            for index, (_, op, _, message) in enumerate(requests):
                reply = connection.read_reply()
                self.assertEqual(reply.get("message"), message, index)
                self.assertEqual("data" in reply, op == 2, index)
        finally:
            sender.join()
            connection.close()

    def test_connections_beyond_the_cap_are_closed(self):
        sockets = [socket.create_connection(("127.0.0.1", self.server.port)) for _ in range(300)]
        closed = set()

        def beyond_the_cap_closed():
            for index, s in enumerate(sockets):
                if index in closed:
                    continue
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        closed.add(index)
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed.add(index)
            return len(closed) >= 300 - 256

        try:
            self.assertTrue(wait_until(beyond_the_cap_closed, timeout=60), len(closed))
        finally:
            for s in sockets:
                s.close()

        def answered():
            with Connection(self.server.port) as probe:
                return probe.request(PRESET, 9, {})["result"] == 1

        self.assertTrue(wait_until(answered))


class OversizedRequestTest(ServerTestCase):
    # A request must arrive whole within the deadline of its first byte;
    # this one is long enough for 4 MiB on any loopback.
    server_options = ("--request-timeout=30000",)

    def test_an_oversized_request_is_answered_and_its_connection_closed(self):
        self.assertReply(self.app.register(), 0, "App added correctly")
        big = Connection(self.server.port)
        try:
            big.send_bytes(b'{"type": "' + b"x" * (4 << 20))
            self.assertReply(big.read_reply(), 1, "Message is not in JSON format")
            self.assertTrue(closed_by_peer(big.sock))
        finally:
            big.close()
        self.assertReply(self.connection.request(PRESET, 9, {}), 1, "Unknown preset message operation")


class PackageLoadTest(ServerTestCase):
    def test_other_clients_are_served_while_a_package_loads(self):
        uuid = self.registered_package()
        other = Connection(self.server.port)
        try:
            loader = App(other, 7, self.listener.port)
            self.assertReply(loader.register(), 0, "App added correctly")
            other.send_bytes(json.dumps({"type": KVXAR, "op": 0, "data": {
                "app": loader.section, "kvxar": {"op": 0, "file": fixture("filler_60mib.kvxar"), "name": "big"}}})
                .encode())
            # A blocked server answers at most the request in flight when the
            # add began, and one more after it.
            served, latencies = 0, []
            while not select.select([other.sock], [], [], 0)[0]:
                started = time.monotonic()
                self.assertReply(self.app.create_preset(uuid, 0, "meanwhile"), 0, "Kvxar preset created correctly")
                latencies.append(time.monotonic() - started)
                served += 1
            self.assertReply(other.read_reply(), 0, "Kvxar added correctly")
            self.assertGreaterEqual(served, 5)
            latencies.sort()
            print("\n%d requests answered during the add; p99 %.1f ms" % (
                served, 1000 * latencies[int(0.99 * (len(latencies) - 1))]), file=sys.stderr)
        finally:
            other.close()

    def start_add(self, pid):
        """A second connection that registers an app and sends a large add without waiting."""
        other = Connection(self.server.port)
        loader = App(other, pid, self.listener.port)
        self.assertReply(loader.register(), 0, "App added correctly")
        other.send_bytes(json.dumps({"type": KVXAR, "op": 0, "data": {
            "app": loader.section, "kvxar": {"op": 0, "file": fixture("filler_60mib.kvxar"), "name": "big"}}}).encode())
        return other

    def test_an_add_whose_connection_closes_is_dropped(self):
        uuid = self.registered_package()
        self.start_add(7).close()
        again = Connection(self.server.port)
        try:
            # The pid is free once its connection has gone, load or not; the
            # same add on the new connection ends after the dropped one.
            successor = App(again, 7, self.listener.port)
            self.assertTrue(wait_until(lambda: successor.register()["result"] == 0))
            self.assertReply(successor.add_package(fixture("filler_60mib.kvxar")), 0, "Kvxar added correctly")
        finally:
            again.close()
        self.assertReply(self.app.create_preset(uuid, 0, "after"), 0, "Kvxar preset created correctly")

    def test_the_server_stops_while_a_package_loads(self):
        self.assertReply(self.app.register(), 0, "App added correctly")
        other = self.start_add(7)
        try:
            self.assertReply(self.app.stop(), 0, "QVR stopped succesfully")
            self.connection.close()
            self.assertEqual(self.server.wait(60), 0, self.server.output())
        finally:
            other.close()


class PackageMemoryTest(ServerTestCase):
    server_options = ("--package-memory=16",)

    def test_a_package_beyond_the_setting_is_refused_and_nothing_else_changes(self):
        uuid = self.registered_package()
        big = fixture("filler_60mib.kvxar")
        self.assertReply(self.app.add_package(big), 1, "Kvxar file is too large")
        self.assertReply(self.app.add_package(big, op=1, uuid=uuid), 1, "Kvxar file is too large")
        self.assertReply(self.app.add_package(fixture("garbage.kvxar"), op=1, uuid=uuid), 1, "Kvxar file is invalid")
        self.assertReply(self.app.render(uuid, 0, self.folder.name,
                                         [{"identifier": "basecolor", "format": "PNG", "bitdepth": "8"}]),
                         0, "Kvxar render queued")
        self.assertTrue(self.listener.next()["body"]["data"]["outputs"][0]["written"])


if __name__ == "__main__":
    unittest.main()
