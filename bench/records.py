"""Measurements of the benchmarks as JSON records, read back by report.py.

Each bench script collects plain dicts in a `Records` and writes them with
the environment they were taken in (`--json PATH`). A record is one of:

- timing:  one contender on one workload: median seconds (and every run),
           peak memory in MB when measured, a quality figure when there is
           one. `size` and `series` place it on a time-against-size plot;
           `reference` marks the contender the others are compared with.
- profile: seconds per phase of one call, parsed from its profile lines.
- ratio:   a figure a bench computes itself (the C++ micro-benchmarks).
- note:    a sentence the report prints under the bench's tables.

The profile-line parsers live here too, so that every bench reads the
lines the same way.
"""

import datetime
import importlib.metadata
import json
import os
import platform
import re
import subprocess

# What users would run instead, and what measures them: their versions go
# into the report.
PACKAGES = ["dolvi-kernels", "numpy", "scipy", "python-igraph", "leidenalg", "scanpy", "anndata",
            "scikit-learn", "MOODS-python", "zstandard", "lz4", "matplotlib"]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def package_versions():
    versions = {}
    for name in PACKAGES:
        try:
            versions[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            versions[name] = None
    return versions


def git_commit():
    try:
        done = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                              capture_output=True, text=True, timeout=10)
        return done.stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        return None


def environment():
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cpu": cpu_model(),
        "logical_cpus": os.cpu_count(),
        "usable_cpus": len(os.sched_getaffinity(0)),
        "load_average": list(os.getloadavg()),
        "python": platform.python_version(),
        "commit": git_commit(),
        "DOLVI_NUM_THREADS": os.environ.get("DOLVI_NUM_THREADS"),
        "versions": package_versions(),
    }


class Records:
    """The records of one bench run, written as one JSON file."""

    def __init__(self, bench, quick=False):
        self.bench = bench
        self.quick = quick
        self.items = []
        self.started = environment()

    def timing(self, workload, contender, seconds, *, runs=None, peak_mb=None, quality=None,
               quality_name=None, size=None, size_unit=None, series=None, reference=False,
               threads=None, extra=None):
        """extra: further columns for the table, name -> value."""
        self.items.append(dict(kind="timing", workload=workload, contender=contender,
                               seconds=seconds, runs=runs, peak_mb=peak_mb, quality=quality,
                               quality_name=quality_name, size=size, size_unit=size_unit,
                               series=series, reference=reference, threads=threads,
                               extra=extra or {}))

    def profile(self, workload, contender, phases, unit="seconds"):
        """phases: name -> seconds, in the order the bars should show them."""
        self.items.append(dict(kind="profile", workload=workload, contender=contender,
                               phases=phases, unit=unit))

    def ratio(self, workload, label, value, detail=None):
        self.items.append(dict(kind="ratio", workload=workload, label=label, value=value,
                               detail=detail))

    def note(self, text, verbatim=False):
        """verbatim: printed as a block of program output."""
        self.items.append(dict(kind="note", text=text, verbatim=verbatim))

    def write(self, path):
        if not path:
            return
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        document = dict(bench=self.bench, quick=self.quick, environment=self.started,
                        load_average_at_end=list(os.getloadavg()), records=self.items)
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(document, f, indent=1, allow_nan=True)
        os.replace(tmp, path)


def read(path):
    with open(path) as f:
        return json.load(f)


# --- profile lines -----------------------------------------------------------

_NUMBER = r"([0-9]+(?:\.[0-9]+)?)"
LEIDEN_ORDER = re.compile(
    rf"^leiden order \[{_NUMBER} GB\]: {_NUMBER}s, integer copy {_NUMBER}s, "
    rf"symmetry check {_NUMBER}s, ([0-9]+) threads$")
LEIDEN_TOTAL = re.compile(
    rf"^leiden total: move {_NUMBER}s refine {_NUMBER}s aggregate {_NUMBER}s, "
    rf"([0-9]+) rounds, {_NUMBER}s in all$")
SVD_PASS = re.compile(
    rf"^svd_pass (.+): wall {_NUMBER}s on ([0-9]+) threads; thread-seconds read\+decompress "
    rf"{_NUMBER} \(of which sqlite fetch {_NUMBER}\), bucket {_NUMBER}, multiply {_NUMBER}; "
    rf"per entry per thread ([0-9]+) ns$")


def leiden_phases(stderr):
    """Seconds per phase of one leiden_csr call, from its "leiden order" and
    "leiden total" lines; "other" is what the two lines leave unexplained
    (numbering, modularity, the levels' own bookkeeping). None when the
    lines are missing."""
    order = total = None
    for line in stderr.splitlines():
        order = LEIDEN_ORDER.match(line) or order
        total = LEIDEN_TOTAL.match(line) or total
    if order is None or total is None:
        return None
    ordering, copy, symmetry = (float(order.group(i)) for i in (2, 3, 4))
    move, refine, aggregate = (float(total.group(i)) for i in (1, 2, 3))
    in_all = float(total.group(5))
    phases = {"order": ordering, "integer copy": copy, "symmetry check": symmetry,
              "move": move, "refine": refine, "aggregate": aggregate}
    phases["other"] = max(in_all - sum(phases.values()), 0.0)
    return dict(phases=phases, threads=int(order.group(5)), rounds=int(total.group(4)),
                seconds=in_all)


def svd_pass_phases(stderr):
    """The last pass profile line of stderr as a dict: name, wall, threads,
    thread-seconds per phase, ns per entry per thread. With a store the
    fetch is part of the read, so the read is shown without it; "idle" is
    what wall x threads leaves (waiting, scheduling). None when there is no
    such line."""
    found = None
    for line in stderr.splitlines():
        found = SVD_PASS.match(line) or found
    if found is None:
        return None
    read_s, fetch, bucket, multiply = (float(found.group(i)) for i in (4, 5, 6, 7))
    wall, threads = float(found.group(2)), int(found.group(3))
    phases = {"sqlite fetch": fetch, "read+decompress (rest)": max(read_s - fetch, 0.0),
              "bucket": bucket, "multiply": multiply}
    phases["idle"] = round(max(wall * threads - read_s - bucket - multiply, 0.0), 1)
    return dict(name=found.group(1), wall=wall, threads=threads, phases=phases,
                ns_per_entry=int(found.group(8)))
