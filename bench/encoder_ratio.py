#!/usr/bin/env python3
"""Prints the rates of encoder_bench's JSON output (medians of the repetitions)
beside memcpy's for the same output size, and checks the targets: the encoder
on runs of vertices and the whole per-vertex chain, on the widest vector path,
write their output at >= 30 % of a memcpy's rate in cache (a 10,000-triangle
list) and >= 90 % near the list's 16 MiB capacity. The other vector paths and
the per-vertex encoder calls (the scalar definition) are printed beside them.

    encoder_ratio.py ENCODER_JSON
"""
import json
import sys

TARGETS = {"30000": 0.30, "800000": 0.90}
# (benchmark, label, checked against the target)
ROWS = [
    ("EncodeVertexRun", "encoder, runs of vertices", True),
    ("MeshChain", "whole chain from a kit mesh", True),
    ("EncodeVertexStream", "encoder, vertex by vertex", False),
]


def print_row(row, copy, label, target, checked):
    """Prints one rate; returns 1 when it misses its target."""
    ratio = row["bytes_per_second"] / copy["bytes_per_second"]
    line = "  %s, %s (%.0f KiB of list): %.1f M vertices/s, %.2f GB/s, ratio %.3f" % (
        label, row.get("label") or "scalar", row["image_bytes"] / 1024, row["vertices/s"] / 1e6,
        row["bytes_per_second"] / 1e9, ratio)
    missed = 0
    if checked:
        missed = int(ratio < target)
        line += " (target >= %.2f) %s" % (target, "MISSED" if missed else "met")
    print(line)
    return missed


def main():
    results = json.load(open(sys.argv[1]))["benchmarks"]
    median = {r["run_name"]: r for r in results if r.get("aggregate_name") == "median" and "error_occurred" not in r}
    missed = 0
    for vertices, target in TARGETS.items():
        copy = median["MemcpySameSize/" + vertices]
        print("%s vertices: memcpy of the same size %.2f GB/s" % (vertices, copy["bytes_per_second"] / 1e9))
        for name, label, checked in ROWS:
            # Runs named NAME/VERTICES/PATH, the widest path first.
            names = sorted((n for n in median if n.startswith("%s/%s/" % (name, vertices))), reverse=True)
            if not names and "%s/%s" % (name, vertices) in median:
                names = ["%s/%s" % (name, vertices)]
            for i, run_name in enumerate(names):
                missed += print_row(median[run_name], copy, label, target, checked and i == 0)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
