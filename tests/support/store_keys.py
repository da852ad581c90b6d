"""The Redis store's keys read back as the tests judge them: the counters
hash and the month's log streams of a prefix, through a RedisClient of
redis_server.py."""


def counter_fields(client, prefix):
    """{field: text} of the prefix's counters hash; {} when it has none."""
    flat = client.command("HGETALL", "{%s}:counters" % prefix)
    return {flat[i].decode(): flat[i + 1].decode() for i in range(0, len(flat), 2)}


def stream_records(client, prefix):
    """{month: [record bytes]} of every log stream of the prefix, read with
    XRANGE; each entry must hold the one field "r"."""
    months = {}
    for key in sorted(client.command("KEYS", "{%s}:log:*" % prefix)):
        month = key.decode().rpartition(":")[2]
        entries = client.command("XRANGE", key, "-", "+")
        for entry_id, fields in entries:
            if len(fields) != 2 or fields[0] != b"r":
                raise AssertionError("stream entry %s of %s: fields %r" % (entry_id, key, fields))
        months[month] = [fields[1] for _, fields in entries]
    return months
