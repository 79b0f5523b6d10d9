"""A hundred clients rendering at once against the real server: every render
the server queued ("Kvxar render queued") must be notified exactly once, and
the server's memory and open file descriptors must stay flat once it has
warmed up. Each render request cancels the render before it, whoever asked
for that one; once all have stopped, each client in turn renders once more,
with nobody to cancel it, and that render's image must be written. No render
may be given up as one the engine computed nothing for.

QVR_SOAK_SECONDS sets how long the clients render (default 40, the run in
CTest); QVR_SOAK_CLIENTS how many there are (default 100). A long run by
hand, for instance ten minutes, from this folder with QVR_SERVER and
QVR_FIXTURES set as CTest sets them (CTest would end it at five minutes):

    QVR_SOAK_SECONDS=600 python3 -m unittest -v test_render_soak
"""

import os
import tempfile
import threading
import time
import unittest

from qvr_client import App, Connection, NotificationCounter, ServerProcess, environment, wait_until

SERVER = environment("QVR_SERVER")
FIXTURES = environment("QVR_FIXTURES")
SECONDS = float(os.environ.get("QVR_SOAK_SECONDS", "40"))
REFUSED = "Kvxar render refused, too many notifications are waiting"
COMPUTED_NOTHING = "the engine computed nothing"
CLIENTS = int(os.environ.get("QVR_SOAK_CLIENTS", "100"))

# The run warms up for its first quarter (at least 10 s) and until ten
# renders a client have been notified, however long a loaded machine takes
# for them: packages load, every thread's allocator arena and the
# sanitizer's free-memory quarantine fill. What comes after must stay within
# these margins of the warm-up's highest values: a leak of one descriptor or
# one kilobyte per render, rendered thousands of times, exceeds them, while
# the notifier's sockets in flight (at most 64), the image writers' files
# and the allocator's caching of a busy moment stay within. Once every
# render has been notified, nothing is in flight: the descriptors are back
# within a few of the warm-up's.
RSS_MARGIN_KB = 48 * 1024
FD_MARGIN = 64 + 32
SETTLED_FD_MARGIN = 8
WARM_UP_RENDERS_PER_CLIENT = 10

# The server's quarantine of freed memory (AddressSanitizer's) is kept small,
# so that it fills during the warm-up rather than look like growth later.
SANITIZER_OPTIONS = "quarantine_size_mb=16"


def process_rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def process_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Sampler:
    """The server's RSS and descriptor count, once a second, with the time
    each was taken and the renders notified by then."""

    def __init__(self, pid, notified):
        self.pid = pid
        self.notified = notified
        self.samples = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        start = time.monotonic()
        while not self.done.wait(1.0):
            try:
                self.samples.append((time.monotonic() - start, process_rss_kb(self.pid), process_fds(self.pid),
                                     self.notified()))
            except (OSError, RuntimeError):
                return

    def stop(self):
        self.done.set()
        self.thread.join(10)


class SoakClient:
    """One app on its own connection, rendering its own package as fast as the server answers."""

    ENTRY = {"identifier": "basecolor", "format": "BMP", "bitdepth": "8"}

    def __init__(self, port, index, notify_port, folder):
        self.connection = Connection(port, timeout=120)
        self.app = App(self.connection, 7000 + index, notify_port, key="soak-key-%d" % index)
        self.folder = folder
        self.final_folder = os.path.join(folder, "final")
        self.notify_port = notify_port
        self.uuid = None
        self.queued = 0
        self.refused = 0
        self.failures = []

    def run(self, deadline):
        try:
            self.check(self.app.register(), "App added correctly")
            added = self.app.add_package(os.path.join(FIXTURES, "wood.kvxar"), outputsize=[4, 4])
            self.check(added, "Kvxar added correctly")
            self.uuid = added["data"]["uuid"]
            while time.monotonic() < deadline:
                reply = self.app.render(self.uuid, 0, self.folder, [self.ENTRY])
                if reply.get("message") == "Kvxar render queued":
                    self.queued += 1
                elif reply.get("message") == REFUSED:
                    # The listener is behind: the server refuses rather than
                    # drop a notification later.
                    self.refused += 1
                    time.sleep(0.05)
                else:
                    self.failures.append(reply)
        except Exception as error:  # a closed connection or a reply that never came
            self.failures.append(repr(error))

    def render_alone(self, counter):
        """One more render, into a folder of its own, while no other client renders; waits for its notification."""
        os.mkdir(self.final_folder)
        self.check(self.app.render(self.uuid, 0, self.final_folder, [self.ENTRY]), "Kvxar render queued")
        self.queued += 1
        if not wait_until(lambda: counter.count(self.notify_port) >= self.queued, timeout=60):
            raise AssertionError("the render of port %d alone was not notified" % self.notify_port)

    def remove(self):
        self.check(self.app.remove_package(self.uuid), "Kvxar removed correctly")

    def check(self, reply, message):
        if reply.get("message") != message:
            raise AssertionError(reply)


class RenderSoakTest(unittest.TestCase):
    def test_every_queued_render_is_notified_once_and_resources_stay_flat(self):
        sandbox = tempfile.TemporaryDirectory()
        counter = NotificationCounter(CLIENTS)
        options = os.environ.get("ASAN_OPTIONS", "")
        os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [options, SANITIZER_OPTIONS]))
        try:
            # The deadline is long: a listener written in Python, on a busy
            # machine, must not pass for a lost notification. Deadlines have
            # tests of their own.
            server = ServerProcess(SERVER, ("--notify-timeout=30000",))
        finally:
            os.environ["ASAN_OPTIONS"] = options
        keeper = Connection(server.port)
        sampler = Sampler(server.process.pid, counter.total)
        clients = []
        try:
            # Keeps an app registered so that the last client's removal does
            # not stop the server.
            self.assertEqual(App(keeper, 1, counter.ports[0]).register()["result"], 0)
            for index in range(CLIENTS):
                folder = os.path.join(sandbox.name, "out%d" % index)
                os.mkdir(folder)
                clients.append(SoakClient(server.port, index, counter.ports[index], folder))
            deadline = time.monotonic() + SECONDS
            threads = [threading.Thread(target=client.run, args=(deadline,)) for client in clients]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(SECONDS + 300)
            self.assertEqual([f for client in clients for f in client.failures][:5], [])

            queued = sum(client.queued for client in clients)
            settle = time.monotonic() + 60
            while counter.total() < queued and time.monotonic() < settle:
                time.sleep(0.1)
            time.sleep(0.5)  # a notification beyond the count would show now
            sampler.stop()
            settled_fds = process_fds(server.process.pid)
            self.report(queued, sum(client.refused for client in clients), counter, clients,
                        server.output().count(COMPUTED_NOTHING), sampler.samples)
            self.assertGreater(queued, CLIENTS)

            # Nobody cancels these: each one's image is written.
            for client in clients:
                client.render_alone(counter)
                client.remove()
            for client in clients:
                alone = {(path, written): times for (path, written), times in counter.written(client.notify_port).items()
                         if path.startswith(client.final_folder + os.sep)}
                self.assertEqual(len(alone), 1, (client.notify_port, alone))
                ((path, written), times), = alone.items()
                self.assertEqual((written, times), (True, 1), path)
                with open(path, "rb") as image:
                    self.assertEqual(image.read(2), b"BM", path)

            missing = [(c.notify_port, c.queued, counter.count(c.notify_port)) for c in clients
                       if counter.count(c.notify_port) != c.queued]
            self.assertEqual(missing, [], server.output()[-2000:])
            self.assertEqual(server.output().count(COMPUTED_NOTHING), 0, server.output()[-2000:])
            self.assertEqual(counter.malformed, 0)
            self.assertNotIn("not delivered", server.output())
            self.assertNotIn("soak-key", server.output())
            self.assertResourcesFlat(sampler.samples, settled_fds)
            self.assertIsNone(server.process.poll(), server.output())
        finally:
            sampler.stop()
            for client in clients:
                client.connection.close()
            keeper.close()
            counter.close()
            server.kill()
            sandbox.cleanup()

    def report(self, queued, refused, counter, clients, given_up, samples):
        print("\n%d clients, %.0f s: %d renders queued, %d notified, %d refused for waiting notifications" %
              (CLIENTS, SECONDS, queued, counter.total(), refused))
        unwritten = sum(times for client in clients for (_, written), times in counter.written(client.notify_port).items()
                        if not written)
        print("  %d renders notified with their image not written; %d pushes given up as computed nothing" %
              (unwritten, given_up))
        for elapsed, rss, fds, notified in samples[::max(1, len(samples) // 20)]:
            print("  %6.1f s  RSS %7d kB  fds %4d  notified %6d" % (elapsed, rss, fds, notified))
        after = [s for s in samples if not self.warming_up(s)]
        if after:
            print("  after the warm-up: RSS %d-%d kB, fds %d-%d" % (min(s[1] for s in after), max(s[1] for s in after),
                                                                  min(s[2] for s in after), max(s[2] for s in after)))

    @staticmethod
    def warming_up(sample):
        return sample[0] <= max(10.0, SECONDS / 4) or sample[3] < WARM_UP_RENDERS_PER_CLIENT * CLIENTS

    def assertResourcesFlat(self, samples, settled_fds):
        warming = [s for s in samples if self.warming_up(s)]
        after = [s for s in samples if not self.warming_up(s) and s[0] <= SECONDS]
        self.assertTrue(warming and after, samples)
        rss_ceiling = max(s[1] for s in warming) + RSS_MARGIN_KB
        fd_ceiling = max(s[2] for s in warming) + FD_MARGIN
        self.assertLessEqual(max(s[1] for s in after), rss_ceiling, samples)
        self.assertLessEqual(max(s[2] for s in after), fd_ceiling, samples)
        self.assertLessEqual(settled_fds, max(s[2] for s in warming) + SETTLED_FD_MARGIN, samples)


if __name__ == "__main__":
    unittest.main()
