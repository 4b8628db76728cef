// The model kit: scenes read from the five file formats (node tree, names,
// merged meshes, layer elements, geometric translations), the reader choice,
// the triangulation check, and the in-memory side.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "model_kit.h"
#include "test_support.h"

namespace {

// A scene read from a file, with the manager that owns it.
struct Loaded {
    KFbxSdkManager* manager = KFbxSdkManager::Create();
    // Stays null when Initialize fails, so root() may be called only after initialized has been
    // checked.
    KFbxScene* scene = nullptr;
    bool initialized = false;
    bool imported = false;
    std::string error;
    std::string printed; // what the import wrote to standard output

    // Nodes and meshes taken from the scene go with the manager, so a test must keep its Loaded
    // alive for as long as it uses them.
    ~Loaded() { manager->Destroy(); }
    KFbxNode* root() const { return scene->GetRootNode(); }
};

std::unique_ptr<Loaded> Load(const std::string& path) {
    auto loaded = std::make_unique<Loaded>();
    KFbxImporter* importer = KFbxImporter::Create(loaded->manager, "");
    // The capture spans both Initialize and Import. It has to be ended on every path, which is why
    // a failed Initialize falls through to the code below instead of returning early.
    testing::internal::CaptureStdout();
    loaded->initialized = importer->Initialize(path.c_str(), -1, nullptr);
    if (loaded->initialized) {
        loaded->scene = KFbxScene::Create(loaded->manager, "Scene");
        loaded->imported = importer->Import(loaded->scene);
    }
    loaded->printed = testing::internal::GetCapturedStdout();
    // The reason is copied into the result while the importer still exists, since the importer is
    // destroyed next.
    loaded->error = importer->GetLastErrorString();
    importer->Destroy();
    return loaded;
}

// The tree below a node as the walk prints it: one line per node, a "-" per
// level below the first, " : Mesh" on mesh nodes.
void AppendTree(const KFbxNode& node, int depth, std::string& text) {
    for (int i = 0; i < node.GetChildCount(); ++i) {
        const KFbxNode* child = node.GetChild(i);
        const KFbxNodeAttribute* attribute = child->GetNodeAttribute();
        // The depth is 0 for the root's children, so they get no dash, their children get one, and
        // so on. A node without an attribute is printed as a plain name.
        text += std::string(size_t(depth), '-') + child->GetName();
        if (attribute && attribute->GetAttributeType() == KFbxNodeAttribute::eMesh) text += " : Mesh";
        text += "\n";
        AppendTree(*child, depth + 1, text);
    }
}

// The root itself is not listed. Children follow their parent directly and siblings keep their
// order, so comparing the text checks names, nesting, order and mesh nodes at once.
std::string TreeOf(const KFbxNode& root) {
    std::string text;
    AppendTree(root, 0, text);
    return text;
}

// The node's mesh after triangulation through a geometry converter.
KFbxMesh* TriangulatedMesh(const Loaded& loaded, const std::string& name) {
    KFbxNode* node = FindNode(loaded.root(), name);
    if (!node) return nullptr;
    KFbxGeometryConverter converter(loaded.manager);
    // Null stands for a missing node as well as a failed triangulation. Filling one file mesh
    // empties the one filled before it, so a test must finish with a mesh before asking for
    // another, unless both nodes share it.
    return converter.TriangulateInPlace(node) ? node->GetMesh() : nullptr;
}

// A by-control-point, direct element's values, (x, y, z) or (u, v).
Points NormalsOf(const KFbxMesh& mesh) {
    const KFbxLayerElementNormal* element = mesh.GetLayer(0) ? mesh.GetLayer(0)->GetNormals() : nullptr;
    if (!element) return {};
    // The modes are checked with EXPECT because gtest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(element->GetMappingMode(), KFbxLayerElement::eByControlPoint);
    EXPECT_EQ(element->GetReferenceMode(), KFbxLayerElement::eDirect);
    Points values;
    for (const KFbxVector4& n : element->GetDirectArray().values) values.push_back({n[0], n[1], n[2]});
    return values;
}

Points UVsOf(const KFbxMesh& mesh) {
    const KFbxLayerElementUV* element = mesh.GetElementUV();
    if (!element) return {};
    // The mesh's own UV accessor and the diffuse channel of layer 0 must lead to the same element,
    // not to equal copies.
    EXPECT_EQ(element, mesh.GetLayer(0)->GetUVs(eTextureDiffuse));
    EXPECT_EQ(element->GetMappingMode(), KFbxLayerElement::eByControlPoint);
    EXPECT_EQ(element->GetReferenceMode(), KFbxLayerElement::eDirect);
    Points values;
    for (const KFbxVector2& uv : element->GetDirectArray().values) values.push_back({uv[0], uv[1]});
    return values;
}

std::vector<double> Translation(const KFbxNode& node, int pivotSet) {
    KFbxVector4 t = node.GetGeometricTranslation(pivotSet);
    return {t[0], t[1], t[2], t[3]};
}

// Geometric translations are compared with their fourth component, which is 1 even where no
// translation is set.
const std::vector<double> kNoTranslation = {0, 0, 0, 1};

// --- generated fixtures: binary 3DS and the verbose DXF ---

std::string Le16(unsigned v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
// The low half goes first, so 0x00020001 becomes the bytes 01 00 02 00.
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
std::string Float32(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return Le32(bits);
}
// The size field counts the chunk's own six header bytes: a four-byte body gives 10. Bodies are
// built before they are wrapped, so the sizes of nested chunks add up by themselves.
std::string Chunk(unsigned id, const std::string& body) { return Le16(id) + Le32(uint32_t(6 + body.size())) + body; }

std::string Object3ds(const std::string& name, const std::vector<std::vector<float>>& vertices,
                      const std::vector<std::vector<unsigned>>& faces) {
    // Counts and indices are 16 bits wide, so an object can hold at most 65535 vertices or faces.
    // For "Tri" the vertex chunk is 6 + 2 + 36 = 44 bytes and the face chunk 6 + 2 + 8 = 16.
    std::string vertexList = Le16(unsigned(vertices.size()));
    for (const auto& v : vertices) vertexList += Float32(v[0]) + Float32(v[1]) + Float32(v[2]);
    std::string faceList = Le16(unsigned(faces.size()));
    // A face is four 16-bit words: three vertex indices and a last word left at zero.
    for (const auto& f : faces) faceList += Le16(f[0]) + Le16(f[1]) + Le16(f[2]) + Le16(0);
    std::string trimesh = Chunk(0x4100, Chunk(0x4110, vertexList) + Chunk(0x4120, faceList));
    // The name has no length field; the zero byte after it marks where the nested chunk starts.
    return Chunk(0x4000, name + std::string(1, '\0') + trimesh);
}

// Two objects, a square of two triangles and a triangle, with no keyframer.
std::string TwoObjects3ds() {
    std::string editor = Chunk(0x3D3E, Le32(3)) +
                         Object3ds("Box", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}}) +
                         Object3ds("Tri", {{5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {{0, 1, 2}});
    return Chunk(0x4D4D, Chunk(0x0002, Le32(3)) + Chunk(0x3D3D, editor));
}

// A 3DFACE entity; a fourth corner equal to the third makes a triangle.
std::string DxfFace(const std::string& layer, const std::vector<int>& xy) {
    // The list must hold eight numbers, an x and a y for each of four corners. Corner 3, for
    // example, writes xy[6] under code 13, xy[7] under code 23 and a z of 0 under code 33.
    std::string text = "0\n3DFACE\n8\n" + layer + "\n";
    for (int corner = 0; corner < 4; ++corner) {
        text += std::to_string(10 + corner) + "\n" + std::to_string(xy[size_t(2 * corner)]) + "\n";
        text += std::to_string(20 + corner) + "\n" + std::to_string(xy[size_t(2 * corner + 1)]) + "\n";
        text += std::to_string(30 + corner) + "\n0\n";
    }
    return text;
}

std::string Dxf(const std::string& entities) { return "0\nSECTION\n2\nENTITIES\n" + entities + "0\nENDSEC\n0\nEOF\n"; }

// --- reading each format ---

TEST(ModelKitRead, ObjObjectsAndGroupsBecomeNodesPointsAndLinesAPlainNode) {
    auto loaded = Load(FixturePath("kit_objects.obj"));
    ASSERT_TRUE(loaded->imported) << loaded->error;
    EXPECT_EQ(TreeOf(*loaded->root()), "Quad : Mesh\nParts\nLeft : Mesh\nRight\n");
    EXPECT_EQ(loaded->printed, "");

    // "Left" holds one part per material: merged in order, indices offset. The
    // line's two vertices stay, the line itself is no polygon.
    KFbxMesh* left = TriangulatedMesh(*loaded, "Left");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(ControlPointsOf(*left), (Points{{1, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 1},
                                              {3, 1, 0, 1}, {2, 0, 0, 1}, {3, 1, 0, 1}}));
    // The second part's triangle 0, 1, 2 has become 3, 4, 5, moved on by the first part's three
    // points. The first triangle's points lie on one line, and it is still kept as a polygon.
    EXPECT_EQ(PolygonsOf(*left), (Polygons{{0, 1, 2}, {3, 4, 5}}));
    // The two vertices left from the line, 6 and 7, have zero normals, so there is still one
    // normal per control point.
    Points normals(6, {0, 0, 1});
    normals.resize(8, {0, 0, 0});
    EXPECT_EQ(NormalsOf(*left), normals);
    EXPECT_EQ(UVsOf(*left), (Points{{1, 0}, {0, 0}, {1, 0}, {0, 0}, {1, 0}, {1, 1}, {0, 0}, {0, 0}}));

    // The quad comes back as two triangles over the same control points.
    KFbxMesh* quad = TriangulatedMesh(*loaded, "Quad");
    // Filling "Quad" has emptied the arrays of "Left", so the checks on "Left" had to come first.
    ASSERT_NE(quad, nullptr);
    EXPECT_EQ(ControlPointsOf(*quad), (Points{{0, 0, 0, 1}, {1, 0, 0, 1}, {1, 1, 0, 1}, {0, 1, 0, 1}}));
    EXPECT_EQ(PolygonsOf(*quad), (Polygons{{0, 1, 2}, {0, 2, 3}}));
}

TEST(ModelKitRead, ObjWithOnlyALineAndAPointHasNoMeshNode) {
    auto loaded = Load(FixturePath("kit_lines.obj"));
    ASSERT_TRUE(loaded->imported) << loaded->error;
    EXPECT_EQ(TreeOf(*loaded->root()), "Wire\n");
    // A node without polygons has no attribute at all, rather than an empty mesh.
    EXPECT_EQ(loaded->root()->GetChild(0)->GetNodeAttribute(), nullptr);
}

TEST(ModelKitRead, FbxKeepsTheTreeTheGeometricTranslationAndElementsPerCorner) {
    auto loaded = Load(FixturePath("kit_pivots.fbx"));
    ASSERT_TRUE(loaded->imported) << loaded->error;
    EXPECT_EQ(TreeOf(*loaded->root()), "Panel : Mesh\n-Hinge\n--Flap : Mesh\n");
    EXPECT_EQ(loaded->printed, "");

    KFbxNode* panel = FindNode(loaded->root(), "Panel");
    // The file's geometric translation belongs to pivot set 0, and set 1 keeps the default.
    EXPECT_EQ(Translation(*panel, 0), (std::vector<double>{1.5, -2, 0.25, 1}));
    EXPECT_EQ(Translation(*panel, 1), kNoTranslation);
    // Below a node with a geometric translation, its children have none.
    EXPECT_EQ(Translation(*FindNode(panel, "Hinge"), 0), kNoTranslation);
    EXPECT_EQ(Translation(*FindNode(panel, "Flap"), 0), kNoTranslation);

    // Vertices as stored: neither the node's translation nor the geometric one.
    // The quad's two triangles take the normals (direct) and the UV indices of
    // their corners, by polygon vertex as stored.
    KFbxMesh* mesh = TriangulatedMesh(*loaded, "Panel");
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(ControlPointsOf(*mesh), (Points{{-1, -1, 0, 1}, {1, -1, 0, 1}, {1, 1, 0, 1}, {-1, 1, 0, 1}}));
    EXPECT_EQ(PolygonsOf(*mesh), (Polygons{{0, 1, 2}, {0, 2, 3}}));
    const KFbxLayerElementNormal* normals = mesh->GetLayer(0)->GetNormals();
    ASSERT_NE(normals, nullptr);
    EXPECT_EQ(normals->GetMappingMode(), KFbxLayerElement::eByPolygonVertex);
    EXPECT_EQ(normals->GetReferenceMode(), KFbxLayerElement::eDirect);
    Points normalValues;
    for (const KFbxVector4& n : normals->GetDirectArray().values) normalValues.push_back({n[0], n[1], n[2], n[3]});
    // There is one normal per triangle corner, in the polygon order 0, 1, 2, 0, 2, 3. The shared
    // points 0 and 2 therefore appear twice, and the tilted normals belong to points 1 and 3.
    EXPECT_EQ(normalValues, (Points{{0, 0, 1, 1}, {0, 0.6, 0.8, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0.6, 0, 0.8, 1}}));
    const KFbxLayerElementUV* uvs = mesh->GetElementUV();
    ASSERT_NE(uvs, nullptr);
    EXPECT_EQ(uvs, mesh->GetLayer(0)->GetUVs(eTextureDiffuse));
    EXPECT_EQ(uvs->GetMappingMode(), KFbxLayerElement::eByPolygonVertex);
    EXPECT_EQ(uvs->GetReferenceMode(), KFbxLayerElement::eIndexToDirect);
    // The quad's corners use UV indices 2, 1, 0, 1. Splitting it into 0, 1, 2 and 0, 2, 3 repeats
    // them as 2, 1, 0 and 2, 0, 1, while the direct array keeps its three values.
    EXPECT_EQ(uvs->GetIndexArray().values, (std::vector<int32_t>{2, 1, 0, 2, 0, 1}));
    EXPECT_EQ(uvs->GetDirectArray().GetCount(), 3);

    KFbxMesh* flap = TriangulatedMesh(*loaded, "Flap");
    ASSERT_NE(flap, nullptr);
    EXPECT_EQ(PolygonsOf(*flap), (Polygons{{0, 1, 2}}));
    // A mesh without normals or UVs gets no layer, so GetLayer(0) cannot be relied on for every
    // mesh.
    EXPECT_EQ(flap->GetLayerCount(), 0);
    EXPECT_EQ(flap->GetElementUV(), nullptr);
}

TEST(ModelKitRead, FbxNamesStayExactlyAsStoredAndAnInstancedGeometryIsShared) {
    TempDir dir;
    // In the text below, a negative index ends a polygon and stands for its complement, so 0,1,-3
    // is the triangle 0, 1, 2. Each connection names the child and then its parent, with 0 for the
    // root; geometry 10 is connected to both model 20 and model 22.
    WriteFile(dir / "names.fbx", R"(; FBX 7.4.0 project file
FBXHeaderExtension:  {
	FBXVersion: 7400
}
Objects:  {
	Geometry: 10, "Geometry::Tri", "Mesh" {
		Vertices: *9 {
			a: 0,0,0,1,0,0,0,1,0
		}
		PolygonVertexIndex: *3 {
			a: 0,1,-3
		}
	}
	Model: 20, "Model::", "Mesh" {
		Properties70:  {
			P: "GeometricTranslation", "Vector3D", "Vector", "",3,0,0
		}
	}
	Model: 21, "Model::Twin", "Null" {
	}
	Model: 22, "Model::Twin", "Mesh" {
	}
	Model: 23, "Model::a b", "Null" {
	}
}
Connections:  {
	C: "OO",20,0
	C: "OO",10,20
	C: "OO",21,0
	C: "OO",22,0
	C: "OO",10,22
	C: "OO",23,21
}
)");
    auto loaded = Load(dir / "names.fbx");
    ASSERT_TRUE(loaded->imported) << loaded->error;
    EXPECT_EQ(TreeOf(*loaded->root()), " : Mesh\nTwin\n-a b\nTwin : Mesh\n");
    // The nodes are taken by position because one has an empty name and two are called "Twin".
    KFbxNode* unnamed = loaded->root()->GetChild(0);
    KFbxNode* twin = loaded->root()->GetChild(2);
    EXPECT_EQ(Translation(*unnamed, 0), (std::vector<double>{3, 0, 0, 1}));
    EXPECT_EQ(Translation(*twin, 0), kNoTranslation);
    // The translation belongs to the node and the geometry to both, so the two nodes differ in the
    // first and still point to one mesh object.
    EXPECT_EQ(unnamed->GetMesh(), twin->GetMesh());
}

TEST(ModelKitRead, FbxFacesKeepTheirOrderWhateverTheirMaterials) {
    auto loaded = Load(FixturePath("kit_materials.fbx"));
    ASSERT_TRUE(loaded->imported) << loaded->error;
    KFbxMesh* mesh = TriangulatedMesh(*loaded, "Strip");
    ASSERT_NE(mesh, nullptr);
    Points corners;
    for (const std::vector<int>& polygon : PolygonsOf(*mesh)) {
        // Indices are turned into positions, so the test pins the order of triangles and corners
        // without depending on how the control points are numbered.
        for (int index : polygon) corners.push_back(ControlPointsOf(*mesh)[size_t(index)]);
    }
    EXPECT_EQ(corners, (Points{{0, 0, 0, 1}, {1, 0, 0, 1}, {1, 1, 0, 1}, {1, 0, 0, 1}, {2, 1, 0, 1},
                               {1, 1, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}, {2, 1, 0, 1}}));
}

TEST(ModelKitRead, DaeNodesAreNamedByIdAndAGeometryInstancedTwiceIsOneMesh) {
    auto loaded = Load(FixturePath("kit_instanced.dae"));
    ASSERT_TRUE(loaded->imported) << loaded->error;
    EXPECT_EQ(TreeOf(*loaded->root()), "Group\n-Left : Mesh\n-Right : Mesh\nEmpty\n");
    EXPECT_EQ(loaded->printed, "");

    KFbxNode* left = FindNode(loaded->root(), "Left");
    KFbxNode* right = FindNode(loaded->root(), "Right");
    ASSERT_EQ(left->GetMesh(), right->GetMesh());
    EXPECT_EQ(Translation(*right, 0), kNoTranslation);
    KFbxMesh* mesh = TriangulatedMesh(*loaded, "Left");
    // Triangulating through the other node must fill the same mesh again, not empty it, as the
    // arrays are checked after both calls.
    ASSERT_EQ(TriangulatedMesh(*loaded, "Right"), mesh);
    EXPECT_EQ(ControlPointsOf(*mesh), (Points{{0, 0, 0, 1}, {4, 0, 0, 1}, {0, 2, 0, 1}}));
    EXPECT_EQ(PolygonsOf(*mesh), (Polygons{{0, 1, 2}}));
}

TEST(ModelKitRead, DaeWithoutGeometryGetsNoMadeUpSkeletonMesh) {
    TempDir dir;
    WriteFile(dir / "nodes.dae", R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <library_visual_scenes>
    <visual_scene id="Scene"><node id="Arm"><node id="Hand"/></node></visual_scene>
  </library_visual_scenes>
  <scene><instance_visual_scene url="#Scene"/></scene>
</COLLADA>
)");
    auto loaded = Load(dir / "nodes.dae");
    ASSERT_TRUE(loaded->imported) << loaded->error;
    // Neither line ends in " : Mesh": a document with nodes alone must import, and must not be
    // given geometry to show them.
    EXPECT_EQ(TreeOf(*loaded->root()), "Arm\n-Hand\n");
}

TEST(ModelKitRead, ThreeDsObjectsWithoutAKeyframerGetNumberedNodesAndComputedNormals) {
    TempDir dir;
    WriteFile(dir / "two.3ds", TwoObjects3ds());
    auto loaded = Load(dir / "two.3ds");
    ASSERT_TRUE(loaded->imported) << loaded->error;
    // The nodes are numbered in file order, and the object names "Box" and "Tri" do not appear.
    EXPECT_EQ(TreeOf(*loaded->root()), "3DSMesh_0 : Mesh\n3DSMesh_1 : Mesh\n");
    EXPECT_EQ(loaded->printed, "");

    KFbxMesh* box = TriangulatedMesh(*loaded, "3DSMesh_0");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(PolygonsOf(*box).size(), 2u);
    // The fixture stores no normals. Both triangles lie in the z = 0 plane and run
    // counter-clockwise, so the computed normal is (0, 0, 1) at every point. The expected length
    // comes from the mesh, as the number of control points is not part of this check.
    EXPECT_EQ(NormalsOf(*box), Points(size_t(box->GetControlPointsCount()), {0, 0, 1}));
    KFbxMesh* tri = TriangulatedMesh(*loaded, "3DSMesh_1");
    ASSERT_NE(tri, nullptr);
    EXPECT_EQ(ControlPointsOf(*tri), (Points{{5, 0, 0, 1}, {6, 0, 0, 1}, {5, 1, 0, 1}}));
    EXPECT_EQ(PolygonsOf(*tri), (Polygons{{0, 1, 2}}));
}

TEST(ModelKitRead, DxfGivesOneNodePerLayerAlsoForASingleLayer) {
    TempDir dir;
    WriteFile(dir / "one.dxf", Dxf(DxfFace("Walls", {0, 0, 1, 0, 1, 1, 0, 1}) + DxfFace("Walls", {2, 0, 3, 0, 3, 1, 3, 1})));
    // The two "Floor" faces are separated by a "Roof" face, so the layer has to be gathered across
    // the file rather than from neighbouring entities.
    WriteFile(dir / "two.dxf", Dxf(DxfFace("Floor", {0, 0, 1, 0, 1, 1, 0, 1}) + DxfFace("Roof", {0, 0, 2, 0, 2, 2, 2, 2}) +
                                   DxfFace("Floor", {5, 5, 6, 5, 6, 6, 6, 6})));

    auto one = Load(dir / "one.dxf");
    ASSERT_TRUE(one->imported) << one->error;
    EXPECT_EQ(TreeOf(*one->root()), "Walls : Mesh\n");
    KFbxMesh* walls = TriangulatedMesh(*one, "Walls");
    ASSERT_NE(walls, nullptr);
    // The square gives four points and the triangle three, its repeated fourth corner adding none.
    // The triangle's indices therefore start at 4.
    EXPECT_EQ(ControlPointsOf(*walls), (Points{{0, 0, 0, 1}, {1, 0, 0, 1}, {1, 1, 0, 1}, {0, 1, 0, 1}, {2, 0, 0, 1},
                                               {3, 0, 0, 1}, {3, 1, 0, 1}}));
    EXPECT_EQ(PolygonsOf(*walls), (Polygons{{0, 1, 2}, {0, 2, 3}, {4, 5, 6}}));

    auto two = Load(dir / "two.dxf");
    ASSERT_TRUE(two->imported) << two->error;
    EXPECT_EQ(TreeOf(*two->root()), "Floor : Mesh\nRoof : Mesh\n");
    KFbxMesh* floor = TriangulatedMesh(*two, "Floor");
    ASSERT_NE(floor, nullptr);
    // Two triangles from the square and one from the later face.
    EXPECT_EQ(PolygonsOf(*floor).size(), 3u);
    EXPECT_EQ(one->printed + two->printed, "");
}

// --- reader choice and failures ---

TEST(ModelKitRead, TheReaderIsChosenByTheExtensionAloneWithFbxForAnyOther) {
    struct Case {
        const char* name;
        const char* fixture;
        bool imports;
    };
    const Case cases[] = {
        {"MODEL.OBJ", "kit_lines.obj", true},  // any case
        {"model.stl", "kit_lines.obj", false}, // read as FBX, which it is not
        {"model.fbx", "kit_lines.obj", false},
        {"model", "kit_pivots.fbx", true},
        {"model.stl", "kit_pivots.fbx", true},
        {"model.obj.Fbx", "kit_pivots.fbx", true},
        {"model.dae", "kit_pivots.fbx", false},
        {"scene.DAE", "kit_instanced.dae", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " holding " + c.fixture);
        TempDir dir;
        // The fixture's bytes are stored under the case's name, so content and extension can
        // disagree.
        WriteFile(dir / c.name, ReadFile(FixturePath(c.fixture)));
        auto loaded = Load(dir / c.name);
        // Initialize succeeds even for the mismatched files, as these can be read; the wrong
        // format shows only in Import.
        ASSERT_TRUE(loaded->initialized);
        EXPECT_EQ(loaded->imported, c.imports);
        if (c.imports) {
            EXPECT_NE(loaded->root()->GetChildCount(), 0);
        } else {
            EXPECT_NE(loaded->error, "");
            // The reason must not mention a file name with a second extension added, which the
            // user never gave.
            EXPECT_EQ(loaded->error.find(".stl.fbx"), std::string::npos) << loaded->error;
        }
    }
}

TEST(ModelKitRead, InitializeFailsForAFileThatCannotBeRead) {
    TempDir dir;
    // A folder exists under its path but cannot be read as a file, which a mere test for existence
    // would miss. The empty string in the list covers a path that names nothing.
    std::filesystem::create_directory(dir / "folder.obj");
    for (const std::string& name : {dir / "missing.obj", dir / "folder.obj", std::string()}) {
        SCOPED_TRACE(name);
        auto loaded = Load(name);
        EXPECT_FALSE(loaded->initialized);
        EXPECT_NE(loaded->error, "");
    }
}

// --- triangulation ---

TEST(ModelKitTriangulate, ANodeFailsWhenAnyOfItsPartsLostTriangles) {
    auto loaded = Load(FixturePath("kit_self_intersecting.obj"));
    ASSERT_TRUE(loaded->imported) << loaded->error;
    EXPECT_EQ(TreeOf(*loaded->root()), "Zigzag : Mesh\nFine : Mesh\n");
    KFbxGeometryConverter converter(loaded->manager);
    // The import itself succeeds, and the failure belongs to one node: "Fine" from the same file
    // still triangulates afterwards.
    EXPECT_FALSE(converter.TriangulateInPlace(FindNode(loaded->root(), "Zigzag")));
    EXPECT_TRUE(converter.TriangulateInPlace(FindNode(loaded->root(), "Fine")));
}

TEST(ModelKitTriangulate, OnlyTheLastTriangulatedFileMeshHoldsItsArrays) {
    auto loaded = Load(FixturePath("kit_objects.obj"));
    ASSERT_TRUE(loaded->imported) << loaded->error;
    KFbxNode* quad = FindNode(loaded->root(), "Quad");
    KFbxNode* left = FindNode(loaded->root(), "Left");
    EXPECT_EQ(quad->GetMesh()->GetControlPointsCount(), 0); // nothing filled by the import

    KFbxGeometryConverter converter(loaded->manager);
    ASSERT_TRUE(converter.TriangulateInPlace(quad));
    ASSERT_TRUE(converter.TriangulateInPlace(left));
    // The node keeps its mesh object, but points, polygons and layers are all gone. Code that
    // still needs the earlier mesh's data must copy it or triangulate that node again.
    EXPECT_EQ(quad->GetMesh()->GetControlPointsCount(), 0);
    EXPECT_EQ(quad->GetMesh()->GetPolygonCount(), 0);
    EXPECT_EQ(quad->GetMesh()->GetLayerCount(), 0);
    // Three points from each of the two parts and two from the line.
    EXPECT_EQ(left->GetMesh()->GetControlPointsCount(), 8);

    ASSERT_TRUE(converter.TriangulateInPlace(quad)); // filled again when asked
    EXPECT_EQ(PolygonsOf(*quad->GetMesh()), (Polygons{{0, 1, 2}, {0, 2, 3}}));
    EXPECT_EQ(left->GetMesh()->GetControlPointsCount(), 0);
}

TEST(ModelKitTriangulate, InMemoryMeshesAreTakenAsTheyStand) {
    KFbxSdkManager* manager = KFbxSdkManager::Create();
    KFbxScene* scene = KFbxScene::Create(manager, "Scene");
    KFbxNode* plain = scene->CreateNode("plain");
    KFbxNode* quad = scene->CreateNode("quad");
    KFbxNode* broken = scene->CreateNode("broken");
    KFbxMesh* quadMesh = scene->CreateMesh();
    // The points keep their default coordinates; four are enough for the polygon's indices 0 to 3
    // to be valid.
    quadMesh->controlPoints.resize(4);
    quadMesh->AddPolygon({0, 1, 2, 3});
    quad->attribute = quadMesh;
    broken->attribute = scene->CreateMesh();
    // This flag makes the converter report failure for a mesh that did not come from a file.
    broken->GetMesh()->triangulationFails = true;

    KFbxGeometryConverter converter(manager);
    // A null node and a node without a mesh are answered with false, so callers need no check of
    // their own first.
    EXPECT_FALSE(converter.TriangulateInPlace(nullptr));
    EXPECT_FALSE(converter.TriangulateInPlace(plain));
    EXPECT_FALSE(converter.TriangulateInPlace(broken));
    EXPECT_TRUE(converter.TriangulateInPlace(quad));
    // Success leaves the four-cornered polygon whole, unlike the quad from a file, which comes
    // back as two triangles. A true result therefore does not promise triangles for a mesh built
    // in memory.
    EXPECT_EQ(PolygonsOf(*quadMesh), (Polygons{{0, 1, 2, 3}}));
    manager->Destroy();
}

} // namespace
