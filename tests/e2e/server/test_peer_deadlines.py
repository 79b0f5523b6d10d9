"""No peer makes the real server wait without a deadline: the stop reply
is written whatever other clients do, a slow notification listener holds up
no other client, and connections that send nothing, or a byte at a time,
are closed once their deadlines pass.
"""

import json
import os
import socket
import tempfile
import threading
import time
import unittest

from qvr_client import (PRESET, SYSTEM, App, Connection, HostileListener, NotificationListener, ServerProcess,
                        closed_by_peer, environment, free_port, start_dripping, wait_until)

SERVER = environment("QVR_SERVER")
FIXTURES = environment("QVR_FIXTURES")
ENTRY = {"identifier": "basecolor", "format": "BMP", "bitdepth": "8"}
STOPPED = {"message": "QVR stopped succesfully", "result": 0}


def served(port):
    """Whether a new client on the port is served: an unknown preset op gets its reply."""
    try:
        connection = Connection(port, timeout=5)
    except OSError:
        return False
    try:
        return connection.request(PRESET, 9, {})["message"] == "Unknown preset message operation"
    except OSError:  # closed at once: the server is at its cap
        return False
    finally:
        connection.close()


class StopRaceTest(unittest.TestCase):
    TRIALS = 10

    def test_the_stop_reply_is_written_whatever_other_clients_do(self):
        lost = []
        for trial in range(self.TRIALS):
            server = ServerProcess(SERVER)
            try:
                stopper = Connection(server.port)
                self.assertEqual(App(stopper, 1, free_port()).register()["result"], 0)
                others = [Connection(server.port) for _ in range(4)]
                for other in others:
                    self.assertEqual(other.request(PRESET, 9, {})["result"], 1)
                # The others leave as the stop arrives: the first of them to
                # go ends the program, with the stop's reply not yet written.
                stopper.send_bytes(json.dumps({"type": SYSTEM, "op": 3, "data": {}}).encode())
                for other in others:
                    other.close()
                try:
                    reply = stopper.read_reply()
                except OSError as error:
                    reply = repr(error)
                if reply != STOPPED:
                    lost.append((trial, reply))
                stopper.close()
                self.assertEqual(server.wait(30), 0, server.output())
            finally:
                server.kill()
        self.assertEqual(lost, [])


class SlowListenerTest(unittest.TestCase):
    """App A's listener announces a 100000-byte reply and drips it a byte every 100 ms."""

    # --notify-timeout, in seconds: long beside what a loaded machine takes
    # to answer and notify B, so that B served well within it shows that B
    # did not wait for A's dripping notification.
    DEADLINE = 8.0
    KEY = "a-key-never-logged"

    def setUp(self):
        self.server = ServerProcess(SERVER, ("--notify-timeout=%d" % (self.DEADLINE * 1000),))
        self.folder = tempfile.TemporaryDirectory()
        self.drip = HostileListener("drip")
        self.listener = NotificationListener()
        self.other = Connection(self.server.port)
        self.app_b = App(self.other, 2, self.listener.port)
        self.assertEqual(self.app_b.register()["result"], 0)
        self.uuid_b = self.app_b.add_package(os.path.join(FIXTURES, "wood.kvxar"), outputsize=[4, 4])["data"]["uuid"]

    def tearDown(self):
        self.other.close()
        self.drip.close()
        self.listener.close()
        self.folder.cleanup()
        self.server.kill()

    def dripping_app(self, connection):
        """App A registered on the connection, with a render whose notification is now dripping."""
        app = App(connection, 1, self.drip.port, key=self.KEY)
        self.assertEqual(app.register()["result"], 0)
        uuid = app.add_package(os.path.join(FIXTURES, "wood.kvxar"), outputsize=[4, 4])["data"]["uuid"]
        self.render(app, uuid)
        # Queued behind A's earlier ones, each of which takes the deadline.
        self.drip.next(timeout=60)
        return app, uuid

    def render(self, app, uuid):
        self.assertEqual(app.render(uuid, 0, self.folder.name, [ENTRY])["message"], "Kvxar render queued")

    def timed(self, action):
        start = time.monotonic()
        result = action()
        return result, time.monotonic() - start

    def test_a_dripping_listener_holds_up_no_one_else(self):
        connection = Connection(self.server.port)
        app_a, uuid_a = self.dripping_app(connection)

        # B's render on another connection is answered and notified at once.
        start = time.monotonic()
        self.render(self.app_b, self.uuid_b)
        answered = time.monotonic() - start
        self.assertEqual(self.listener.next(timeout=10)["body"]["data"]["uuid"], self.uuid_b)
        notified = time.monotonic() - start
        self.assertLess(answered, self.DEADLINE / 2)
        self.assertLess(notified, self.DEADLINE / 2)

        # Removing A's package, then A, while a notification of A drips.
        self.render(app_a, uuid_a)
        self.drip.next(timeout=60)
        reply, elapsed = self.timed(lambda: app_a.remove_package(uuid_a))
        self.assertEqual(reply["message"], "Kvxar removed correctly")
        self.assertLess(elapsed, self.DEADLINE)
        uuid_a = app_a.add_package(os.path.join(FIXTURES, "wood.kvxar"), outputsize=[4, 4])["data"]["uuid"]
        self.render(app_a, uuid_a)
        self.drip.next(timeout=60)
        reply, elapsed = self.timed(app_a.remove)
        self.assertEqual(reply["message"], "App removed correctly")
        self.assertLess(elapsed, self.DEADLINE)

        # Closing A's connection: B is served at once after it.
        self.dripping_app(connection)
        start = time.monotonic()
        connection.close()
        self.assertEqual(self.app_b.create_preset(self.uuid_b, 0, "p")["result"], 0)
        self.assertLess(time.monotonic() - start, self.DEADLINE)

        # Stopping: what is still dripping gets at most the deadline, not
        # one for each notification queued behind it. The margin is the
        # sanitized program's own exit on a loaded machine.
        dripping = Connection(self.server.port)
        self.addCleanup(dripping.close)
        self.dripping_app(dripping)
        start = time.monotonic()
        self.assertEqual(self.app_b.stop(), STOPPED)
        self.other.close()
        self.assertEqual(self.server.wait(self.DEADLINE + 60), 0)
        self.assertLess(time.monotonic() - start, 1.5 * self.DEADLINE)

        output = self.server.output()
        self.assertIn("Notification to 127.0.0.1:%d not delivered: " % self.drip.port, output)
        self.assertNotIn(self.KEY, output)


class HoardingTest(unittest.TestCase):
    """256 connections, the server's cap, held by clients that send nothing or a byte a second."""

    # The idle deadline leaves a loaded machine time to open the hoard.
    OPTIONS = ("--idle-timeout=10", "--request-timeout=500")

    def hoard(self, port, count):
        sockets = []
        for index in range(count):
            sockets.append(socket.create_connection(("127.0.0.1", port)))
            # In steps the server's accept keeps up with: a full listen
            # backlog drops connections, which come back a second later.
            if index % 16 == 15:
                time.sleep(0.05)
        # Accepted, and at the cap: a later client is closed at once.
        self.assertTrue(wait_until(lambda: not served(port), timeout=30))
        return sockets

    def assertAllClosed(self, sockets):
        for held in sockets:
            held.settimeout(60)
            try:
                while held.recv(65536):  # replies first, if any
                    pass
            except ConnectionResetError:
                pass

    def test_silent_connections_are_closed_once_idle(self):
        server = ServerProcess(SERVER, self.OPTIONS)
        sockets = []
        try:
            sockets = self.hoard(server.port, 256)
            self.assertTrue(wait_until(lambda: served(server.port), timeout=30))
            self.assertAllClosed(sockets)
            self.assertIsNone(server.process.poll())
        finally:
            for held in sockets:
                held.close()
            server.kill()

    def test_byte_a_second_senders_are_closed_once_their_deadlines_pass(self):
        server = ServerProcess(SERVER, self.OPTIONS)
        sockets = []
        stop = threading.Event()
        try:
            sockets = self.hoard(server.port, 256)
            for held in sockets:
                held.sendall(b'{"type": "')
            started = time.monotonic()

            dripper = start_dripping(sockets, stop)
            # The request's deadline runs from its first byte, whatever follows.
            sockets[0].settimeout(60)
            first = Connection(server.port, sock=sockets[0])
            self.assertEqual(first.read_reply()["message"], "Message is not in JSON format")
            # A deadline each dripped byte extended would never end while the
            # bytes drip, and the idle deadline would close the connection
            # without a reply; the margin is a loaded machine's, answering
            # 256 connections.
            self.assertLess(time.monotonic() - started, 30)
            self.assertTrue(wait_until(lambda: served(server.port), timeout=30))
            stop.set()
            self.assertAllClosed(sockets)
        finally:
            stop.set()
            for held in sockets:
                held.close()
            server.kill()

    def test_a_connection_with_an_app_can_always_stop_the_server(self):
        server = ServerProcess(SERVER, ("--idle-timeout=60",))
        sockets = []
        try:
            owner = Connection(server.port)
            self.assertEqual(App(owner, 1, free_port()).register()["result"], 0)
            sockets = self.hoard(server.port, 255)
            self.assertEqual(App(owner, 1, free_port()).stop(), STOPPED)
            owner.close()
            self.assertEqual(server.wait(30), 0)
        finally:
            for held in sockets:
                held.close()
            server.kill()


if __name__ == "__main__":
    unittest.main()
