#!/usr/bin/env python3
"""Corruption run: feeds the converter damaged copies of the model fixtures
(truncations and byte changes through each whole file, and damage aimed at the
structure of Collada and FBX files) under a memory limit and a timeout, and
checks that every run ends either with a message and a non-zero status or with
well-formed display lists.

    corruption_run.py CONVERTER IMPORT_ONLY FIXTURE_DIR OUT_DIR [--seed N] [--changes N]

FBX files (ASCII and binary, 6.1 to 7.5, raw and zlib arrays) are read by the
converter's own reader: any crash, hang, memory beyond FBX_PEAK_LIMIT or
refusal for want of memory on one is the converter's fault. A run on another
format that crashes, hangs or runs out of memory is replayed through
import_only (Assimp's import and triangulation alone, same reader settings):
when that fails too, the failure is Assimp's own and is listed as such; when it
does not, the failure is the converter's and the run fails. A crash during the
import ends the converter as a failed import (status 1, the signal named on
standard error); it is replayed the same way, since the model kit's own code
runs inside the import too. Every damaged file that ended abnormally is kept
under OUT_DIR/assimp or OUT_DIR/converter.
"""
import argparse
import concurrent.futures
import io
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import make_scene  # noqa: E402  (the benchmarks' scene writer, for a binary FBX)

MODEL_EXTENSIONS = (".fbx", ".dae", ".obj", ".3ds", ".dxf")
MEMORY_LIMIT = 2 << 30   # ulimit -v for each run
TIMEOUT = 20             # seconds
# Peak resident memory a run on a damaged FBX fixture (a few KiB) may reach:
# the reader refuses sizes its input cannot hold, so more is unbounded.
FBX_PEAK_LIMIT = 256 << 20
OPTION_SETS = [[], ["-n", "-t", "128x128"], ["-normalize"]]
# Parameter words of each command the lists may hold.
PARAMS = {0x00: 0, 0x1B: 3, 0x21: 1, 0x22: 1, 0x23: 2, 0x40: 1, 0x41: 0}


def limits(stack_bytes=None):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if stack_bytes:
            resource.setrlimit(resource.RLIMIT_STACK, (stack_bytes, stack_bytes))
        os.setsid()
    return apply


def run(argv, cwd, stack_bytes=None):
    """(status, output, peak bytes): status is the exit status, -signal, or
    "timeout"; peak is the run's largest resident size."""
    process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, preexec_fn=limits(stack_bytes))
    timed_out = threading.Event()

    def kill():
        timed_out.set()
        os.killpg(process.pid, signal.SIGKILL)
    timer = threading.Timer(TIMEOUT, kill)
    timer.start()
    output = process.stdout.read()
    # wait4 rather than Popen.wait, for the child's own peak memory.
    _, wait_status, usage = os.wait4(process.pid, 0)
    timer.cancel()
    process.stdout.close()
    process.returncode = os.waitstatus_to_exitcode(wait_status)
    peak = usage.ru_maxrss * 1024
    if timed_out.is_set():
        return "timeout", "", peak
    return process.returncode, output.decode("latin-1"), peak


def reads_as_fbx(name):
    """The converter's reader rule: anything but dae, 3ds, obj and dxf is FBX."""
    return os.path.splitext(name)[1].lower() not in (".dae", ".3ds", ".obj", ".dxf")


def list_problem(path):
    """Why the file is not a well-formed display list, or None."""
    data = open(path, "rb").read()
    if len(data) < 4 or len(data) % 4:
        return "size %d is not a whole number of words" % len(data)
    words = struct.unpack("<%dI" % (len(data) // 4), data)
    if words[0] != len(words) - 1:
        return "count word %d for %d words after it" % (words[0], len(words) - 1)
    at = 1
    while at < len(words):
        codes = [(words[at] >> (8 * slot)) & 0xFF for slot in range(4)]
        if any(code not in PARAMS for code in codes):
            return "unknown command in word %d: 0x%08x" % (at, words[at])
        at += 1 + sum(PARAMS[code] for code in codes)
    if at != len(words):
        return "the last command's parameters run past the end"
    return None


# The line the converter's import guard writes when a reader crashes.
GUARDED_CRASH = re.compile(r"^Cannot import .*: the reader (?:crashed|aborted) \((SIG[A-Z]+)", re.M)


def ending(status):
    if isinstance(status, str) and status.startswith("SIG"):
        return "%s, caught as a failed import" % status
    if status == "timeout":
        return "hang (killed after %d s)" % TIMEOUT
    if isinstance(status, int) and status < 0:
        return "killed by %s" % signal.Signals(-status).name
    return "exit status %s" % status


def check(job):
    """Runs one damaged file; returns (verdict, detail). Verdicts: list, refused,
    assimp, converter."""
    converter, import_only, name, data, options, aux = job
    own_reader = reads_as_fbx(name)
    with tempfile.TemporaryDirectory(prefix="corrupt-") as cwd:
        model = os.path.join(cwd, name)
        with open(model, "wb") as f:
            f.write(data)
        for aux_name, aux_data in aux:
            with open(os.path.join(cwd, aux_name), "wb") as f:
                f.write(aux_data)
        out = os.path.join(cwd, "out")
        os.mkdir(out)
        status, output, peak = run([converter, model] + options, out)
        if own_reader and peak > FBX_PEAK_LIMIT:
            return "converter", "unbounded memory: %d MiB at its peak" % (peak >> 20)
        # The reader refuses a file it runs out of memory on; a fixture of a
        # few KiB never needs the run's whole limit.
        if own_reader and "memory" in output:
            return "converter", "unbounded memory: %r" % output.strip()[-200:]
        guarded = GUARDED_CRASH.search(output) if status == 1 else None
        if guarded:
            if os.listdir(out):
                return "converter", "files written before the import ended: %s" % sorted(os.listdir(out))
            status = guarded.group(1)
        elif status in (0, 1, 2):
            for listed in sorted(os.listdir(out)):
                problem = list_problem(os.path.join(out, listed))
                if problem:
                    return "converter", "malformed list %r: %s" % (listed, problem)
            if status == 0:
                return "list", ""
            if not output.strip():
                return "converter", "exit status %d without a message" % status
            return "refused", ""
        if own_reader:
            return "converter", ending(status)
        # The converter ended abnormally: is it Assimp's own doing? import_only
        # gets the stack the converter's reading thread has.
        floor = os.path.join(cwd, "floor")
        os.mkdir(floor)
        floor_status, _, _ = run([import_only, model] + options, floor, stack_bytes=32000000)
        if floor_status in (0, 1):
            return "converter", ending(status)
        return "assimp", "%s (import_only: %s)" % (ending(status), ending(floor_status))


# Formats the fixtures don't hold as files: a binary FBX, a 3DS and a DXF file.
def chunk(chunk_id, body):
    return struct.pack("<HI", chunk_id, 6 + len(body)) + body


def generated_fbx():
    """Sound FBX files beyond the fixtures: binary 6.1, 7.4 and 7.5 with raw and
    zlib arrays, and ASCII 6.1."""
    files = []
    for name, write in [("generated_binary.fbx", lambda out: make_scene.write_fbx_binary(out, 2, 2)),
                        ("generated_6100.fbx", lambda out: make_scene.write_fbx61_binary(out, 2, 3)),
                        ("generated_6100_zlib.fbx", lambda out: make_scene.write_fbx61_binary(out, 2, 3, True)),
                        ("generated_7500.fbx", lambda out: make_scene.write_fbx_binary(out, 2, 3, 7500)),
                        ("generated_7500_zlib.fbx", lambda out: make_scene.write_fbx_binary(out, 2, 3, 7500, True))]:
        out = io.BytesIO()
        write(out)
        files.append((name, out.getvalue()))
    text = io.StringIO()
    make_scene.write_fbx61(text, 2, 3)
    files.append(("generated_6100_ascii.fbx", text.getvalue().encode()))
    return files


def generated_models():
    vertices = struct.pack("<H", 4) + struct.pack("<12f", 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0)
    faces = struct.pack("<H", 2) + struct.pack("<8H", 0, 1, 2, 0, 0, 2, 3, 0)
    mesh = chunk(0x4000, b"Box\0" + chunk(0x4100, chunk(0x4110, vertices) + chunk(0x4120, faces)))
    three_ds = chunk(0x4D4D, chunk(0x0002, struct.pack("<I", 3)) + chunk(0x3D3D, chunk(0x3D3E, struct.pack("<I", 3)) + mesh))
    face = "0\n3DFACE\n8\n%s\n10\n0\n20\n0\n30\n0\n11\n1\n21\n0\n31\n0\n12\n1\n22\n1\n32\n0\n13\n0\n23\n1\n33\n0\n"
    dxf = "0\nSECTION\n2\nENTITIES\n" + face % "Floor" + face % "Roof" + "0\nENDSEC\n0\nEOF\n"
    return generated_fbx() + [("generated.3ds", three_ds), ("generated.dxf", dxf.encode())]


# Damage known to make Assimp 5.2.5's Collada reader crash, assert or allocate
# without bound: each is applied to the first place of a .dae file it fits.
def known_collada_damage(text):
    def first(pattern, replacement):
        changed = re.sub(pattern, replacement, text, count=1, flags=re.S)
        return changed if changed != text else None
    loop = '<library_nodes><node id="Loop"><instance_node url="#Loop"/></node></library_nodes>'

    def cycle():
        # The scene's first node instances Loop, which instances itself.
        head, scene, tail = text.partition("<visual_scene")
        if not scene or "<library_visual_scenes>" not in head:
            return None
        tail = re.sub(r"</node>", '<instance_node url="#Loop"/></node>', tail, count=1)
        return head.replace("<library_visual_scenes>", loop + "<library_visual_scenes>") + scene + tail
    cases = [
        ("known-float_array-without-count", first(r'(<float_array[^>]*?) count="\d+"', r"\1")),
        ("known-float_array-count-0", first(r'(<float_array[^>]*? count=)"\d+"', r'\1"0"')),
        ("known-instance_node-cycle", cycle()),
        ("known-polylist-vcount-0", first(r'<triangles count="(\d+)">(.*?)<p>(.*?)</p>\s*</triangles>',
                                          r'<polylist count="2">\2<vcount>0 3</vcount><p>\3</p></polylist>')),
        ("known-letter-in-p", first(r"<p>(\s*\d+)", r"<p>\1 x")),
    ]
    return [(label, changed.encode()) for label, changed in cases if changed]


# Damage aimed at an FBX file's structure, where random byte changes seldom
# land: every size field of a binary file's records and arrays, the counts of
# ASCII arrays, polygons that never end or name no control point, nesting
# without end, and a zlib array that inflates past its declared size.
BINARY_MAGIC = b"Kaydara FBX Binary  \0"


def binary_fields(data):
    """(offset, width, what) of every size field of a binary FBX's records,
    and the offsets of each PolygonVertexIndex array's data."""
    version = struct.unpack_from("<I", data, 23)[0]
    wide = version >= 7500
    width, null = (8, 25) if wide else (4, 13)
    fields, polygon_arrays = [], []

    def records(at, end):
        while at + null <= end:
            head = struct.unpack_from("<QQQ" if wide else "<III", data, at)
            if head == (0, 0, 0):
                return
            name_length = data[at + 3 * width]
            name = data[at + 3 * width + 1:at + 3 * width + 1 + name_length]
            fields.extend((at + k * width, width, "record %s %s" % (name.decode("latin-1"), what))
                          for k, what in enumerate(("end", "property-count", "property-bytes")))
            p = at + 3 * width + 1 + name_length
            for _ in range(head[1]):
                code = data[p:p + 1]
                if code in b"fdlib":
                    count, encoding, length = struct.unpack_from("<III", data, p + 1)
                    fields.extend((p + 1 + 4 * k, 4, "array %s %s" % (name.decode("latin-1"), what))
                                  for k, what in enumerate(("count", "encoding", "bytes")))
                    if name == b"PolygonVertexIndex" and code == b"i" and encoding == 0:
                        polygon_arrays.append((p + 13, count))
                    p += 13 + length
                elif code in b"SR":
                    fields.append((p + 1, 4, "string length"))
                    p += 5 + struct.unpack_from("<I", data, p + 1)[0]
                else:
                    p += 1 + {b"Y": 2, b"C": 1, b"Z": 1, b"I": 4, b"F": 4, b"D": 8, b"L": 8}[code]
            records(p, head[0])
            at = head[0]
    records(27, len(data))
    return fields, polygon_arrays, wide


def deep_binary(depth):
    """A 7.4 binary file of records nested depth deep."""
    body = b"".join(struct.pack("<IIIB", 27 + depth * 14 + (depth - 1 - i) * 13 if i < depth - 1 else 27 + depth * 14,
                                0, 0, 1) + b"A" for i in range(depth))
    return BINARY_MAGIC + b"\x1a\0" + struct.pack("<I", 7400) + body + b"\0" * 13 * depth


def known_fbx_damage(data, rng, other_fields=60):
    """(label, bytes) pairs. Every array's size fields are damaged; of the
    other size fields (record headers, strings) other_fields chosen at random."""
    copies = []
    if data.startswith(BINARY_MAGIC):
        fields, polygon_arrays, wide = binary_fields(data)
        changes = []
        for at, width, what in fields:
            value = int.from_bytes(data[at:at + width], "little")
            for label, new in [("0", 0), ("max", (1 << 8 * width) - 1), ("top-bit", 1 << (8 * width - 1)),
                               ("plus-1", value + 1), ("double", 2 * value + 1)]:
                if new != value and new < 1 << 8 * width:
                    changes.append((at, width, what, label, new))
        arrays = [c for c in changes if c[2].startswith("array")]
        others = [c for c in changes if not c[2].startswith("array")]
        for at, width, what, label, new in arrays + rng.sample(others, min(other_fields, len(others))):
            damaged = data[:at] + new.to_bytes(width, "little") + data[at + width:]
            copies.append(("known-%s-at-%d-%s" % (what.replace(" ", "-"), at, label), damaged))
        for at, count in polygon_arrays[:1]:
            entries = list(struct.unpack_from("<%di" % count, data, at))
            for label, changed in [("never-ending", [e if e >= 0 else -e - 1 for e in entries]),
                                   ("int-min", [-2 ** 31] + entries[1:]),
                                   ("int-max", [2 ** 31 - 1] + entries[1:])]:
                copies.append(("known-polygons-%s" % label,
                               data[:at] + struct.pack("<%di" % count, *changed) + data[at + 4 * count:]))
        # A zlib array whose stream inflates to 16 MiB, for 3 doubles declared.
        bomb = zlib.compress(b"\0" * (16 << 20), 9)
        for at, width, what in fields:
            if what == "array Vertices count":
                count, encoding, length = struct.unpack_from("<III", data, at)
                start = at + 12
                head = struct.pack("<III", 3, 1, len(bomb))
                copies.append(("known-zlib-bomb", data[:at] + head + bomb + data[start + length:]))
                break
        copies.append(("known-deep-nesting", deep_binary(100000)))
    else:
        text = data.decode("latin-1")
        for label, pattern, replacement in [
                ("array-count-huge", r"\*\d+ \{", "*4294967295 {"), ("array-count-0", r"\*\d+ \{", "*0 {"),
                ("array-count-negative", r"\*\d+ \{", "*-5 {"), ("number-huge", r"(Vertices:[^0-9-]*)[0-9.]+",
                                                                 r"\g<1>1e999999"),
                ("number-nan", r"(Vertices:[^0-9-]*)[0-9.]+", r"\g<1>-1.#IND"),
                ("index-huge", r"(PolygonVertexIndex:[^0-9-]*)-?\d+", r"\g<1>99999999999999999999"),
                ("index-int-min", r"(PolygonVertexIndex:[^0-9-]*)-?\d+", r"\g<1>-2147483648"),
                ("unclosed", r"\}\s*$", ""), ("quote-unclosed", r'"Mesh"', '"Mesh')]:
            changed = re.sub(pattern, replacement, text, count=1)
            if changed != text:
                copies.append(("known-" + label, changed.encode("latin-1")))
        copies.append(("known-polygons-never-ending", re.sub(
            r"(PolygonVertexIndex:[^\n]*?)(-\d+)", lambda m: m.group(1) + str(-int(m.group(2)) - 1),
            text).encode("latin-1")))
        copies.append(("known-deep-nesting", (text + "A: {\n" * 100000 + "}\n" * 100000).encode("latin-1")))
    return copies


def damaged_copies(data, rng, changes):
    """(label, bytes) pairs: truncations spread through the whole file, then
    single and multiple byte changes at random places."""
    size = len(data)
    cuts = sorted(set([0, 1, 2, 3, 4, 8, 16, 27, 28] + [size * k // 48 for k in range(1, 48)] + [size - 1]))
    for cut in cuts:
        if cut < size:
            yield "truncated-%d" % cut, data[:cut]
    interesting = b"\x00\xff\x7f\x80 -09x<>\"/\n"
    for i in range(changes):
        damaged = bytearray(data)
        for _ in range(1 if i % 3 else rng.randint(2, 4)):
            at = rng.randrange(size)
            kind = rng.randrange(3)
            if kind == 0:
                damaged[at] ^= 1 << rng.randrange(8)
            elif kind == 1:
                damaged[at] = rng.randrange(256)
            else:
                damaged[at] = interesting[rng.randrange(len(interesting))]
        yield "changed-%d" % i, bytes(damaged)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("converter")
    parser.add_argument("import_only")
    parser.add_argument("fixtures")
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--changes", type=int, default=120)
    args = parser.parse_args()
    converter, import_only = os.path.abspath(args.converter), os.path.abspath(args.import_only)
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)

    models = [(f, open(os.path.join(args.fixtures, f), "rb").read())
              for f in sorted(os.listdir(args.fixtures)) if f.lower().endswith(MODEL_EXTENSIONS)]
    models += generated_models()
    fixtures = [name for name, _ in models]
    # Files a model refers to (an OBJ's .mtl) go beside every damaged copy.
    aux = [(f, open(os.path.join(args.fixtures, f), "rb").read())
           for f in sorted(os.listdir(args.fixtures)) if f.lower().endswith(".mtl")]
    jobs, labels = [], []
    for fixture, data in models:
        rng = random.Random("%d:%s" % (args.seed, fixture))
        copies = list(damaged_copies(data, rng, args.changes))
        if fixture.lower().endswith(".dae"):
            copies += known_collada_damage(data.decode("utf-8"))
        if reads_as_fbx(fixture):
            copies += known_fbx_damage(data, rng)
        for n, (label, damaged) in enumerate(copies):
            options = OPTION_SETS[n % len(OPTION_SETS)]
            jobs.append((converter, import_only, fixture, damaged, options, aux))
            labels.append((fixture, label, options))

    counts = {}
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        for (fixture, label, options), job, (verdict, detail) in zip(labels, jobs, pool.map(check, jobs)):
            counts.setdefault(fixture, {}).setdefault(verdict, 0)
            counts[fixture][verdict] += 1
            if label.startswith("known-") and verdict in ("list", "refused"):
                print("%s %s %s: %s" % (verdict.upper(), fixture, label,
                                        "well-formed lists" if verdict == "list" else "refused with a message"))
            if verdict in ("assimp", "converter"):
                keep = os.path.join(args.out, verdict)
                os.makedirs(keep, exist_ok=True)
                base, ext = os.path.splitext(fixture)
                with open(os.path.join(keep, "%s-%s%s" % (base, label, ext)), "wb") as f:
                    f.write(job[3])
                print("%s %s %s: %s%s" % ("ASSIMP" if verdict == "assimp" else "CONVERTER FAULT", fixture,
                                          label, detail, (" with " + " ".join(options)) if options else ""))
                failures += verdict == "converter"

    print("\n%-28s %6s %6s %8s %7s %9s" % ("fixture", "runs", "lists", "refused", "assimp", "converter"))
    for fixture in fixtures:
        c = counts.get(fixture, {})
        print("%-28s %6d %6d %8d %7d %9d" % (fixture, sum(c.values()), c.get("list", 0), c.get("refused", 0),
                                             c.get("assimp", 0), c.get("converter", 0)))
    print("\n%d damaged runs, %d ended abnormally inside Assimp, %d converter fault(s)"
          % (len(jobs), sum(c.get("assimp", 0) for c in counts.values()), failures))
    # The closing line in the form test runners use: a run passes unless it
    # shows a fault of the converter's.
    print("corruption: %d passed, %d failed" % (len(jobs) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
