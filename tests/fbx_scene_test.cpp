// The FBX element tree into the kit's scene: the node tree of 7.x and 6.x
// files (connections, names, attributes, the rules for duplicates, cycles and
// depth), meshes and their layer elements as stored, geometric translations,
// the lazy, triangulated fill, and the refusals of damaged files. Scenes are
// built as element trees in memory and imported directly; written by the test
// writer in every encoding, they must give the same scene through the kit, and
// the converter must turn them into the lists their data gives.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "converter.h"
#include "fbx_writer.h"
#include "model_kit_readers.h"
#include "test_support.h"
#include "vertex_run.h"

namespace {

// --- element trees in memory ---

FbxProperty Int(int64_t value) {
    // Each of these helpers sets the type code and the one value field that goes with it, leaving
    // the other fields at their defaults. Scalars use the 64-bit code whatever the value, so
    // negative ids such as -5 and versions go through the same path.
    FbxProperty p;
    p.code = 'L';
    p.integer = value;
    return p;
}

FbxProperty Real(double value) {
    FbxProperty p;
    p.code = 'D';
    p.real = value;
    return p;
}

FbxProperty Str(const std::string& text) {
    FbxProperty p;
    p.code = 'S';
    p.text = text;
    return p;
}

FbxProperty Reals(const std::vector<double>& values) {
    FbxProperty p;
    p.code = 'd';
    p.reals = values;
    return p;
}

// An integer array; 'i' (32-bit) unless a value needs 'l'.
FbxProperty Ints(const std::vector<int64_t>& values, char code = 'i') {
    // The code is taken from the caller and not worked out from the values. A test that stores
    // something like 1 << 40 has to pass 'l' itself, as the index tests below do.
    FbxProperty p;
    p.code = code;
    p.integers = values;
    return p;
}

// Properties and children are taken by value and moved in, so a whole tree can be written as one
// nested expression. The innermost elements are built first.
FbxElement E(const std::string& name, std::vector<FbxProperty> properties = {}, std::vector<FbxElement> children = {}) {
    FbxElement e;
    e.name = name;
    e.properties = std::move(properties);
    e.children = std::move(children);
    return e;
}

using Elements = std::vector<FbxElement>;

// The version is stored twice, in the document and in its FBXVersion field, and WithVersion has to
// change both to keep them in step. Elements passed as `before` land between the header and
// Objects, which is where the Definitions of the property templates go.
FbxDocument Doc(uint32_t version, Elements objects, Elements connections, Elements before = {}) {
    FbxDocument doc;
    doc.version = version;
    doc.root.children.push_back(E("FBXHeaderExtension", {}, {E("FBXVersion", {Int(version)})}));
    for (FbxElement& e : before) doc.root.children.push_back(std::move(e));
    doc.root.children.push_back(E("Objects", {}, std::move(objects)));
    doc.root.children.push_back(E("Connections", {}, std::move(connections)));
    return doc;
}

// 7.x objects and connections.
FbxElement Model7(int64_t id, const std::string& storedName, Elements children = {}) {
    // The third property says "Null", yet these nodes get no attribute from it: in 7.x the
    // attribute comes from a connected object. That is why the expected trees show a plain "Body"
    // without brackets unless a geometry or attribute is connected.
    return E("Model", {Int(id), Str(storedName), Str("Null")}, std::move(children));
}
FbxElement Attribute7(int64_t id, const std::string& type) {
    // The last property is the type text that decides the attribute. The name holds just the class
    // prefix, because the tree tests look at nodes and not at attribute names.
    return E("NodeAttribute", {Int(id), Str("NodeAttribute::"), Str(type)});
}
FbxElement Geometry7(int64_t id, Elements children, const std::string& type = "Mesh") {
    return E("Geometry", {Int(id), Str("Geometry::"), Str(type)}, std::move(children));
}
FbxElement C(int64_t child, int64_t parent, const std::string& kind = "OO") {
    // The child comes before the parent, and parent 0 stands for the scene's root. C(2, 1)
    // therefore hangs object 2 below object 1. The kind is given last here but stored first.
    return E("C", {Str(kind), Int(child), Int(parent)});
}

// A name in the binary form, "Name\0\x01Class".
std::string Binary(const std::string& name, const std::string& objectClass = "Model") {
    // The length of 2 is needed: built from the bare literal, the string would end at the NUL byte
    // and lose the separator altogether.
    return name + std::string("\0\x01", 2) + objectClass;
}

// 6.x objects and connections.
FbxElement Model6(const std::string& storedName, const std::string& type, Elements children = {}) {
    // There is no id in this layout. The stored name is the key that connections refer to, so two
    // Models of the same name compete for it.
    return E("Model", {Str(storedName), Str(type)}, std::move(children));
}
FbxElement Connect(const std::string& child, const std::string& parent, const std::string& kind = "OO") {
    // Both ends are names, in either the "Model::Name" or the binary form; the two ends of one
    // connection need not use the same form.
    return E("Connect", {Str(kind), Str(child), Str(parent)});
}

// Mesh elements.
FbxElement Vertices(const std::vector<double>& values) { return E("Vertices", {Reals(values)}); }
FbxElement PolygonVertexIndex(const std::vector<int64_t>& values, char code = 'i') {
    return E("PolygonVertexIndex", {Ints(values, code)});
}
// The last corner of a polygon is stored as its index's bitwise complement, -(index) - 1, so -3
// stands for corner 2 and {0, 1, -3} is the single triangle 0, 1, 2. A test reading -3 as an
// ordinary index would miscount the polygons.
const Elements kTriangle = {Vertices({0, 0, 0, 1, 0, 0, 0, 1, 0}), PolygonVertexIndex({0, 1, -3})};

// A layer element: its type's name, mapping and reference texts (empty:
// absent) and its arrays.
FbxElement LayerElement(const std::string& type, const std::string& mapping, const std::string& reference,
                        Elements arrays) {
    // An empty text leaves its child out instead of writing an empty one, which lets tests cover
    // files that lack the field. The stored number is 0 for each element made here, so when a mesh
    // has several of one type they are told apart by their order in the geometry.
    Elements children = {E("Version", {Int(101)})};
    if (!mapping.empty()) children.push_back(E("MappingInformationType", {Str(mapping)}));
    if (!reference.empty()) children.push_back(E("ReferenceInformationType", {Str(reference)}));
    for (FbxElement& a : arrays) children.push_back(std::move(a));
    return E(type, {Int(0)}, std::move(children));
}

// `Layer: n` placing elements given as (type, typed index).
FbxElement Layer(int64_t n, const std::vector<std::pair<std::string, int64_t>>& entries) {
    // The entries keep the order they are given in. That matters when one layer names two elements
    // of a type, because the first of them is the one used.
    Elements children = {E("Version", {Int(100)})};
    for (const auto& [type, index] : entries) {
        children.push_back(E("LayerElement", {}, {E("Type", {Str(type)}), E("TypedIndex", {Int(index)})}));
    }
    return E("Layer", {Int(n)}, std::move(children));
}

// A 7.x scene of one mesh node "M" with the given geometry children.
FbxDocument MeshScene7(Elements geometry, Elements modelChildren = {}, uint32_t version = 7400) {
    // Geometry 10 hangs on Model 20, and Model 20 on the root. The model's children carry its
    // properties, such as the geometric translation, while the mesh arrays stay in the geometry.
    return Doc(version, {Geometry7(10, std::move(geometry)), Model7(20, "Model::M", std::move(modelChildren))},
               {C(20, 0), C(10, 20)});
}

// --- importing ---

struct Imported {
    // The manager has to be declared before the scene, since members are initialised in order of
    // declaration and the scene is created from the manager.
    KFbxSdkManager* manager = KFbxSdkManager::Create();
    KFbxScene* scene = KFbxScene::Create(manager, "Scene");
    bool ok = false;
    std::string error;

    // Nodes and meshes taken from the scene are to be used while this object lives. It is passed
    // around in a unique_ptr because a plain copy would call Destroy twice on the same manager.
    ~Imported() { manager->Destroy(); }
    KFbxNode* root() const { return scene->GetRootNode(); }
};

// Success is recorded and not asserted, so tests of refused documents can look at the error and at
// the scene left behind. The caller's document stays usable, and the encoding tests import the
// same one again.
std::unique_ptr<Imported> Import(const FbxDocument& doc) {
    auto imported = std::make_unique<Imported>();
    imported->ok = ImportFbxDocument(doc, imported->scene, &imported->error);
    return imported;
}

// The tree as lines "name" with "-" per level, and the attribute type in
// brackets where there is one ("[4]" for a mesh).
void AppendTree(const KFbxNode& node, int depth, std::string& text) {
    // Parents are written before their children and siblings in stored order, so the text pins
    // nesting as well as order. A mesh "Leaf" two levels below a top node gives "--Leaf [4]".
    for (int i = 0; i < node.GetChildCount(); ++i) {
        const KFbxNode* child = node.GetChild(i);
        text += std::string(size_t(depth), '-') + child->GetName();
        // A node without an attribute gets no brackets at all, which differs from "[0]", an
        // attribute of an unidentified type.
        if (const KFbxNodeAttribute* a = child->GetNodeAttribute()) text += " [" + std::to_string(a->GetAttributeType()) + "]";
        text += "\n";
        AppendTree(*child, depth + 1, text);
    }
}

std::string TreeOf(const Imported& imported) {
    std::string text;
    AppendTree(*imported.root(), 0, text);
    return text;
}

// The node's mesh, filled by a geometry converter; null when that fails.
KFbxMesh* Filled(const Imported& imported, KFbxNode* node) {
    // Triangulating has to come before the arrays are read: GetMesh already gives a mesh after the
    // import, but its arrays are still empty. The result holds data until another mesh of the
    // scene is filled, so finish reading one mesh before asking for the next. Calling it again for
    // the same node is fine.
    KFbxGeometryConverter converter(imported.manager);
    return node && converter.TriangulateInPlace(node) ? node->GetMesh() : nullptr;
}
KFbxMesh* Filled(const Imported& imported, const std::string& name) {
    return Filled(imported, FindNode(imported.root(), name));
}

Points ValuesOf(const KFbxLayerElementNormal& e) {
    Points values;
    // The fourth component is kept in the comparison. Stored normals have three values and come
    // back with 1 as the fourth, while corners without a stored normal come back as four zeros.
    for (const KFbxVector4& n : e.GetDirectArray().values) values.push_back({n[0], n[1], n[2], n[3]});
    return values;
}
Points ValuesOf(const KFbxLayerElementUV& e) {
    Points values;
    for (const KFbxVector2& uv : e.GetDirectArray().values) values.push_back({uv[0], uv[1]});
    return values;
}

std::vector<double> Translation(const KFbxNode& node) {
    // Four components are returned although files store three; the tests expect 1 in the last
    // place, also for a node with no translation of its own.
    KFbxVector4 t = node.GetGeometricTranslation(0);
    return {t[0], t[1], t[2], t[3]};
}

// --- the node tree ---

TEST(FbxSceneTree, SevenXNodesNestInConnectionOrderAndAGeometryOfSeveralModelsIsOneMesh) {
    // Objects listed in another order than their connections; the children of
    // a node come in the order of the connections.
    for (uint32_t version : {7100u, 7400u, 7500u, 8000u}) {
        SCOPED_TRACE(version);
        // Traced by hand: the root gets 1 and then -5, Body gets 4 before 2 although Arm is listed
        // before Copy among the objects, and Leaf goes below Arm. Geometry 100 is connected to
        // both 3 and 4, which gives the two "[4]" marks. The id -5 shows that ids are signed.
        auto imported = Import(Doc(version,
                                   {Model7(3, "Model::Leaf"), Model7(2, "Model::Arm"), Model7(1, "Model::Body"),
                                    Geometry7(100, kTriangle), Model7(4, "Model::Copy"), Model7(-5, "Model::Neg")},
                                   {C(1, 0), C(-5, 0), C(4, 1), C(2, 1), C(3, 2), C(100, 3), C(100, 4)}));
        ASSERT_TRUE(imported->ok) << imported->error;
        EXPECT_EQ(TreeOf(*imported), "Body\n-Copy [4]\n-Arm\n--Leaf [4]\nNeg\n");
        KFbxNode* leaf = FindNode(imported->root(), "Leaf");
        KFbxNode* copy = FindNode(imported->root(), "Copy");
        ASSERT_NE(leaf->GetMesh(), nullptr);
        // The two nodes share one mesh object, not two equal ones. Filling it through Copy must
        // therefore also serve Leaf, which the second Filled call checks by comparing pointers.
        EXPECT_EQ(leaf->GetMesh(), copy->GetMesh());
        KFbxMesh* mesh = Filled(*imported, copy);
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(Filled(*imported, leaf), mesh);
        EXPECT_EQ(PolygonsOf(*mesh), (Polygons{{0, 1, 2}}));
    }
}

TEST(FbxSceneTree, FirstDefinitionAndFirstParentWinAndOnlyObjectConnectionsMakeTheTree) {
    // The three property connections come first on purpose: if one of them counted, B would take A
    // as its first parent and be printed below it. Id 7 is defined first as a material, so the
    // later Model 7 is no node either. Model 4 has a parent with a body, but that parent hangs on
    // the undefined 999, so neither reaches the root.
    auto imported = Import(Doc(7400,
                               {Model7(1, "Model::A"), Model7(2, "Model::B"), Model7(1, "Model::A again"),
                                E("Material", {Int(7), Str("Material::m"), Str("")}), Model7(7, "Model::Not a model"),
                                Model7(3, "Model::Orphan"), Model7(4, "Model::Below orphan")},
                               {
                                   C(2, 1, "OP"), C(2, 1, "PO"), C(2, 1, "PP"), // not the tree
                                   C(1, 0), C(2, 0), C(1, 2),                   // A's second parent
                                   C(7, 1),                                     // a material is no node
                                   C(3, 999), C(4, 3),                          // 999 has no body
                                   C(555, 1), C(1, 777),                        // bodiless ends
                               }));
    ASSERT_TRUE(imported->ok) << imported->error;
    EXPECT_EQ(TreeOf(*imported), "A\nB\n");
}

TEST(FbxSceneTree, AttributesComeFromTheConnectedObjectOrTheSixXModelType) {
    struct Case {
        const char* what;
        FbxElement object; // connected to the Model (7.x)
        // Kept as an int and not as the enum, so that -1 can stand for "no attribute" beside the
        // real types.
        int type;          // -1: no attribute
    };
    const Case cases[] = {
        {"Null", Attribute7(9, "Null"), KFbxNodeAttribute::eNull},
        {"LimbNode", Attribute7(9, "LimbNode"), KFbxNodeAttribute::eSkeleton},
        {"Camera", Attribute7(9, "Camera"), KFbxNodeAttribute::eCamera},
        {"Light", Attribute7(9, "Light"), KFbxNodeAttribute::eLight},
        {"Marker", Attribute7(9, "Marker"), KFbxNodeAttribute::eMarker},
        {"unknown", Attribute7(9, "Gizmo"), KFbxNodeAttribute::eUnidentified},
        {"nurbs curve geometry", Geometry7(9, {}, "NurbsCurve"), KFbxNodeAttribute::eNurbsCurve},
        {"unknown geometry", Geometry7(9, {}, "Blob"), KFbxNodeAttribute::eUnidentified},
        {"mesh geometry", Geometry7(9, {}), KFbxNodeAttribute::eMesh},
        {"a material", E("Material", {Int(9), Str("Material::"), Str("")}), -1},
    };
    // Each round connects a single object, id 9, to a single Model, so the node's attribute can
    // have come from that object alone. The material case shows that a connection by itself makes
    // no attribute.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto imported = Import(Doc(7400, {Model7(1, "Model::N"), c.object}, {C(1, 0), C(9, 1)}));
        ASSERT_TRUE(imported->ok) << imported->error;
        const KFbxNodeAttribute* attribute = imported->root()->GetChild(0)->GetNodeAttribute();
        EXPECT_EQ(attribute ? attribute->GetAttributeType() : -1, c.type);
        // GetMesh must give a mesh for the mesh geometry and null for the rest, including the
        // other geometry types.
        EXPECT_EQ(imported->root()->GetChild(0)->GetMesh() != nullptr, c.type == KFbxNodeAttribute::eMesh);
    }

    // 6.x: the Model's own type; a mesh's geometry is inside the Model.
    auto six = Import(Doc(6100,
                          {Model6("Model::Box", "Mesh", kTriangle), Model6("Model::Bone", "Limb"),
                           Model6("Model::Cam", "Camera"), Model6("Model::Goal", "IKEffector"),
                           Model6("Model::Odd", "Gizmo"), Model6("Model::Bare", "")},
                          {Connect("Model::Box", "Model::Scene"), Connect("Model::Bone", "Model::Scene"),
                           Connect("Model::Cam", "Model::Scene"), Connect("Model::Goal", "Model::Scene"),
                           Connect("Model::Odd", "Model::Scene"), Connect("Model::Bare", "Model::Scene")}));
    ASSERT_TRUE(six->ok) << six->error;
    // "Limb" reads as a skeleton here just as "LimbNode" does in 7.x. An unknown type such as
    // "Gizmo" still gives an attribute, the unidentified [0], while an empty type gives none.
    EXPECT_EQ(TreeOf(*six), "Box [4]\nBone [3]\nCam [7]\nGoal [2]\nOdd [0]\nBare\n");
    KFbxMesh* box = Filled(*six, "Box");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(ControlPointsOf(*box), (Points{{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}}));
}

TEST(FbxSceneTree, NamesAreKeptExactlyInEitherFormUpToANulByte) {
    struct Case {
        std::string stored;
        std::string name;
    };
    // The class prefix is removed once, so "Model::a::b" keeps "a::b", and a name without a prefix
    // is kept whole. Spaces, quotes and UTF-8 bytes pass unchanged. The case with the NUL byte
    // needs its length of 12 (7 for the prefix, 2, 1 and 2), or the literal would already end at
    // the NUL before reaching the reader.
    const Case cases[] = {
        {"Model::Cube", "Cube"},
        {Binary("Cube"), "Cube"},
        {"Model::", ""},
        {Binary(""), ""},
        {"Model::two  words ", "two  words "},
        {"Model::W\xC3\xBCrfel \xE2\x9C\x93", "W\xC3\xBCrfel \xE2\x9C\x93"},
        {"Model::a::b", "a::b"},
        {"Model::say \"hi\"", "say \"hi\""},
        {std::string("Model::ab\0cd", 12), "ab"},
        {"Plain", "Plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two Models with different ids and the same name must give two nodes, so names are not
        // keys in 7.x.
        auto seven = Import(Doc(7400, {Model7(1, c.stored), Model7(2, c.stored)}, {C(1, 0), C(2, 0)}));
        ASSERT_TRUE(seven->ok) << seven->error;
        EXPECT_EQ(TreeOf(*seven), c.name + "\n" + c.name + "\n"); // duplicates stay
        // In 6.x the stored name is itself the key. Using it unchanged at both ends also proves
        // that empty and cut names can still be connected.
        auto six = Import(Doc(6100, {Model6(c.stored, "Null")}, {Connect(c.stored, "Model::Scene")}));
        ASSERT_TRUE(six->ok) << six->error;
        EXPECT_EQ(TreeOf(*six), c.name + " [1]\n");
        EXPECT_EQ(six->root()->GetChild(0)->name, c.name); // the kit's string too, not only its C string
    }
}

TEST(FbxSceneTree, SixXConnectsByNameToTheSceneInEitherFormAndSkipsBodilessRelations) {
    // Property connections would change the tree if they counted: Arm would go to the scene, Hand
    // below Body, and Body below its own descendant. Of Hand's two object connections the first,
    // to Arm, wins. Arm stays "[1]" although it contains a triangle, since the Model's type
    // decides and not its contents.
    const std::string binaryArm = Binary("Arm"), binaryScene = Binary("Scene");
    FbxDocument doc = Doc(6100,
                          {Model6("Model::Body", "Null"), Model6(binaryArm, "Null", kTriangle),
                           Model6("Model::Body", "Mesh", kTriangle), // a name defined twice: the first is the object
                           Model6("Model::Hand", "Mesh", kTriangle), E("Material", {Str("Material::Skin"), Str("")})},
                          {Connect("Model::Arm", "Model::Scene", "OP"), Connect("Model::Hand", "Model::Body", "PO"),
                           Connect("Model::Body", binaryScene), Connect("Model::Arm", "Model::Body"),
                           Connect(Binary("Hand"), binaryArm), Connect("Model::Hand", "Model::Scene"),
                           Connect("Material::Skin", "Model::Hand"), Connect("Model::Ghost", "Model::Scene"),
                           Connect("Model::Body", "Model::Hand", "OP")});
    // Blender lists bodiless Models again after the objects.
    doc.root.children.push_back(E("Relations", {}, {Model6("Model::Ghost", "Mesh"), Model6("Model::Body", "Mesh")}));
    // The entries under Relations must neither create a node (Ghost) nor change the type of one
    // that has a body. Body stays "[1]" although the relation and a second definition call it a
    // mesh.
    auto imported = Import(doc);
    ASSERT_TRUE(imported->ok) << imported->error;
    EXPECT_EQ(TreeOf(*imported), "Body [1]\n-Arm [1]\n--Hand [4]\n");
}

TEST(FbxSceneTree, CyclesAndTreesDeeperThanTenThousandLevelsAreRefused) {
    struct Case {
        const char* what;
        FbxDocument doc;
    };
    // In the first case C(1, 0) comes too late: A already has B as its parent, so A, B and C form
    // a ring that never reaches the root. The second case has a sound node beside the ring, so a
    // reader that only walked down from the root would not notice the cycle.
    Case cases[] = {
        {"7.x cycle below the root", Doc(7400, {Model7(1, "Model::A"), Model7(2, "Model::B"), Model7(3, "Model::C")},
                                         {C(1, 2), C(2, 3), C(3, 1), C(1, 0)})},
        {"7.x cycle away from the root", Doc(7400, {Model7(1, "Model::A"), Model7(2, "Model::B"), Model7(3, "Model::C")},
                                             {C(1, 0), C(2, 3), C(3, 2)})},
        {"7.x self", Doc(7400, {Model7(1, "Model::A")}, {C(1, 1)})},
        {"6.x cycle", Doc(6100, {Model6("Model::A", "Null"), Model6("Model::B", "Null")},
                          {Connect("Model::A", "Model::B"), Connect("Model::B", "Model::A")})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto imported = Import(c.doc);
        EXPECT_FALSE(imported->ok);
        EXPECT_NE(imported->error.find("cycle"), std::string::npos) << imported->error;
        // A refusal leaves no partial tree, not even the sound node A of the second case.
        EXPECT_EQ(imported->root()->GetChildCount(), 0);
    }

    // A chain of 10,000 levels reads; one more is refused.
    for (int levels : {10000, 10001}) {
        // Model i hangs on i - 1 and the first on the root's id 0, so the number of models equals
        // the depth. The two runs differ by one level and so pin the limit from both sides.
        Elements objects, connections;
        for (int i = 1; i <= levels; ++i) {
            objects.push_back(Model7(i, "Model::n"));
            connections.push_back(C(i, i - 1));
        }
        auto imported = Import(Doc(7400, std::move(objects), std::move(connections)));
        EXPECT_EQ(imported->ok, levels == 10000) << levels << ": " << imported->error;
        if (imported->ok) {
            // Passing true counts the descendants at each level, not just the direct children. A
            // root with one child must report the full 10,000.
            EXPECT_EQ(imported->root()->GetChildCount(true), levels);
        }
    }
}

// --- meshes as stored ---

TEST(FbxSceneMesh, ControlPointsAndPolygonsAreKeptAsStored) {
    // Values that single precision would spoil: the large one has more digits than a float keeps,
    // and the tiny one would become zero.
    const double big = 123456789.123456789, tiny = 3.0e-300;
    // The 17 values make five points, and the remaining two are dropped. The entries read as 0 1
    // 3, then 1 99 4 0, then 3 0 and two corners beyond 32 bits, then 4 1 without an end mark. The
    // two quads each fan into two triangles, and the unfinished last polygon stays a line.
    auto imported = Import(MeshScene7(
        {Vertices({0.1, -0.2, 0.3, big, tiny, -7.5, 100, 200, 300, 1, 2, 3, 4, 5, 6, 9, 9}), // 100.. unused; 9, 9 partial
         PolygonVertexIndex({0, 1, -4, 1, 99, 4, -1, 3, 0, int64_t(1) << 40, -(int64_t(1) << 40), 4, 1},
                            'l')})); // the last polygon has no end mark
    ASSERT_TRUE(imported->ok) << imported->error;
    KFbxMesh* mesh = Filled(*imported, "M");
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(ControlPointsOf(*mesh),
              (Points{{0.1, -0.2, 0.3, 1}, {big, tiny, -7.5, 1}, {100, 200, 300, 1}, {1, 2, 3, 1}, {4, 5, 6, 1}}));
    // Indices outside the control points stay as they are (the export skips
    // them); those beyond 32 bits become some index outside them, shown as -1.
    // Quads with such corners fan from their first corner.
    Polygons polygons = PolygonsOf(*mesh);
    for (std::vector<int>& polygon : polygons) {
        // The valid indices 0 to 4 and the stored 99 are left alone, and anything else is turned
        // into -1. The test thereby fixes that oversized indices fall outside the control points
        // without fixing which value they take.
        for (int& index : polygon) index = index == 99 || (index >= 0 && index < 5) ? index : -1;
    }
    EXPECT_EQ(polygons, (Polygons{{0, 1, 3}, {1, 99, 4}, {1, 4, 0}, {3, 0, -1}, {3, -1, -1}, {4, 1}}));
}

TEST(FbxSceneMesh, MeshesWithoutPolygonsOrWithOnlyPointsAndLinesStayMeshNodes) {
    struct Case {
        const char* what;
        Elements geometry;
        size_t points;
        Polygons polygons;
    };
    const Case cases[] = {
        {"nothing", {}, 0, {}},
        {"no polygons", {Vertices({1, 2, 3, 4, 5, 6})}, 2, {}},
        {"no vertices", {PolygonVertexIndex({0, 1, -3})}, 0, {{0, 1, 2}}},
        {"points and lines", {Vertices({1, 2, 3, 4, 5, 6}), PolygonVertexIndex({-1, 0, -2, 1})}, 2, {{0}, {0, 1}, {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto imported = Import(MeshScene7(c.geometry));
        ASSERT_TRUE(imported->ok) << imported->error;
        // The node is a mesh node even when the geometry has no children at all, so its attribute
        // does not depend on the arrays being there.
        EXPECT_EQ(TreeOf(*imported), "M [4]\n");
        KFbxMesh* mesh = Filled(*imported, "M");
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(ControlPointsOf(*mesh).size(), c.points);
        EXPECT_EQ(PolygonsOf(*mesh), c.polygons);
    }
}

TEST(FbxSceneMesh, EntriesThatAreNearlyWholeTrianglesKeepTheirPolygons) {
    // Runs of whole triangles are copied apart from other polygons: every
    // third entry, and only those, must end a polygon. Entries and indices
    // are narrowed to 32 bits four at a time on the vector paths.
    const int64_t far = int64_t(1) << 40, top = INT32_MAX, bottom = INT32_MIN;
    struct Case {
        const char* what;
        std::vector<int64_t> entries;
        Polygons polygons;
    };
    // Narrowing applies to the decoded corner. The end mark INT32_MIN decodes to INT32_MAX and is
    // kept, but one less decodes to 2 to the power 31, which no longer fits and becomes -1. The
    // line and point cases have a number of entries divisible by three, so the count alone must
    // not make them pass for triangles.
    const Case cases[] = {
        {"triangles", {0, 1, -3, 2, 1, -1}, {{0, 1, 2}, {2, 1, 0}}},
        {"corners beyond 32 bits",
         {far, 1, -3, 2, top + 1, -far, top, 0, bottom, 1, top, bottom - 1, 1, 2, -1},
         {{-1, 1, 2}, {2, -1, -1}, {INT32_MAX, 0, INT32_MAX}, {1, INT32_MAX, -1}, {1, 2, 0}}},
        {"no end mark on the last", {0, 1, -3, 2, 1, 0}, {{0, 1, 2}, {2, 1, 0}}},
        {"a line and a point", {0, -2, -1}, {{0, 1}, {0}}},
        {"a point and a line", {-1, 0, -2}, {{0}, {0, 1}}},
        {"three lines", {0, -2, 1, -3, 2, -1}, {{0, 1}, {1, 2}, {2, 0}}},
    };
    // Plain indices have no end mark, so both ends of the 32-bit range are kept as they are and
    // values just past either end become -1. Nine values are more than two groups of four, so the
    // leftover after the groups is covered as well.
    const std::vector<int64_t> uvIndex = {0, far, -far, top, top + 1, bottom, bottom - 1, 1, -1};
    // The chosen path outlives a single import, so the one in use is remembered here and put back
    // after the loops.
    const VectorPath saved = ActiveVectorPath();
    for (VectorPath path : {VectorPath::Scalar, VectorPath::Sse2, VectorPath::Avx2}) {
        // A path that cannot be forced on this machine is skipped and does not count as a failure.
        if (!ForceVectorPath(path)) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " on " + VectorPathName(path));
            Elements geometry = {Vertices({0, 0, 0, 1, 0, 0, 0, 1, 0}), PolygonVertexIndex(c.entries, 'l')};
            geometry.push_back(LayerElement("LayerElementUV", "ByPolygonVertex", "IndexToDirect",
                                            {E("UV", {Reals({0, 0})}), E("UVIndex", {Ints(uvIndex, 'l')})}));
            auto imported = Import(MeshScene7(geometry));
            ASSERT_TRUE(imported->ok) << imported->error;
            KFbxMesh* mesh = Filled(*imported, "M");
            ASSERT_NE(mesh, nullptr);
            EXPECT_EQ(PolygonsOf(*mesh), c.polygons);
            const KFbxLayerElementUV* uvs = mesh->GetLayer(0)->GetUVs(eTextureDiffuse);
            ASSERT_NE(uvs, nullptr);
            // The test holds when the entries form whole triangles: 2 polygons and 6 entries, or 5
            // and 15. The UV index array then keeps its nine stored values whatever the number of
            // corners. With lines or points the counts differ, for example 2 polygons against 3
            // entries, and this comparison is left out.
            if (c.polygons.size() * 3 == c.entries.size()) { // copied as stored, not laid out per corner
                EXPECT_EQ(uvs->GetIndexArray().values,
                          (std::vector<int32_t>{0, -1, -1, INT32_MAX, -1, INT32_MIN, -1, 1, -1}));
            }
        }
    }
    ForceVectorPath(saved);
}

TEST(FbxSceneMesh, LayerElementModesAndArraysAreKeptAsStored) {
    struct Case {
        const char* mapping;
        const char* reference;
        int mappingMode;
        int referenceMode;
    };
    // Two spellings lead to the control point mode, and "Index" stays a mode of its own beside
    // "IndexToDirect". A missing reference reads as direct and a missing mapping as none.
    const Case cases[] = {
        {"ByVertice", "Direct", KFbxLayerElement::eByControlPoint, KFbxLayerElement::eDirect},
        {"ByVertex", "IndexToDirect", KFbxLayerElement::eByControlPoint, KFbxLayerElement::eIndexToDirect},
        {"ByPolygonVertex", "Index", KFbxLayerElement::eByPolygonVertex, KFbxLayerElement::eIndex},
        {"ByPolygon", "", KFbxLayerElement::eByPolygon, KFbxLayerElement::eDirect},
        {"ByEdge", "Direct", KFbxLayerElement::eByEdge, KFbxLayerElement::eDirect},
        {"AllSame", "Direct", KFbxLayerElement::eAllSame, KFbxLayerElement::eDirect},
        {"NoMappingInformation", "Direct", KFbxLayerElement::eNone, KFbxLayerElement::eDirect},
        {"", "", KFbxLayerElement::eNone, KFbxLayerElement::eDirect},
    };
    const double third = 1.0 / 3.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mapping) + "/" + c.reference);
        Elements geometry = kTriangle;
        // Seven values make two whole normals and the rest is dropped. The index array
        // deliberately has four entries for three corners, among them 5 and -1, which point at no
        // normal: the reader passes such data on without judging it.
        geometry.push_back(LayerElement("LayerElementNormal", c.mapping, c.reference,
                                        {E("Normals", {Reals({0, 0, 1, third, 0.5, -1, 7})}), // 7: partial
                                         E("NormalsIndex", {Ints({1, 0, 5, -1})})}));
        geometry.push_back(LayerElement("LayerElementUV", c.mapping, c.reference,
                                        {E("UV", {Reals({0.25, third, 1, 0, 0.5})}), E("UVIndex", {Ints({0, 1, 1})})}));
        auto imported = Import(MeshScene7(geometry));
        ASSERT_TRUE(imported->ok) << imported->error;
        KFbxMesh* mesh = Filled(*imported, "M");
        ASSERT_NE(mesh, nullptr);
        ASSERT_EQ(mesh->GetLayerCount(), 1);
        const KFbxLayerElementNormal* normals = mesh->GetLayer(0)->GetNormals();
        ASSERT_NE(normals, nullptr);
        EXPECT_EQ(normals->GetMappingMode(), c.mappingMode);
        EXPECT_EQ(normals->GetReferenceMode(), c.referenceMode);
        EXPECT_EQ(ValuesOf(*normals), (Points{{0, 0, 1, 1}, {third, 0.5, -1, 1}}));
        // The index array is kept in each mode, including direct, where it is not needed for
        // looking up values.
        EXPECT_EQ(normals->GetIndexArray().values, (std::vector<int32_t>{1, 0, 5, -1}));
        const KFbxLayerElementUV* uvs = mesh->GetLayer(0)->GetUVs(eTextureDiffuse);
        ASSERT_NE(uvs, nullptr);
        EXPECT_EQ(mesh->GetElementUV(), uvs);
        EXPECT_EQ(uvs->GetMappingMode(), c.mappingMode);
        EXPECT_EQ(uvs->GetReferenceMode(), c.referenceMode);
        EXPECT_EQ(ValuesOf(*uvs), (Points{{0.25, third}, {1, 0}}));
        EXPECT_EQ(uvs->GetIndexArray().values, (std::vector<int32_t>{0, 1, 1}));
    }

    // Older files name the normals' index array NormalIndex; an element
    // without its arrays is kept with empty ones.
    Elements geometry = kTriangle;
    geometry.push_back(LayerElement("LayerElementNormal", "ByVertice", "IndexToDirect",
                                    {E("Normals", {Reals({0, 1, 0})}), E("NormalIndex", {Ints({0, 0, 0})})}));
    geometry.push_back(LayerElement("LayerElementUV", "ByPolygonVertex", "IndexToDirect", {}));
    auto imported = Import(MeshScene7(geometry));
    ASSERT_TRUE(imported->ok) << imported->error;
    KFbxMesh* mesh = Filled(*imported, "M");
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetLayer(0)->GetNormals()->GetIndexArray().values, (std::vector<int32_t>{0, 0, 0}));
    // NormalIndex is placed before NormalsIndex with different contents, so taking whichever comes
    // first in the file would give ones instead of zeros and fail.
    Elements both = kTriangle; // NormalsIndex is the name, NormalIndex only stands in for it
    both.push_back(LayerElement("LayerElementNormal", "ByVertice", "IndexToDirect",
                                {E("Normals", {Reals({0, 1, 0})}), E("NormalIndex", {Ints({1, 1, 1})}),
                                 E("NormalsIndex", {Ints({0, 0, 0})})}));
    auto bothImported = Import(MeshScene7(both));
    ASSERT_TRUE(bothImported->ok) << bothImported->error;
    KFbxMesh* bothMesh = Filled(*bothImported, "M");
    ASSERT_NE(bothMesh, nullptr);
    EXPECT_EQ(bothMesh->GetLayer(0)->GetNormals()->GetIndexArray().values, (std::vector<int32_t>{0, 0, 0}));
    ASSERT_NE(mesh->GetElementUV(), nullptr);
    // An element without its arrays is still present, with its counts at zero. Code that uses such
    // an element has to check the counts and not just the pointer.
    EXPECT_EQ(mesh->GetElementUV()->GetDirectArray().GetCount(), 0);
    EXPECT_EQ(mesh->GetElementUV()->GetIndexArray().GetCount(), 0);

    // The same for normals in direct mode: the layer holds a normal element, not null, and it has
    // no values.
    Elements bare = kTriangle;
    bare.push_back(LayerElement("LayerElementNormal", "ByPolygonVertex", "Direct", {}));
    auto bareImported = Import(MeshScene7(bare));
    ASSERT_TRUE(bareImported->ok) << bareImported->error;
    KFbxMesh* bareMesh = Filled(*bareImported, "M");
    ASSERT_NE(bareMesh, nullptr);
    ASSERT_NE(bareMesh->GetLayer(0)->GetNormals(), nullptr);
    EXPECT_EQ(bareMesh->GetLayer(0)->GetNormals()->GetDirectArray().GetCount(), 0);
}

// A normal element whose single value's x marks which element it is.
FbxElement MarkedNormals(double mark) {
    // The mark is stored as a value and not as an element number, so it survives whatever layer
    // the reader puts the element into.
    return LayerElement("LayerElementNormal", "ByVertice", "Direct", {E("Normals", {Reals({mark, 0, 0})})});
}
FbxElement MarkedUVs(double mark) {
    return LayerElement("LayerElementUV", "ByVertice", "Direct", {E("UV", {Reals({mark, 0})})});
}

// Per layer: the mark of its normals and of its diffuse UVs (-1: none).
std::vector<std::pair<double, double>> MarksOf(const KFbxMesh& mesh) {
    // Reads the first value of each element it finds, so it suits meshes whose normal and UV
    // elements have at least one value. Because -1 means "none", marks have to be other numbers.
    std::vector<std::pair<double, double>> marks;
    for (int i = 0; i < mesh.GetLayerCount(); ++i) {
        const KFbxLayer* layer = mesh.GetLayer(i);
        const KFbxLayerElementNormal* n = layer->GetNormals();
        const KFbxLayerElementUV* uv = layer->GetUVs(eTextureDiffuse);
        marks.emplace_back(n ? n->GetDirectArray().GetAt(0)[0] : -1, uv ? uv->GetDirectArray().GetAt(0)[0] : -1);
    }
    return marks;
}

TEST(FbxSceneMesh, LayerBlocksPlaceElementsAndWithoutThemElementKGoesIntoLayerK) {
    using Marks = std::vector<std::pair<double, double>>;
    struct Case {
        const char* what;
        Elements layers;
        Marks marks;
    };
    // Typed index n means the n-th element of that type, counted from 0, so normal 1 carries mark
    // 11 and UV 2 carries mark 22. In the crossed case no block describes layer 1, which still
    // exists but is empty; the indices 7 and -1 find no element and place nothing. An element that
    // no block names, such as UV 0 there, is in no layer.
    const Case cases[] = {
        {"no Layer blocks", {}, {{10, 20}, {11, 21}, {-1, 22}}},
        {"normals only in layer 1",
         {Layer(0, {{"LayerElementUV", 0}}), Layer(1, {{"LayerElementNormal", 0}})},
         {{-1, 20}, {10, -1}}},
        {"crossed, with a gap and other types",
         {Layer(2, {{"LayerElementNormal", 1}, {"LayerElementUV", 2}, {"LayerElementMaterial", 0}}),
          Layer(0, {{"LayerElementUV", 1}, {"LayerElementNormal", 7}, {"LayerElementNormal", -1}})},
         {{-1, 21}, {-1, -1}, {11, 22}}},
        {"two of a type in one layer: the first",
         {Layer(0, {{"LayerElementNormal", 1}, {"LayerElementNormal", 0}, {"LayerElementUV", 2}, {"LayerElementUV", 0}})},
         {{11, 22}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Elements geometry = kTriangle;
        // The order of insertion gives the elements their numbers: the normals 10 and 11 are 0 and
        // 1, and the UVs 20 to 22 are 0 to 2. The Layer blocks come after the elements they refer
        // to.
        for (double mark : {10, 11}) geometry.push_back(MarkedNormals(mark));
        for (double mark : {20, 21, 22}) geometry.push_back(MarkedUVs(mark));
        for (const FbxElement& layer : c.layers) geometry.push_back(layer);
        auto imported = Import(MeshScene7(geometry));
        ASSERT_TRUE(imported->ok) << imported->error;
        KFbxMesh* mesh = Filled(*imported, "M");
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(MarksOf(*mesh), c.marks);
    }
}

TEST(FbxSceneMesh, GeometricTranslationFromTheModelElseTheTemplateInDouble) {
    // Values chosen so that a detour through single precision would show up in the exact
    // comparisons below.
    const double small = 1.0e-5, precise = 0.1234567890123;
    // The first P is a decoy with another name, to prove that the property is looked up by name.
    // The last coordinate is stored as an integer, which must read as a number too; since the cast
    // drops any fraction, callers pass a whole z.
    auto P70 = [](double x, double y, double z) {
        return E("Properties70", {}, {E("P", {Str("Lcl Translation"), Str("Lcl Translation"), Str(""), Str("A"), Real(5), Real(5), Real(5)}),
                                      E("P", {Str("GeometricTranslation"), Str("Vector3D"), Str("Vector"), Str(""), Real(x), Real(y), Int(int64_t(z))})});
    };
    // The 6.x property has one text less before its numbers, so x is the fourth value here and the
    // fifth in the 7.x form. Reading both with the same offset would shift the coordinates.
    auto P60 = [](double x, double y, double z) {
        return E("Properties60", {}, {E("Property", {Str("GeometricTranslation"), Str("Vector3D"), Str(""), Real(x), Real(y), Real(z)})});
    };
    // The template for Geometry holds 9, 9, 9 and comes first. If the reader took any template it
    // met, and not the one for Model, the nines would appear in the results.
    auto templates = [&](Elements properties) {
        return E("Definitions", {}, {E("ObjectType", {Str("Geometry")}, {E("PropertyTemplate", {Str("FbxMesh")}, {P70(9, 9, 9)})}),
                                     E("ObjectType", {Str("Model")}, {E("PropertyTemplate", {Str("FbxNode")}, std::move(properties))})});
    };

    // With neither an own value nor a template the translation is zero, and "None" must not pick
    // up anything from its neighbour.
    auto seven = Import(Doc(7400, {Model7(1, "Model::Own", {P70(small, precise, -3)}), Model7(2, "Model::None")},
                            {C(1, 0), C(2, 0)}));
    ASSERT_TRUE(seven->ok) << seven->error;
    EXPECT_EQ(Translation(*FindNode(seven->root(), "Own")), (std::vector<double>{small, precise, -3, 1}));
    EXPECT_EQ(Translation(*FindNode(seven->root(), "None")), (std::vector<double>{0, 0, 0, 1}));

    // The node's own property wins over the template, and the node without one gets the template's
    // values.
    auto templated = Import(Doc(7400, {Model7(1, "Model::Own", {P70(1, 2, 3)}), Model7(2, "Model::Default")},
                                {C(1, 0), C(2, 0)}, {templates({P70(-1, small, 4)})}));
    ASSERT_TRUE(templated->ok) << templated->error;
    EXPECT_EQ(Translation(*FindNode(templated->root(), "Own")), (std::vector<double>{1, 2, 3, 1}));
    EXPECT_EQ(Translation(*FindNode(templated->root(), "Default")), (std::vector<double>{-1, small, 4, 1}));

    auto six = Import(Doc(6100, {Model6("Model::Old", "Mesh", {P60(precise, 0, small)})},
                          {Connect("Model::Old", "Model::Scene")}));
    ASSERT_TRUE(six->ok) << six->error;
    EXPECT_EQ(Translation(*six->root()->GetChild(0)), (std::vector<double>{precise, 0, small, 1}));
}

// --- triangulation and the lazy fill ---

TEST(FbxSceneTriangulate, PolygonsBecomeTrianglesAndPerCornerElementsFollowTheirCorners) {
    // A quad, a triangle, a line and a pentagon over a plane, with normals
    // per corner directly, UVs per corner through an index array shorter than
    // the corners, and normals per control point in layer 1.
    Elements geometry = {
        Vertices({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0.5, 0, 2, 1, 0}),
        PolygonVertexIndex({0, 1, 2, -4, 1, 4, -3, 4, -6, 0, 1, 4, 5, -3}),
    };
    // The polygons have 4 + 3 + 2 + 5 = 14 corners, but only 13 normals are made. Each normal's x
    // is its stored corner position, so the expected list can be read as a list of positions.
    std::vector<double> cornerNormals;
    for (int corner = 0; corner < 13; ++corner) cornerNormals.insert(cornerNormals.end(), {double(corner), 0, 1});
    geometry.push_back(LayerElement("LayerElementNormal", "ByPolygonVertex", "Direct", {E("Normals", {Reals(cornerNormals)})}));
    geometry.push_back(LayerElement("LayerElementUV", "ByPolygonVertex", "IndexToDirect",
                                    {E("UV", {Reals({0, 0, 1, 1})}), E("UVIndex", {Ints({0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 1})})}));
    geometry.push_back(LayerElement("LayerElementNormal", "ByVertice", "Direct", {E("Normals", {Reals({0, 0, 1, 0, 0, -1})})}));
    auto imported = Import(MeshScene7(geometry));
    ASSERT_TRUE(imported->ok) << imported->error;
    KFbxMesh* mesh = Filled(*imported, "M");
    ASSERT_NE(mesh, nullptr);

    EXPECT_EQ(ControlPointsOf(*mesh).size(), 6u);
    EXPECT_EQ(PolygonsOf(*mesh), (Polygons{{0, 1, 2}, {0, 2, 3}, {1, 4, 2}, {4, 5}, {0, 1, 4}, {0, 4, 5}, {0, 5, 2}}));
    // Stored corner positions of the triangles' corners: 0 1 2, 0 2 3, 4 5 6,
    // 7 8, 9 10 11, 9 11 12, 9 12 13 (13 is beyond both arrays).
    Points normals;
    for (int stored : {0, 1, 2, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 9, 11, 12, 9, 12, 13}) {
        // A corner past the end of the normals gets a zero vector, with the fourth component zero
        // as well, instead of repeating the last normal or shortening the array.
        normals.push_back(stored < 13 ? std::vector<double>{double(stored), 0, 1, 1} : std::vector<double>{0, 0, 0, 0});
    }
    const KFbxLayerElementNormal* byCorner = mesh->GetLayer(0)->GetNormals();
    EXPECT_EQ(byCorner->GetMappingMode(), KFbxLayerElement::eByPolygonVertex);
    EXPECT_EQ(ValuesOf(*byCorner), normals);
    const KFbxLayerElementUV* uvs = mesh->GetElementUV();
    // Just the index array is laid out again per corner; the UV values themselves are not
    // repeated.
    EXPECT_EQ(ValuesOf(*uvs), (Points{{0, 0}, {1, 1}}));
    // Each entry is the stored index at the corner's old position, and 0 where the eleven stored
    // ones run out. The pentagon's first triangle, positions 9, 10 and 11, gives 1, 1 and 0, the
    // last being such a filler.
    EXPECT_EQ(uvs->GetIndexArray().values,
              (std::vector<int32_t>{0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0}));
    // Elements by control point do not depend on corners, so cutting polygons leaves them alone.
    // The two stored normals stay two although the mesh has six control points.
    EXPECT_EQ(ValuesOf(*mesh->GetLayer(1)->GetNormals()), (Points{{0, 0, 1, 1}, {0, 0, -1, 1}}));
}

TEST(FbxSceneTriangulate, AConcavePolygonIsCutByEarClippingAndOneThatCannotBeCutFailsItsNode) {
    // A dart whose fan from its first corner would leave the outline: corners
    // C(4,0) D(2,4) A(0,0) B(2,1), B bent inwards. Its normals per corner mark
    // their stored position.
    Elements dart = {Vertices({0, 0, 0, 2, 1, 0, 4, 0, 0, 2, 4, 0}), PolygonVertexIndex({2, 3, 0, -2}),
                     LayerElement("LayerElementNormal", "ByPolygonVertex", "Direct",
                                  {E("Normals", {Reals({0, 0, 1, 1, 0, 1, 2, 0, 1, 3, 0, 1})})})};
    // A pentagram: no set of its corners' triangles covers it.
    std::vector<double> star;
    // Steps of 144 degrees visit each second corner of a regular pentagon, which makes the outline
    // cross itself.
    for (int k = 0; k < 5; ++k) {
        double angle = (90.0 + 144.0 * k) * M_PI / 180.0;
        star.insert(star.end(), {std::cos(angle), std::sin(angle), 0});
    }
    auto imported = Import(Doc(7400,
                               {Geometry7(10, dart), Geometry7(11, {Vertices(star), PolygonVertexIndex({0, 1, 2, 3, -5})}),
                                Model7(20, "Model::Dart"), Model7(21, "Model::Star")},
                               {C(20, 0), C(21, 0), C(10, 20), C(11, 21)}));
    ASSERT_TRUE(imported->ok) << imported->error;

    KFbxMesh* mesh = Filled(*imported, "Dart");
    ASSERT_NE(mesh, nullptr);
    const std::vector<int> stored = {2, 3, 0, 1}; // control point at each stored position
    // Sets of sets, because neither the order of the triangles nor the corner each one starts with
    // is fixed by this test.
    std::set<std::set<int>> triangles;
    const KFbxLayerElementNormal* normals = mesh->GetLayer(0)->GetNormals();
    int corner = 0;
    for (const std::vector<int>& triangle : PolygonsOf(*mesh)) {
        ASSERT_EQ(triangle.size(), 3u);
        triangles.insert({triangle.begin(), triangle.end()});
        const KFbxVector4* p = mesh->GetControlPoints();
        const KFbxVector4 &a = p[triangle[0]], &b = p[triangle[1]], &c = p[triangle[2]];
        // Twice the signed area in the plane. The dart runs counter-clockwise, so a positive value
        // shows that the triangle kept this direction and its facing.
        EXPECT_GT((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]), 0) << "runs the dart's way";
        for (int point : triangle) {
            // Corners are numbered on through the triangles in the order of the polygons, as the
            // values by polygon corner are. The normal's x gives the stored position, and `stored`
            // turns that into a control point, which must be the triangle's own.
            int position = int(normals->GetDirectArray().GetAt(corner++)[0]);
            EXPECT_EQ(stored[size_t(position)], point) << "normal of the corner's own stored position";
        }
    }
    // The cut runs between points 1 and 3, from the inward corner to the opposite one. The other
    // diagonal, from 2 to 0, would lie outside the dart.
    EXPECT_EQ(triangles, (std::set<std::set<int>>{{1, 2, 3}, {0, 1, 3}}));

    KFbxGeometryConverter converter(imported->manager);
    KFbxNode* starNode = FindNode(imported->root(), "Star");
    // Asked twice because a failed fill must not be taken for a finished one on the next call. The
    // import itself succeeded, as polygons are first cut when the mesh is filled.
    EXPECT_FALSE(converter.TriangulateInPlace(starNode));
    EXPECT_FALSE(converter.TriangulateInPlace(starNode));
    // The failed mesh shows no polygons, not a part of them, and the failure does not keep the
    // other node from filling again.
    EXPECT_EQ(starNode->GetMesh()->GetPolygonCount(), 0);
    EXPECT_NE(Filled(*imported, "Dart"), nullptr);
}

TEST(FbxSceneTriangulate, OnlyTheLastFilledMeshHoldsArraysAndNothingOfAnotherMeshStays) {
    // Tri: normals in layer 0 and UVs in layer 1 (direct, three of each); Quad:
    // UVs only, in layer 0, through an index per corner.
    Elements tri = kTriangle;
    tri.push_back(MarkedNormals(10));
    tri.push_back(MarkedUVs(20));
    tri.push_back(Layer(0, {{"LayerElementNormal", 0}}));
    tri.push_back(Layer(1, {{"LayerElementUV", 0}}));
    Elements quad = {Vertices({0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0}), PolygonVertexIndex({0, 1, 2, -4}),
                     LayerElement("LayerElementUV", "ByPolygonVertex", "IndexToDirect",
                                  {E("UV", {Reals({30, 0})}), E("UVIndex", {Ints({0, 0, 0, 0})})})};
    auto imported = Import(Doc(7400, {Geometry7(10, tri), Geometry7(11, quad), Model7(20, "Model::Tri"), Model7(21, "Model::Quad")},
                               {C(20, 0), C(21, 0), C(10, 20), C(11, 21)}));
    ASSERT_TRUE(imported->ok) << imported->error;
    KFbxNode* triNode = FindNode(imported->root(), "Tri");
    KFbxNode* quadNode = FindNode(imported->root(), "Quad");
    EXPECT_EQ(triNode->GetMesh()->GetControlPointsCount(), 0); // nothing filled by the import

    for (int round = 0; round < 2; ++round) { // filled again when asked
        SCOPED_TRACE(round);
        KFbxMesh* triMesh = Filled(*imported, triNode);
        ASSERT_NE(triMesh, nullptr);
        EXPECT_EQ(ControlPointsOf(*triMesh), (Points{{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}}));
        EXPECT_EQ(MarksOf(*triMesh), (std::vector<std::pair<double, double>>{{10, -1}, {-1, 20}}));
        // In the first round Quad has never been filled; in the second it was, and filling Tri has
        // emptied it again. The same check covers both.
        EXPECT_EQ(quadNode->GetMesh()->GetControlPointsCount(), 0);

        KFbxMesh* quadMesh = Filled(*imported, quadNode);
        ASSERT_NE(quadMesh, nullptr);
        EXPECT_EQ(triMesh->GetControlPointsCount(), 0);
        EXPECT_EQ(triMesh->GetPolygonCount(), 0);
        // The layers go too and not just the points and polygons, so pointers to layer elements
        // must not be kept across the fill of another mesh.
        EXPECT_EQ(triMesh->GetLayerCount(), 0);
        EXPECT_EQ(PolygonsOf(*quadMesh), (Polygons{{0, 1, 2}, {0, 2, 3}}));
        EXPECT_EQ(MarksOf(*quadMesh), (std::vector<std::pair<double, double>>{{-1, 30}}));
        // Round brackets make this six zeros, one for each corner of the two triangles; braces
        // would make the two values 6 and 0.
        EXPECT_EQ(quadMesh->GetElementUV()->GetIndexArray().values, (std::vector<int32_t>(6, 0)));
        // Quad has one UV element. A second one could only be left over from Tri, whose UVs sit in
        // layer 1.
        EXPECT_EQ(quadMesh->GetElementUV(1), nullptr);
    }
}

// Arrays of a size memory cannot hold (a few MB of zlib data can declare
// them) fail that node's fill alone; the next mesh still fills. Run in a child
// whose address space is capped, which AddressSanitizer's own mappings forbid.
TEST(FbxSceneTriangulate, AMeshTooLargeForMemoryFailsItsNodeAlone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address space limits do not mix with AddressSanitizer";
#else
    // The limit set below cannot be raised again by an ordinary process, so it is applied in a
    // child and the test program keeps its own address space.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Stored points take three doubles, 24 bytes, and filled ones four, 32 bytes. Times
        // 4,194,304 points this gives the two sizes. The filled size must stay above the headroom
        // granted below, or the large mesh would fit and the test would prove nothing.
        const size_t points = size_t(1) << 22; // 96 MB stored, 128 MB filled
        FbxDocument doc = Doc(7400,
                              {Geometry7(10, {Vertices(std::vector<double>(3 * points, 0.5)), PolygonVertexIndex({0, 1, -3})}),
                               Geometry7(11, kTriangle), Model7(20, "Model::Big"), Model7(21, "Model::Small")},
                              {C(20, 0), C(21, 0), C(10, 20), C(11, 21)});
        auto imported = std::make_unique<Imported>();
        // The document is moved and not copied as in Import, so the test does not keep the large
        // array a second time. Each exit code in the child stands for one step, which tells the
        // parent where it stopped; _exit also avoids running the test program's own clean-up
        // twice.
        if (!ImportFbxDocument(std::move(doc), imported->scene, &imported->error)) _exit(2);
        long pages = 0;
        // The first number in statm is the size of the address space in pages, the same quantity
        // that RLIMIT_AS limits.
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        if (pages <= 0) _exit(3);
        rlimit limit{};
        // Present size plus 64 MB. The limit is set after the import, so it bears on the filling
        // alone: 128 MB of points cannot be had, while a mesh of three points easily fits.
        limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(64) << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
        try {
            // The large mesh must fail with a plain null and no exception. The small one is filled
            // after it, to show that the failed attempt left the converter usable.
            if (Filled(*imported, "Big")) _exit(5);
            KFbxMesh* small = Filled(*imported, "Small");
            if (!small || small->GetControlPointsCount() != 3 || small->GetPolygonCount() != 1) _exit(6);
        } catch (...) {
            _exit(7); // what the converter would die of
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code, so this is checked first and names the signal;
    // the code is compared afterwards.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// --- files in every encoding ---

struct Encoding {
    const char* what;
    uint32_t version;
    FbxWriteOptions options;
};

// The arguments are binary, big-endian, compressed, in that order, so Written(true, false, true)
// is little-endian binary with zlib.
FbxWriteOptions Written(bool binary, bool bigEndian = false, bool compress = false) {
    FbxWriteOptions options;
    options.binary = binary;
    options.bigEndian = bigEndian;
    options.compress = compress;
    return options;
}

// The version is more than a label in binary files: from 7.5 on, the element records use 64-bit
// offsets and counts instead of 32-bit ones. Both sizes are covered, and so are both byte orders.
const Encoding kEncodings7[] = {
    {"7.4 ASCII", 7400, Written(false)},
    {"7.4 binary", 7400, Written(true)},
    {"7.4 binary, zlib", 7400, Written(true, false, true)},
    {"7.5 binary, big-endian", 7500, Written(true, true)},
    {"7.5 binary, big-endian, zlib", 7500, Written(true, true, true)},
    {"7.5 ASCII", 7500, Written(false)},
};
const Encoding kEncodings6[] = {
    {"6.1 ASCII", 6100, Written(false)},
    {"6.1 binary", 6100, Written(true)},
    {"6.1 binary, big-endian, zlib", 6100, Written(true, true, true)},
};

// The document as the encoding's version has it.
FbxDocument WithVersion(FbxDocument doc, uint32_t version) {
    // The document is a copy, so the caller's scene can be used for the next encoding. The
    // FBXVersion field is changed along with the document's own version, or the written file would
    // name two versions.
    doc.version = version;
    for (FbxElement& e : doc.root.children) {
        if (e.name != "FBXHeaderExtension") continue;
        for (FbxElement& field : e.children) {
            if (field.name == "FBXVersion") field.properties = {Int(version)};
        }
    }
    return doc;
}

// Reads a file through the kit's importer, as the converter does.
std::unique_ptr<Imported> ImportFile(const std::string& path) {
    auto imported = std::make_unique<Imported>();
    KFbxImporter* importer = KFbxImporter::Create(imported->manager, "");
    // Import runs only when Initialize succeeded. The error text is copied into a string before
    // the importer that gives it is destroyed, and the scene lives on with `imported`.
    imported->ok = importer->Initialize(path.c_str(), -1, nullptr) && importer->Import(imported->scene);
    imported->error = importer->GetLastErrorString();
    importer->Destroy();
    return imported;
}

std::string Exact(double value) {
    char text[64];
    // Hexadecimal floating point loses nothing, so two different doubles never give the same text,
    // and 0 and -0 stay apart too. The longest finite value needs about 24 characters, well within
    // the buffer.
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

template <typename T>
void DescribeElement(const KFbxLayerElementTemplate<T>& element, size_t components, std::string& text) {
    // The modes and both arrays go into the text, even an index array that the reference mode does
    // not use. The caller gives the number of components, 4 for normals and 2 for UVs, because the
    // value type is a template parameter.
    text += " mapping " + std::to_string(element.GetMappingMode()) + " reference " +
            std::to_string(element.GetReferenceMode()) + " direct";
    for (const T& value : element.GetDirectArray().values) {
        for (size_t i = 0; i < components; ++i) text += " " + Exact(value[int(i)]);
    }
    text += " index";
    for (int32_t index : element.GetIndexArray().values) text += " " + std::to_string(index);
    text += "\n";
}

// Everything the kit shows of a scene, mesh nodes filled, values exact.
void DescribeNodes(const Imported& imported, KFbxNode& node, int depth, std::string& text) {
    // Names stand in brackets so that an empty name or trailing spaces remain visible in a
    // comparison.
    for (int i = 0; i < node.GetChildCount(); ++i) {
        KFbxNode* child = node.GetChild(i);
        text += std::string(size_t(depth), '-') + "[" + child->GetName() + "]";
        if (const KFbxNodeAttribute* a = child->GetNodeAttribute()) text += " type " + std::to_string(a->GetAttributeType());
        for (int axis = 0; axis < 4; ++axis) text += " " + Exact(child->GetGeometricTranslation(0)[axis]);
        text += "\n";
        if (child->GetMesh()) {
            // The mesh is written out in full before the walk goes on to the children, because
            // filling the next mesh empties this one. A mesh shared by several nodes is filled and
            // described again at each of them.
            KFbxMesh* mesh = Filled(imported, child);
            if (!mesh) {
                // A failed cut becomes part of the description, so two scenes that fail at the
                // same node still compare equal.
                text += "not triangulated\n";
            } else {
                for (const std::vector<double>& p : ControlPointsOf(*mesh)) {
                    for (double c : p) text += " " + Exact(c);
                }
                text += "\n";
                for (const std::vector<int>& polygon : PolygonsOf(*mesh)) {
                    for (int index : polygon) text += " " + std::to_string(index);
                    text += ";";
                }
                text += "\n";
                for (int n = 0; n < mesh->GetLayerCount(); ++n) {
                    text += "layer " + std::to_string(n) + "\n";
                    if (const KFbxLayerElementNormal* e = mesh->GetLayer(n)->GetNormals()) DescribeElement(*e, 4, text);
                    if (const KFbxLayerElementUV* e = mesh->GetLayer(n)->GetUVs(eTextureDiffuse)) DescribeElement(*e, 2, text);
                }
            }
        }
        DescribeNodes(imported, *child, depth + 1, text);
    }
}

std::string Describe(const Imported& imported) {
    std::string text;
    DescribeNodes(imported, *imported.root(), 0, text);
    return text;
}

// A 7.x scene showing most of what the reader takes: nesting, instancing,
// names in both forms, attributes, translations own and from the template,
// and meshes with polygons to cut and elements in several layers and modes.
FbxDocument RichScene7() {
    // The polygons are a quad, a triangle and a line, 9 corners in all, with 6 normals and 7 UV
    // indices for them, so the rule for corners beyond the arrays is covered as well. The Layer
    // blocks put UV element 1 into layer 0 and element 0 into layer 1.
    Elements quad = {Vertices({0.1, -0.2, 1e-300, 2, 0, 0, 2, 2, 0, 0, 2, 123456789.123456789, 50, 50, 50}),
                     PolygonVertexIndex({0, 1, 2, -4, 3, 2, -5, 1, -1}),
                     LayerElement("LayerElementNormal", "ByPolygonVertex", "Direct",
                                  {E("Normals", {Reals({0, 0, 1, 0, 0.6, 0.8, 1.0 / 3, 0, 1, 0, 0, -1, 0, 1, 0, 0, 0, 1})})}),
                     LayerElement("LayerElementUV", "ByVertice", "IndexToDirect",
                                  {E("UV", {Reals({0, 0, 1, 0.25, 0.5, 1})}), E("UVIndex", {Ints({2, 1, 0, 1, 0})})}),
                     LayerElement("LayerElementUV", "ByPolygonVertex", "Index",
                                  {E("UV", {Reals({0.75, 0.5})}), E("UVIndex", {Ints({0, 0, 0, 0, 0, 0, 0})})}),
                     Layer(0, {{"LayerElementNormal", 0}, {"LayerElementUV", 1}}), Layer(1, {{"LayerElementUV", 0}})};
    auto translation = [](double x, double y, double z) {
        return E("Properties70", {}, {E("P", {Str("GeometricTranslation"), Str("Vector3D"), Str("Vector"), Str(""), Real(x), Real(y), Real(z)})});
    };
    // Nodes without a translation of their own, such as the arm, get this one. Body has its own
    // and must keep it.
    Elements definitions = {E("Definitions", {}, {E("ObjectType", {Str("Model")}, {E("PropertyTemplate", {Str("FbxNode")}, {translation(0, 1e-4, 0)})})})};
    // Geometry 10 is connected to Body and to the node with an empty name, so one mesh appears
    // twice. The second "Body" has id -25, and the last connection to it is a property connection
    // that must not move node 22.
    return Doc(7400,
               {Geometry7(10, quad), Geometry7(11, kTriangle), Geometry7(12, {}, "NurbsCurve"), Attribute7(13, "LimbNode"),
                Model7(20, "Model::Body", {translation(1.5, -2, 3.0e-4)}), Model7(21, Binary("Arm with spaces")),
                Model7(22, "Model::H\xC3\xA4nd"), Model7(23, "Model::"), Model7(24, "Model::Curve \"c\""), Model7(-25, "Model::Body")},
               {C(20, 0), C(10, 20), C(21, 20), C(13, 21), C(22, 21), C(11, 22), C(23, 0), C(10, 23), C(24, 20), C(12, 24),
                C(-25, 0), C(22, -25, "OP")},
               definitions);
}

// The same kind of scene in the 6.x layout.
FbxDocument RichScene6() {
    // In this layout the mesh arrays, the layers and the translation are children of the Model
    // itself, so the reader has to pick each of them out of one list.
    Elements quad = {Vertices({0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 1e-7}), PolygonVertexIndex({0, 1, 2, -4}),
                     LayerElement("LayerElementNormal", "ByVertice", "Direct", {E("Normals", {Reals({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1})})}),
                     LayerElement("LayerElementUV", "ByPolygonVertex", "IndexToDirect",
                                  {E("UV", {Reals({0, 0, 1, 1})}), E("UVIndex", {Ints({0, 1, 1, 0})})}),
                     Layer(0, {{"LayerElementNormal", 0}, {"LayerElementUV", 0}}),
                     E("Properties60", {}, {E("Property", {Str("GeometricTranslation"), Str("Vector3D"), Str(""), Real(0.5), Real(0), Real(-1e-5)})})};
    // Bone is defined in the binary form and connected once by the text form and once by the
    // binary one; both must find the same node.
    FbxDocument doc = Doc(6100,
                          {Model6("Model::Plate", "Mesh", quad), Model6(Binary("Bone"), "Limb"),
                           Model6("Model::Tip", "Mesh", kTriangle)},
                          {Connect("Model::Plate", "Model::Scene"), Connect("Model::Bone", "Model::Plate"),
                           Connect("Model::Tip", Binary("Bone"))});
    doc.root.children.push_back(E("Relations", {}, {Model6("Model::Plate", "Mesh"), Model6("Model::Ghost", "Null")}));
    return doc;
}

TEST(FbxSceneFile, EveryEncodingGivesTheSceneOfTheTreeItWasWrittenFrom) {
    struct Scene {
        const char* what;
        FbxDocument doc;
        // The two lists of encodings differ in length, so each scene carries a pointer and a
        // count.
        const Encoding* encodings;
        size_t encodingCount;
    };
    const Scene scenes[] = {
        {"7.x", RichScene7(), kEncodings7, std::size(kEncodings7)},
        {"6.x", RichScene6(), kEncodings6, std::size(kEncodings6)},
    };
    for (const Scene& scene : scenes) {
        auto direct = Import(scene.doc);
        ASSERT_TRUE(direct->ok) << direct->error;
        const std::string expected = Describe(*direct);
        for (size_t i = 0; i < scene.encodingCount; ++i) {
            const Encoding& encoding = scene.encodings[i];
            SCOPED_TRACE(std::string(scene.what) + " written as " + encoding.what);
            TempDir dir;
            const FbxDocument doc = WithVersion(scene.doc, encoding.version);
            WriteFile(dir / "scene.fbx", WriteFbx(doc, encoding.options));
            auto imported = ImportFile(dir / "scene.fbx");
            ASSERT_TRUE(imported->ok) << imported->error;
            // The file is compared with the tree of the same version, and then with the tree as
            // first built. The second comparison also makes the encodings agree with each other,
            // so a difference that depends on the version cannot hide.
            EXPECT_EQ(Describe(*imported), Describe(*Import(doc)));
            EXPECT_EQ(Describe(*imported), expected);
        }
    }
    // What the 7.x scene is, in outline.
    auto direct = Import(RichScene7());
    // Comparing descriptions would not notice a mistake made the same way for trees and files, so
    // the outline is also checked against a fixed text. The line " [4]" is the mesh node with the
    // empty name.
    EXPECT_EQ(TreeOf(*direct), "Body [4]\n-Arm with spaces [3]\n--H\xC3\xA4nd [4]\n-Curve \"c\" [13]\n [4]\nBody\n");
}

// --- the converter on files ---

struct Conversion {
    RunResult run;
    std::vector<uint32_t> words; // of the list "M", empty when none was written
};

// The program runs inside a fresh directory and writes each list into a file named after its node.
// A missing file leaves `words` empty, which is what the failing cases expect.
Conversion Convert(const std::string& fileBytes, const std::vector<std::string>& options, const std::string& name = "M") {
    TempDir dir;
    WriteFile(dir / "scene.fbx", fileBytes);
    std::vector<std::string> args = {"scene.fbx"};
    args.insert(args.end(), options.begin(), options.end());
    Conversion conversion;
    conversion.run = RunVexaloom(args, dir.path());
    if (FileExists(dir / name)) conversion.words = ReadWords(dir / name);
    return conversion;
}

ExportOptions OptionsFor(const std::vector<std::string>& args) {
    ExportOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-n") options.withNormals = true;
        if (args[i] == "-t") {
            options.withTexCoords = true;
            // The size is the argument after -t, and ++i also keeps the loop from reading it as an
            // option. The caller must therefore always give one after -t.
            EXPECT_TRUE(ParseTextureSize(args[++i].c_str(), &options.texWidthCode, &options.texHeightCode));
        }
    }
    return options;
}

// The list ExportMesh writes for a node built in memory.
std::vector<uint32_t> ExportedWords(KFbxNode* node, const ExportOptions& options) {
    TempDir dir;
    // ExportMesh writes into the current directory. The directory guard is declared after the
    // temporary directory, so it is destroyed first and the old working directory is back before
    // the temporary one is removed.
    ScopedCwd cwd(dir.path());
    KFbxSdkManager* manager = KFbxSdkManager::Create();
    // The export uses this global manager, so it has to be set before the call. It is cleared
    // before the manager is destroyed, so that it never points at a dead one.
    gSdkManager = manager;
    bool ok = false;
    testing::internal::CaptureStdout();
    RunOnLargeStack([&] { ok = ExportMesh(node, options); });
    // The C output buffer has to be flushed before the capture ends, or the export's messages
    // could appear later in the output of the test run.
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    gSdkManager = nullptr;
    manager->Destroy();
    EXPECT_TRUE(ok);
    // Read while the temporary directory and the working directory guard still exist, since the
    // name is relative to the current directory.
    return ReadWords(node->GetName());
}

KFbxVector4 Point(double x, double y, double z) { return KFbxVector4{{x, y, z, 1.0}}; }

TEST(FbxSceneConvert, ScenesConvertToTheListsTheirStoredDataGives) {
    struct Case {
        const char* what;
        Elements geometry;
        Elements modelChildren;
        std::vector<std::string> args;
        const char* console;                   // the node's line
        std::function<void(KFbxMesh&)> build;  // the mesh the file holds, in memory; null: no list
        KFbxVector4 translation{{0, 0, 0, 1}};
    };
    const std::vector<double> triangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // Shared by the cases built on the same triangle. Some call it first and then add layers or a
    // further point.
    auto triangleMesh = [](KFbxMesh& m) {
        m.controlPoints = {Point(0, 0, 0), Point(1, 0, 0), Point(0, 1, 0)};
        m.AddPolygon({0, 1, 2});
    };
    // Each case gives the stored geometry and, separately, the mesh it should amount to in memory.
    // Both are exported and the words compared, so the expected lists need not be written out by
    // hand. Where the console line ends in "Failed" there is no mesh to build.
    const Case cases[] = {
        {"normals and UVs by control point through index arrays as long as the control points",
         {Vertices(triangle), PolygonVertexIndex({0, 1, -3}),
          LayerElement("LayerElementNormal", "ByVertice", "IndexToDirect",
                       {E("Normals", {Reals({0, 0, 1, 0, 1, 0})}), E("NormalsIndex", {Ints({1, 0, 1})})}),
          LayerElement("LayerElementUV", "ByVertice", "IndexToDirect",
                       {E("UV", {Reals({0, 0, 0.5, 1})}), E("UVIndex", {Ints({1, 1, 0})})})},
         {}, {"-n", "-t", "128x128"}, "M : Mesh Done.",
         [&](KFbxMesh& m) {
             triangleMesh(m);
             m.layers.resize(1);
             // The numbers 1 and 2 are the modes by control point and index to direct, matching
             // the texts in the stored element. The index array is as long as the three control
             // points, one entry for each.
             m.layers[0].normals = Normals(1, 2, {Point(0, 0, 1), Point(0, 1, 0)}, {1, 0, 1});
             m.layers[0].uvs[eTextureDiffuse] = UVs(1, 2, {{{0, 0}}, {{0.5, 1}}}, {1, 1, 0});
         }},
        {"normals and UVs in reference mode Index",
         {Vertices(triangle), PolygonVertexIndex({0, 1, -3}),
          LayerElement("LayerElementNormal", "ByPolygonVertex", "Index",
                       {E("Normals", {Reals({0, 0, 1, 0, 1, 0})}), E("NormalsIndex", {Ints({0, 1, 1})})}),
          LayerElement("LayerElementUV", "ByPolygonVertex", "Index",
                       {E("UV", {Reals({0, 0, 0.5, 1})}), E("UVIndex", {Ints({1, 0, 1})})})},
         {}, {"-n", "-t", "128x128"}, "M : Mesh Done.",
         [&](KFbxMesh& m) {
             triangleMesh(m);
             m.layers.resize(1);
             // Here the modes are 2, by polygon corner, and 1, index. The indices therefore count
             // corners and not control points.
             m.layers[0].normals = Normals(2, 1, {Point(0, 0, 1), Point(0, 1, 0)}, {0, 1, 1});
             m.layers[0].uvs[eTextureDiffuse] = UVs(2, 1, {{{0, 0}}, {{0.5, 1}}}, {1, 0, 1});
         }},
        {"normals only in layer 1",
         {Vertices(triangle), PolygonVertexIndex({0, 1, -3}),
          LayerElement("LayerElementNormal", "ByVertice", "Direct", {E("Normals", {Reals({0, 0, 1, 0, 0, 1, 0, 0, 1})})}),
          Layer(0, {}), Layer(1, {{"LayerElementNormal", 0}})},
         {}, {"-n"}, "M : Mesh Unable to extract Normals.\nFailed", nullptr},
        {"an unused control point beyond 7",
         {Vertices({0, 0, 0, 1, 0, 0, 0, 1, 0, -21, 0, 0}), PolygonVertexIndex({0, 1, -3})},
         {}, {}, "M : Mesh Done.",
         [&](KFbxMesh& m) {
             // No polygon uses the fourth point, yet it belongs to the expected mesh, because the
             // reader keeps control points whether or not they are used.
             triangleMesh(m);
             m.controlPoints.push_back(Point(-21, 0, 0));
         }},
        {"control points and no polygons", {Vertices({1, 2, 3, 70, 0, 0})}, {}, {}, "M : Mesh Done.",
         [](KFbxMesh& m) { m.controlPoints = {Point(1, 2, 3), Point(70, 0, 0)}; }},
        {"control points and no polygons, normals asked", {Vertices({1, 2, 3})}, {}, {"-n"},
         "M : Mesh Unable to extract Normals.\nFailed", nullptr},
        {"a polygon that cannot be cut (a bowtie of unequal lobes)",
         {Vertices({0, 0, 0, 4, 4, 0, 4, 0, 0, 0, 1, 0}), PolygonVertexIndex({0, 1, 2, -4})}, {}, {},
         "M : Mesh Unable to triangulate mesh\nFailed", nullptr},
        {"coordinates that need double precision",
         // Under the fitting scale of 10, each coordinate of the second point
         // rounded to single precision first ends one unit off.
         {Vertices({10, 0, 0, 1.0738700003333335, 1.1136300003333335, 1.2301200003333335, 0, 1, 0}),
          PolygonVertexIndex({0, 1, -3})},
         {}, {}, "M : Mesh Done.",
         [](KFbxMesh& m) {
             m.controlPoints = {Point(10, 0, 0), Point(1.0738700003333335, 1.1136300003333335, 1.2301200003333335),
                                Point(0, 1, 0)};
             m.AddPolygon({0, 1, 2});
         }},
        {"a geometric translation below 3.45e-4", {Vertices(triangle), PolygonVertexIndex({0, 1, -3})},
         {E("Properties70", {}, {E("P", {Str("GeometricTranslation"), Str("Vector3D"), Str("Vector"), Str(""), Real(1e-4), Real(0), Real(-2e-4)})})},
         {}, "M : Mesh Done.", triangleMesh, KFbxVector4{{1e-4, 0, -2e-4, 1}}},
    };
    for (const Case& c : cases) {
        // Stays empty when no list is expected, and then equals the empty `words` of a run that
        // wrote no file.
        std::vector<uint32_t> expected;
        if (c.build) {
            KFbxScene scene;
            KFbxNode* node = scene.CreateNode("M");
            KFbxMesh* mesh = scene.CreateMesh();
            c.build(*mesh);
            node->attribute = mesh;
            node->geometricTranslation[0] = c.translation;
            // Computed once for the case and compared with the files in each of the encodings, so
            // a difference can be traced to the encoding named in the trace.
            expected = ExportedWords(node, OptionsFor(c.args));
        }
        for (const Encoding& encoding : kEncodings7) {
            SCOPED_TRACE(std::string(c.what) + ", " + encoding.what);
            FbxDocument doc = WithVersion(MeshScene7(c.geometry, c.modelChildren), encoding.version);
            Conversion conversion = Convert(WriteFbx(doc, encoding.options), c.args);
            EXPECT_EQ(conversion.run.output, "scene.fbx\n" + std::string(c.console) + "\n");
            // A node that fails makes the whole run end with status 1, even though the file itself
            // was read.
            EXPECT_EQ(conversion.run.status, c.build ? 0 : 1);
            EXPECT_EQ(conversion.words, expected);
        }
    }
}

TEST(FbxSceneConvert, SixXFilesConvertAndAnEmptyMeshGivesTheTenWordList) {
    for (const Encoding& encoding : kEncodings6) {
        SCOPED_TRACE(encoding.what);
        FbxDocument triangle = Doc(encoding.version, {Model6("Model::M", "Mesh", kTriangle)}, {Connect("Model::M", "Model::Scene")});
        Conversion conversion = Convert(WriteFbx(triangle, encoding.options), {});
        EXPECT_EQ(conversion.run.output, "scene.fbx\nM : Mesh Done.\n");
        KFbxScene scene;
        KFbxNode* node = scene.CreateNode("M");
        node->attribute = scene.CreateMesh();
        node->GetMesh()->controlPoints = {Point(0, 0, 0), Point(1, 0, 0), Point(0, 1, 0)};
        node->GetMesh()->AddPolygon({0, 1, 2});
        // The reference mesh is built without an importer, so the 6.x reading is compared with the
        // export alone. Default options match the empty argument list of the run.
        EXPECT_EQ(conversion.words, ExportedWords(node, ExportOptions{}));

        FbxDocument empty = Doc(encoding.version, {Model6("Model::M", "Mesh")}, {Connect("Model::M", "Model::Scene")});
        conversion = Convert(WriteFbx(empty, encoding.options), {});
        EXPECT_EQ(conversion.run.output, "scene.fbx\nM : Mesh Done.\n");
        // Written out as fixed words and not taken from ExportMesh, so a change in what an empty
        // mesh gives shows up here. A Model of type "Mesh" without any arrays is still a success
        // with its own list.
        EXPECT_EQ(conversion.words, (std::vector<uint32_t>{9, 0x00001B40, 0, 0x1000, 0x1000, 0x1000, 0x0000411B, 0x1000, 0x1000, 0x1000}));
    }
}

TEST(FbxSceneConvert, ADamagedSceneIsRefusedBeforeAnyFileIsWritten) {
    const std::string old = "old list";
    // Half of this valid binary file serves as the cut one, so the damage lies in the missing end
    // and not in the contents.
    const std::string binary = WriteFbx(MeshScene7(kTriangle), Written(true));
    const std::string files[] = {
        // a cycle away from the mesh node, a hostile layer number, a cut file
        WriteFbx(Doc(7400, {Geometry7(10, kTriangle), Model7(20, "Model::M"), Model7(21, "Model::A"), Model7(22, "Model::B")},
                     {C(20, 0), C(10, 20), C(21, 22), C(22, 21)}),
                 Written(false)),
        WriteFbx(MeshScene7({Vertices({0, 0, 0}), Layer(1000, {})}), Written(true)),
        binary.substr(0, binary.size() / 2),
    };
    // A file "M" is put there beforehand under the name the converter would write to. If the scene
    // were refused only after some output, its contents would change. In the cyclic case M itself
    // is sound, so node by node processing would have written it.
    for (const std::string& file : files) {
        TempDir dir;
        WriteFile(dir / "scene.fbx", file);
        WriteFile(dir / "M", old);
        RunResult run = RunVexaloom({"scene.fbx"}, dir.path());
        // (A line with the reason may come first, on standard error.)
        const std::string message = "Error Importing file\nUse -h for help";
        // Compares the end of the output, since a reason may stand before it. Taking the smaller
        // of the two lengths keeps the start position from going below zero when the output is
        // shorter than the message.
        EXPECT_EQ(run.output.substr(run.output.size() - std::min(run.output.size(), message.size())), message);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(ReadFile(dir / "M"), old);
    }
}

// --- damaged files ---

TEST(FbxSceneRefuse, DamagedScenesAreRefusedWithAReasonAndAnEmptyScene) {
    struct Case {
        const char* what;
        FbxDocument doc;
        const char* reason; // part of the message
    };
    // Layer numbers run from 0 to 255. The case with 257 UV elements has no Layer blocks, so
    // element k would go into layer k and the last would need number 256; the limit therefore
    // holds for this way of placing too.
    Case cases[] = {
        {"layer number too large", MeshScene7({Vertices({0, 0, 0}), Layer(256, {})}), "Layer number 256"},
        {"negative layer number", MeshScene7({Vertices({0, 0, 0}), Layer(-1, {})}), "Layer number -1"},
        {"too many layers", MeshScene7(Elements(257, MarkedUVs(1))), "layers"},
        {"version before 6.0", Doc(5800, {}, {}), "5800"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto imported = Import(c.doc);
        EXPECT_FALSE(imported->ok);
        EXPECT_NE(imported->error.find(c.reason), std::string::npos) << imported->error;
        // The reason has to be a single line without a line break of its own, so that it can be
        // printed as one message.
        EXPECT_EQ(imported->error.find('\n'), std::string::npos);
        EXPECT_EQ(imported->root()->GetChildCount(), 0);
        // Besides the empty tree, the scene must hold no file data after a refusal, so nothing of
        // the damaged document is kept for a later fill.
        EXPECT_EQ(imported->scene->fileData, nullptr);
    }
    // The largest layer number reads.
    auto imported = Import(MeshScene7({Vertices({0, 0, 0}), Layer(255, {})}));
    ASSERT_TRUE(imported->ok) << imported->error;
    // One block numbered 255 creates the empty layers below it as well, which makes 256 in all.
    EXPECT_EQ(Filled(*imported, "M")->GetLayerCount(), 256);
}

} // namespace
