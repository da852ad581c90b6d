#!/usr/bin/env python3
"""The top of a perf profile, self time per function and per object.

    bench/perf_top.py PERF.DATA BINARY [N]

perf on this machine often reads no symbols from our RelWithDebInfo binaries
("with build id ... not found, continuing without symbols", e.g. for a copy
outside the build tree) and prints their samples as file addresses; this
resolves those with addr2line against BINARY and sums them per function. Symbols the system's libraries do not
export (zlib's deflate loop, for one) stay "(internal)". Standard library
only; needs perf and addr2line.
"""
import collections
import re
import subprocess
import sys


def main():
    data, binary = sys.argv[1], sys.argv[2]
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    name = binary.rsplit("/", 1)[-1]
    out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,sym", "--stdio",
                          "-g", "none", "--percent-limit", "0.01"], capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.*)$", line)
        if m:
            rows.append((float(m.group(1)), m.group(2), m.group(4).strip()))
    ours = sorted({sym for _, dso, sym in rows if dso == name and sym.startswith("0x")})
    names = {}
    if ours:
        lines = subprocess.run(["addr2line", "-f", "-C", "-e", binary] + ours, capture_output=True,
                               text=True).stdout.splitlines()
        names = {address: lines[2 * i] for i, address in enumerate(ours)}
    per_function = collections.Counter()
    per_object = collections.Counter()
    for pct, dso, sym in rows:
        per_object[dso] += pct
        if dso == name and sym in names:
            function = names[sym].replace("(anonymous namespace)", "{anon}")
            per_function[name + ": " + re.sub(r"\(.*", "", function)] += pct
        elif sym.startswith("0x"):
            per_function[dso + " (internal)"] += pct
        else:
            per_function[dso + ": " + sym] += pct
    print("by object: " + ", ".join("%s %.1f%%" % item for item in per_object.most_common(8)))
    for function, pct in per_function.most_common(top):
        print("%6.2f%%  %s" % (pct, function[:110]))


if __name__ == "__main__":
    main()
