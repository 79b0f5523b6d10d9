"""The real server on the GPU engines: the OpenGL engine (--engine=OGL), on
Mesa's llvmpipe under the test run's Xvfb, and the Vulkan engine
(--engine=VK) on lavapipe. Each loads its engine library from the engines
folder, renders a graph of colour nodes (uniform colour, grayscale, levels)
and writes image files that agree with the CPU engine's files for the same
request, 8-bit within 1 LSB. The OpenGL engine delivers 8-bit colour in
B, G, R, A order (channel order 198); the files must still hold R, G, B, A.
"""

import os
import tempfile
import unittest

from image_reader import read_bmp, read_png
from qvr_client import (App, Connection, NotificationListener, ServerProcess, engine_session, environment,
                        use_test_x_server)

SERVER = environment("QVR_SERVER")
FIXTURES = environment("QVR_FIXTURES")
# The GPU engines held against the CPU engine here.
GPU_ENGINES = ("OGL", "VK")
OUTPUTS = ("colour", "grey", "levels")
# The uniform colour node's value, on the 8-bit scale.
COLOUR = (0.9, 0.3, 0.1, 1.0)


def render_files(engine, folder):
    """Renders every output of the colours package as PNG, and the colour
    outputs also as BMP (which stores B, G, R), with the engine; the decoded
    files by (identifier, extension)."""
    with engine_session(SERVER, engine, 41) as (app, listener):
        added = app.add_package(os.path.join(FIXTURES, "colours.kvxar"), name="colours")
        assert added["result"] == 0, added
        # One format per output and render: PNG first, then BMP.
        decoded = {}
        for kind, identifiers in (("PNG", OUTPUTS), ("BMP", ("colour", "levels"))):
            requested = [{"identifier": i, "format": kind, "bitdepth": "8"} for i in identifiers]
            reply = app.render(added["data"]["uuid"], 0, folder, requested)
            assert reply["message"] == "Kvxar render queued", reply
            for output in listener.next()["body"]["data"]["outputs"]:
                assert output["written"], output
                reader = read_png if output["ext"] == ".png" else read_bmp
                decoded[(output["identifier"], output["ext"])] = reader(output["path"])
        return decoded


class GpuEngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        use_test_x_server()
        cls.sandbox = tempfile.TemporaryDirectory()
        cls.files = {}
        for engine in ("CPU",) + GPU_ENGINES:
            folder = os.path.join(cls.sandbox.name, engine)
            os.mkdir(folder)
            cls.files[engine] = render_files(engine, folder)

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.cleanup()

    def test_every_file_agrees_with_the_cpu_engine_within_one_step(self):
        for engine in GPU_ENGINES:
            with self.subTest(engine=engine):
                self.assertEqual(len(self.files[engine]), len(OUTPUTS) + 2)
                self.assertEqual(set(self.files[engine]), set(self.files["CPU"]))
                for key, (width, height, channels, rows) in self.files[engine].items():
                    cpu = self.files["CPU"][key]
                    self.assertEqual((width, height, channels), cpu[:3], key)
                    worst = max(abs(a - b) for row, cpu_row in zip(rows, cpu[3]) for a, b in zip(row, cpu_row))
                    self.assertLessEqual(worst, 1, (engine, key))

    def test_colour_files_hold_red_green_blue_in_their_own_places(self):
        # PNG keeps alpha where the writer does; BMP stores B, G, R, which
        # the reader puts back in R, G, B order.
        expected = [round(v * 255) for v in COLOUR]
        for engine in GPU_ENGINES:
            for ext in (".png", ".bmp"):
                width, height, channels, rows = self.files[engine][("colour", ext)]
                self.assertEqual((width, height), (32, 32))
                self.assertIn(channels, (3, 4))
                for row in rows:
                    for x in range(width):
                        pixel = row[x * channels:(x + 1) * channels]
                        self.assertTrue(all(abs(got - want) <= 1 for got, want in zip(pixel, expected)),
                                        (engine, ext, pixel))

    def test_the_grey_and_levels_outputs_are_drawn_not_forwarded(self):
        for engine in GPU_ENGINES:
            self.assertEqual(self.files[engine][("grey", ".png")][2], 1, engine)
            colour = self.files[engine][("colour", ".png")][3][0][:3]
            levels = self.files[engine][("levels", ".png")][3][0][:3]
            self.assertTrue(any(abs(before - after) > 2 for before, after in zip(colour, levels)),
                            (engine, colour, levels))

def render_stamps(engine, folder, crop_first):
    """With both image packages loaded, renders stamps.kvxar's output as PNG,
    after crop.kvxar's own when crop_first; the decoded stamps file."""
    with engine_session(SERVER, engine, 45) as (app, listener):
        uuids = {}
        for name in ("crop", "stamps"):
            added = app.add_package(os.path.join(FIXTURES, name + ".kvxar"), name=name)
            assert added["result"] == 0, added
            uuids[name] = added["data"]["uuid"]
        for name in (("crop", "stamps") if crop_first else ("stamps",)):
            requested = [{"identifier": name, "format": "PNG", "bitdepth": "8"}]
            reply = app.render(uuids[name], 0, folder, requested)
            assert reply["message"] == "Kvxar render queued", reply
            outputs = listener.next()["body"]["data"]["outputs"]
            assert [o["written"] for o in outputs] == [True], outputs
        return read_png(outputs[0]["path"])


class CachedResultTest(unittest.TestCase):
    """A stamped image rendered after the image's own package is the image a
    fresh server renders: the image node, cached by the first render with one
    level, is shared with the stamps' package, whose pattern samples its mip
    chain; the result without one must not stand in for it."""

    @classmethod
    def setUpClass(cls):
        use_test_x_server()

    def test_a_render_does_not_depend_on_the_render_before(self):
        for engine in GPU_ENGINES:
            with self.subTest(engine=engine), tempfile.TemporaryDirectory() as folder:
                os.mkdir(os.path.join(folder, "after"))
                os.mkdir(os.path.join(folder, "alone"))
                after = render_stamps(engine, os.path.join(folder, "after"), True)
                alone = render_stamps(engine, os.path.join(folder, "alone"), False)
                self.assertEqual(after[:3], alone[:3])
                worst = max(abs(a - b) for row, other in zip(after[3], alone[3]) for a, b in zip(row, other))
                self.assertLessEqual(worst, 1, engine)
                # The stamps are there: the image is not the background alone.
                self.assertGreater(len({bytes(row) for row in alone[3]}), 1, engine)


class OpenGlWithoutDisplayTest(unittest.TestCase):
    """--engine=OGL with DISPLAY unset: the server says at start-up that the
    engine needs an X display and how to give it one, and a render's
    notification says why no file was written."""

    def test_start_up_and_the_notification_name_display_and_xvfb_run(self):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        server = ServerProcess(SERVER, ["--engine=OGL"], env=env)
        listener = NotificationListener()
        connection = Connection(server.port)
        try:
            output = server.output()
            self.assertIn("Using OpenGL engine", output)
            self.assertIn("qvr_server: the OGL engine needs an X display and DISPLAY is not set", output)
            self.assertIn("xvfb-run -a", output)
            app = App(connection, 43, listener.port)
            self.assertEqual(app.register()["result"], 0)
            added = app.add_package(os.path.join(FIXTURES, "colours.kvxar"), name="colours")
            self.assertEqual(added["result"], 0, added)
            with tempfile.TemporaryDirectory() as folder:
                requested = [{"identifier": i, "format": "PNG", "bitdepth": "8"} for i in OUTPUTS]
                reply = app.render(added["data"]["uuid"], 0, folder, requested)
                self.assertEqual(reply["message"], "Kvxar render queued", reply)
                data = listener.next()["body"]["data"]
                self.assertEqual(os.listdir(folder), [])
            self.assertIn("the engine context could not be created", data["error"])
            self.assertIn("DISPLAY is not set", data["error"])
            self.assertIn("xvfb-run -a", data["error"])
            self.assertEqual([o["written"] for o in data["outputs"]], [False] * len(OUTPUTS))
        finally:
            connection.close()
            listener.close()
            server.kill()


if __name__ == "__main__":
    unittest.main()
