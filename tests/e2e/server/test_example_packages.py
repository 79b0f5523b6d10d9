"""The example packages (examples/packages/) on every engine, through the
real server over TCP: the CPU engine, the OpenGL engine on Mesa's llvmpipe
under the test run's Xvfb and the Vulkan engine on lavapipe. Each engine
renders every image output of every package as an 8-bit PNG, at the
package's defaults and again after its inputs change; every output is
written, decodes and has the size the package gives it ("$outputsize", or
the graph's own size), and the GPU engines' files agree with the CPU
engine's within one step, as for the server's other GPU renders
(test_gpu_engine.py).
"""

import os
import tempfile
import unittest

from image_reader import read_png
from qvr_client import engine_session, environment, use_test_x_server

SERVER = environment("QVR_SERVER")
PACKAGES = os.path.join(environment("QVR_EXAMPLES"), "packages")
GPU_ENGINES = ("OGL", "VK")
# The grey pixel formats of the packages' outputs (L8, L16): one channel in
# a PNG file, where colour gives three (alpha 1 is left out).
GREY_FORMATS = (12, 28)
# The sides a graph without "$outputsize" has of its own.
OWN_SIDE = {"planks": 512}
# Inputs changed for the second render, where the package has them:
# "$outputsize" [9, 9] makes the bricks 512 x 512.
CHANGES = {
    "$outputsize": [9, 9],
    "brick_colour": [0.3, 0.4, 0.6, 1.0],
    "wood_colour": [0.5, 0.6, 0.3, 1.0],
    "roughness": 0.2,
    "mortar_width": 0.2,
    "rings": 3.0,
    "normal_format": 0,
}


def package_names():
    return sorted(name[:-len(".kvxar")] for name in os.listdir(PACKAGES) if name.endswith(".kvxar"))


def expected_side(name, graph):
    sizes = [i["value"] for i in graph["inputs"] if i["identifier"] == "$outputsize"]
    return [2 ** sizes[0][0], 2 ** sizes[0][1]] if sizes else [OWN_SIDE[name]] * 2


class Render:
    """What one engine made of one package in one state: the graph as the
    server described it, the notification's outputs and the decoded files."""

    def __init__(self, graph, outputs, files):
        self.graph, self.outputs, self.files = graph, outputs, files


def render_all(app, listener, uuid, graph, folder):
    os.makedirs(folder)
    requested = [{"identifier": o["identifier"], "format": "PNG", "bitdepth": "8"}
                 for o in graph["outputs"] if o["guiType"] == "image"]
    reply = app.render(uuid, 0, folder, requested)
    assert reply["message"] == "Kvxar render queued", reply
    outputs = listener.next(300)["body"]["data"]["outputs"]
    files = {o["identifier"]: read_png(o["path"]) for o in outputs if o["written"]}
    return Render(graph, outputs, files)


def change_inputs(app, uuid, graph):
    """The graph after CHANGES, as a preset load's reply would give it: the
    inputs with their new values."""
    changed = dict(graph, inputs=[])
    for entry in graph["inputs"]:
        if entry["identifier"] in CHANGES:
            value = CHANGES[entry["identifier"]]
            reply = app.update(uuid, 0, {"id": entry["id"], "identifier": entry["identifier"], "type": entry["type"],
                                         "value": value})
            assert reply["message"] == "Kvxar updated correctly", reply
            entry = dict(entry, value=value)
        changed["inputs"].append(entry)
    return changed


def render_examples(engine, folder):
    """Every package at its defaults ("default") and changed ("changed"):
    the Render by (package, state)."""
    with engine_session(SERVER, engine, 47) as (app, listener):
        renders = {}
        for name in package_names():
            added = app.add_package(os.path.join(PACKAGES, name + ".kvxar"), name=name)
            assert added["result"] == 0, added
            uuid, graph = added["data"]["uuid"], added["data"]["graphs"][0]
            renders[(name, "default")] = render_all(app, listener, uuid, graph, os.path.join(folder, name, "default"))
            changed = change_inputs(app, uuid, graph)
            renders[(name, "changed")] = render_all(app, listener, uuid, changed, os.path.join(folder, name, "changed"))
        return renders


class ExamplePackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        use_test_x_server()
        cls.sandbox = tempfile.TemporaryDirectory()
        cls.renders = {engine: render_examples(engine, os.path.join(cls.sandbox.name, engine))
                       for engine in ("CPU",) + GPU_ENGINES}

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.cleanup()

    def test_there_are_packages_to_render(self):
        self.assertGreaterEqual(len(package_names()), 2)

    def test_every_output_is_written_and_decodes_at_its_size(self):
        for engine, renders in self.renders.items():
            for (name, state), render in renders.items():
                with self.subTest(engine=engine, package=name, state=state):
                    images = [o["identifier"] for o in render.graph["outputs"] if o["guiType"] == "image"]
                    self.assertGreaterEqual(len(images), 3)
                    self.assertEqual(sorted(o["identifier"] for o in render.outputs), sorted(images))
                    self.assertTrue(all(o["written"] for o in render.outputs), render.outputs)
                    side = expected_side(name, render.graph)
                    for output in render.graph["outputs"]:
                        width, height, channels, rows = render.files[output["identifier"]]
                        self.assertEqual([width, height], side, output["identifier"])
                        self.assertEqual(channels, 1 if output["format"] in GREY_FORMATS else 3, output["identifier"])
                        self.assertEqual(len(rows), height)

    def test_the_bricks_follow_their_output_size_and_the_planks_keep_theirs(self):
        sides = {key: render.files["basecolor"][:2] for key, render in self.renders["CPU"].items()}
        self.assertEqual(sides[("bricks", "default")], (1024, 1024))
        self.assertEqual(sides[("bricks", "changed")], (512, 512))
        self.assertEqual(sides[("planks", "default")], (512, 512))
        self.assertEqual(sides[("planks", "changed")], (512, 512))

    def test_every_image_varies_and_a_change_of_inputs_shows(self):
        for (name, state), render in self.renders["CPU"].items():
            for identifier, (_, _, _, rows) in render.files.items():
                with self.subTest(package=name, state=state, output=identifier):
                    self.assertGreater(len(set().union(*rows)), 20)
        for name in package_names():
            with self.subTest(package=name):
                before = mean_colour(self.renders["CPU"][(name, "default")].files["basecolor"])
                after = mean_colour(self.renders["CPU"][(name, "changed")].files["basecolor"])
                self.assertGreater(max(abs(a - b) for a, b in zip(before, after)), 20, (before, after))

    def test_the_gpu_engines_agree_with_the_cpu_engine_within_one_step(self):
        for engine in GPU_ENGINES:
            for key, render in self.renders[engine].items():
                cpu = self.renders["CPU"][key]
                self.assertEqual(set(render.files), set(cpu.files), (engine, key))
                for identifier, (width, height, channels, rows) in render.files.items():
                    with self.subTest(engine=engine, package=key, output=identifier):
                        expected = cpu.files[identifier]
                        self.assertEqual((width, height, channels), expected[:3])
                        worst = max(max(abs(a - b) for a, b in zip(row, cpu_row))
                                    for row, cpu_row in zip(rows, expected[3]))
                        self.assertLessEqual(worst, 1)


def mean_colour(image):
    width, height, channels, rows = image
    return [sum(row[x * channels + c] for row in rows for x in range(width)) / (width * height) for c in range(3)]


if __name__ == "__main__":
    unittest.main()
