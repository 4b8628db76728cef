#!/usr/bin/env python3
"""Whole-process comparison of the converter with import_only, the floor that
only reads the model and creates its files. For FBX that floor is the
converter's own reader; the converter is also timed against import_only
--assimp, the Assimp-based read of the same file, and its peak memory held
against that read's.

    compare.py CONVERTER IMPORT_ONLY WORKDIR [--runs N] [--quick]

Generates the scenes into WORKDIR (kept for the next run), then for each scene
runs both programs alternately, each in a fresh empty directory, and prints
the median wall time of each, their ratio, and the peak memory of each
(/usr/bin/time -v). Exits 1 when a target is missed or a run fails.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OPTIONS = ["-n", "-t", "128x128"]

# (label, generator format, file extension, nodes, triangles per node, time target;
# None: peak memory only)
SCENES = [
    ("100 nodes x 10,000 triangles, OBJ", "obj", "obj", 100, 10000, 1.05),
    ("100 nodes x 10,000 triangles, binary FBX", "fbxbin", "fbx", 100, 10000, 1.05),
    ("100 nodes x 10,000 triangles, ASCII FBX", "fbx", "fbx", 100, 10000, 1.05),
    ("100 nodes x 10,000 triangles, COLLADA", "dae", "dae", 100, 10000, 1.05),
    ("100 nodes x 10,000 triangles, 3DS", "3ds", "3ds", 100, 10000, 1.05),
    ("10,000 nodes x 1 triangle, OBJ", "obj", "obj", 10000, 1, 1.05),
    ("10,000 nodes x 1 triangle, binary FBX", "fbxbin", "fbx", 10000, 1, 1.05),
    ("10,000 nodes x 1 triangle, ASCII FBX", "fbx", "fbx", 10000, 1, 1.05),
    ("10,000 nodes x 1 triangle, COLLADA", "dae", "dae", 10000, 1, 1.05),
    ("10,000 nodes x 1 triangle, 3DS", "3ds", "3ds", 10000, 1, 1.05),
    # Too big for one list: the converter reports the overflow and writes
    # nothing (status 1), import_only writes the list's size.
    ("1 node x 2,500,000 triangles, OBJ", "obj", "obj", 1, 2500000, None),
]
MIB = 1024 * 1024
# On the FBX scenes of big meshes, the converter's time at most this share of
# the Assimp-based read's.
ASSIMP_TIME_TARGET = 0.5


def make_scene(workdir, kind, ext, nodes, triangles):
    path = os.path.join(workdir, "scene-%s-%d-%d.%s" % (kind, nodes, triangles, ext))
    if not os.path.exists(path):
        subprocess.run([sys.executable, os.path.join(HERE, "make_scene.py"), kind, str(nodes),
                        str(triangles), path + ".part"], check=True)
        os.rename(path + ".part", path)
    return path


def run_once(program, scene, workdir, may_fail=False):
    """Runs program (a path, or a path and its own options) on scene in a fresh
    directory: (seconds, peak KiB, files). may_fail: status 1 is accepted."""
    program, extra = (program, []) if isinstance(program, str) else (program[0], list(program[1:]))
    cwd = tempfile.mkdtemp(prefix="run-", dir=workdir)
    try:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-v", program, scene] + OPTIONS + extra, cwd=cwd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        if done.returncode != 0 and not (may_fail and done.returncode == 1):
            raise RuntimeError("%s failed on %s (status %d)\n%s"
                               % (program, scene, done.returncode, done.stderr[-2000:]))
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))
        files = {name: os.path.getsize(os.path.join(cwd, name)) for name in os.listdir(cwd)}
        return seconds, peak, files
    finally:
        shutil.rmtree(cwd, ignore_errors=True)


def compare(label, scene, programs, workdir, runs, memory_only=False):
    """Runs every program of programs (name: program) alternately on scene:
    ({name: median seconds}, {name: peak KiB}, files written)."""
    # One run of each first: fills the page cache and checks that the
    # converter and import_only write the same files (names and sizes).
    _, _, converter_files = run_once(programs["converter"], scene, workdir, memory_only)
    _, _, floor_files = run_once(programs["import_only"], scene, workdir)
    if converter_files != floor_files and not memory_only:
        raise RuntimeError("%s: the two programs wrote different files" % label)
    for name in programs:
        if name not in ("converter", "import_only"):
            run_once(programs[name], scene, workdir)
    times = {name: [] for name in programs}
    peaks = {name: [] for name in programs}
    for i in range(runs):
        order = list(programs) if i % 2 == 0 else list(reversed(list(programs)))
        for name in order:
            seconds, peak, _ = run_once(programs[name], scene, workdir, memory_only and name == "converter")
            times[name].append(seconds)
            peaks[name].append(peak)
    return ({name: statistics.median(t) for name, t in times.items()},
            {name: max(p) for name, p in peaks.items()}, len(floor_files))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("converter")
    parser.add_argument("import_only")
    parser.add_argument("workdir")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    converter, import_only = os.path.abspath(args.converter), os.path.abspath(args.import_only)
    os.makedirs(args.workdir, exist_ok=True)
    workdir = os.path.abspath(args.workdir)

    missed = 0
    print("Options: %s; %d alternating runs of each program per scene; times are medians." %
          (" ".join(OPTIONS), args.runs))
    for index, (label, kind, ext, nodes, triangles, target) in enumerate(SCENES):
        scene = make_scene(workdir, kind, ext, nodes, triangles)
        programs = {"converter": converter, "import_only": import_only}
        if ext == "fbx":
            programs["import_only --assimp"] = (import_only, "--assimp")
        times, peaks, files = compare(label, scene, programs, workdir, args.runs, target is None)
        conv_time, floor_time = times["converter"], times["import_only"]
        conv_peak, floor_peak = peaks["converter"], peaks["import_only"]
        ratio = conv_time / floor_time
        print("\n%s (%d files)" % (label, files))
        line = "  time: converter %.3f s, import_only %.3f s, ratio %.3f" % (conv_time, floor_time, ratio)
        if target is not None:
            ok = ratio <= target
            missed += not ok
            line += " (target <= %.2f) %s" % (target, "met" if ok else "MISSED")
        print(line)
        limit = 1.3 * floor_peak + 17 * 1024
        ok = conv_peak <= limit
        missed += not ok
        print("  peak memory: converter %.1f MiB, import_only %.1f MiB, ratio %.3f"
              " (target <= 1.3 x import_only + 17 MiB = %.1f MiB) %s"
              % (conv_peak / 1024, floor_peak / 1024, conv_peak / floor_peak, limit / 1024,
                 "met" if ok else "MISSED"))
        if ext == "fbx":
            assimp_time, assimp_peak = times["import_only --assimp"], peaks["import_only --assimp"]
            line = "  against the Assimp-based read: %.3f s, converter at %.3f of it" % (
                assimp_time, conv_time / assimp_time)
            if nodes == 100:
                ok = conv_time <= ASSIMP_TIME_TARGET * assimp_time
                missed += not ok
                line += " (target <= %.2f) %s" % (ASSIMP_TIME_TARGET, "met" if ok else "MISSED")
            line += "; peak memory %.1f MiB, converter at %.3f of it" % (
                assimp_peak / 1024, conv_peak / assimp_peak)
            if nodes == 100:
                ok = conv_peak <= assimp_peak
                missed += not ok
                line += " (target <= 1) %s" % ("met" if ok else "MISSED")
            print(line)
        sys.stdout.flush()
    print("\n%s" % ("every target met" if missed == 0 else "%d target(s) missed" % missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
