"""The shipped client examples/first_session.py against the real server on
the CPU engine, the server's working directory the repository root as under
./run: with its defaults (the package by its path in the repository) it
exits 0, prints a "wrote" line for every image output of the bricks,
1024 x 1024 PNG files in the folder it was given, and the server ends once
the client is gone. A session that fails exits 1 and says why.
"""

import os
import subprocess
import sys
import tempfile
import unittest

from image_reader import read_png
from qvr_client import ServerProcess, environment

SERVER = environment("QVR_SERVER")
EXAMPLES = environment("QVR_EXAMPLES")
REPOSITORY = os.path.dirname(os.path.abspath(EXAMPLES))
CLIENT = os.path.join(EXAMPLES, "first_session.py")


class FirstSessionTest(unittest.TestCase):
    def setUp(self):
        self.server = ServerProcess(SERVER, cwd=REPOSITORY)
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.addCleanup(self.server.kill)

    def run_client(self, *arguments):
        # The client's own working directory is not the server's: the
        # package path is the server's to resolve.
        return subprocess.run([sys.executable, CLIENT, "--port=%d" % self.server.port, *arguments],
                              capture_output=True, text=True, timeout=600, cwd=self.folder.name)

    def test_the_defaults_render_every_output_of_the_bricks(self):
        output = os.path.join(self.folder.name, "maps")
        session = self.run_client("--output", "maps")
        self.assertEqual(session.returncode, 0, session.stdout + session.stderr)
        self.assertIn("package examples/packages/bricks.kvxar added", session.stdout)
        self.assertIn("roughness set to 0.75", session.stdout)
        written = [line[len("wrote "):] for line in session.stdout.splitlines() if line.startswith("wrote ")]
        self.assertEqual(sorted(os.path.basename(path) for path in written),
                         ["bricks_Bricks_%s.png" % o for o in ("basecolor", "height", "normal", "roughness")])
        self.assertEqual(sorted(written), sorted(os.path.join(output, name) for name in os.listdir(output)))
        for path in written:
            width, height, _, rows = read_png(path)
            self.assertEqual((width, height, len(rows)), (1024, 1024, 1024), path)
        self.assertIn("app removed; 0 apps left in the server", session.stdout)
        self.assertEqual(self.server.wait(60), 0)

    def test_a_failed_session_exits_1_with_the_reason(self):
        cases = [(["--package", "examples/packages/none.kvxar"], "Kvxar file not found"),
                 (["--set", "sheen=1"], 'graph 0 has no input "sheen"'),
                 (["--set", "roughness=[1]"], "Error with key [input][value] (result 2)")]
        for arguments, reason in cases:
            with self.subTest(arguments=arguments):
                session = self.run_client(*arguments)
                self.assertEqual(session.returncode, 1, session.stdout + session.stderr)
                self.assertIn(reason, session.stderr)
                self.assertNotIn("wrote ", session.stdout)


if __name__ == "__main__":
    unittest.main()
