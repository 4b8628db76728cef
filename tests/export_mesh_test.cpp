// The export of one mesh node: command order, skips, refusals and the output
// file. Meshes are built in memory; every export writes a real file in a
// temporary working directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "converter.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

KFbxVector4 Point(double x, double y, double z, double w = 1.0) { return KFbxVector4{{x, y, z, w}}; }

ExportOptions Options(bool normals, bool texCoords, bool normalize) {
    ExportOptions options;
    options.withNormals = normals;
    options.withTexCoords = texCoords;
    options.normalize = normalize;
    return options;
}

struct ExportRun {
    bool ok = false;
    std::string output; // what the export printed
};

// Runs the export on the large stack, capturing what it prints.
ExportRun RunExport(KFbxNode* node, const ExportOptions& options) {
    ExportRun run;
    testing::internal::CaptureStdout();
    RunOnLargeStack([&] { run.ok = ExportMesh(node, options); });
    std::fflush(stdout);
    std::cout.flush();
    run.output = testing::internal::GetCapturedStdout();
    return run;
}

KFbxNode* AddMeshNode(KFbxScene& scene, const std::string& name, const std::vector<KFbxVector4>& points,
                      const std::vector<std::vector<int>>& polygons) {
    KFbxNode* node = scene.CreateNode(name);
    KFbxMesh* mesh = scene.CreateMesh();
    mesh->controlPoints = points;
    for (const std::vector<int>& polygon : polygons) mesh->AddPolygon(polygon);
    node->attribute = mesh;
    return node;
}

// One command of a decoded stream: its code, then its parameter words.
using Command = std::vector<uint32_t>;

// Splits a file's words into commands, checking the count word on the way.
std::vector<Command> Decode(const std::vector<uint32_t>& words) {
    std::vector<Command> commands;
    if (words.empty()) {
        ADD_FAILURE() << "no count word";
        return commands;
    }
    EXPECT_EQ(words[0], words.size() - 1) << "count word";
    size_t at = 1;
    while (at < words.size()) {
        uint32_t commandWord = words[at++];
        for (int slot = 0; slot < 4; ++slot) {
            uint32_t code = (commandWord >> (8 * slot)) & 0xFF;
            if (code == 0) continue;
            size_t params = code == 0x1B ? 3 : code == 0x23 ? 2 : code == 0x41 ? 0 : 1;
            Command command{code};
            for (size_t i = 0; i < params && at < words.size(); ++i) command.push_back(words[at++]);
            commands.push_back(command);
        }
    }
    return commands;
}

std::set<std::string> DirectoryEntries(const std::string& dir) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

class ExportTest : public testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    KFbxScene scene;
};

// One triangle with a normal per polygon vertex and a texture coordinate per
// control point; its largest coordinate 14 gives the fitting scale 2.
KFbxNode* AddTriangle(KFbxScene& scene, const std::string& name) {
    KFbxNode* node = AddMeshNode(scene, name, {Point(2, 4, 6), Point(-2, 1, 0), Point(0, -4, 14)}, {{0, 1, 2}});
    KFbxMesh* mesh = node->GetMesh();
    mesh->layers.resize(1);
    mesh->layers[0].normals =
        Normals(2, 0, {Point(0, 0, 1), Point(0, 0, -1), Point(0.5, -0.5, 0.7071)});
    mesh->layers[0].uvs[eTextureDiffuse] = UVs(1, 0, {{{0.5, 0.75}}, {{0, 1}}, {{1, 0}}});
    return node;
}

struct TriangleCase {
    const char* what;
    ExportOptions options;
    std::vector<uint32_t> words;
};

// The triangle's list for each option combination, on an 8 x 1024 texture.
std::vector<TriangleCase> TriangleCases() {
    // Vertices (1, 2, 3), (-1, 0.5, 0), (0, -2, 7); scale 2.0 (0x2000) and 0.5
    // (0x800); normals (0, 0, 1), (0, 0, -1), (0.5, -0.5, 0.7071); texture
    // coordinates (0.5, 0.75), (0, 1), (1, 0).
    const uint32_t v1a = 0x20001000, v1b = 0x00003000, v2a = 0x0800F000, v2b = 0, v3a = 0xE0000000,
                   v3b = 0x00007000;
    const uint32_t n1 = 0x1E600000, n2 = 0xE1A00000, n3 = 0x16AC0100;
    const uint32_t t1 = 0x10000050, t2 = 0x00000010, t3 = 0x40000090;
    const uint32_t s = 0x2000, c = 0x800;
    std::vector<TriangleCase> cases = {
        {"no option", Options(false, false, false),
         {16, 0x00001B40, 0, s, s, s, 0x00002323, v1a, v1b, v2a, v2b, 0x00411B23, v3a, v3b, c, c, c}},
        {"-normalize", Options(false, false, true),
         {10, 0x00002340, 0, v1a, v1b, 0x00002323, v2a, v2b, v3a, v3b, 0x00000041}},
        {"-n", Options(true, false, false),
         {20, 0x00001B40, 0, s, s, s, 0x00212321, n1, v1a, v1b, n2, 0x00002123, v2a, v2b, n3, 0x00411B23, v3a,
          v3b, c, c, c}},
        {"-n -normalize", Options(true, false, true),
         {13, 0x00232140, 0, n1, v1a, v1b, 0x00212321, n2, v2a, v2b, n3, 0x00004123, v3a, v3b}},
        {"-t", Options(false, true, false),
         {20, 0x00001B40, 0, s, s, s, 0x00222322, t1, v1a, v1b, t2, 0x00002223, v2a, v2b, t3, 0x00411B23, v3a,
          v3b, c, c, c}},
        {"-t -normalize", Options(false, true, true),
         {13, 0x00232240, 0, t1, v1a, v1b, 0x00222322, t2, v2a, v2b, t3, 0x00004123, v3a, v3b}},
        {"-n -t", Options(true, true, false),
         {24, 0x00001B40, 0, s, s, s, 0x00232122, t1, n1, v1a, v1b, 0x00232122, t2, n2, v2a, v2b, 0x00232122, t3,
          n3, v3a, v3b, 0x0000411B, c, c, c}},
        {"-n -t -normalize", Options(true, true, true),
         {17, 0x00212240, 0, t1, n1, 0x00212223, v1a, v1b, t2, n2, 0x00212223, v2a, v2b, t3, n3, 0x00004123, v3a,
          v3b}},
    };
    for (TriangleCase& tc : cases) {
        tc.options.texWidthCode = 0;
        tc.options.texHeightCode = 7;
    }
    return cases;
}

TEST_F(ExportTest, OneTriangleForEachOptionCombination) {
    for (const TriangleCase& tc : TriangleCases()) {
        KFbxNode* node = AddTriangle(scene, "triangle");
        ExportRun run = RunExport(node, tc.options);
        EXPECT_TRUE(run.ok) << tc.what;
        EXPECT_EQ(run.output, "") << tc.what;
        EXPECT_EQ(ReadWords("triangle"), tc.words) << tc.what;
        EXPECT_EQ(ReadFile("triangle").size(), tc.words.size() * 4) << tc.what;
    }
    EXPECT_EQ(DirectoryEntries("."), std::set<std::string>{"triangle"});
}

TEST_F(ExportTest, OneTriangleReadFromAFile) {
    // The same triangle as an OBJ file, read through the kit.
    KFbxSdkManager* manager = KFbxSdkManager::Create();
    KFbxImporter* importer = KFbxImporter::Create(manager, "");
    ASSERT_TRUE(importer->Initialize(FixturePath("export_triangle.obj").c_str(), -1, nullptr));
    KFbxScene* fileScene = KFbxScene::Create(manager, "Scene");
    ASSERT_TRUE(importer->Import(fileScene));
    importer->Destroy();
    KFbxNode* node = nullptr;
    for (int i = 0; i < fileScene->GetRootNode()->GetChildCount(); ++i) {
        KFbxNode* child = fileScene->GetRootNode()->GetChild(i);
        if (std::string(child->GetName()) == "Triangle") node = child;
    }
    ASSERT_NE(node, nullptr);
    gSdkManager = manager;
    for (const TriangleCase& tc : TriangleCases()) {
        ExportRun run = RunExport(node, tc.options);
        EXPECT_TRUE(run.ok) << tc.what;
        EXPECT_EQ(run.output, "") << tc.what;
        EXPECT_EQ(ReadWords("Triangle"), tc.words) << tc.what;
    }
    gSdkManager = nullptr;
    manager->Destroy();
}

TEST_F(ExportTest, MeshWithoutVerticesGivesTheShortestLists) {
    // No polygon, or only polygons whose vertices are all skipped; the
    // elements are there so that every option combination exports.
    for (bool allSkipped : {false, true}) {
        for (int combination = 0; combination < 8; ++combination) {
            ExportOptions options = Options(combination & 1, combination & 2, combination & 4);
            KFbxNode* node = AddMeshNode(scene, "empty", {}, {});
            KFbxMesh* mesh = node->GetMesh();
            if (allSkipped) {
                mesh->controlPoints = {Point(70, 0, 0)}; // still gives scale 10
                mesh->AddPolygon({-1, -1, 4});
                mesh->polygons.push_back({0, 0});
                mesh->polygons.push_back({0, -1});
            }
            mesh->layers.resize(1);
            mesh->layers[0].normals = Normals(1, 0, {});
            mesh->layers[0].uvs[eTextureAmbient] = UVs(2, 0, {});
            ASSERT_TRUE(RunExport(node, options).ok) << combination;
            uint32_t s = allSkipped ? 0xA000 : 0x1000, c = allSkipped ? 0x199 : 0x1000;
            std::vector<uint32_t> expected =
                options.normalize ? std::vector<uint32_t>{2, 0x00004140, 0}
                                  : std::vector<uint32_t>{9, 0x00001B40, 0, s, s, s, 0x0000411B, c, c, c};
            EXPECT_EQ(ReadWords("empty"), expected) << combination << " all skipped " << allSkipped;
        }
    }
}

TEST_F(ExportTest, SkippedPolygonsAndVerticesLeaveTheCounter) {
    // Normal k (k / 16, 0, 0) encodes as 32 k: the normal of each vertex shows
    // the counter value it was looked up with.
    std::vector<KFbxVector4> normals;
    for (int k = 0; k < 11; ++k) normals.push_back(Point(k / 16.0, 0, 0, 0));
    KFbxNode* node = AddMeshNode(scene, "mesh", {Point(1, 0, 0), Point(0, 1, 0), Point(0, 0, 1), Point(1, 1, 0)}, {});
    KFbxMesh* mesh = node->GetMesh();
    mesh->AddPolygon({});             // size 0
    mesh->AddPolygon({0, -1, 1});     // -1 skipped
    mesh->polygons.push_back({0, -1}); // size -1
    mesh->AddPolygon({2, 7, -5, 3});  // indices outside the control points skipped
    mesh->AddPolygon({1});            // sizes 1 and 2 are emitted as they stand
    mesh->AddPolygon({3, 2});
    mesh->AddPolygon({0, 1, 2, 3});   // emitted whole, four vertices
    mesh->layers.resize(1);
    mesh->layers[0].normals = Normals(2, 0, normals);

    ExportRun run = RunExport(node, Options(true, false, true));
    ASSERT_TRUE(run.ok);
    const Command p0 = {0x23, 0x00001000, 0}, p1 = {0x23, 0x10000000, 0}, p2 = {0x23, 0, 0x1000},
                  p3 = {0x23, 0x10001000, 0};
    const std::vector<Command> expected = {
        {0x40, 0},
        {0x21, 0x000}, p0, {0x21, 0x020}, p1,
        {0x21, 0x040}, p2, {0x21, 0x060}, p3,
        {0x21, 0x080}, p1,
        {0x21, 0x0A0}, p3, {0x21, 0x0C0}, p2,
        {0x21, 0x0E0}, p0, {0x21, 0x100}, p1, {0x21, 0x120}, p2, {0x21, 0x140}, p3,
        {0x41},
    };
    EXPECT_EQ(Decode(ReadWords("mesh")), expected);
}

struct ElementCase {
    const char* what;
    KFbxLayerElementUV uvs;
    KFbxLayerElementNormal normals;
    std::vector<uint32_t> texCoordWords, normalWords; // per emitted vertex
};

TEST_F(ExportTest, ElementModesPerVertex) {
    // Two triangles sharing control points 1 and 2. On a 128 x 128 texture
    // entry uv(k) = (k / 8, 1) encodes as 0x10 + 0x100 k; no value gives
    // (0, 1), 0x08000010. Entry n(k) = (k / 8, 0, 0) encodes as 64 k.
    auto uv = [](int k) { return KFbxVector2{{k / 8.0, 1.0}}; };
    auto n = [](int k) { return Point(k / 8.0, 0, 0, 0); };
    const uint32_t none = 0x08000010;
    const ElementCase cases[] = {
        {"uv by control point, normal by polygon vertex, direct", UVs(1, 0, {uv(1), uv(2), uv(3), uv(4)}),
         Normals(2, 0, {n(1), n(2), n(3), n(4), n(5), n(6)}),
         {0x110, 0x210, 0x310, 0x310, 0x210, 0x410},
         {0x40, 0x80, 0xC0, 0x100, 0x140, 0x180}},
        {"uv by polygon vertex to direct with -1, normal by control point index",
         UVs(2, 2, {uv(1), uv(2), uv(3), uv(4)}, {3, 2, 1, 0, -1, 3}),
         Normals(1, 1, {n(1), n(2), n(3), n(4)}, {1, 0, 3, 2}),
         {0x410, 0x310, 0x210, 0x110, none, 0x410},
         {0x80, 0x40, 0x100, 0x100, 0x40, 0xC0}},
        {"direct arrays shorter than the counter", UVs(2, 0, {uv(1), uv(2), uv(3), uv(4)}),
         Normals(2, 0, {n(1), n(2)}),
         {0x110, 0x210, 0x310, 0x410, none, none},
         {0x40, 0x80, 0, 0, 0, 0}},
        {"index array shorter, any non-zero reference mode", UVs(1, 2, {uv(1), uv(2)}, {1, 0}),
         Normals(2, 7, {n(1), n(2), n(3), n(4), n(5), n(6)}, {5, 4, 3, 2, 1, 0}),
         {0x210, 0x110, 0x110, 0x110, 0x110, 0x110},
         {0x180, 0x140, 0x100, 0xC0, 0x80, 0x40}},
    };
    for (const ElementCase& c : cases) {
        KFbxNode* node = AddMeshNode(scene, "mesh", {Point(0, 0, 0), Point(1, 0, 0), Point(0, 1, 0), Point(1, 1, 0)},
                                     {{0, 1, 2}, {2, 1, 3}});
        KFbxMesh* mesh = node->GetMesh();
        mesh->layers.resize(1);
        mesh->layers[0].uvs[eTextureDiffuse] = c.uvs;
        mesh->layers[0].normals = c.normals;
        ASSERT_TRUE(RunExport(node, Options(true, true, true)).ok) << c.what;
        std::vector<uint32_t> texCoordWords, normalWords;
        for (const Command& command : Decode(ReadWords("mesh"))) {
            if (command[0] == 0x22) texCoordWords.push_back(command[1]);
            if (command[0] == 0x21) normalWords.push_back(command[1]);
        }
        EXPECT_EQ(texCoordWords, c.texCoordWords) << c.what;
        EXPECT_EQ(normalWords, c.normalWords) << c.what;
    }
}

struct FittingCase {
    const char* what;
    std::vector<KFbxVector4> points; // the triangle is points 0, 1, 2
    KFbxVector4 translation;
    uint32_t scale, closing;
    std::vector<Command> vertices;
};

TEST_F(ExportTest, FittingScaleAndPositions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const FittingCase cases[] = {
        {"7.0000001 keeps scale 1", {Point(7.0000001, 0, 0), Point(0, -7, 0), Point(0, 0, 7)}, Point(0, 0, 0),
         0x1000, 0x1000, {{0x23, 0x7000, 0}, {0x23, 0x90000000, 0}, {0x23, 0, 0x7000}}},
        {"8 ends just under 7", {Point(8, 0, 0), Point(0, -8, 0), Point(0, 0, 1)}, Point(0, 0, 0), 0x1249, 0xDFF,
         {{0x23, 0x6FFF, 0}, {0x23, 0x90010000, 0}, {0x23, 0, 0xDFF}}},
        {"70 gives scale 10", {Point(70, 0, 0), Point(-70, 0, 0), Point(0, 35, 0)}, Point(0, 0, 0), 0xA000, 0x199,
         {{0x23, 0x7000, 0}, {0x23, 0x9000, 0}, {0x23, 0x38000000, 0}}},
        {"unreferenced point, NaN, negative zero, large w",
         {Point(35, -0.0, 0, 100), Point(-0.0, -0.0, -0.0), Point(0, 0, -35), Point(70, nan, 0)}, Point(0, 0, 0),
         0xA000, 0x199, {{0x23, 0x3800, 0}, {0x23, 0, 0}, {0x23, 0, 0xC800}}},
        // 1 - 2^-30 is 1.0 in single precision: 0x1000, where the unrounded
        // double would truncate to 0xFFF. Likewise 0.5 - 2^-30 through the translation.
        {"positions rounded to single before encoding", {Point(1 - 0x1p-30, 0, 0), Point(0, 0.5, 0), Point(0, 0, 1)},
         Point(0, 0x1p-30, 0, 1), 0x1000, 0x1000,
         {{0x23, 0x00001000, 0}, {0x23, 0x08000000, 0}, {0x23, 0x00000000, 0x1000}}},
        {"translation pushes out of range", {Point(0, 0, 0), Point(1, 0, 0), Point(0, 1, 0)}, Point(10, 0, 0, 1),
         0x1000, 0x1000, {{0x23, 0x6000, 0}, {0x23, 0x7000, 0}, {0x23, 0x10006000, 0}}},
    };
    for (const FittingCase& c : cases) {
        KFbxNode* node = AddMeshNode(scene, "mesh", c.points, {{0, 1, 2}});
        node->geometricTranslation[0] = c.translation;
        ASSERT_TRUE(RunExport(node, Options(false, false, false)).ok) << c.what;
        std::vector<Command> expected = {{0x40, 0}, {0x1B, c.scale, c.scale, c.scale}};
        expected.insert(expected.end(), c.vertices.begin(), c.vertices.end());
        expected.push_back({0x1B, c.closing, c.closing, c.closing});
        expected.push_back({0x41});
        EXPECT_EQ(Decode(ReadWords("mesh")), expected) << c.what;
    }
}

struct RefusalCase {
    const char* what;
    ExportOptions options;
    bool triangulationFails;
    std::optional<KFbxLayerElementUV> uvs;          // in layer 0's diffuse channel
    std::optional<KFbxLayerElementNormal> normals; // in layer 0
    bool withLayer;
    const char* message; // null: the export succeeds
};

TEST_F(ExportTest, RefusalsInTheirOrderLeaveTheFileAlone) {
    const KFbxLayerElementUV goodUVs = UVs(1, 0, {{{0.5, 0.5}}});
    const KFbxLayerElementNormal goodNormals = Normals(2, 0, {Point(0, 0, 1)});
    const char* kTriangulate = "Unable to triangulate mesh\n";
    const char* kUVs = "Unable to extract UVs.\n";
    const char* kNormals = "Unable to extract Normals.\n";
    const RefusalCase cases[] = {
        {"triangulation fails", Options(false, false, false), true, goodUVs, goodNormals, true, kTriangulate},
        {"triangulation before elements", Options(true, true, false), true, {}, {}, false, kTriangulate},
        {"-t without texture coordinates", Options(false, true, false), false, {}, goodNormals, true, kUVs},
        {"-t with UVs by polygon", Options(false, true, false), false, UVs(3, 0, {{{0, 0}}}), {}, true, kUVs},
        {"-t with UVs by edge", Options(false, true, true), false, UVs(4, 0, {}), {}, true, kUVs},
        {"-n without layers", Options(true, false, false), false, {}, {}, false, kNormals},
        {"-n without a normal element", Options(true, false, false), false, goodUVs, {}, true, kNormals},
        {"-n with normals all same", Options(true, false, false), false, {}, Normals(5, 0, {}), true, kNormals},
        {"-n with no mapping", Options(true, false, false), false, {}, Normals(0, 0, {}), true, kNormals},
        {"UVs checked before normals", Options(true, true, false), false, UVs(0, 0, {}), Normals(3, 0, {}), true,
         kUVs},
        {"-n -t, normals unusable", Options(true, true, false), false, goodUVs, Normals(3, 0, {}), true, kNormals},
        {"options off: unusable elements ignored", Options(false, false, false), false, UVs(3, 0, {}),
         Normals(4, 0, {}), true, nullptr},
        {"options off: no layers", Options(false, false, true), false, {}, {}, false, nullptr},
    };
    for (const RefusalCase& c : cases) {
        WriteFile("mesh", "old contents");
        KFbxNode* node = AddMeshNode(scene, "mesh", {Point(0, 0, 0), Point(1, 0, 0), Point(0, 1, 0)}, {{0, 1, 2}});
        KFbxMesh* mesh = node->GetMesh();
        mesh->triangulationFails = c.triangulationFails;
        if (c.withLayer) {
            mesh->layers.resize(1);
            mesh->layers[0].uvs[eTextureDiffuse] = c.uvs;
            mesh->layers[0].normals = c.normals;
        }
        ExportRun run = RunExport(node, c.options);
        EXPECT_EQ(run.ok, c.message == nullptr) << c.what;
        EXPECT_EQ(run.output, c.message ? c.message : "") << c.what;
        if (c.message) {
            EXPECT_EQ(ReadFile("mesh"), "old contents") << c.what;
        } else {
            EXPECT_NE(ReadFile("mesh"), "old contents") << c.what;
        }
        EXPECT_EQ(DirectoryEntries("."), std::set<std::string>{"mesh"}) << c.what;
    }
}

TEST(ExportNames, RefusedNamesWriteNothingAnywhere) {
    TempDir root;
    fs::create_directory(root / "work");
    ScopedCwd cwd(root / "work");
    KFbxScene scene;
    const std::string names[] = {"", ".", "..", "../x", "a/b", "a\\b", "c:d", root / "abs", "./mesh"};
    for (const std::string& name : names) {
        KFbxNode* node = AddMeshNode(scene, name, {Point(0, 0, 0), Point(1, 0, 0), Point(0, 1, 0)}, {{0, 1, 2}});
        ExportRun run = RunExport(node, Options(false, false, false));
        EXPECT_FALSE(run.ok) << name;
        EXPECT_EQ(run.output, "Count not open output file.\n") << name;
    }
    EXPECT_EQ(DirectoryEntries(root.path()), std::set<std::string>{"work"});
    EXPECT_TRUE(DirectoryEntries(root / "work").empty());
}

TEST(ExportNames, UsableFileNames) {
    const struct {
        const char* name;
        bool usable;
    } cases[] = {
        {nullptr, false}, {"", false},     {".", false},    {"..", false},  {"/", false},    {"a/", false},
        {"\\", false},    {"C:", false},   {"...", true},   {".mesh", true}, {"mesh.", true}, {"Cube 01", true},
        {"..a", true},    {"mesh", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUsableFileName(c.name), c.usable) << (c.name ? c.name : "null");
}

TEST_F(ExportTest, OverflowedListWritesNoFile) {
    // 900,000 vertices of five words each do not fit the 4,194,304 words.
    WriteFile("big", "old contents");
    KFbxNode* node = AddMeshNode(scene, "big", {Point(1, 2, 3)}, {});
    KFbxMesh* mesh = node->GetMesh();
    mesh->polygonVertices.assign(900000, 0);
    mesh->polygons.push_back({0, 900000});
    mesh->layers.resize(1);
    mesh->layers[0].normals = Normals(1, 0, {Point(0, 0, 1)});
    mesh->layers[0].uvs[eTextureDiffuse] = UVs(1, 0, {{{0, 0}}});
    ExportRun run = RunExport(node, Options(true, true, false));
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.output, "Display list overflow\n");
    EXPECT_EQ(ReadFile("big"), "old contents");
    EXPECT_EQ(DirectoryEntries("."), std::set<std::string>{"big"});
}

TEST_F(ExportTest, ReplacesExistingFileKeepingItsPermissions) {
    KFbxNode* node = AddTriangle(scene, "mesh");
    WriteFile("mesh", "old contents");
    chmod("mesh", 0640);
    ASSERT_TRUE(RunExport(node, Options(false, false, true)).ok);
    EXPECT_EQ(ReadWords("mesh").size(), 11u);
    struct stat st;
    ASSERT_EQ(stat("mesh", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A new file gets 0666 less the umask, as a plain "wb" open would.
    mode_t previous = umask(027);
    ASSERT_TRUE(RunExport(AddTriangle(scene, "new"), Options(false, false, true)).ok);
    umask(previous);
    ASSERT_EQ(stat("new", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(DirectoryEntries("."), (std::set<std::string>{"mesh", "new"}));
}

TEST_F(ExportTest, SymbolicLinkIsReplacedNotFollowed) {
    WriteFile("target", "old contents");
    fs::create_symlink("target", "mesh");
    fs::create_symlink("missing", "dangling");
    ASSERT_TRUE(RunExport(AddTriangle(scene, "mesh"), Options(false, false, true)).ok);
    ASSERT_TRUE(RunExport(AddTriangle(scene, "dangling"), Options(false, false, true)).ok);
    EXPECT_EQ(ReadFile("target"), "old contents");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("mesh")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("dangling")));
    EXPECT_EQ(ReadWords("mesh").size(), 11u);
    EXPECT_EQ(DirectoryEntries("."), (std::set<std::string>{"target", "mesh", "dangling"}));
}

TEST_F(ExportTest, NamesThatCannotBeCreated) {
    fs::create_directory("mesh");
    WriteFile("mesh/inside", "old contents");
    const std::string tooLong(300, 'm');
    for (const std::string& name : {std::string("mesh"), tooLong}) {
        ExportRun run = RunExport(AddTriangle(scene, name), Options(false, false, false));
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.output, "Count not open output file.\n");
    }
    EXPECT_EQ(ReadFile("mesh/inside"), "old contents");
    EXPECT_EQ(DirectoryEntries("."), std::set<std::string>{"mesh"});
}

// Runs body in a forked child, its standard output going to outputPath, and
// returns the child's exit status (body's result, or 128 + signal).
int RunForked(const std::string& outputPath, const std::function<int()>& body) {
    std::fflush(stdout);
    std::cout.flush();
    pid_t pid = fork();
    if (pid == 0) {
        std::FILE* out = std::freopen(outputPath.c_str(), "w", stdout);
        _exit(out ? body() : 126);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ExportFile, ReadOnlyDirectoryRefusedWithFileIntact) {
    TempDir root;
    std::string work = root / "work";
    fs::create_directory(work);
    WriteFile(work + "/mesh", "old contents");
    chmod(work.c_str(), 0555);
    int status = RunForked(root / "output", [&] {
        if (!DropDacOverride() || chdir(work.c_str()) != 0) return 10;
        KFbxScene scene;
        bool ok = true;
        RunOnLargeStack([&] { ok = ExportMesh(AddTriangle(scene, "mesh"), Options(false, false, false)); });
        std::fflush(stdout);
        return ok ? 11 : 0;
    });
    chmod(work.c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(root / "output"), "Count not open output file.\n");
    EXPECT_EQ(ReadFile(work + "/mesh"), "old contents");
    EXPECT_EQ(DirectoryEntries(work), std::set<std::string>{"mesh"});
}

TEST(ExportFile, WriteFailingPartWayLeavesTheOldFile) {
    TempDir root;
    std::string work = root / "work";
    fs::create_directory(work);
    const std::string old(200, 'o');
    WriteFile(work + "/mesh", old);
    int status = RunForked(root / "output", [&] {
        // Files may grow to 1000 bytes; a bigger write falls short, then fails.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || chdir(work.c_str()) != 0) return 10;
        KFbxScene scene;
        KFbxNode* node = AddMeshNode(scene, "mesh", {Point(0, 0, 0), Point(1, 0, 0), Point(0, 1, 0)}, {});
        for (int i = 0; i < 100; ++i) node->GetMesh()->AddPolygon({0, 1, 2});
        bool ok = true;
        RunOnLargeStack([&] { ok = ExportMesh(node, Options(false, false, false)); });
        std::fflush(stdout);
        return ok ? 11 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(root / "output"), "Unable to write output file.\n");
    EXPECT_EQ(ReadFile(work + "/mesh"), old);
    EXPECT_EQ(DirectoryEntries(work), std::set<std::string>{"mesh"});
}

} // namespace
