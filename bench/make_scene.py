#!/usr/bin/env python3
"""Writes a benchmark scene: NODES mesh nodes of TRIANGLES triangles each, with
normals and texture coordinates, as Wavefront OBJ, ASCII FBX 7.4 or binary
FBX 7.4. (The FBX 6.1 writers and the 7.5 and zlib choices of the binary one
write the corruption run's fixtures.)

    make_scene.py obj|fbx|fbxbin NODES TRIANGLES OUTPUT

Each mesh is a strip: control point i is on one of two rows, and triangle i
joins control points i, i + 1 and i + 2. Node names are mesh00000, mesh00001, ...
"""
import array
import math
import struct
import sys
import zlib


def strip(node, triangles):
    """Control points, normals (one per control point), UVs (one per control
    point) and triangles of one mesh."""
    count = triangles + 2
    base = (node % 100) * 0.5
    points, normals, uvs = [], [], []
    for i in range(count):
        a = i * 0.001
        points.append((base + i * 0.01, float(i % 2), math.sin(a) * 3.0))
        normals.append((0.0, math.cos(a), math.sin(a)))
        uvs.append((i / count, float(i % 2)))
    faces = [(i, i + 1, i + 2) for i in range(triangles)]
    return points, normals, uvs, faces


def fmt(values):
    return ",".join("%.5g" % v for v in values)


def write_obj(out, nodes, triangles):
    base = 1  # OBJ indices count from 1 over the whole file
    for node in range(nodes):
        points, normals, uvs, faces = strip(node, triangles)
        lines = ["o mesh%05d" % node]
        lines += ["v %.5g %.5g %.5g" % p for p in points]
        lines += ["vt %.5g %.5g" % t for t in uvs]
        lines += ["vn %.5g %.5g %.5g" % n for n in normals]
        for face in faces:
            lines.append("f " + " ".join("%d/%d/%d" % ((base + i,) * 3) for i in face))
        out.write("\n".join(lines))
        out.write("\n")
        base += len(points)


def fbx_array(name, values, indent):
    return '%s%s: *%d {\n%s\ta: %s\n%s}\n' % (indent, name, len(values), indent, fmt(values), indent)


def fbx_mesh(node, triangles):
    """One mesh node's data as FBX holds it: control points, normals, UVs, the
    triangles, the polygon-vertex indices, the geometry and model ids and the
    node's name."""
    points, normals, uvs, faces = strip(node, triangles)
    corners = []
    for a, b, c in faces:
        corners += (a, b, -(c + 1))  # the last corner of a polygon is -(i + 1)
    return points, normals, uvs, faces, corners, 1000000 + node, 2000000 + node, "mesh%05d" % node


def write_fbx(out, nodes, triangles):
    out.write("; FBX 7.4.0 project file\n"
              "FBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n"
              "Objects:  {\n")
    for node in range(nodes):
        points, normals, uvs, faces, corners, geometry, model, name = fbx_mesh(node, triangles)
        out.write('\tGeometry: %d, "Geometry::%s", "Mesh" {\n' % (geometry, name))
        out.write(fbx_array("Vertices", [v for p in points for v in p], "\t\t"))
        out.write('\t\tPolygonVertexIndex: *%d {\n\t\t\ta: %s\n\t\t}\n'
                  % (len(corners), ",".join(map(str, corners))))
        out.write('\t\tGeometryVersion: 124\n')
        out.write('\t\tLayerElementNormal: 0 {\n\t\t\tVersion: 101\n\t\t\tName: ""\n'
                  '\t\t\tMappingInformationType: "ByVertice"\n'
                  '\t\t\tReferenceInformationType: "Direct"\n')
        out.write(fbx_array("Normals", [v for n in normals for v in n], "\t\t\t"))
        out.write('\t\t}\n')
        out.write('\t\tLayerElementUV: 0 {\n\t\t\tVersion: 101\n\t\t\tName: "map1"\n'
                  '\t\t\tMappingInformationType: "ByPolygonVertex"\n'
                  '\t\t\tReferenceInformationType: "IndexToDirect"\n')
        out.write(fbx_array("UV", [v for t in uvs for v in t], "\t\t\t"))
        uv_index = [i for face in faces for i in face]
        out.write('\t\t\tUVIndex: *%d {\n\t\t\t\ta: %s\n\t\t\t}\n'
                  % (len(uv_index), ",".join(map(str, uv_index))))
        out.write('\t\t}\n')
        out.write('\t\tLayer: 0 {\n\t\t\tVersion: 100\n'
                  '\t\t\tLayerElement:  {\n\t\t\t\tType: "LayerElementNormal"\n\t\t\t\tTypedIndex: 0\n\t\t\t}\n'
                  '\t\t\tLayerElement:  {\n\t\t\t\tType: "LayerElementUV"\n\t\t\t\tTypedIndex: 0\n\t\t\t}\n'
                  '\t\t}\n\t}\n')
        out.write('\tModel: %d, "Model::%s", "Mesh" {\n\t\tVersion: 232\n\t\tProperties70:  {\n\t\t}\n\t}\n'
                  % (model, name))
    out.write("}\nConnections:  {\n")
    for node in range(nodes):
        out.write('\tC: "OO",%d,%d\n\tC: "OO",%d,0\n' % (1000000 + node, 2000000 + node, 2000000 + node))
    out.write("}\n")


# Binary FBX: a 27-byte header, then node records of u32 end offset (from the
# start of the file), u32 property count, u32 property-list length, u8 name
# length, name, properties and nested records; a node with nested records, and
# the top-level list, end in a 13-byte null record. From version 7500 (wide)
# the three numbers are u64 and the null record 25 bytes.
class Record:
    def __init__(self, name, props=(), children=None):
        self.name, self.props, self.children = name.encode(), props, children

    def encode(self, start, wide=False, compress=False):
        props = b"".join(encode_property(p, compress) for p in self.props)
        null = 25 if wide else 13
        head = null + len(self.name)
        pieces = []
        at = start + head + len(props)
        if self.children is not None:
            for child in self.children:
                pieces.append(child.encode(at, wide, compress))
                at += len(pieces[-1])
            pieces.append(b"\0" * null)
            at += null
        fields = struct.pack("<QQQB" if wide else "<IIIB", at, len(self.props), len(props), len(self.name))
        return b"".join([fields, self.name, props] + pieces)


def encode_property(value, compress=False):
    kind, data = value
    if kind == "I":
        return b"I" + struct.pack("<i", data)
    if kind == "L":
        return b"L" + struct.pack("<q", data)
    if kind == "S":
        raw = data.encode() if isinstance(data, str) else data
        return b"S" + struct.pack("<I", len(raw)) + raw
    raw = array.array({"d": "d", "i": "i"}[kind], data).tobytes()
    if compress:  # encoding 1: a zlib stream of the raw array
        raw = zlib.compress(raw)
    return kind.encode() + struct.pack("<III", len(data), int(compress), len(raw)) + raw


def object_name(name, cls):
    return ("S", name.encode() + b"\0\1" + cls.encode())


def layer_records(normals, uvs, faces):
    """A mesh's layer elements and its layer 0, as binary records (6.x and 7.x
    alike)."""
    return [
        Record("LayerElementNormal", [("I", 0)], [
            Record("Version", [("I", 101)]),
            Record("Name", [("S", "")]),
            Record("MappingInformationType", [("S", "ByVertice")]),
            Record("ReferenceInformationType", [("S", "Direct")]),
            Record("Normals", [("d", [v for n in normals for v in n])]),
        ]),
        Record("LayerElementUV", [("I", 0)], [
            Record("Version", [("I", 101)]),
            Record("Name", [("S", "map1")]),
            Record("MappingInformationType", [("S", "ByPolygonVertex")]),
            Record("ReferenceInformationType", [("S", "IndexToDirect")]),
            Record("UV", [("d", [v for t in uvs for v in t])]),
            Record("UVIndex", [("i", [i for face in faces for i in face])]),
        ]),
        Record("Layer", [("I", 0)], [
            Record("Version", [("I", 100)]),
            Record("LayerElement", [], [Record("Type", [("S", "LayerElementNormal")]),
                                        Record("TypedIndex", [("I", 0)])]),
            Record("LayerElement", [], [Record("Type", [("S", "LayerElementUV")]),
                                        Record("TypedIndex", [("I", 0)])]),
        ]),
    ]


def write_binary_records(out, version, top, compress):
    wide = version >= 7500
    at = 27
    out.write(b"Kaydara FBX Binary  \0\x1a\0" + struct.pack("<I", version))
    for record in top:
        piece = record.encode(at, wide, compress)
        out.write(piece)
        at += len(piece)
    out.write(b"\0" * (25 if wide else 13))


def write_fbx61_binary(out, nodes, triangles, compress=False):
    """Binary FBX 6.1: each mesh inline in its Model of type "Mesh", names in
    the "Name\0\x01Class" form, connected by name to "Scene\0\x01Model"."""
    objects, connections = [], []
    for node in range(nodes):
        points, normals, uvs, faces, corners, _, _, name = fbx_mesh(node, triangles)
        objects.append(Record("Model", [object_name(name, "Model"), ("S", "Mesh")], [
            Record("Version", [("I", 232)]),
            Record("Vertices", [("d", [v for p in points for v in p])]),
            Record("PolygonVertexIndex", [("i", corners)]),
            Record("GeometryVersion", [("I", 124)]),
        ] + layer_records(normals, uvs, faces)))
        connections.append(Record("Connect", [("S", "OO"), object_name(name, "Model"),
                                              object_name("Scene", "Model")]))
    top = [
        Record("FBXHeaderExtension", [], [Record("FBXHeaderVersion", [("I", 1003)]),
                                          Record("FBXVersion", [("I", 6100)])]),
        Record("Objects", [], objects),
        Record("Connections", [], connections),
    ]
    write_binary_records(out, 6100, top, compress)


def write_fbx61(out, nodes, triangles):
    """ASCII FBX 6.1: the same layout, arrays as plain comma lists."""
    out.write("; FBX 6.1.0 project file\n"
              "FBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 6100\n}\n"
              "Objects:  {\n")
    for node in range(nodes):
        points, normals, uvs, faces, corners, _, _, name = fbx_mesh(node, triangles)
        out.write('\tModel: "Model::%s", "Mesh" {\n\t\tVersion: 232\n' % name)
        out.write("\t\tVertices: %s\n" % fmt([v for p in points for v in p]))
        out.write("\t\tPolygonVertexIndex: %s\n" % ",".join(map(str, corners)))
        out.write('\t\tGeometryVersion: 124\n')
        out.write('\t\tLayerElementNormal: 0 {\n\t\t\tVersion: 101\n\t\t\tName: ""\n'
                  '\t\t\tMappingInformationType: "ByVertice"\n'
                  '\t\t\tReferenceInformationType: "Direct"\n'
                  "\t\t\tNormals: %s\n\t\t}\n" % fmt([v for n in normals for v in n]))
        out.write('\t\tLayerElementUV: 0 {\n\t\t\tVersion: 101\n\t\t\tName: "map1"\n'
                  '\t\t\tMappingInformationType: "ByPolygonVertex"\n'
                  '\t\t\tReferenceInformationType: "IndexToDirect"\n'
                  "\t\t\tUV: %s\n\t\t\tUVIndex: %s\n\t\t}\n"
                  % (fmt([v for t in uvs for v in t]), ",".join(str(i) for face in faces for i in face)))
        out.write('\t\tLayer: 0 {\n\t\t\tVersion: 100\n'
                  '\t\t\tLayerElement:  {\n\t\t\t\tType: "LayerElementNormal"\n\t\t\t\tTypedIndex: 0\n\t\t\t}\n'
                  '\t\t\tLayerElement:  {\n\t\t\t\tType: "LayerElementUV"\n\t\t\t\tTypedIndex: 0\n\t\t\t}\n'
                  '\t\t}\n\t}\n')
    out.write("}\nConnections:  {\n")
    for node in range(nodes):
        out.write('\tConnect: "OO", "Model::mesh%05d", "Model::Scene"\n' % node)
    out.write("}\n")


def write_fbx_binary(out, nodes, triangles, version=7400, compress=False):
    objects, connections = [], []
    for node in range(nodes):
        points, normals, uvs, faces, corners, geometry, model, name = fbx_mesh(node, triangles)
        objects.append(Record("Geometry", [("L", geometry), object_name(name, "Geometry"), ("S", "Mesh")], [
            Record("Vertices", [("d", [v for p in points for v in p])]),
            Record("PolygonVertexIndex", [("i", corners)]),
            Record("GeometryVersion", [("I", 124)]),
        ] + layer_records(normals, uvs, faces)))
        objects.append(Record("Model", [("L", model), object_name(name, "Model"), ("S", "Mesh")], [
            Record("Version", [("I", 232)]),
            Record("Properties70", [], []),
        ]))
        connections.append(Record("C", [("S", "OO"), ("L", geometry), ("L", model)]))
        connections.append(Record("C", [("S", "OO"), ("L", model), ("L", 0)]))
    top = [
        Record("FBXHeaderExtension", [], [Record("FBXHeaderVersion", [("I", 1003)]),
                                          Record("FBXVersion", [("I", version)])]),
        Record("Objects", [], objects),
        Record("Connections", [], connections),
    ]
    write_binary_records(out, version, top, compress)


def main():
    writers = {"obj": write_obj, "fbx": write_fbx, "fbxbin": write_fbx_binary}
    if len(sys.argv) != 5 or sys.argv[1] not in writers:
        sys.exit(__doc__)
    kind, nodes, triangles, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(path, "wb" if kind == "fbxbin" else "w") as out:
        writers[kind](out, nodes, triangles)


if __name__ == "__main__":
    main()
