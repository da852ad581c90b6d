#!/usr/bin/env python3
"""Writes the seed inputs of each fuzz target into corpus/<target>/.

The seeds are committed; run this again only to change them. Crash inputs
found later are committed beside them under names of their own."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    os.makedirs(os.path.join(HERE, target), exist_ok=True)
    with open(os.path.join(HERE, target, name), "wb") as f:
        f.write(data)


def dib(width, height, bpp, pixels, colours=None, compression=0, used=0):
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, compression, len(pixels), 0, 0, used, 0)
    table = b""
    if bpp <= 8:
        count = used or (1 << bpp)
        table = colours if colours is not None else b"".join(bytes((i % 256,) * 3 + (0,)) for i in range(count))
    return header + table + pixels


def stride(width, bpp):
    return ((width * bpp + 31) // 32) * 4


# Query fields and counter numbers.
for i, text in enumerate([b"5", b"5&x=1", b"id=5", b"", b"  -12abc", b"99999999999999999999", b"+007",
                          b"-2147483649&2", b"\t\n42", b"&&7&"]):
    write("fuzz_query", f"seed{i}", text)

# The badge's query: labels and colours.
for i, text in enumerate([b"5", b"5&label=page%20views&color=007ec6", b"label=%3Cb%3E%26%22'&color=FFFFFF",
                          b"1&label=%ff%fe%00%1f&color=12345", b"2&label=" + b"%E2%82%AC" * 45,
                          b"3&label=%&label=x&color=#abcdef", b"4&label=\xc3\xa9\xed\xa0\x80\xef\xbf\xbf",
                          b"6&color=abcdefg&color=000000"]):
    write("fuzz_badge", f"seed{i}", text)

# Slot bytes.
for i, text in enumerate([b"000000042\0\0\0\0\0\0\0", b"12abc", b"-5", b"99999999999\0", b"", b"   +7",
                          b"999999999\0xyzxyz", b"0000000000000016"]):
    write("fuzz_counterslot", f"seed{i}", text)

# Counter files: flags (1 increment, 2 missing, 4 raw number), 4 number
# bytes, then the file.
std = bytearray(4096)
std[48:58] = b"000000042\0"
write("fuzz_counterfile", "standard", bytes([1, 3, 0, 0, 0]) + bytes(std))
write("fuzz_counterfile", "missing", bytes([3, 7, 0, 0, 0]))
write("fuzz_counterfile", "short", bytes([1, 200, 0, 0, 0]) + b"000000001\0")
garbage = bytes((i * 37 + 11) % 256 for i in range(5000))
write("fuzz_counterfile", "long", bytes([0, 255, 0, 0, 0]) + garbage)
write("fuzz_counterfile", "raw_negative", bytes([5]) + struct.pack("<i", -1) + bytes(std))
full = bytearray(std)
full[0:10] = b"999999999\0"
write("fuzz_counterfile", "max", bytes([5, 0, 0, 0, 0]) + bytes(full))

# DIBs: the strip's shape, other depths, top-down, truncated.
strip_pixels = bytes(((x // 16) % 3) for _ in range(18) for x in range(160))
write("fuzz_dib", "strip_shape", dib(160, 18, 8, strip_pixels))
write("fuzz_dib", "top_down", dib(3, -2, 8, bytes([1, 2, 3, 0, 4, 5, 6, 0])))
write("fuzz_dib", "rgb24", dib(2, 2, 24, bytes(stride(2, 24) * 2)))
write("fuzz_dib", "rgb32", dib(2, 2, 32, bytes(range(16))))
write("fuzz_dib", "mono", dib(9, 2, 1, bytes(stride(9, 1) * 2)))
write("fuzz_dib", "few_colours", dib(4, 1, 8, bytes([0, 1, 2, 3]), used=4))
write("fuzz_dib", "truncated", dib(160, 18, 8, strip_pixels)[:2000])

# Requests: selector byte (low 3 bits: /info /text /bmp /png /dmy /svg or
# the path field; 0x80: beacon image missing), then NUL-separated method, path,
# query, address, host, agent, From, Referer.
def request(pick, *fields):
    return bytes([pick]) + b"\0".join(fields)


write("fuzz_dispatch", "text", request(1, b"GET", b"", b"5"))
write("fuzz_dispatch", "png", request(3, b"GET", b"", b"12abc", b"127.0.0.1", b"", b"agent/1.0", b"a@b", b"http://r/"))
write("fuzz_dispatch", "dmy", request(4, b"POST", b"", b"300&x", b"::1"))
write("fuzz_dispatch", "dmy_missing", request(0x84, b"GET", b"", b"-1"))
write("fuzz_dispatch", "bmp", request(2, b"HEAD", b"", b""))
write("fuzz_dispatch", "svg", request(5, b"GET", b"", b"9", b"127.0.0.1", b"", b"agent/1.0"))
write("fuzz_dispatch", "other_path", request(6, b"GET", b"/text/5", b"5"))
write("fuzz_dispatch", "info", request(0, b"GET", b"", b"7"))

# Raw HTTP: the first byte sets the read size (low 6 bits + 1).
def raw(piece, text):
    return bytes([piece]) + text


write("fuzz_embedded_request", "text", raw(63, b"GET /text?5 HTTP/1.1\r\nHost: x\r\n\r\n"))
write("fuzz_embedded_request", "png_headers", raw(7, b"GET /png?12abc HTTP/1.1\r\nHost: x\r\nUser-Agent: a/1\r\n"
                                                   b"From: me@x\r\nReferer: http://r/\r\n\r\n"))
write("fuzz_embedded_request", "pipelined", raw(1, b"GET /info HTTP/1.1\r\nHost: x\r\n\r\nHEAD /bmp HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 b"GET /dmy?300 HTTP/1.0\r\n\r\n"))
write("fuzz_embedded_request", "post_chunked", raw(13, b"POST /text HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                    b"5\r\nhello\r\n0\r\n\r\n"))
write("fuzz_embedded_request", "obs_fold", raw(63, b"GET /png HTTP/1.1\r\nHost: x\r\nUser-Agent: a\r\n 2003/01/01 00:00:00 1/000000001"
                                                b"\r\n\r\n"))
write("fuzz_embedded_request", "both_lengths", raw(5, b"POST /text HTTP/1.1\r\nContent-Length: 3\r\n"
                                                    b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"))
write("fuzz_embedded_request", "percent_path", raw(63, b"GET /te%78t?%35 HTTP/1.1\r\nHost: x\r\n\r\n"))
write("fuzz_embedded_request", "http10_chunked", raw(9, b"POST /text?3 HTTP/1.0\r\nConnection: keep-alive\r\n"
                                                      b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /info HTTP/1.0\r\n\r\n"))
write("fuzz_embedded_request", "forwarded_for", raw(63, b"GET /png?1 HTTP/1.1\r\nHost: x\r\n"
                                                     b"X-Forwarded-For: 198.51.100.1, [2001:db8::1]:443, 10.0.0.1\r\n"
                                                     b"Origin: http://page.example:8000\r\n\r\n"))
write("fuzz_embedded_request", "forwarded", raw(63, b"GET /png?1 HTTP/1.1\r\nHost: x\r\n"
                                                 b"Forwarded: for=\"_a,b\";by=x, For=\"[2001:db8:cafe::17]:4711\"\r\n"
                                                 b"Forwarded: for=192.0.2.60;proto=http, for=unknown\r\n\r\n"))

# Spool files: a header, then framed entries (one torn, one damaged).
def spool_entry(number, sequence, when, producer, month=b"", head=b"", tail=b"", increment=True):
    def piece(b):
        return struct.pack("<I", len(b)) + b
    payload = (bytes([1 if increment else 0]) + struct.pack("<IQQ", number & 0xFFFFFFFF, sequence, when)
               + piece(producer) + piece(month) + piece(head) + piece(tail))
    return b"TVXE" + struct.pack("<II", len(payload), zlib.crc32(payload)) + payload


spool_header = b"TVXSPOOL1 " + b"0123456789abcdef0123456789abcdef" + b" " + b"%020d" % 1766000000 + b"\n"
plain = spool_entry(7, 64, 1766000000, b"spool-0123456789abcdef0123456789abcdef")
logged = spool_entry(300, 9, 1766000001, b"p-42", b"202612", b"12/19/2026 04:00:00 1/", b"\n127.0.0.1\n\n\n\n\n")
write("fuzz_spool", "empty", b"")
write("fuzz_spool", "header_only", spool_header)
write("fuzz_spool", "two_entries", spool_header + plain + logged)
write("fuzz_spool", "torn_last", spool_header + plain + logged[:-3])
damaged = bytearray(plain)
damaged[20] ^= 0x40
write("fuzz_spool", "damaged_first", spool_header + bytes(damaged) + logged)
write("fuzz_spool", "junk_between", spool_header + plain + b"TVXE\xff\xff\xff\xff" + logged)

# Style files: small PNGs of each colour type, interlaced, 16-bit, a
# palette with tRNS, and some refused ones.
def png_file(width, height, bit_depth, colour_type, raw_rows, extra=b"", interlace=0):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra + chunk(b"IDAT", zlib.compress(raw_rows)) +
            chunk(b"IEND", b""))


def rows(width, height, bytes_per_pixel):
    return b"".join(b"\0" + bytes((x * 37 + y * 11) % 256 for x in range(width * bytes_per_pixel))
                    for y in range(height))


def plte_trns(count):
    plte = bytes((i * 40) % 256 for i in range(count * 3))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return chunk(b"PLTE", plte) + chunk(b"tRNS", bytes((0, 128)))


write("fuzz_stylefile", "grey", png_file(20, 3, 8, 0, rows(20, 3, 1)))
write("fuzz_stylefile", "rgb", png_file(30, 4, 8, 2, rows(30, 4, 3)))
write("fuzz_stylefile", "rgba", png_file(10, 2, 8, 6, rows(10, 2, 4)))
write("fuzz_stylefile", "grey_alpha16", png_file(10, 2, 16, 4, rows(10, 2, 4)))
write("fuzz_stylefile", "palette", png_file(20, 2, 8, 3,
                                            b"".join(b"\0" + bytes(x % 4 for x in range(20)) for _ in range(2)),
                                            plte_trns(4)))
write("fuzz_stylefile", "interlaced", png_file(40, 9, 8, 6, rows(40, 9, 4), interlace=1))
write("fuzz_stylefile", "not_ten", png_file(9, 2, 8, 0, rows(9, 2, 1)))
write("fuzz_stylefile", "too_wide", png_file(2050, 1, 8, 0, b"\0" * 2051)[:60])
write("fuzz_stylefile", "truncated", png_file(30, 4, 8, 2, rows(30, 4, 3))[:70])

# Store addresses, good and refused.
for i, text in enumerate([b"file:", b"file:/var/lib/x", b"redis://127.0.0.1", b"redis://u@h:6380/2?prefix=site-1",
                          b"redis://[::1]:7000/0?timeout=50&connect_timeout=100", b"redis+unix:///run/r.sock?db=3",
                          b"redis://u:secret@h", b"redis://h?password=x", b"redis://h/1?prefix=a&prefix=b",
                          b"redis+unix://host/x", b"redis://%zz@h", b"ftp://x"]):
    write("fuzz_storeaddress", f"seed{i}", text)

# Store replies: a byte choosing the bounds (0 the hit path's, 1 the tool's,
# 2 and 3 small), a byte setting the piece size, then what the store sent.
for i, (bounds, text) in enumerate([(0, b"$9\r\n000000001\r\n"), (0, b":0\r\n"), (0, b"+OK\r\n-ERR x\r\n"),
                                    (0, b"-NOSCRIPT No matching script\r\n"), (0, b"$-1\r\n*-1\r\n"),
                                    (1, b"*2\r\n$1\r\n0\r\n*2\r\n$9\r\n{t}:log:1\r\n$2\r\nab\r\n"),
                                    (1, b"*2\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nr\r\n$3\r\nrec\r\n*0\r\n"),
                                    (2, b"*3\r\n:1\r\n:-9223372036854775808\r\n$0\r\n\r\n"),
                                    (3, b"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n"), (0, b"*2147483647\r\n"),
                                    (1, b"$1073741824\r\n"), (0, b"$9\r\n<b>xss</b\r\n")]):
    write("fuzz_redisreply", f"seed{i}", bytes([bounds, i]) + text)

# Proxy and page headers: the peer's address, then 'X', 'F' or 'O' fields.
for i, text in enumerate([b"127.0.0.1\nX198.51.100.1, 10.0.0.2",
                          b"10.1.2.3\nX203.0.113.9\nX[2001:db8::1]:443, 127.0.0.5",
                          b"::1\nFfor=\"[2001:db8:cafe::17]:4711\";proto=https, for=10.0.0.1",
                          b"127.0.0.1\nFfor=unknown\nFfor=192.0.2.60;by=x",
                          b"198.51.100.7\nX10.0.0.1",
                          b"127.0.0.1\nOhttp://page.example:8000",
                          b"127.0.0.1\nOhttps://a.example\nOhttps://a.example",
                          b"::ffff:127.0.0.1\nX::ffff:192.0.2.1\nOHTTP://Page.Example:8000/"]):
    write("fuzz_proxyheaders", f"seed{i}", text)

# The server's configuration file.
for i, text in enumerate([b"listen = 127.0.0.1:8080\ndata-dir = /var/lib/x\n", b"# c\n; c\n\nthreads = 4\n",
                          b"cors-origin = \"http://a.example\" 'http://b.example:8000'\n", b"listen = \"127.0.0.1:0\n",
                          b"[server]\n", b"port = 80\n", b"help = true\n", b"lisen = 1\n", b"root:$y$x:1:::\n",
                          b"listen = a\"b\n", b"data-dir = \"with blank\"\r\n"]):
    write("fuzz_configfile", f"seed{i}", text)

# The tool's import tables: what export writes, and near misses.
csv_all = b"counter,value\n" + b"".join(b"%d,%d\n" % (i, i * 7) for i in range(256))
json_all = b"[\n" + b",\n".join(b'{"counter": %d, "value": %d}' % (i, i * 3) for i in range(256)) + b"\n]\n"
for i, text in enumerate([csv_all, json_all, b"\xef\xbb\xbf" + csv_all, csv_all.replace(b"5,35\n", b""),
                          csv_all + b"5,1\n", csv_all.replace(b"7,49", b"7,1000000000"), b"counter,value\r\n0,1\r\n",
                          json_all.replace(b"]", b""), b'[{"counter": "1", "value": 2}]', b"counter;value\n"]):
    write("fuzz_import", f"seed{i}", text)

# The access log: the first byte picks the month (low nibble) and the block
# size (high nibble); then a month's records.
def record(day, number, count, fields=b""):
    return b"2026/12/%02d 10:11:12 %d/%09d\n" % (day, number, count) + fields + b"\n"

full = b"IP = 192.0.2.1\nHOST = h.example\nAGENT = Mozilla/5.0\nFROM = x@example\nREFERE = http://p.example/\n"
for i, text in enumerate([record(1, 7, 42) + record(2, 300, 43, full),
                          record(3, -5, 1, b"AGENT = \x1b[31m\xff\xfe<b>\n") + record(31, 0, 999999999),
                          record(1, 1, 1)[:-1], b"\n\n\n" + record(4, 2, 2), record(5, 1, 1, b"REFERE = a\nIP = b\n"),
                          b"2026/11/30 23:59:59 1/000000001\n\n", b"2026/12/32 10:11:12 1/000000001\n\n",
                          record(6, 1, 1, b"AGENT = " + b"a" * 2000 + b"\n")]):
    write("fuzz_logreader", f"seed{i}", bytes([0x3B]) + text)
