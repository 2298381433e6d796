"""The macOS bundle's property lists and icon, as CMake configures them on every platform.

No Mac runs here, so this reads what a Mac would: plists that parse, an Info.plist whose
executable is the program's file name, a LaunchAgent that starts that program inside the bundle
under the bundle's identifier, a second one that runs its certificate trust step, and an .icns
container that holds what its header says.

    bundle_test.py INFO_PLIST LAUNCH_AGENT_PLIST ICNS PROGRAM_FILE_NAME VERSION TRUST_AGENT_PLIST
"""

import plistlib
import struct
import sys
import unittest

INFO, AGENT, ICNS, PROGRAM, VERSION, TRUST_AGENT = sys.argv[1:7]


def load(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


class Bundle(unittest.TestCase):
    def setUp(self):
        self.info = load(INFO)
        self.agent = load(AGENT)
        self.trust_agent = load(TRUST_AGENT)

    def test_no_placeholder_is_left(self):
        for path in (INFO, AGENT, TRUST_AGENT):
            with open(path, encoding="utf-8") as f:
                self.assertNotRegex(f.read(), r"@[A-Z_]+@", path)

    def test_info_names_the_program_its_version_and_icon(self):
        self.assertEqual(self.info["CFBundleExecutable"], PROGRAM)
        self.assertEqual(self.info["CFBundlePackageType"], "APPL")
        self.assertEqual(self.info["CFBundleShortVersionString"], VERSION)
        self.assertEqual(self.info["CFBundleVersion"], VERSION)
        self.assertEqual(self.info["CFBundleIconFile"], ICNS.rsplit("/", 1)[-1])
        self.assertIs(self.info["LSUIElement"], False)

    def test_launch_agent_starts_the_bundled_program_once_at_login(self):
        identifier = self.info["CFBundleIdentifier"]
        self.assertEqual(self.agent["Label"], identifier)
        self.assertIn(identifier, self.agent["AssociatedBundleIdentifiers"])
        self.assertEqual(len(self.agent["ProgramArguments"]), 1)
        self.assertTrue(self.agent["ProgramArguments"][0].endswith(f"/{PROGRAM}.app/Contents/MacOS/{PROGRAM}"))
        self.assertIs(self.agent["RunAtLoad"], True)
        self.assertIs(self.agent["KeepAlive"], False)

    def test_trust_agent_runs_the_bundled_programs_trust_step_at_login(self):
        identifier = self.info["CFBundleIdentifier"]
        self.assertEqual(self.trust_agent["Label"], f"{identifier}.trust")
        self.assertIn(identifier, self.trust_agent["AssociatedBundleIdentifiers"])
        self.assertEqual(self.trust_agent["ProgramArguments"],
                         [self.agent["ProgramArguments"][0], "-trust-local-certificate"])
        self.assertIs(self.trust_agent["RunAtLoad"], True)
        self.assertIs(self.trust_agent["KeepAlive"], False)

    def test_icns_elements_fill_the_file_exactly(self):
        with open(ICNS, "rb") as f:
            data = f.read()
        magic, total = struct.unpack(">4sI", data[:8])
        self.assertEqual((magic, total), (b"icns", len(data)))
        kinds, at = [], 8
        while at < len(data):
            kind, length = struct.unpack(">4sI", data[at : at + 8])
            self.assertGreater(length, 8)
            kinds.append(kind)
            at += length
        self.assertEqual(at, len(data))
        # 512 and 1024 pixels: what Finder and the Dock show on Retina screens.
        self.assertIn(b"ic09", kinds)
        self.assertIn(b"ic10", kinds)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
