// The scene walk: order of the report lines, the export messages inside them,
// and the walk's result, on scenes built in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include "converter.h"
#include "test_support.h"

namespace {

// The triangle (0,0,0) (1,0,0) (0,1,0), with texture coordinates (0,0) (1,0)
// (0,1) by control point when withUVs.
KFbxMesh* AddTriangle(KFbxScene& scene, bool withUVs) {
    KFbxMesh* mesh = scene.CreateMesh();
    mesh->controlPoints = {{{0, 0, 0, 1}}, {{1, 0, 0, 1}}, {{0, 1, 0, 1}}};
    mesh->AddPolygon({0, 1, 2});
    if (withUVs) {
        KFbxLayerElementUV uv;
        uv.mappingMode = KFbxLayerElement::eByControlPoint;
        uv.directArray.values = {{{0, 0}}, {{1, 0}}, {{0, 1}}};
        KFbxLayer layer;
        layer.uvs[eTextureDiffuse] = uv;
        mesh->layers.push_back(layer);
    }
    return mesh;
}

KFbxNode* AddNode(KFbxScene& scene, const char* name, KFbxNode* parent, KFbxNodeAttribute* attribute) {
    KFbxNode* node = scene.CreateNode(name, parent);
    node->attribute = attribute;
    return node;
}

// Body (exports), Arm (no attribute) below it, Hand (no usable UVs) below
// Arm, Finger (exports) below Hand; then Lamp (not a mesh) and Plate (cannot
// be triangulated) beside Body.
void BuildBodyScene(KFbxScene& scene) {
    KFbxNode* body = AddNode(scene, "Body", nullptr, AddTriangle(scene, true));
    KFbxNode* arm = AddNode(scene, "Arm", body, nullptr);
    KFbxNode* hand = AddNode(scene, "Hand", arm, AddTriangle(scene, false));
    AddNode(scene, "Finger", hand, AddTriangle(scene, true));
    AddNode(scene, "Lamp", nullptr, scene.CreateAttribute(KFbxNodeAttribute::eSkeleton));
    KFbxMesh* plate = AddTriangle(scene, true);
    plate->triangulationFails = true;
    AddNode(scene, "Plate", nullptr, plate);
}

// Body's file with "-t 128x128": begin, scale 1, three texture-coordinate and
// vertex pairs, closing scale 1, end.
const std::vector<uint32_t> kBodyWords = {
    20,
    0x00001B40, 0x00000000, 0x00001000, 0x00001000, 0x00001000,
    0x00222322, 0x08000010, 0x00000000, 0x00000000, 0x08000810,
    0x00002223, 0x00001000, 0x00000000, 0x00000010,
    0x00411B23, 0x10000000, 0x00000000, 0x00001000, 0x00001000, 0x00001000,
};

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSdkManager = KFbxSdkManager::Create();
        gExportOptions = ExportOptions{};
    }
    void TearDown() override {
        gSdkManager->Destroy();
        gSdkManager = nullptr;
        gExportOptions = ExportOptions{};
    }

    // Walks below root on the run's large stack, in dir, and returns what it
    // printed.
    std::string Walk(KFbxNode* root, bool* result) {
        ScopedCwd cwd(dir.path());
        testing::internal::CaptureStdout();
        RunOnLargeStack([&] { *result = WalkNodes(root, 0); });
        std::cout.flush();
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    TempDir dir;
};

TEST_F(WalkTest, ReportsDepthFirstWithExportMessagesInsideTheLines) {
    KFbxScene scene;
    BuildBodyScene(scene);
    gExportOptions.withTexCoords = true;

    bool result = true;
    std::string output = Walk(scene.GetRootNode(), &result);

    EXPECT_EQ(output,
              "Body : Mesh Done.\n"
              "-Arm\n"
              "--Hand : Mesh Unable to extract UVs.\n"
              "Failed\n"
              "---Finger : Mesh Done.\n"
              "Lamp\n"
              "Plate : Mesh Unable to triangulate mesh\n"
              "Failed\n");
    EXPECT_FALSE(result);
    EXPECT_EQ(ReadWords(dir / "Body"), kBodyWords);
    EXPECT_EQ(ReadWords(dir / "Finger"), kBodyWords);
    EXPECT_FALSE(FileExists(dir / "Hand"));
    EXPECT_FALSE(FileExists(dir / "Plate"));
    EXPECT_FALSE(FileExists(dir / "Arm"));
    EXPECT_FALSE(FileExists(dir / "Lamp"));
}

TEST_F(WalkTest, GoesOnBelowAMeshWhoseFileCannotBeCreated) {
    KFbxScene scene;
    BuildBodyScene(scene);
    gExportOptions.withTexCoords = true;
    // A directory of that name leaves no way to create Body's file.
    ASSERT_EQ(mkdir((dir / "Body").c_str(), 0755), 0);

    bool result = true;
    std::string output = Walk(scene.GetRootNode(), &result);

    EXPECT_EQ(output,
              "Body : Mesh Count not open output file.\n"
              "Failed\n"
              "-Arm\n"
              "--Hand : Mesh Unable to extract UVs.\n"
              "Failed\n"
              "---Finger : Mesh Done.\n"
              "Lamp\n"
              "Plate : Mesh Unable to triangulate mesh\n"
              "Failed\n");
    EXPECT_FALSE(result);
    EXPECT_EQ(ReadWords(dir / "Finger"), kBodyWords);
}

TEST_F(WalkTest, ResultIsFalseOnlyWhenAnExportInTheSubtreeFailed) {
    {
        // Plain nodes only: nothing to export, nothing failed.
        KFbxScene scene;
        KFbxNode* group = AddNode(scene, "Group", nullptr, scene.CreateAttribute(KFbxNodeAttribute::eNull));
        AddNode(scene, "Marker", group, scene.CreateAttribute(KFbxNodeAttribute::eMarker));
        bool result = false;
        EXPECT_EQ(Walk(scene.GetRootNode(), &result), "Group\n-Marker\n");
        EXPECT_TRUE(result);
    }
    {
        // Every export done.
        KFbxScene scene;
        KFbxNode* a = AddNode(scene, "A", nullptr, AddTriangle(scene, false));
        AddNode(scene, "B", a, AddTriangle(scene, false));
        bool result = false;
        EXPECT_EQ(Walk(scene.GetRootNode(), &result), "A : Mesh Done.\n-B : Mesh Done.\n");
        EXPECT_TRUE(result);
    }
    {
        // The one failure is two levels down, before a sibling that succeeds.
        KFbxScene scene;
        KFbxNode* top = AddNode(scene, "Top", nullptr, nullptr);
        KFbxNode* middle = AddNode(scene, "Middle", top, nullptr);
        KFbxMesh* broken = AddTriangle(scene, false);
        broken->triangulationFails = true;
        AddNode(scene, "Broken", middle, broken);
        AddNode(scene, "Last", nullptr, AddTriangle(scene, false));
        bool result = true;
        EXPECT_EQ(Walk(scene.GetRootNode(), &result),
                  "Top\n-Middle\n--Broken : Mesh Unable to triangulate mesh\nFailed\nLast : Mesh Done.\n");
        EXPECT_FALSE(result);
        EXPECT_TRUE(FileExists(dir / "Last"));
    }
}

TEST_F(WalkTest, SharedMeshAndRepeatedNamesAreExportedAtEveryNode) {
    KFbxScene scene;
    KFbxMesh* shared = AddTriangle(scene, false);
    AddNode(scene, "Twin", nullptr, shared);
    AddNode(scene, "Twin", nullptr, shared);
    AddNode(scene, "Other", nullptr, shared);

    bool result = false;
    EXPECT_EQ(Walk(scene.GetRootNode(), &result),
              "Twin : Mesh Done.\nTwin : Mesh Done.\nOther : Mesh Done.\n");
    EXPECT_TRUE(result);
    EXPECT_TRUE(FileExists(dir / "Twin"));
    EXPECT_TRUE(FileExists(dir / "Other"));
}

TEST_F(WalkTest, NodeWithoutChildrenPrintsNothing) {
    KFbxScene scene;
    bool result = false;
    EXPECT_EQ(Walk(scene.GetRootNode(), &result), "");
    EXPECT_TRUE(result);
}

} // namespace
