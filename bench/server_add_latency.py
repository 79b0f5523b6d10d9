"""How long a second client waits for a simple request while another client
adds packages that unpack to much more than they weigh.

Client A adds a package (by default filler_60mib.kvxar, about 10 KB that
unpack to 60 MiB) several times; client B meanwhile creates presets on a
small package of its own, one request at a time, and times each reply. The
reference is the same request timed with no add running, in the same run.

    python3 bench/server_add_latency.py build/release/bin/qvr_server FIXTURES

FIXTURES is the folder make_server_fixtures writes. Standard library only.
"""

import argparse
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "server"))

from qvr_client import App, Connection, ServerProcess  # noqa: E402


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def timed_preset(app, uuid):
    started = time.perf_counter()
    reply = app.create_preset(uuid, 0, "probe")
    if reply.get("result") != 0:
        raise RuntimeError("probe failed: %r" % reply)
    return time.perf_counter() - started


def summary(name, seconds):
    millis = [s * 1000.0 for s in seconds]
    return "%-22s n=%5d  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms" % (
        name, len(millis), statistics.median(millis), percentile(millis, 0.99), max(millis))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("server")
    parser.add_argument("fixtures")
    parser.add_argument("--package", default="filler_60mib.kvxar")
    parser.add_argument("--adds", type=int, default=6)
    parser.add_argument("--reference-requests", type=int, default=300)
    parser.add_argument("server_options", nargs="*")
    args = parser.parse_args()

    server = ServerProcess(args.server, args.server_options)
    try:
        adder = App(Connection(server.port, timeout=300), 1, 9)
        prober = App(Connection(server.port, timeout=300), 2, 9)
        for app in (adder, prober):
            if app.register()["result"] != 0:
                raise RuntimeError("registration failed")
        small = prober.add_package(os.path.join(args.fixtures, "wood.kvxar"))
        uuid = small["data"]["uuid"]
        reference = [timed_preset(prober, uuid) for _ in range(args.reference_requests)]

        big = os.path.join(args.fixtures, args.package)
        rss_before = resident_mib(server.process.pid)
        add_seconds, failures, done = [], [], threading.Event()

        def add_all():
            try:
                for _ in range(args.adds):
                    started = time.perf_counter()
                    reply = adder.add_package(big)
                    add_seconds.append(time.perf_counter() - started)
                    if reply.get("result") != 0:
                        failures.append(reply)
            finally:
                done.set()

        thread = threading.Thread(target=add_all)
        thread.start()
        during = []
        while not done.is_set():
            during.append(timed_preset(prober, uuid))
        thread.join()
        rss_after = resident_mib(server.process.pid)

        print(summary("reference (no add)", reference))
        print(summary("during the adds", during))
        print("p99 during / p99 reference: %.1f" % (percentile(during, 0.99) / percentile(reference, 0.99)))
        print("adds: %d of %s, %.2f s each on average, %d refused" % (
            len(add_seconds), args.package, statistics.mean(add_seconds), len(failures)))
        print("server resident size: %.0f MiB before the adds, %.0f MiB after" % (rss_before, rss_after))
        for reply in failures[:3]:
            print("refused:", reply)
    finally:
        server.kill()


if __name__ == "__main__":
    main()
