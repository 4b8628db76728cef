// The floor for the whole-process benchmarks: reads a model and, for every
// mesh node, writes a file of the size the converter's display list would
// have, by the same write-then-rename. It computes nothing else, so the
// converter can at best match it.
//
// A file the converter reads as FBX (".fbx", or any extension but dae, 3ds,
// obj and dxf) is read by the converter's own FBX reader: the file parsed and
// every array inflated, the mesh nodes found, their polygons counted. Every
// other file, and FBX with --assimp (the comparison for the FBX reader), is
// read by Assimp the way the model kit reads it (same importer properties, no
// post-processing at import, then triangulation).
//
//     import_only MODEL [-n] [-t WxH] [-normalize] [--assimp]
#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "fbx_file.h"

struct PackOptions {
    bool withNormals = false;
    bool withTexCoords = false;
    bool normalize = false;
};

// Word-count bookkeeping of the packed command format: a command word closes
// at its fourth code or fourth parameter, and before a multi-parameter command
// when more than two parameters are pending.
struct PackCounter {
    uint64_t words = 1; // the count word
    unsigned slots = 0;
    unsigned params = 0;

    void Flush() {
        words += 1 + params;
        slots = params = 0;
    }
    void Put(unsigned paramWords) {
        if (paramWords > 1 && params > 2) Flush();
        ++slots;
        params += paramWords;
        if (slots == 4 || params == 4) Flush();
    }
    void PutVertex(const PackOptions& o) {
        if (o.withTexCoords) Put(1);
        if (o.withNormals) Put(1);
        Put(2);
    }
};

// Words of the whole file for a mesh of vertexCount polygon vertices. The
// packing state after each vertex repeats within a few vertices, so the count
// is extrapolated from the first cycle instead of walking every vertex.
static uint64_t ListWords(uint64_t vertexCount, const PackOptions& o) {
    PackCounter c;
    c.Put(1); // begin vertices
    if (!o.normalize) c.Put(3);
    uint64_t seenAt[4][8];
    uint64_t wordsAt[4][8];
    std::memset(seenAt, 0xff, sizeof seenAt);
    for (uint64_t v = 0; v < vertexCount; ++v) {
        if (seenAt[c.slots][c.params] != UINT64_MAX) {
            uint64_t period = v - seenAt[c.slots][c.params];
            uint64_t perPeriod = c.words - wordsAt[c.slots][c.params];
            uint64_t periods = (vertexCount - v) / period;
            c.words += periods * perPeriod;
            for (v += periods * period; v < vertexCount; ++v) c.PutVertex(o);
            break;
        }
        seenAt[c.slots][c.params] = v;
        wordsAt[c.slots][c.params] = c.words;
        c.PutVertex(o);
    }
    if (!o.normalize) c.Put(3);
    ++c.slots; // end vertices, closed by the last flush
    c.Flush();
    return c.words;
}

static bool IsUsableFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

// Writes bytes to a new file beside name, then renames it onto name.
static bool WriteThenRename(const std::string& name, const std::vector<uint32_t>& words, size_t count) {
    std::string temp = "." + name + ".tmp" + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    size_t bytes = count * sizeof(uint32_t);
    bool ok = write(fd, words.data(), bytes) == ssize_t(bytes);
    // The converter keeps a replaced file's permission bits: it looks first.
    struct stat existing;
    if (ok && lstat(name.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ok = fchmod(fd, existing.st_mode & 0777) == 0;
    }
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), name.c_str()) == 0) return true;
    unlink(temp.c_str());
    return false;
}

// Polygon vertices after triangulation: three per face of three or more corners.
static uint64_t NodeVertexCount(const aiScene& scene, const aiNode& node, bool* isMesh) {
    uint64_t vertices = 0;
    for (unsigned i = 0; i < node.mNumMeshes; ++i) {
        const aiMesh& mesh = *scene.mMeshes[node.mMeshes[i]];
        if (!(mesh.mPrimitiveTypes & (aiPrimitiveType_TRIANGLE | aiPrimitiveType_POLYGON))) continue;
        *isMesh = true;
        for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
            if (mesh.mFaces[f].mNumIndices >= 3) vertices += mesh.mFaces[f].mNumIndices;
        }
    }
    return vertices;
}

static int WriteNodes(const aiScene& scene, const aiNode& node, const PackOptions& o, std::vector<uint32_t>& buffer) {
    int failures = 0;
    bool isMesh = false;
    uint64_t vertices = NodeVertexCount(scene, node, &isMesh);
    std::string name = node.mName.C_Str();
    if (isMesh && IsUsableFileName(name)) {
        uint64_t words = ListWords(vertices, o);
        if (buffer.size() < words) buffer.resize(words);
        if (!WriteThenRename(name, buffer, words)) ++failures;
    }
    for (unsigned i = 0; i < node.mNumChildren; ++i) failures += WriteNodes(scene, *node.mChildren[i], o, buffer);
    return failures;
}

// --- FBX, through the converter's own reader ---

// The reader rule of the model kit: the extension, any case; anything else is FBX.
static bool ReadsAsFbx(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    std::string extension = dot == std::string::npos ? "" : base.substr(dot + 1);
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension != "dae" && extension != "3ds" && extension != "obj" && extension != "dxf";
}

// A node's name as the kit gives it: what follows "Class::" or precedes
// "\0\x01Class", up to the first NUL byte.
static std::string NodeName(const std::string& stored) {
    std::string name = stored;
    size_t binary = stored.find(std::string("\0\x01", 2));
    size_t colons = stored.find("::");
    if (binary != std::string::npos) {
        name = stored.substr(0, binary);
    } else if (colons != std::string::npos) {
        name = stored.substr(colons + 2);
    }
    size_t nul = name.find('\0');
    if (nul != std::string::npos) name.resize(nul);
    return name;
}

static const std::string& TextOf(const FbxElement& element, size_t index) {
    static const std::string none;
    return index < element.properties.size() ? element.properties[index].text : none;
}

static int64_t IdOf(const FbxElement& element) {
    return element.properties.empty() ? 0 : element.properties[0].AsInteger();
}

// Output vertices of a mesh: a negative entry of PolygonVertexIndex ends a
// polygon, entries after the last end make a last one; a polygon of n >= 3
// corners gives n - 2 triangles, one of one or two corners its corners.
static uint64_t FbxVertexCount(const FbxElement& mesh) {
    const FbxElement* index = mesh.Child("PolygonVertexIndex");
    if (!index) return 0;
    std::vector<int64_t> listed;
    const std::vector<int64_t>* entries = &listed;
    const char code = index->properties.empty() ? 0 : index->properties[0].code;
    if (code == 'i' || code == 'l' || code == 'b') {
        entries = &index->properties[0].integers;
    } else {
        listed = ElementIntegers(*index);
    }
    uint64_t vertices = 0, corners = 0;
    for (int64_t entry : *entries) {
        ++corners;
        if (entry < 0) {
            vertices += corners >= 3 ? 3 * (corners - 2) : corners;
            corners = 0;
        }
    }
    return vertices + (corners >= 3 ? 3 * (corners - 2) : corners);
}

struct FbxMeshNode {
    std::string name;
    const FbxElement* mesh;
};

// 7.x: a Model with a Geometry of class "Mesh" connected to it ("OO", child,
// parent); 6.x: a Model of type "Mesh", its geometry inline.
static std::vector<FbxMeshNode> FbxMeshNodes(const FbxDocument& doc) {
    std::vector<FbxMeshNode> nodes;
    const FbxElement* objects = doc.root.Child("Objects");
    if (!objects) return nodes;
    if (doc.version < 7000) {
        for (const FbxElement& object : objects->children) {
            if (object.name == "Model" && TextOf(object, 1) == "Mesh")
                nodes.push_back({NodeName(TextOf(object, 0)), &object});
        }
        return nodes;
    }
    std::unordered_map<int64_t, const FbxElement*> meshes, models;
    for (const FbxElement& object : objects->children) {
        if (object.name == "Geometry" && TextOf(object, 2) == "Mesh") meshes.emplace(IdOf(object), &object);
        if (object.name == "Model") models.emplace(IdOf(object), &object);
    }
    std::unordered_map<int64_t, const FbxElement*> meshOfModel;
    if (const FbxElement* connections = doc.root.Child("Connections")) {
        for (const FbxElement& c : connections->children) {
            if (c.name != "C" || c.properties.size() < 3 || c.properties[0].text != "OO") continue;
            auto mesh = meshes.find(c.properties[1].AsInteger());
            if (mesh != meshes.end()) meshOfModel.emplace(c.properties[2].AsInteger(), mesh->second);
        }
    }
    for (const FbxElement& object : objects->children) {
        if (object.name != "Model") continue;
        auto mesh = meshOfModel.find(IdOf(object));
        if (mesh != meshOfModel.end()) nodes.push_back({NodeName(TextOf(object, 1)), mesh->second});
    }
    return nodes;
}

static int ImportFbx(const char* path, const PackOptions& options) {
    FbxDocument doc;
    std::string error;
    if (!ReadFbxFile(path, &doc, &error)) {
        std::fprintf(stderr, "import failed: %s\n", error.c_str());
        return 1;
    }
    int failures = 0;
    std::vector<uint32_t> buffer;
    for (const FbxMeshNode& node : FbxMeshNodes(doc)) {
        if (!IsUsableFileName(node.name)) continue;
        uint64_t words = ListWords(FbxVertexCount(*node.mesh), options);
        if (buffer.size() < words) buffer.resize(words);
        if (!WriteThenRename(node.name, buffer, words)) ++failures;
    }
    return failures == 0 ? 0 : 1;
}

// --- everything through Assimp ---

static int ImportWithAssimp(const char* path, const PackOptions& options) {
    // The model kit's importer properties.
    Assimp::Importer importer;
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, true);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_MATERIALS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_TEXTURES, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_WEIGHTS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_ANIMATIONS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_LIGHTS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_CAMERAS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);

    const aiScene* scene = importer.ReadFile(path, 0);
    if (!scene) {
        std::fprintf(stderr, "import failed: %s\n", importer.GetErrorString());
        return 1;
    }
    scene = importer.ApplyPostProcessing(aiProcess_Triangulate);
    if (!scene || !scene->mRootNode) return 1;

    std::vector<uint32_t> buffer;
    return WriteNodes(*scene, *scene->mRootNode, options, buffer) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: import_only MODEL [-n] [-t WxH] [-normalize] [--assimp]\n");
        return 2;
    }
    PackOptions options;
    bool assimp = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0) options.withNormals = true;
        if (std::strcmp(argv[i], "-normalize") == 0) options.normalize = true;
        if (std::strcmp(argv[i], "--assimp") == 0) assimp = true;
        if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            options.withTexCoords = true;
            ++i;
        }
    }
    return !assimp && ReadsAsFbx(argv[1]) ? ImportFbx(argv[1], options) : ImportWithAssimp(argv[1], options);
}
