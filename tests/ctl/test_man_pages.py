#!/usr/bin/env python3
"""The manual pages as man renders them: one for tolvexap-server, one for
tolvexapctl and one for each subcommand its --help lists, each showing every
option that program's (or subcommand's) --help lists; the environment
variables and the URL actions, /svg and /healthz among them.

    test_man_pages.py --server BIN --ctl BIN --man-dir DIR
"""

import argparse
import os
import re
import subprocess
import sys
import unittest

ARGS = None


def help_text(program, *words):
    done = subprocess.run([program, *words, "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def options_of(text):
    """The options of the "Options:" part of a --help: long names, and short ones."""
    part = text.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    found = set()
    for line in part.splitlines():
        match = re.match(r"  ((?:-[A-Za-z],)?--[a-z][a-z-]*)", line)
        if match:
            found.update(match[1].split(","))
    return found


def subcommands_of(text):
    if "\nSubcommands:\n" not in text:
        return []
    part = text.split("\nSubcommands:\n", 1)[1].split("\n\n", 1)[0]
    return [m[1] for m in (re.match(r"  ([a-z][a-z-]*)\b", line) for line in part.splitlines()) if m]


def rendered(page):
    path = os.path.join(ARGS.man_dir, page + ".1")
    done = subprocess.run(["man", "-l", path], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, MANWIDTH="2000", LANG="C.UTF-8"))
    assert done.returncode == 0, done.stderr
    # Hyphens as man may draw them.
    return done.stdout.replace("\u2010", "-").replace("\u2212", "-")


def leaves():
    """(page, words) of every tolvexapctl subcommand without subcommands of its own."""
    found = []
    for command in subcommands_of(help_text(ARGS.ctl)):
        below = subcommands_of(help_text(ARGS.ctl, command))
        for words in ([command, sub] for sub in below) if below else [[command]]:
            found.append(("tolvexapctl-" + "-".join(words), words))
    return found


class ManPageTest(unittest.TestCase):
    def check_options(self, page, program, words=()):
        text = rendered(page)
        wanted = options_of(help_text(program, *words))
        self.assertTrue(wanted, f"{page}: no options read from --help")
        for option in sorted(wanted):
            self.assertRegex(text, r"(^|[\s,\[(])" + re.escape(option) + r"\b", f"{page} lacks {option}")
        return text

    def test_every_subcommand_has_a_page_with_every_option(self):
        pages = leaves()
        self.assertGreaterEqual(len(pages), 15, pages)
        top = rendered("tolvexapctl")
        for page, words in pages:
            with self.subTest(page):
                text = self.check_options(page, ARGS.ctl, words)
                self.assertIn(page.upper() + "(1)", text.splitlines()[0])
                self.assertIn(page + " - ", text)
                self.assertIn(page + "(1)", top, "the tool's page names it")
        on_disk = {name[:-2] for name in os.listdir(ARGS.man_dir) if name.endswith(".1")}
        self.assertEqual(on_disk, {p for p, _ in pages} | {"tolvexapctl", "tolvexap-server"})

    def test_the_programs_pages(self):
        ctl = self.check_options("tolvexapctl", ARGS.ctl)
        for variable in ("TOLVEXAP_DATA_DIR", "TOLVEXAP_STORE", "TOLVEXAP_STORE_PASSWORD_FILE"):
            self.assertIn(variable, ctl)
        server = self.check_options("tolvexap-server", ARGS.server)
        for variable in ("TOLVEXAP_DATA_DIR", "TOLVEXAP_STORE", "TOLVEXAP_STORE_PASSWORD_FILE",
                         "TOLVEXAP_SPOOL_LIMIT", "NOTIFY_SOCKET"):
            self.assertIn(variable, server)
        for action in ("/text?N", "/bmp?N", "/png?N", "/svg?N", "/dmy?N", "/info", "/metrics", "/healthz"):
            self.assertIn(action, server)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--ctl", required=True)
    parser.add_argument("--man-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
