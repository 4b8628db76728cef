// Reads DAE, 3DS, OBJ and DXF files into the kit's scene through Assimp, and
// fills the meshes read that way. The only file that knows about Assimp.
#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cstdint>
#include <map>

#include "model_kit_readers.h"

namespace {

struct AssimpFileData : KitFileData {
    std::unique_ptr<aiScene> scene;  // triangulated right after the import
    KFbxMesh* filledMesh = nullptr; // the one file-backed mesh whose arrays are filled

    bool FillMesh(KFbxMesh& mesh) override;
};

} // namespace

static std::string NameOf(const aiString& name) { return std::string(name.data, name.length); }

static void SetReadProperties(Assimp::Importer& reader) {
    // Otherwise Collada adds a made-up mesh for a skeleton.
    reader.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);
}

static bool HoldsSurfaces(const aiMesh& mesh) {
    return (mesh.mPrimitiveTypes & (aiPrimitiveType_TRIANGLE | aiPrimitiveType_POLYGON)) != 0;
}

// The triangles that the mesh's faces of three or more corners make.
static uint64_t ExpectedTriangles(const aiMesh& mesh) {
    uint64_t count = 0;
    for (unsigned i = 0; i < mesh.mNumFaces; ++i) {
        unsigned corners = mesh.mFaces[i].mNumIndices;
        if (corners >= 3) count += corners - 2;
    }
    return count;
}

static uint64_t TriangleCount(const aiMesh& mesh) {
    uint64_t count = 0;
    for (unsigned i = 0; i < mesh.mNumFaces; ++i) count += mesh.mFaces[i].mNumIndices == 3;
    return count;
}

// Builds the kit's node tree from the reader's.
struct TreeBuilder {
    KFbxScene& scene;
    AssimpFileData& data;
    std::vector<bool> surfaces;    // per reader mesh: holds triangles or polygons
    std::vector<bool> lostTriangles; // per reader mesh: triangulation dropped some
    std::map<std::vector<unsigned>, KFbxMesh*> meshesByParts;
};

// The kit mesh merging the surface meshes among the given reader meshes; null
// when there are none. Nodes with the same parts share one mesh.
static KFbxMesh* MeshOf(TreeBuilder& builder, const unsigned* meshIndices, unsigned count) {
    std::vector<unsigned> parts;
    bool fails = false;
    for (unsigned i = 0; i < count; ++i) {
        unsigned index = meshIndices[i];
        if (index >= builder.surfaces.size() || !builder.surfaces[index]) continue;
        parts.push_back(index);
        fails = fails || builder.lostTriangles[index];
    }
    if (parts.empty()) return nullptr;
    KFbxMesh*& mesh = builder.meshesByParts[parts];
    if (!mesh) {
        mesh = builder.scene.CreateMesh();
        mesh->fileData = &builder.data;
        mesh->fileParts = std::move(parts);
        mesh->triangulationFails = fails;
    }
    return mesh;
}

static void AddChildren(TreeBuilder& builder, const aiNode& source, KFbxNode* parent) {
    for (unsigned i = 0; i < source.mNumChildren; ++i) {
        const aiNode& child = *source.mChildren[i];
        KFbxNode* node = builder.scene.CreateNode(NameOf(child.mName), parent);
        node->attribute = MeshOf(builder, child.mMeshes, child.mNumMeshes);
        AddChildren(builder, child, node);
    }
}

static void BuildNodes(TreeBuilder& builder) {
    const aiScene& source = *builder.data.scene;
    const aiNode& root = *source.mRootNode;
    // A single-layer DXF puts its mesh on the root, which is never shown: give
    // it a node of its own, named after the mesh (the layer).
    if (KFbxMesh* rootMesh = MeshOf(builder, root.mMeshes, root.mNumMeshes)) {
        const aiMesh& first = *source.mMeshes[rootMesh->fileParts.front()];
        builder.scene.CreateNode(NameOf(first.mName))->attribute = rootMesh;
    }
    AddChildren(builder, root, builder.scene.GetRootNode());
}

bool ImportAssimpFile(const std::string& fileName, KFbxScene* scene, std::string* error) {
    Assimp::Importer reader;
    SetReadProperties(reader);
    // Assimp picks its reader by the name's ending alone, which the reader
    // choice guarantees is one of the four extensions it is used for.
    if (!reader.ReadFile(fileName, 0)) {
        *error = reader.GetErrorString();
        if (error->empty()) *error = "Cannot read " + fileName;
        return false;
    }

    // Triangulation drops the triangles of polygons it cannot cut (such as
    // self-intersecting ones) without a word: count them before and after.
    const aiScene& read = *reader.GetScene();
    std::vector<uint64_t> expected(read.mNumMeshes);
    std::vector<bool> surfaces(read.mNumMeshes);
    for (unsigned i = 0; i < read.mNumMeshes; ++i) {
        surfaces[i] = HoldsSurfaces(*read.mMeshes[i]);
        expected[i] = ExpectedTriangles(*read.mMeshes[i]);
    }
    const aiScene* triangulated = reader.ApplyPostProcessing(aiProcess_Triangulate);
    if (!triangulated || triangulated->mNumMeshes != read.mNumMeshes || !triangulated->mRootNode) {
        *error = "Cannot triangulate the meshes of " + fileName;
        return false;
    }
    std::vector<bool> lost(triangulated->mNumMeshes);
    for (unsigned i = 0; i < triangulated->mNumMeshes; ++i) {
        lost[i] = TriangleCount(*triangulated->mMeshes[i]) < expected[i];
    }

    auto data = std::make_shared<AssimpFileData>();
    data->scene.reset(reader.GetOrphanedScene());
    TreeBuilder builder{*scene, *data, std::move(surfaces), std::move(lost), {}};
    BuildNodes(builder);
    scene->fileData = std::move(data);
    return true;
}

static void EmptyArrays(KFbxMesh& mesh) {
    std::vector<KFbxVector4>().swap(mesh.controlPoints);
    std::vector<KFbxMesh::Polygon>().swap(mesh.polygons);
    std::vector<int>().swap(mesh.polygonVertices);
    std::vector<KFbxLayer>().swap(mesh.layers);
}

// The arrays of the mesh filled before, taken whole by the next mesh filled,
// which overwrites them in place: their memory is neither freed nor faulted in
// again, and only the part beyond their old size is cleared by the resize.
struct TakenArrays {
    std::vector<KFbxVector4> normals;
    std::vector<KFbxVector2> uvs;
};

static TakenArrays TakeArrays(KFbxMesh& from, KFbxMesh& to) {
    TakenArrays taken;
    to.controlPoints.swap(from.controlPoints);
    to.polygons.swap(from.polygons);
    to.polygonVertices.swap(from.polygonVertices);
    if (!from.layers.empty()) {
        KFbxLayer& layer = from.layers[0];
        if (layer.normals) taken.normals.swap(layer.normals->directArray.values);
        if (layer.uvs[eTextureDiffuse]) taken.uvs.swap(layer.uvs[eTextureDiffuse]->directArray.values);
    }
    EmptyArrays(from);
    return taken;
}

// Fills the mesh's arrays from its triangulated parts, emptying those of the
// mesh filled before. Each array is sized once and written in a loop of its own.
static void FillMesh(AssimpFileData& data, KFbxMesh& mesh) {
    if (data.filledMesh == &mesh) return;
    TakenArrays taken;
    if (data.filledMesh) taken = TakeArrays(*data.filledMesh, mesh);
    data.filledMesh = &mesh;

    const aiScene& source = *data.scene;
    size_t vertexCount = 0, polygonCount = 0, cornerCount = 0;
    bool withNormals = true, withUVs = true;
    for (unsigned part : mesh.fileParts) {
        const aiMesh& m = *source.mMeshes[part];
        vertexCount += m.mNumVertices;
        for (unsigned f = 0; f < m.mNumFaces; ++f) {
            unsigned corners = m.mFaces[f].mNumIndices;
            if (corners < 3) continue; // points and lines
            polygonCount += 1;
            cornerCount += corners;
        }
        withNormals = withNormals && m.mNormals;
        withUVs = withUVs && m.mTextureCoords[0];
    }

    KFbxLayerElementNormal normals;
    KFbxLayerElementUV uvs;
    normals.directArray.values.swap(taken.normals);
    uvs.directArray.values.swap(taken.uvs);
    mesh.controlPoints.resize(vertexCount);
    mesh.polygons.resize(polygonCount);
    mesh.polygonVertices.resize(cornerCount);
    normals.directArray.values.resize(withNormals ? vertexCount : 0);
    uvs.directArray.values.resize(withUVs ? vertexCount : 0);
    KFbxVector4* points = mesh.controlPoints.data();
    KFbxVector4* normalValues = normals.directArray.values.data();
    KFbxVector2* uvValues = uvs.directArray.values.data();
    KFbxMesh::Polygon* polygons = mesh.polygons.data();
    int* corners = mesh.polygonVertices.data();
    size_t offset = 0, polygonAt = 0, cornerAt = 0;
    for (unsigned part : mesh.fileParts) {
        const aiMesh& m = *source.mMeshes[part];
        const unsigned n = m.mNumVertices;
        for (unsigned v = 0; v < n; ++v) {
            const aiVector3D& p = m.mVertices[v];
            points[offset + v] = {{p.x, p.y, p.z, 1.0}};
        }
        if (withNormals) {
            for (unsigned v = 0; v < n; ++v) {
                const aiVector3D& normal = m.mNormals[v];
                normalValues[offset + v] = {{normal.x, normal.y, normal.z, 1.0}};
            }
        }
        if (withUVs) {
            for (unsigned v = 0; v < n; ++v) {
                const aiVector3D& uv = m.mTextureCoords[0][v];
                uvValues[offset + v] = {{uv.x, uv.y}};
            }
        }
        for (unsigned f = 0; f < m.mNumFaces; ++f) {
            const aiFace& face = m.mFaces[f];
            if (face.mNumIndices < 3) continue;
            polygons[polygonAt++] = {int(cornerAt), int(face.mNumIndices)};
            for (unsigned k = 0; k < face.mNumIndices; ++k) corners[cornerAt++] = int(offset + face.mIndices[k]);
        }
        offset += n;
    }

    mesh.layers.resize(1);
    if (withNormals) {
        normals.mappingMode = KFbxLayerElement::eByControlPoint;
        normals.referenceMode = KFbxLayerElement::eDirect;
        mesh.layers[0].normals = std::move(normals);
    }
    if (withUVs) {
        uvs.mappingMode = KFbxLayerElement::eByControlPoint;
        uvs.referenceMode = KFbxLayerElement::eDirect;
        mesh.layers[0].uvs[eTextureDiffuse] = std::move(uvs);
    }
}

bool AssimpFileData::FillMesh(KFbxMesh& mesh) {
    ::FillMesh(*this, mesh); // triangulated at the import
    return true;
}
