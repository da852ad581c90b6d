"""The Prometheus text of /metrics read in the tests' terms: by a plain
reader of sample lines, or by the real parser (python3-prometheus-client)
where a test wants the format itself checked."""

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # the caller checks have_parser()
    text_string_to_metric_families = None


def samples(text):
    """{sample with its labels, as written: value} of the sample lines."""
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            values[name] = float(value)
    return values


def have_parser():
    return text_string_to_metric_families is not None


def figures(text):
    """{(sample name, frozenset of labels): value} as the real parser reads them."""
    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            found[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return found


def value(found, name, **labels):
    return found[(name, frozenset(labels.items()))]
