"""The image files of the real server: every format name written whole or
refused up front, files named only when complete (a full, a read-only and a
removed folder), paths that stay in the folder the client named (NUL
bytes, planted links, names beyond the system's limits), and FreeImage's
messages about a hostile image input file.

A full or read-only disk is a small tmpfs that the server mounts in a user
and mount namespace of its own (util-linux's unshare); the test reads that
folder through /proc/PID/root. Where namespaces are not allowed, those tests
are skipped with the reason.
"""

import json
import os
import shlex
import shutil
import struct
import subprocess
import tempfile
import unittest

from image_reader import read_bmp, read_pfm, read_png, read_pnm, uniform
from qvr_client import FORMATS, KVXAR, App, Connection, NotificationListener, ServerProcess, environment, wait_until

SERVER = environment("QVR_SERVER")
FIXTURES = environment("QVR_FIXTURES")

NEVER_WRITTEN = {"JXR", "WDP", "HDP", "WAP", "WBMP", "WBM"}
NO_FLOAT = {"PGM", "PGMRAW", "PPM"}
DEPTHS = ("8", "16", "32")
# The wood fixture's image outputs: RGBA8, L16 and a float colour, 32 x 32.
OUTPUTS = ("basecolor", "height", "normal")
REFUSED = "Kvxar render failed, output format cannot be written"
TOO_LONG = "Kvxar render failed, output path is too long"

# How each written file begins (and, where the format has one, ends).
MAGIC = {".bmp": b"BM", ".exr": b"\x76\x2f\x31\x01", ".gif": b"GIF8", ".hdr": b"#?", ".ico": b"\x00\x00\x01\x00",
         ".j2k": b"\xff\x4f\xff\x51", ".j2c": b"\xff\x4f\xff\x51", ".jp2": b"\x00\x00\x00\x0cjP  ",
         ".jpg": b"\xff\xd8\xff", ".jif": b"\xff\xd8\xff", ".jpeg": b"\xff\xd8\xff", ".jpe": b"\xff\xd8\xff",
         ".pfm": b"P", ".png": b"\x89PNG\r\n\x1a\n", ".tif": b"II*\x00", ".tiff": b"II*\x00", ".xpm": b"/* XPM */",
         ".webp": b"RIFF", ".pbm": b"P", ".pgm": b"P", ".ppm": b"P", ".tga": b"", ".targa": b""}
ENDING = {".png": b"IEND\xaeB`\x82", ".jpg": b"\xff\xd9", ".jif": b"\xff\xd9", ".jpeg": b"\xff\xd9",
          ".jpe": b"\xff\xd9", ".gif": b";", ".tga": b"TRUEVISION-XFILE.\x00", ".targa": b"TRUEVISION-XFILE.\x00"}


def fixture(name):
    return os.path.join(FIXTURES, name)


def refused(name, depth):
    return name in NEVER_WRITTEN or (depth == "32" and name in NO_FLOAT)


def entries(name, depth, identifiers=OUTPUTS):
    return [{"identifier": i, "format": name, "bitdepth": depth} for i in identifiers]


def snapshot(root):
    """Every path under the root with its kind and content, links not followed."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                seen[path] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                seen[path] = ("dir", None)
            else:
                with open(path, "rb") as f:
                    seen[path] = ("file", f.read())
    return seen


def exr_with_channel(channel):
    """An OpenEXR header whose one channel has this name and an invalid x subsampling of 0."""
    def attribute(name, kind, value):
        return name + b"\0" + kind + b"\0" + struct.pack("<i", len(value)) + value
    channels = channel + b"\0" + struct.pack("<iiii", 2, 0, 0, 1) + b"\0"
    return (b"\x76\x2f\x31\x01" + struct.pack("<I", 2) + attribute(b"channels", b"chlist", channels) +
            attribute(b"compression", b"compression", b"\0") +
            attribute(b"dataWindow", b"box2i", struct.pack("<4i", 0, 0, 3, 3)) +
            attribute(b"displayWindow", b"box2i", struct.pack("<4i", 0, 0, 3, 3)) +
            attribute(b"lineOrder", b"lineOrder", b"\0") + attribute(b"pixelAspectRatio", b"float", struct.pack("<f", 1)) +
            attribute(b"screenWindowCenter", b"v2f", struct.pack("<2f", 0, 0)) +
            attribute(b"screenWindowWidth", b"float", struct.pack("<f", 1)) + b"\0" * 65)


class Session:
    """A server (started by `command`, or qvr_server itself) with one app and the wood package added."""

    def __init__(self, command=SERVER, name="bricks"):
        self.server = ServerProcess(command)
        self.listener = NotificationListener()
        self.connection = Connection(self.server.port)
        self.app = App(self.connection, 31, self.listener.port)
        added = self.app.add_package(fixture("wood.kvxar"), name=name) if self.app.register()["result"] == 0 else {}
        if added.get("result") != 0:
            self.close()
            raise RuntimeError("the session could not start: %r" % (added,))
        self.uuid = added["data"]["uuid"]

    def render(self, folder, outputs, uuid=None):
        """The reply, and the notified outputs by identifier when the render was queued."""
        reply = self.app.render(uuid or self.uuid, 0, folder, outputs)
        if reply.get("result") != 0:
            return reply, None
        return reply, {o["identifier"]: o for o in self.listener.next()["body"]["data"]["outputs"]}

    def stop(self):
        """Stops the server as an app does; its exit status."""
        self.app.stop()
        self.connection.close()
        return self.server.wait()

    def close(self):
        self.connection.close()
        self.listener.close()
        self.server.kill()


def namespaced(sandbox, folder, mount_options):
    """A command that starts qvr_server with a tmpfs of these options mounted on the folder."""
    script = os.path.join(sandbox, "mounted_server.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nexec unshare --user --map-root-user --mount sh -c "
                "'mount -t tmpfs -o \"$1\" tmpfs \"$2\" && shift 2 && exec \"$@\"' sh %s %s %s \"$@\"\n"
                % (shlex.quote(mount_options), shlex.quote(folder), shlex.quote(SERVER)))
    os.chmod(script, 0o755)
    return script


def namespaces_refused():
    """Why the tests cannot mount a tmpfs for a process and read it through /proc/PID/root, or None."""
    if shutil.which("unshare") is None:
        return "unshare (util-linux) is not installed"
    with tempfile.TemporaryDirectory() as folder:
        probe = subprocess.Popen(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                                  'mount -t tmpfs -o size=64k tmpfs "$0" && touch "$0/probe" && exec sleep 60', folder],
                                 stderr=subprocess.PIPE, text=True)
        try:
            seen = wait_until(lambda: os.path.exists("/proc/%d/root%s/probe" % (probe.pid, folder)), timeout=20)
            if not seen:
                probe.kill()
                return "unshare cannot mount a tmpfs seen through /proc here: " + probe.communicate()[1].strip()
        finally:
            probe.kill()
            probe.wait()
            probe.stderr.close()
    return None


class EveryFormatTest(unittest.TestCase):
    def test_every_format_name_is_written_whole_or_refused_up_front(self):
        session = Session()
        sandbox = tempfile.TemporaryDirectory()
        try:
            for depth in DEPTHS:
                folder = os.path.join(sandbox.name, depth)
                os.mkdir(folder)
                for name in FORMATS:
                    reply, outputs = session.render(folder, entries(name, depth))
                    if refused(name, depth):
                        self.assertEqual((reply["result"], reply["message"]), (1, REFUSED), (name, depth))
                        continue
                    self.assertEqual(reply["message"], "Kvxar render queued", (name, depth))
                    for identifier, output in outputs.items():
                        what = (name, depth, identifier)
                        self.assertTrue(output["written"], what)
                        with open(output["path"], "rb") as f:
                            content = f.read()
                        self.assertTrue(content.startswith(MAGIC[output["ext"]]), what)
                        self.assertTrue(content.endswith(ENDING.get(output["ext"], b"")), what)
                self.check_readable(folder, depth)
                self.assertFalse([f for f in os.listdir(folder) if f.startswith(".")])
        finally:
            session.close()
            sandbox.cleanup()

    def check_readable(self, folder, depth):
        """The files the standard library reads hold the fixture's values."""
        path = lambda identifier, ext: os.path.join(folder, "bricks_Wood_Floor_2_%s.%s" % (identifier, ext))
        self.assertTrue(uniform(read_bmp(path("basecolor", "bmp"))[3], [255, 0, 64, 255]))
        self.assertTrue(uniform(read_pfm(path("normal", "pfm"))[3], [0.5, 0.25, 0.75]))
        top = 255 if depth == "8" else 65535
        self.assertTrue(uniform(read_png(path("height", "png"))[3], [top]))
        width, height, channels, rows = read_png(path("basecolor", "png"))
        self.assertEqual((width, height), (32, 32))
        self.assertTrue(uniform(rows, [255, 0, 64, 255][:channels] if top == 255 else [65535, 0, 16448, 65535]))
        # PNM: no alpha; PGM keeps a grey source's depth up to 16 bits, PPM
        # writes 16 bits below 32.
        if depth != "32":
            self.assertTrue(uniform(read_pnm(path("basecolor", "pgm"))[3], [255, 0, 64]))
            self.assertTrue(uniform(read_pnm(path("basecolor", "ppm"))[3], [65535, 0, 16448]))
            self.assertTrue(uniform(read_pnm(path("height", "ppm"))[3], [65535] * 3))
        self.assertTrue(uniform(read_pnm(path("basecolor", "pbm"))[3], [255, 0, 64]))
        self.assertTrue(uniform(read_pnm(path("height", "pbm"))[3], [255]))


class MountedFolderTest(unittest.TestCase):
    """A folder on a small tmpfs mounted for the server alone."""

    @classmethod
    def setUpClass(cls):
        reason = namespaces_refused()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        self.sandbox = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.sandbox.name, "out")
        os.mkdir(self.folder)
        self.session = None

    def tearDown(self):
        if self.session:
            self.session.close()
        self.sandbox.cleanup()

    def mounted(self, options):
        self.session = Session(namespaced(self.sandbox.name, self.folder, options))
        # The server's own view of the folder: its mount namespace's.
        return "/proc/%d/root%s" % (self.session.server.process.pid, self.folder)

    def fill(self, view, leave):
        """Fills the tmpfs but for `leave` bytes."""
        stats = os.statvfs(view)
        with open(os.path.join(view, "filler"), "wb") as f:
            f.write(b"\0" * (stats.f_bavail * stats.f_frsize - leave))

    def test_a_full_disk_notifies_only_whole_files_as_written(self):
        # Reference files from a server writing to an ordinary folder.
        reference = os.path.join(self.sandbox.name, "reference")
        os.mkdir(reference)
        plain = Session()
        try:
            for name in FORMATS:
                if not refused(name, "8"):
                    plain.render(reference, entries(name, "8"))
        finally:
            plain.close()

        view = self.mounted("size=256k")
        self.fill(view, 8 << 10)
        counts = {True: 0, False: 0}
        for name in FORMATS:
            reply, outputs = self.session.render(self.folder, entries(name, "8"))
            if refused(name, "8"):
                self.assertEqual(reply["message"], REFUSED)
                continue
            for identifier, output in outputs.items():
                counts[output["written"]] += 1
                on_disk = os.path.join(view, os.path.basename(output["path"]))
                if output["written"]:
                    with open(on_disk, "rb") as f, open(os.path.join(reference, os.path.basename(output["path"])),
                                                        "rb") as g:
                        self.assertEqual(f.read(), g.read(), (name, identifier))
                else:
                    self.assertFalse(os.path.exists(on_disk), (name, identifier))
            # Nothing but the filler and whole files; then room again.
            for file in os.listdir(view):
                self.assertFalse(file.startswith("."), file)
                if file != "filler":
                    os.unlink(os.path.join(view, file))
        self.assertGreater(counts[True], 10)
        self.assertGreater(counts[False], 10)

        # A disk without a byte left: nothing is written.
        os.unlink(os.path.join(view, "filler"))
        self.fill(view, 0)
        _, outputs = self.session.render(self.folder, entries("PNG", "8"))
        self.assertEqual([o["written"] for o in outputs.values()], [False] * 3)
        self.assertEqual(os.listdir(view), ["filler"])
        server = self.session.server
        self.assertTrue(server.shows("(cannot write: No space left on device)"), server.output()[-4000:])
        # The failed saves leak nothing: the sanitizer's report at exit
        # would fail the exit status.
        self.assertEqual(self.session.stop(), 0, self.session.server.output()[-4000:])

    def test_a_read_only_folder_is_not_written(self):
        view = self.mounted("ro,size=64k")
        _, outputs = self.session.render(self.folder, entries("TIF", "16"))
        self.assertEqual([o["written"] for o in outputs.values()], [False] * 3)
        self.assertEqual(os.listdir(view), [])
        server = self.session.server
        refused = "(cannot create a file in the folder: Read-only file system)"
        self.assertTrue(server.shows(refused), server.output()[-4000:])


class FolderTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.sandbox.name, "out")
        os.mkdir(self.folder)
        self.outside = os.path.join(self.sandbox.name, "outside")
        os.mkdir(self.outside)
        self.victim = os.path.join(self.outside, "victim.txt")
        with open(self.victim, "w") as f:
            f.write("victim")
        self.session = Session()

    def tearDown(self):
        self.session.close()
        self.sandbox.cleanup()

    def assertServedStill(self):
        self.assertIsNone(self.session.server.process.poll(), self.session.server.output()[-4000:])
        self.assertEqual(self.session.app.create_preset(self.session.uuid, 0, "up")["result"], 0)

    def test_a_removed_folder_is_not_written_nor_made_again(self):
        os.rmdir(self.folder)
        _, outputs = self.session.render(self.folder, entries("PNG", "8"))
        self.assertEqual([o["written"] for o in outputs.values()], [False] * 3)
        self.assertFalse(os.path.exists(self.folder))
        server = self.session.server
        self.assertTrue(server.shows("(cannot open the folder: No such file or directory)"), server.output()[-4000:])

    def test_a_link_under_the_file_name_is_replaced_not_followed(self):
        target = os.path.join(self.folder, "bricks_Wood_Floor_2_basecolor.png")
        os.symlink(self.victim, target)
        before = snapshot(self.outside)
        _, outputs = self.session.render(self.folder, entries("PNG", "8", ["basecolor"]))
        self.assertTrue(outputs["basecolor"]["written"])
        self.assertFalse(os.path.islink(target))
        channels, rows = read_png(target)[2:]
        self.assertTrue(uniform(rows, [255, 0, 64, 255][:channels]))
        self.assertEqual(snapshot(self.outside), before)

    def test_a_nul_anywhere_in_a_path_is_refused_before_anything_happens(self):
        before = snapshot(self.sandbox.name)
        for path in (self.victim + "\0", os.path.join(self.outside, "new.conf") + "\0/x", self.folder + "\0"):
            reply, _ = self.session.render(path, entries("PNG", "8", ["basecolor"]))
            self.assertEqual((reply["result"], reply["message"]), (2, "Error with key [render][path]"), path)
        # A raw 0x00 byte inside the JSON string counts the same.
        request = {"type": KVXAR, "op": 4, "data": {
            "app": self.session.app.section, "kvxar": {"uuid": self.session.uuid, "graph_idx": 0},
            "render": {"path": self.victim + "@NUL@", "outputs": entries("PNG", "8", ["basecolor"])}}}
        self.session.connection.send_bytes(json.dumps(request).encode().replace(b"@NUL@", b"\x00"))
        self.assertEqual(self.session.connection.read_reply()["message"], "Error with key [render][path]")
        app = self.session.app
        refusals = [
            (app.add_package(fixture("wood.kvxar") + "\0.x"), "Error with key [kvxar][file]"),
            (app.add_package(fixture("wood.kvxar"), name="../x\0"), "Error with key [kvxar][name]"),
            (app.render(self.session.uuid, 0, self.folder, [{"identifier": "basecolor\0", "format": "PNG",
                                                             "bitdepth": "8"}]), "Error with key [input][identifier]"),
            (app.update(self.session.uuid, 0, {"id": 106, "identifier": "mask", "type": "image",
                                               "value": self.victim + "\0.png"}), "Error with key [input][value]"),
        ]
        for reply, message in refusals:
            self.assertEqual((reply["result"], reply["message"]), (2, message))
        self.assertEqual(snapshot(self.sandbox.name), before)
        self.assertTrue(self.session.listener.received.empty())
        self.assertServedStill()

    def test_an_image_input_whose_decoder_reports_a_format_text_is_answered(self):
        # OpenEXR names the channel in its error; FreeImage once took that
        # text as a format and read arguments that were never passed.
        hostile = os.path.join(self.outside, "hostile.exr")
        with open(hostile, "wb") as f:
            f.write(exr_with_channel(b"%s" * 20 + b"%n"))
        reply = self.session.app.update(self.session.uuid, 0, {"id": 106, "identifier": "mask", "type": "image",
                                                               "value": hostile})
        self.assertEqual((reply["result"], reply["message"]), (1, "Kvxar update failed, image cannot be read"))
        server = self.session.server
        self.assertTrue(server.shows('"%s%s%s'), server.output()[-4000:])
        self.assertServedStill()

    def test_paths_beyond_the_systems_limits_are_refused_and_the_server_stays_up(self):
        before = snapshot(self.sandbox.name)
        # One component over NAME_MAX, and a folder of 4096 bytes.
        deep = self.folder
        while len(deep) < 4096:
            deep += "/" + "d" * min(200, 4095 - len(deep))
        self.assertEqual(len(deep), 4096)
        for folder in (self.folder + "/" + "d" * 4000, deep):
            self.assertEqual(self.session.render(folder, entries("PNG", "8"))[0]["message"], TOO_LONG)
        # A package name of 10,000 bytes is a name; its files' names are too long.
        long_name = self.session.app.add_package(fixture("wood.kvxar"), name="n" * 10000)
        self.assertEqual(long_name["result"], 0)
        reply, _ = self.session.render(self.folder, entries("PNG", "8"), uuid=long_name["data"]["uuid"])
        self.assertEqual(reply["message"], TOO_LONG)
        self.assertEqual(snapshot(self.sandbox.name), before)
        self.assertServedStill()

        # Missing folders with long names, and a long package name: each
        # once overflowed FreeImage's message buffer with "failed to open".
        missing = self.folder + ("/" + "m" * 200) * 3
        _, outputs = self.session.render(missing, entries("PNG", "8"))
        self.assertEqual([o["written"] for o in outputs.values()], [False] * 3)
        named = self.session.app.add_package(fixture("wood.kvxar"), name="n" * 200)
        _, outputs = self.session.render(missing, entries("JPG", "8"), uuid=named["data"]["uuid"])
        self.assertEqual([o["written"] for o in outputs.values()], [False] * 3)
        _, outputs = self.session.render(self.folder, entries("TGA", "8"), uuid=named["data"]["uuid"])
        self.assertEqual([o["written"] for o in outputs.values()], [True] * 3)
        self.assertServedStill()


if __name__ == "__main__":
    unittest.main()
