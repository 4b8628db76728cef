// The floor for the whole-process benchmarks: reads a model the way the
// converter's model kit does (same importer properties, no post-processing at
// import, then triangulation) and, for every mesh node, writes a file of the
// size the converter's display list would have, by the same write-then-rename.
// It computes nothing else, so the converter can at best match it.
//
//     import_only MODEL [-n] [-t WxH] [-normalize]
#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: import_only MODEL [-n] [-t WxH] [-normalize]\n");
        return 2;
    }
    PackOptions options;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0) options.withNormals = true;
        if (std::strcmp(argv[i], "-normalize") == 0) options.normalize = true;
        if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            options.withTexCoords = true;
            ++i;
        }
    }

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

    const aiScene* scene = importer.ReadFile(argv[1], 0);
    if (!scene) {
        std::fprintf(stderr, "import failed: %s\n", importer.GetErrorString());
        return 1;
    }
    scene = importer.ApplyPostProcessing(aiProcess_Triangulate);
    if (!scene || !scene->mRootNode) return 1;

    std::vector<uint32_t> buffer;
    return WriteNodes(*scene, *scene->mRootNode, options, buffer) == 0 ? 0 : 1;
}
