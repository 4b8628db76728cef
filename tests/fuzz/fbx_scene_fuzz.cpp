// Fuzz target: arbitrary bytes as an FBX file (binary or ASCII), read into the
// element tree and from it into the kit's scene, with every mesh node filled
// (triangulated) twice over, as exports of several nodes do. Beyond the
// sanitizers it checks what the kit promises of a filled mesh: every polygon
// of one to three corners lying within the corners, and a refused file leaving
// the scene empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model_kit_readers.h"

static void Check(bool holds) {
    if (!holds) std::abort();
}

static void CheckFilledMesh(const KFbxMesh& mesh) {
    const long long corners = (long long)mesh.polygonVertices.size();
    for (const KFbxMesh::Polygon& polygon : mesh.polygons) {
        Check(polygon.size >= 1 && polygon.size <= 3);
        Check(polygon.start >= 0 && (long long)polygon.start + polygon.size <= corners);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FbxDocument document;
    std::string error;
    if (!ParseFbx(data, size, &document, &error)) return 0;

    KFbxSdkManager* manager = KFbxSdkManager::Create();
    KFbxScene* scene = KFbxScene::Create(manager, "Scene");
    if (!ImportFbxDocument(std::move(document), scene, &error)) {
        Check(!error.empty() && error.find('\n') == std::string::npos);
        Check(scene->GetRootNode()->GetChildCount() == 0 && !scene->fileData);
        manager->Destroy();
        return 0;
    }
    std::vector<KFbxNode*> nodes = {scene->GetRootNode()};
    KFbxGeometryConverter converter(manager);
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            KFbxNode* node = nodes[i];
            if (pass == 0) {
                for (int c = 0; c < node->GetChildCount(); ++c) nodes.push_back(node->GetChild(c));
            }
            if (node->GetMesh() && converter.TriangulateInPlace(node)) CheckFilledMesh(*node->GetMesh());
        }
    }
    manager->Destroy();
    return 0;
}
