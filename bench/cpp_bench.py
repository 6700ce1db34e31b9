"""Runs one C++ micro-benchmark (bench/*.cpp, built under build/bench), shows
its output and keeps its figures as records for the report.

    python bench/cpp_bench.py build/bench/chunk_decode [--json PATH]
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records  # noqa: E402

DECODE = re.compile(r"^(\w+)\s+(\w+)\s+.*: fresh\s+([0-9.]+) MB/s \(([0-9.]+)x\), "
                    r"reused\s+([0-9.]+) MB/s \(([0-9.]+)x\), library\s+([0-9.]+) MB/s")
LEVEL_HEAD = re.compile(r"^([0-9]+) thread\(s\)")
LEVEL_PHASE = re.compile(r"^\s+(move|refine|aggregate)\s+([0-9.]+) M entries/s \(([0-9.]+)s\)\s+x([0-9.]+)")


def chunk_decode(output, out):
    workload = "decode one 4M-entry chunk"
    for line in output.splitlines():
        found = DECODE.match(line)
        if found:
            codec, dtype = found.group(1), found.group(2)
            out.ratio(workload, f"{codec} {dtype}, into a reused chunk / library", float(found.group(6)),
                      f"{found.group(5)} MB/s against {found.group(7)} MB/s")
            out.ratio(workload, f"{codec} {dtype}, into a fresh chunk / library", float(found.group(4)),
                      f"{found.group(3)} MB/s")


def leiden_level(output, out):
    workload = "level phases, 1M-node 2-D blobs 15-NN graph"
    threads = None
    for line in output.splitlines():
        head = LEVEL_HEAD.match(line)
        if head:
            threads = int(head.group(1))
        found = LEVEL_PHASE.match(line)
        if found and threads is not None:
            phase = found.group(1)
            out.ratio(workload, f"{phase}, {threads} thread{'s' if threads > 1 else ''}, M entries/s",
                      float(found.group(2)),
                      f"{found.group(3)} s")
            if threads > 1:
                out.ratio(workload, f"{phase}, {threads} threads / 1 thread", float(found.group(4)),
                          "speed ratio")


PARSERS = {"chunk_decode": chunk_decode, "leiden_level": leiden_level}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--json", help="write the figures to this JSON file")
    options = parser.parse_args()
    name = os.path.basename(options.program)
    done = subprocess.run([options.program], capture_output=True, text=True)
    sys.stdout.write(done.stdout)
    sys.stderr.write(done.stderr)
    if done.returncode != 0:
        sys.exit(f"{name} failed with exit code {done.returncode}")
    out = records.Records(name)
    out.note(done.stdout.strip(), verbatim=True)
    PARSERS.get(name, lambda output, out: None)(done.stdout, out)
    out.write(options.json)


if __name__ == "__main__":
    main()
