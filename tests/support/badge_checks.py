"""What the tests of /badge, /value and the log's address forms check on
either host: hostile labels and what each must read as, the badge's SVG
read with a real XML parser, and the access log's records line by line."""

import json
import re
import xml.etree.ElementTree as ElementTree

SVG = "{http://www.w3.org/2000/svg}"
TIME_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (-?\d+)/(\d{9})$")

# label= as sent (URL-encoded), and the label the badge must show. A request
# line of 10 KB is past what either host takes (431, 414); the label's own
# cut at 40 characters is what a long one meets here.
HOSTILE_LABELS = [
    ("%3Cscript%3Ealert(1)%3C%2Fscript%3E", "<script>alert(1)</script>"),
    ("%22%27%3E%3Cx%20y=%22", "\"'><x y=\""),
    ("a%00b%01c%1Fd%7Fe%C2%85f", "abcdef"),
    ("%0D%0AX-Injected:%201", "X-Injected: 1"),
    ("%26amp%3B%26lt%3B%26%23x41%3B", "&amp;&lt;&#x41;"),
    ("%5D%5D%3E%3C!--%20--%3E%3C!%5BCDATA%5B", "]]><!-- --><![CDATA["),
    ("%FF%FE", "\ufffd\ufffd"),
    ("%C3", "\ufffd"),
    ("%ED%A0%80", "\ufffd\ufffd\ufffd"),
    ("%EF%BF%BF", "\ufffd"),
    ("%zz%3Cx", "%zz%3Cx"),  # not decodable: taken as given
    ("%E2%82%AC" * 50, "\u20ac" * 40),
    ("W" * 7000, "W" * 40),
    ("%00%01", "hits"),  # nothing left: the default
    ("", "hits"),
]


def parse_badge(case, body):
    """The badge's SVG as a real XML parser reads it: (root, label, count),
    the two texts as drawn, each checked to have its shadow and to sit in
    its half; the halves of whole pixels, side by side."""
    root = ElementTree.fromstring(body)
    case.assertEqual(root.tag, SVG + "svg")
    width, height = int(root.get("width")), int(root.get("height"))
    case.assertEqual(height, 20)
    rects = root.findall(".//" + SVG + "g/" + SVG + "rect")
    halves = [r for r in rects if r.get("fill", "").startswith("#")]
    case.assertEqual(len(halves), 2)
    left, right = (int(r.get("width")) for r in halves)
    case.assertEqual(int(halves[1].get("x")), left)
    case.assertEqual(left + right, width)
    texts = root.findall(".//" + SVG + "text")
    case.assertEqual(len(texts), 4)
    shadow_label, label, shadow_count, count = texts
    case.assertEqual(shadow_label.text, label.text)
    case.assertEqual(shadow_count.text, count.text)
    case.assertAlmostEqual(float(label.get("x")), left / 2)
    case.assertAlmostEqual(float(count.get("x")), left + right / 2)
    case.assertEqual(root.find(SVG + "title").text, "%s: %s" % (label.text, count.text))
    return root, label.text or "", count.text or ""


def parse_value(case, body):
    answer = json.loads(body)
    case.assertEqual(sorted(answer), ["counter", "value"])
    case.assertIsInstance(answer["value"], int)
    return answer


def log_records(data_dir_files):
    """The records of the month files' bytes given: lists of lines."""
    records = []
    for text in data_dir_files:
        assert text.endswith(b"\n\n"), "a log ends inside a record"
        records += [record.decode().split("\n") for record in text[:-2].split(b"\n\n")]
    return records


def expected_lines(ip, agent, host=None):
    """The lines of a record after its time line."""
    lines = ["IP = " + ip]
    if host:
        lines.append("HOST = " + host)
    lines.append("AGENT = " + agent)
    return lines


def check_records(case, records, wanted):
    """records: from log_records; wanted: [(number, count text, lines after
    the time line)] in order."""
    case.assertEqual(len(records), len(wanted), records)
    for record, (number, count, lines) in zip(records, wanted):
        match = TIME_LINE.match(record[0])
        case.assertIsNotNone(match, record)
        case.assertEqual((int(match[1]), match[2]), (number, count))
        case.assertEqual(record[1:], lines)
