#!/usr/bin/env python3
"""Prints the encoder's rate beside memcpy's from encoder_bench's JSON output
(medians of the repetitions) and checks the target: the encoder writes its
output at >= 30 % of the rate of a memcpy of the same size.

    encoder_ratio.py ENCODER_JSON
"""
import json
import sys

TARGET = 0.30


def main():
    results = json.load(open(sys.argv[1]))["benchmarks"]
    median = {r["run_name"]: r for r in results if r.get("aggregate_name") == "median"}
    missed = 0
    for name in sorted(n for n in median if n.startswith("EncodeVertexStream/")):
        vertices = name.split("/")[1]
        encode, copy = median[name], median["MemcpySameSize/" + vertices]
        ratio = encode["bytes_per_second"] / copy["bytes_per_second"]
        ok = ratio >= TARGET
        missed += not ok
        print("%s vertices (%.0f KiB of list): encoder %.1f M vertices/s, %.2f GB/s; memcpy %.2f GB/s; "
              "ratio %.3f (target >= %.2f) %s"
              % (vertices, encode["image_bytes"] / 1024, encode["vertices/s"] / 1e6,
                 encode["bytes_per_second"] / 1e9, copy["bytes_per_second"] / 1e9, ratio, TARGET,
                 "met" if ok else "MISSED"))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
