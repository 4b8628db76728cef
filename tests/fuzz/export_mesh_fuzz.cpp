// Fuzz target: arbitrary bytes build a mesh node in memory with the kit's types
// (any control points, polygon sizes and indices, elements in any mapping and
// reference mode with index arrays pointing anywhere) and export it with every
// combination of the three options. Beyond the sanitizers it checks what the
// export promises about files: a success leaves exactly one well-formed file
// of the node's name, a refusal leaves nothing, and nothing is ever written
// outside the working directory.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "converter.h"

namespace fs = std::filesystem;

static fs::path gBaseDir; // holds only the working directory
static fs::path gWorkDir; // the export's current directory

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "vexaloom-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    gBaseDir = pattern;
    gWorkDir = gBaseDir / "work";
    fs::create_directory(gWorkDir);
    fs::current_path(gWorkDir);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(gBaseDir, ec);
    });
    // The export's messages would drown libFuzzer's report (which goes to stderr).
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, 1);
    gSdkManager = KFbxSdkManager::Create();
    return 0;
}

static double PickDouble(FuzzedDataProvider& in) {
    static const double kSpecial[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 0.998, 1.0505263805389404, -1.0546875, 7.0, 7.0000001, -7.0000001,
        8.0, 70.0, -70.0, 1e-310, 3.4e38, 1e39, -1e39, 1e300, -1e300,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
    };
    if (in.ConsumeBool()) return kSpecial[in.ConsumeIntegralInRange<size_t>(0, std::size(kSpecial) - 1)];
    return in.ConsumeFloatingPoint<double>();
}

// An index that is -1, anything at all, or within [0, count).
static int PickIndex(FuzzedDataProvider& in, int count) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 2: return -1;
    case 3: return in.ConsumeIntegral<int>();
    default: return count > 0 ? in.ConsumeIntegralInRange<int>(0, count - 1) : 0;
    }
}

// Mostly one of the modes that can be used, sometimes any other enumerator or
// any int at all.
static int PickMode(FuzzedDataProvider& in, int usableFirst, int usableLast, int last) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 6: return in.ConsumeIntegral<int>();
    case 7: return in.ConsumeIntegralInRange<int>(0, last);
    default: return in.ConsumeIntegralInRange<int>(usableFirst, usableLast);
    }
}

template <typename T, typename PickValue>
static void FillElement(FuzzedDataProvider& in, KFbxLayerElementTemplate<T>& element, int span,
                        PickValue pickValue) {
    element.mappingMode = PickMode(in, KFbxLayerElement::eByControlPoint, KFbxLayerElement::eByPolygonVertex,
                                   KFbxLayerElement::eAllSame);
    element.referenceMode = PickMode(in, KFbxLayerElement::eDirect, KFbxLayerElement::eIndexToDirect,
                                     KFbxLayerElement::eIndexToDirect);
    int directCount = in.ConsumeIntegralInRange<int>(0, span + 2);
    for (int i = 0; i < directCount; ++i) element.directArray.values.push_back(pickValue());
    int indexCount = in.ConsumeIntegralInRange<int>(0, span + 2);
    for (int i = 0; i < indexCount; ++i) element.indexArray.values.push_back(PickIndex(in, directCount));
}

static void BuildMesh(FuzzedDataProvider& in, KFbxMesh& mesh) {
    int pointCount = in.ConsumeIntegralInRange<int>(0, 48);
    for (int i = 0; i < pointCount; ++i) {
        KFbxVector4 p;
        for (double& c : p.mData) c = in.ConsumeBool() ? PickDouble(in) : in.ConsumeIntegralInRange<int>(-9, 9);
        mesh.controlPoints.push_back(p);
    }
    int cornerCount = in.ConsumeIntegralInRange<int>(0, 96);
    for (int i = 0; i < cornerCount; ++i) mesh.polygonVertices.push_back(PickIndex(in, pointCount));
    int polygonCount = in.ConsumeIntegralInRange<int>(0, 40);
    int next = 0;
    for (int i = 0; i < polygonCount; ++i) {
        KFbxMesh::Polygon polygon;
        // Mostly consecutive runs, sometimes a start anywhere; sizes include
        // 0, -1 and runs longer than the corners that exist.
        polygon.start = in.ConsumeIntegralInRange<int>(0, 7) == 7 ? in.ConsumeIntegral<int>() : next;
        static const int kSizes[] = {3, 4, 1, 2, 5, 6, 0, -1, -2};
        size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(kSizes)); // 3 when the input runs dry
        polygon.size = pick < std::size(kSizes) ? kSizes[pick] : in.ConsumeIntegralInRange<int>(-1000000, 1000);
        next += polygon.size > 0 ? polygon.size : 0;
        mesh.polygons.push_back(polygon);
    }
    int span = std::max(pointCount, cornerCount);
    int layerCount = in.ConsumeIntegralInRange<int>(0, 7) == 7 ? 0 : in.ConsumeIntegralInRange<int>(1, 3);
    mesh.layers.resize(size_t(layerCount));
    for (KFbxLayer& layer : mesh.layers) {
        if (in.ConsumeIntegralInRange<int>(0, 3) != 3) {
            layer.normals.emplace();
            FillElement(in, *layer.normals, span, [&] {
                KFbxVector4 n;
                for (double& c : n.mData) c = PickDouble(in);
                return n;
            });
        }
        int channels = in.ConsumeIntegralInRange<int>(0, 2);
        for (int i = 0; i < channels; ++i) {
            // Mostly the diffuse channel, where files put their UVs.
            int channel = in.ConsumeBool() ? eTextureDiffuse : in.ConsumeIntegralInRange<int>(0, kTextureChannelCount - 1);
            auto& uv = layer.uvs[channel];
            uv.emplace();
            FillElement(in, *uv, span, [&] {
                KFbxVector2 t;
                for (double& c : t.mData) c = PickDouble(in);
                return t;
            });
        }
    }
    mesh.triangulationFails = in.ConsumeIntegralInRange<int>(0, 15) == 15;
}

static bool IsRefusedName(const std::string& name) {
    return name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos;
}

static size_t EntryCount(const fs::path& dir) {
    size_t count = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++count;
    return count;
}

static void Fail(const char* what, const std::string& name) {
    std::fprintf(stderr, "export of node \"%s\": %s\n", name.c_str(), what);
    std::abort();
}

// What a finished export must leave behind.
static void CheckFiles(const std::string& name, bool exported) {
    if (EntryCount(gBaseDir) != 1) Fail("a file appeared outside the working directory", name);
    if (!exported) {
        if (EntryCount(gWorkDir) != 0) Fail("a refused export left a file", name);
        return;
    }
    if (IsRefusedName(name)) Fail("a name that must be refused was written", name);
    if (EntryCount(gWorkDir) != 1) Fail("the export left other files than its own", name);
    FILE* file = std::fopen(name.c_str(), "rb");
    if (!file) Fail("no file of the node's name", name);
    uint32_t count = 0;
    bool readCount = std::fread(&count, 4, 1, file) == 1;
    std::fclose(file);
    uintmax_t bytes = fs::file_size(name);
    // The count word is little-endian, as is this machine.
    if (!readCount || bytes % 4 != 0 || count != bytes / 4 - 1) Fail("the count word does not match the file", name);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Mostly a usable name, sometimes one the export must refuse.
    static const char* const kNames[] = {"", ".", "..", "../escape", "a\\b", "c:x", "sub/x", "mesh.bin"};
    KFbxNode node;
    node.name = in.ConsumeIntegralInRange<int>(0, 7) != 7 ? "mesh"
                : kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
    for (int set = 0; set < 2; ++set) {
        for (double& c : node.geometricTranslation[set].mData) c = in.ConsumeBool() ? PickDouble(in) : 0.0;
    }
    KFbxMesh mesh;
    KFbxNodeAttribute plain(KFbxNodeAttribute::eNull);
    node.attribute = in.ConsumeIntegralInRange<int>(0, 31) == 31 ? &plain : &mesh;
    ExportOptions options;
    options.texWidthCode = in.ConsumeIntegralInRange<int32_t>(0, 7);
    options.texHeightCode = in.ConsumeIntegralInRange<int32_t>(0, 7);
    BuildMesh(in, mesh);

    RunOnLargeStack([&] {
        for (int combination = 0; combination < 8; ++combination) {
            ExportOptions o = options;
            o.withNormals = combination & 1;
            o.withTexCoords = combination & 2;
            o.normalize = combination & 4;
            bool exported = ExportMesh(&node, o);
            CheckFiles(node.name, exported);
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(gWorkDir)) fs::remove_all(entry.path(), ec);
        }
    });
    return 0;
}
