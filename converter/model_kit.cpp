// The in-memory side of the model kit: accessors, scene building, ownership,
// and the choice of the reader for a file. The readers themselves are in
// model_kit_fbx.cpp and model_kit_assimp.cpp.
#include "model_kit.h"

#include <cctype>
#include <cstdio>

#include "model_kit_readers.h"

// Stores the polygon as a start and a size into one shared index array, so the start has to be
// taken before the indices are appended. After a triangle, adding {2, 1, 3, 4} records start 3,
// size 4. An empty list still adds a polygon, of size 0.
void KFbxMesh::AddPolygon(const std::vector<int>& indices) {
    polygons.push_back({int(polygonVertices.size()), int(indices.size())});
    polygonVertices.insert(polygonVertices.end(), indices.begin(), indices.end());
}

int KFbxMesh::GetPolygonSize(int polygon) const {
    if (polygon < 0 || polygon >= GetPolygonCount()) return -1;
    return polygons[size_t(polygon)].size;
}

int KFbxMesh::GetPolygonVertex(int polygon, int position) const {
    if (polygon < 0 || polygon >= GetPolygonCount()) return -1;
    const Polygon& p = polygons[size_t(polygon)];
    if (position < 0 || position >= p.size) return -1;
    // Added in 64 bits so that a large start cannot overflow int before the range check below.
    long long at = (long long)p.start + position;
    if (at < 0 || at >= (long long)polygonVertices.size()) return -1;
    return polygonVertices[size_t(at)];
}

const KFbxLayer* KFbxMesh::GetLayer(int index) const {
    return index >= 0 && index < GetLayerCount() ? &layers[size_t(index)] : nullptr;
}

// Counts only the UV sets that exist, layer by layer and by channel within a layer: the && keeps
// rank unchanged on an empty channel. With sets in channels 0 and 2 of layer 0 and channel 0 of
// layer 1, rank 1 is layer 0's channel 2 and rank 2 is in layer 1. A negative or too large rank
// gives null.
const KFbxLayerElementUV* KFbxMesh::GetElementUV(int rank) const {
    for (const KFbxLayer& layer : layers) {
        for (int channel = 0; channel < kTextureChannelCount; ++channel) {
            const KFbxLayerElementUV* uv = layer.GetUVs(channel);
            if (uv && rank-- == 0) return uv;
        }
    }
    return nullptr;
}

// The node itself is not counted: with two children, one of which has three of its own, the result
// is 2, or 5 when recursive.
int KFbxNode::GetChildCount(bool recursive) const {
    int count = int(children.size());
    if (recursive) {
        for (const KFbxNode* child : children) count += child->GetChildCount(true);
    }
    return count;
}

KFbxNode* KFbxNode::GetChild(int index) const {
    return index >= 0 && index < int(children.size()) ? children[size_t(index)] : nullptr;
}

KFbxVector4 KFbxNode::GetGeometricTranslation(int pivotSet) const {
    if (pivotSet == 0 || pivotSet == 1) return geometricTranslation[pivotSet];
    return KFbxVector4{{0, 0, 0, 1}};
}

// The manager's list owns the settings; the caller gets a plain pointer that it must not delete.
KFbxIOSettings* KFbxIOSettings::Create(KFbxSdkManager* manager, const char* name) {
    manager->allSettings.push_back(std::make_unique<KFbxIOSettings>());
    KFbxIOSettings* settings = manager->allSettings.back().get();
    settings->name = name ? name : "";
    return settings;
}

bool KFbxIOSettings::GetBoolProp(const char* path, bool defaultValue) const {
    auto it = boolProps.find(path);
    return it == boolProps.end() ? defaultValue : it->second;
}

KFbxScene* KFbxScene::Create(KFbxSdkManager* manager, const char* name) {
    manager->scenes.push_back(std::make_unique<KFbxScene>());
    KFbxScene* scene = manager->scenes.back().get();
    scene->name = name ? name : "";
    return scene;
}

KFbxScene::KFbxScene() { nodes.emplace_back(); }

KFbxScene::~KFbxScene() = default;

KitFileData::~KitFileData() = default;

// Children are linked by plain pointers into nodes, so that container must keep its elements in
// place as it grows. A null parent hangs the node under the root.
KFbxNode* KFbxScene::CreateNode(const std::string& nodeName, KFbxNode* parent) {
    nodes.emplace_back();
    KFbxNode* node = &nodes.back();
    node->name = nodeName;
    (parent ? parent : GetRootNode())->children.push_back(node);
    return node;
}

// The scene owns the mesh, but no node refers to it until the caller attaches it.
KFbxMesh* KFbxScene::CreateMesh() {
    attributes.push_back(std::make_unique<KFbxMesh>());
    return static_cast<KFbxMesh*>(attributes.back().get());
}

KFbxNodeAttribute* KFbxScene::CreateAttribute(int type) {
    attributes.push_back(std::make_unique<KFbxNodeAttribute>(type));
    return attributes.back().get();
}

KFbxImporter* KFbxImporter::Create(KFbxSdkManager* manager, const char* name) {
    manager->importers.push_back(std::make_unique<KFbxImporter>());
    KFbxImporter* importer = manager->importers.back().get();
    importer->manager = manager;
    importer->name = name ? name : "";
    return importer;
}

// The reader for a file name: the text after its last ".", any case, when it is
// one of the five extensions read; the FBX reader otherwise.
static std::string ReaderExtension(const std::string& fileName) {
    // The search covers the whole path: "/models.v2/mesh" yields "v2/mesh", which matches no known
    // extension and so falls back to "fbx".
    size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return "fbx";
    std::string extension = fileName.substr(dot + 1);
    for (char& c : extension) c = char(std::tolower((unsigned char)c));
    for (const char* known : {"fbx", "dxf", "obj", "3ds", "dae"}) {
        if (extension == known) return extension;
    }
    return "fbx";
}

bool KFbxImporter::Initialize(const char* path, int, KFbxIOSettings* ioSettings) {
    // Cleared first, so that after a failed call Import refuses instead of reading the file set
    // earlier.
    initialized = false;
    lastError.clear();
    fileName = path ? path : "";
    settings = ioSettings;
    if (fileName.empty()) {
        lastError = "No file name given";
        return false;
    }
    // Opening a directory succeeds; reading from it does not.
    FILE* file = std::fopen(fileName.c_str(), "rb");
    // The byte is read only to provoke a read error. An empty file reaches its end without one and
    // so passes here.
    bool readable = file && (std::fgetc(file), !std::ferror(file));
    if (file) std::fclose(file);
    if (!readable) {
        lastError = "Cannot open " + fileName + " for reading";
        return false;
    }
    initialized = true;
    return true;
}

bool KFbxImporter::Import(KFbxScene* scene) {
    lastError.clear();
    if (!initialized) {
        lastError = "The importer holds no file to read";
        return false;
    }
    // A scene takes one file only: once it holds file data, a second import is refused.
    if (!scene || scene->fileData) {
        lastError = "The scene cannot take a file";
        return false;
    }
    const std::string extension = ReaderExtension(fileName);
    if (extension == "fbx") return ImportFbxFile(fileName, scene, &lastError);
    return ImportAssimpFile(fileName, scene, &lastError);
}

// Erasing the list entry ends this object's life, so nothing may touch a member or the iterator
// afterwards, and the caller's pointer is dead.
void KFbxImporter::Destroy() {
    auto& list = manager->importers;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == this) {
            list.erase(it); // deletes this
            return;
        }
    }
}

KFbxSdkManager* KFbxSdkManager::Create() { return new KFbxSdkManager(); }

// Takes the importers, scenes and settings in its lists with it, so pointers to them end here too.
void KFbxSdkManager::Destroy() { delete this; }

// For a mesh read from a file, this is where its file data is asked to fill it, and that result is
// returned. No mesh, or one marked as failing, gives false.
bool KFbxGeometryConverter::TriangulateInPlace(KFbxNode* node) {
    KFbxMesh* mesh = node ? node->GetMesh() : nullptr;
    if (!mesh || mesh->triangulationFails) return false;
    if (mesh->fileData) return mesh->fileData->FillMesh(*mesh);
    return true; // a mesh built in memory is taken as it stands
}
