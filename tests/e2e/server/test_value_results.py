"""Value results and output sizes through the real qvr_server: value outputs
of every numerical type in the render notification, vector updates with
more numbers than the input has components, and a node whose size follows
"$outputsize", judged by the image files on disk.

The packages are made by make_server_fixtures: values.kvxar
(tests/support/value_package.h) and sized.kvxar (tests/server/server_fixture.h);
the constants below are theirs.
"""

import os
import struct
import unittest
import xml.etree.ElementTree as ElementTree

from image_reader import read_png, uniform
from qvr_client import RENDER_NOTIFICATION
from test_server_e2e import ServerTestCase, fixture

# Per numerical type: its word, the input's default and the constant the
# value program adds (values.kvxar). Output "v_<word>" = input "in_<word>" +
# constant; input UIDs 20 to 27 in this order.
VALUE_CASES = [
    ("float", [0.25], [0.5]),
    ("float2", [1.5, -2.0], [0.25, 0.125]),
    ("float3", [0.1, 2.0, -3.0], [0.0, 0.5, 0.25]),
    ("float4", [0.5, 1e7, 0.0, 1.0], [0.25, 0.0, -1.0, 0.0]),
    ("integer", [-3], [-4]),
    ("integer2", [3, -40000], [1, 0]),
    ("integer3", [1, 2, 3], [10, 20, 30]),
    ("integer4", [5, 6, 7, 8], [-5, 0, 16777208, 1000]),
]
VALUE_INPUT_UID = 20

# sized.kvxar: the node is 2^(s + offset) on each axis, s that axis's
# "$outputsize"; the CPU engine makes node images 2^4 to 2^14 pixels on a
# side. Its colour (0, 0.25, 1, 1) is written as 8-bit levels.
SIZED_OFFSETS = (-5, 5)
CPU_NODE_LOG2 = (4, 14)
SIZED_PIXEL = [0, 64, 255, 255]
OUTPUT_SIZE_UID = 100


def f32(value):
    """The value rounded to single precision, as a Python float (a double)."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def expected_value(word, inputs, offsets):
    """The notification's "value" for an output whose input holds `inputs`:
    the single-precision sum, truncated for the integer types; one number
    for "float" and "integer", a list otherwise."""
    sums = [f32(f32(a) + f32(b)) for a, b in zip(inputs, offsets)]
    if word.startswith("integer"):
        sums = [int(value) for value in sums]
    return sums[0] if word in ("float", "integer") else sums


def preset_value(reply, identifier):
    """The text an update reply's preset gives the input (its current value)."""
    preset = ElementTree.fromstring(reply["data"]["preset"])
    return [i.get("value") for i in preset.iter("presetinput") if i.get("identifier") == identifier][0]


def value_entry(word):
    return {"identifier": "v_" + word, "format": "PNG", "bitdepth": "8"}


def log2_side(output_size, offset):
    return min(max(output_size + offset, CPU_NODE_LOG2[0]), CPU_NODE_LOG2[1])


class ValueResultTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.uuid = self.registered_package(fixture("values.kvxar"))

    def render_values(self, words):
        reply = self.app.render(self.uuid, 0, self.folder.name, [value_entry(word) for word in words])
        self.assertReply(reply, 0, "Kvxar render queued")
        body = self.listener.next()["body"]
        self.assertEqual(body["type"], RENDER_NOTIFICATION)
        return {o["identifier"]: o for o in body["data"]["outputs"]}

    def update(self, word, values):
        uid = VALUE_INPUT_UID + [case[0] for case in VALUE_CASES].index(word)
        return self.app.update(self.uuid, 0, {"id": uid, "identifier": "in_" + word, "type": word, "value": values})

    def test_every_numerical_type_is_notified_as_its_value(self):
        outputs = self.render_values([case[0] for case in VALUE_CASES])
        self.assertEqual(sorted(outputs), sorted("v_" + case[0] for case in VALUE_CASES))
        for word, defaults, offsets in VALUE_CASES:
            with self.subTest(word=word):
                output = outputs["v_" + word]
                self.assertEqual(output["type"], word)
                expected = expected_value(word, defaults, offsets)
                self.assertEqual(output["value"], expected)
                # Integers travel as JSON integers (a float may too when it
                # is whole, as 1e7 is written 10000000).
                if word.startswith("integer"):
                    numbers = output["value"] if isinstance(expected, list) else [output["value"]]
                    self.assertTrue(all(type(number) is int for number in numbers), output)
                for key in ("path", "ext", "format", "bitdepth", "written"):
                    self.assertNotIn(key, output)
        self.assertEqual(os.listdir(self.folder.name), [])

    def test_an_update_with_more_numbers_uses_the_first_ones(self):
        cases = [("float3", [1, 2, 3, 4, 5], [1.0, 2.0, 3.0], "1,2,3"),
                 ("integer3", [1, -2, 7, 100], [1, -2, 7], "1,-2,7"),
                 ("float2", [0.75, -0.5, 9], [0.75, -0.5], "0.75,-0.5"),
                 ("integer4", [1, 2, 3, 4, 5, 6], [1, 2, 3, 4], "1,2,3,4")]
        for word, sent, stored, text in cases:
            with self.subTest(word=word):
                reply = self.update(word, sent)
                self.assertReply(reply, 0, "Kvxar updated correctly")
                self.assertEqual(preset_value(reply, "in_" + word), text)
        outputs = self.render_values([case[0] for case in cases])
        for word, sent, stored, text in cases:
            offsets = dict((case[0], case[2]) for case in VALUE_CASES)[word]
            self.assertEqual(outputs["v_" + word]["value"], expected_value(word, stored, offsets), word)

    def test_an_update_with_fewer_numbers_is_refused_and_changes_nothing(self):
        for word, values in (("float3", [1, 2]), ("integer4", [1, 2, 3]), ("float2", [5])):
            with self.subTest(word=word):
                self.assertReply(self.update(word, values), 1, "Kvxar update failed, value does not fit the input")
        outputs = self.render_values(["float3", "integer4", "float2"])
        for word, defaults, offsets in VALUE_CASES:
            if "v_" + word in outputs:
                self.assertEqual(outputs["v_" + word]["value"], expected_value(word, defaults, offsets), word)


class OutputSizeTest(ServerTestCase):
    def render_sized(self, uuid):
        entry = {"identifier": "sized", "format": "PNG", "bitdepth": "8"}
        self.assertReply(self.app.render(uuid, 0, self.folder.name, [entry]), 0, "Kvxar render queued")
        output = self.listener.next()["body"]["data"]["outputs"][0]
        self.assertTrue(output["written"], output)
        width, height, channels, rows = read_png(output["path"])
        self.assertTrue(uniform(rows, SIZED_PIXEL[:channels]), rows[0][:8])
        os.remove(output["path"])
        return width, height

    def expected_size(self, output_size):
        return tuple(2 ** log2_side(s, offset) for s, offset in zip(output_size, SIZED_OFFSETS))

    def output_size_of(self, reply):
        return [i for i in reply["data"]["graphs"][0]["inputs"] if i["identifier"] == "$outputsize"][0]["value"]

    def set_output_size(self, uuid, values):
        reply = self.app.update(uuid, 0, {"id": OUTPUT_SIZE_UID, "identifier": "$outputsize", "type": "integer2",
                                          "value": values})
        self.assertReply(reply, 0, "Kvxar updated correctly")
        return [int(v) for v in preset_value(reply, "$outputsize").split(",")]

    def test_the_node_follows_the_output_size(self):
        uuid = self.registered_package(fixture("sized.kvxar"), outputsize=[10, 5])
        self.assertEqual(self.render_sized(uuid), self.expected_size((10, 5)))  # 32 x 1024
        self.assertEqual(self.set_output_size(uuid, [12, 3]), [12, 3])
        self.assertEqual(self.render_sized(uuid), self.expected_size((12, 3)))  # 128 x 256

    def added_sized(self, output_size):
        added = self.app.add_package(fixture("sized.kvxar"), outputsize=output_size)
        self.assertReply(added, 0, "Kvxar added correctly")
        return added

    def test_the_output_size_is_clamped_at_both_ends(self):
        self.assertReply(self.app.register(), 0, "App added correctly")
        for requested, clamped in (([-5, -5], [0, 0]), ([2 ** 31 - 1, -2 ** 31], [15, 0]), ([99, 16], [15, 15])):
            with self.subTest(requested=requested):
                added = self.added_sized(requested)
                self.assertEqual(self.output_size_of(added), clamped)
                self.assertReply(self.app.remove_package(added["data"]["uuid"]), 0, "Kvxar removed correctly")

        # Clamped to 15 and 0: 2^10 x 2^5. Unclamped, 94 would give the
        # largest node side and -94 the smallest, 2^14 x 2^4.
        uuid = self.added_sized([99, -99])["data"]["uuid"]
        self.assertEqual(self.render_sized(uuid), self.expected_size((15, 0)))
        # The same through an update: clamped 0 and 15, 2^4 x 2^14 at most.
        self.assertEqual(self.set_output_size(uuid, [-7, 15 + 7]), [0, 15])
        self.assertEqual(self.set_output_size(uuid, [13, -3]), [13, 0])
        self.assertEqual(self.render_sized(uuid), self.expected_size((13, 0)))

if __name__ == "__main__":
    unittest.main()
