#!/usr/bin/env python3
"""The install rules and the README's build and install lines.

  ReadmeCommandsTest   every cmake line of the README's install sections
                       names a preset, target and component this build has;
                       its package list is one scripts/setup.sh installs; no
                       line needs sudo; the blocks parse as shell.
  InstallTest          the components install what they say, into a DESTDIR
                       of the test's own, from this (built) tree.
  UnbuiltInstallTest   a tree configured but not built, or without the
                       module, refuses to install a component instead of
                       installing nothing.

Usage: test_install.py --source DIR --build DIR --cmake CMAKE [--apache 0|1]
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def readme_section(title):
    """The indented code lines of one README section, continuations joined."""
    with open(os.path.join(ARGS.source, "README.md")) as f:
        text = f.read()
    match = re.search(r"^(#+) " + re.escape(title) + r"\n(.*?)(?=^#{1,3} )", text, re.S | re.M)
    assert match, f"no section {title!r} in the README"
    lines, pending = [], ""
    for line in match.group(2).splitlines():
        if not line.startswith("    "):
            continue
        pending += line.strip()
        if pending.endswith("\\"):
            pending = pending[:-1] + " "
            continue
        lines.append(pending)
        pending = ""
    return lines


SECTIONS = ("On Debian", "Installing it")


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)


def option_values(words, option):
    """The words following option up to the next option."""
    values = []
    if option in words:
        for word in words[words.index(option) + 1:]:
            if word.startswith("-"):
                break
            values.append(word)
    return values


def components(build):
    """Every component the build's install scripts name."""
    found = set()
    for root, _, files in os.walk(build):
        if "cmake_install.cmake" in files:
            with open(os.path.join(root, "cmake_install.cmake")) as f:
                found.update(re.findall(r'CMAKE_INSTALL_COMPONENT STREQUAL "([^"]+)"', f.read()))
    return found


class ReadmeCommandsTest(unittest.TestCase):
    def test_blocks_parse_as_shell_and_need_no_sudo(self):
        for title in SECTIONS:
            lines = readme_section(title)
            self.assertTrue(lines, title)
            script = "\n".join(lines) + "\n"
            result = run(["bash", "-n"], input=script)
            self.assertEqual(result.returncode, 0, f"{title}: {result.stderr}")
            for line in lines:
                self.assertFalse(line.startswith("sudo "), f"{title}: {line}")

    def test_cmake_lines_name_what_the_build_has(self):
        with open(os.path.join(ARGS.source, "CMakePresets.json")) as f:
            presets = {p["name"]: p for p in json.load(f)["configurePresets"]}
        have = components(ARGS.build)
        seen = {"--preset": 0, "--target": 0, "--component": 0}
        for title in SECTIONS:
            for line in readme_section(title):
                words = shlex.split(line)
                if words[:1] != ["cmake"]:
                    continue
                if words[1] == "--preset":
                    seen["--preset"] += 1
                    self.assertIn(words[2], presets, line)
                    continue
                directory = words[2]
                if directory == "build/release":
                    self.assertEqual(presets["release"]["binaryDir"], "${sourceDir}/build/release")
                if words[1] == "--build":
                    for target in option_values(words, "--target"):
                        seen["--target"] += 1
                        if target == "tolvexap_apache" and not ARGS.apache:
                            print(f"skipped, no module in this build: {line}")
                            continue
                        # A dry run: fails for a target the build does not have.
                        result = run([ARGS.cmake, "--build", ARGS.build, "--target", target, "--", "-n"])
                        self.assertEqual(result.returncode, 0, f"{line}\n{result.stdout[-2000:]}{result.stderr}")
                    self.assertRegex(line, r' -j"\$\(nproc\)"$', "every core")
                elif words[1] == "--install":
                    for component in option_values(words, "--component"):
                        seen["--component"] += 1
                        self.assertIn(component, have, line)
        self.assertTrue(all(seen.values()), seen)

    def test_packages_are_those_setup_installs(self):
        with open(os.path.join(ARGS.source, "scripts", "setup.sh")) as f:
            setup = f.read()
        known = set()
        for group in re.findall(r"packages\+?=\((.*?)\)", setup, re.S):
            known.update(group.split())
        listed = []
        for line in readme_section("On Debian"):
            words = shlex.split(line)
            if words[:2] == ["apt-get", "install"]:
                listed += [w for w in words[2:] if not w.startswith("-")]
        self.assertTrue(listed)
        self.assertEqual(sorted(set(listed) - known), [])


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.destdir = tempfile.mkdtemp(prefix="tolvexap-install-")

    def tearDown(self):
        shutil.rmtree(self.destdir, ignore_errors=True)

    def install(self, *extra):
        env = dict(os.environ, DESTDIR=self.destdir)
        result = run([ARGS.cmake, "--install", ARGS.build, "--prefix", "/usr/local", *extra], env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        files = set()
        for root, _, names in os.walk(self.destdir):
            files.update(os.path.relpath(os.path.join(root, n), self.destdir) for n in names)
        return files

    def assert_stripped(self, name):
        sections = run(["readelf", "-S", "-W", os.path.join(self.destdir, name)]).stdout
        self.assertNotIn(".symtab", sections, f"{name} is not stripped")
        self.assertNotIn(".debug_info", sections, f"{name} is not stripped")

    def test_server_component_stripped(self):
        # Stripped with --strip or without it; the manual pages come along.
        for extra in (("--strip",), ()):
            with self.subTest(extra):
                shutil.rmtree(self.destdir, ignore_errors=True)
                files = self.install("--component", "server", *extra)
                programs = {"usr/local/bin/tolvexap-server", "usr/local/bin/tolvexapctl"}
                self.assertEqual({f for f in files if not f.startswith("usr/local/share/man/man1/")}, programs)
                pages = {os.path.basename(f) for f in files - programs}
                self.assertTrue({"tolvexap-server.1", "tolvexapctl.1", "tolvexapctl-log-summary.1"} <= pages, pages)
                for name in programs:
                    self.assertTrue(os.access(os.path.join(self.destdir, name), os.X_OK), name)
                    self.assert_stripped(name)
        version = run([os.path.join(self.destdir, "usr/local/bin/tolvexap-server"), "--version"])
        self.assertEqual(version.returncode, 0, version.stderr)

    def test_apache_component(self):
        if not ARGS.apache:
            self.skipTest("no module in this build")
        files = self.install("--component", "apache")
        names = {os.path.basename(f) for f in files}
        self.assertEqual(names, {"mod_tolvexap.so", "tolvexap.load", "tolvexap.conf"})
        load = next(f for f in files if f.endswith("tolvexap.load"))
        so = next(f for f in files if f.endswith("mod_tolvexap.so"))
        self.assert_stripped(so)
        with open(os.path.join(self.destdir, load)) as f:
            self.assertIn("/" + so, f.read(), "tolvexap.load names another module path")


class UnbuiltInstallTest(unittest.TestCase):
    def setUp(self):
        self.build = tempfile.mkdtemp(prefix="tolvexap-unbuilt-")

    def tearDown(self):
        shutil.rmtree(self.build, ignore_errors=True)

    def configure(self, *options):
        result = run([ARGS.cmake, "-S", ARGS.source, "-B", self.build, "-DTOLVEXAP_BUILD_TESTS=OFF",
                      "-DTOLVEXAP_BUILD_BENCH=OFF", *options])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def refused(self, component):
        destdir = tempfile.mkdtemp(prefix="tolvexap-install-")
        try:
            result = run([ARGS.cmake, "--install", self.build, "--component", component],
                         env=dict(os.environ, DESTDIR=destdir))
            self.assertNotEqual(result.returncode, 0, result.stdout)
            left = [os.path.join(r, n) for r, _, names in os.walk(destdir) for n in names]
            self.assertEqual(left, [], "a refused install left files")
            return " ".join(result.stderr.split())
        finally:
            shutil.rmtree(destdir, ignore_errors=True)

    def test_components_not_built(self):
        self.configure("-DTOLVEXAP_BUILD_APACHE=ON")
        self.assertIn(f"tolvexap-server is not built: cmake --build {self.build} --target tolvexap-server first",
                      self.refused("server"))
        if ARGS.apache:
            self.assertIn(f"mod_tolvexap.so is not built: cmake --build {self.build} --target tolvexap_apache first",
                          self.refused("apache"))

    def test_module_left_out(self):
        self.configure("-DTOLVEXAP_BUILD_APACHE=OFF")
        self.assertIn("mod_tolvexap.so is left out of this build: TOLVEXAP_BUILD_APACHE is OFF; configure again "
                      "with -DTOLVEXAP_BUILD_APACHE=ON", self.refused("apache"))
        # An apxs that answers nothing: as without apache2-dev.
        self.configure("-DTOLVEXAP_BUILD_APACHE=ON", "-DTOLVEXAP_APXS=/nonexistent/apxs")
        self.assertIn("mod_tolvexap.so is left out of this build: httpd or APR headers not found; install apache2-dev "
                      "(Debian), then configure again", self.refused("apache"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--apache", type=int, default=0, help="1: this build has the module")
    ARGS, rest = parser.parse_known_args()
    return 0 if unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
