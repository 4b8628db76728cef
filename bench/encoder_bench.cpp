// The encoder and the export's per-vertex chain alone, beside a memcpy of the
// same output size in the same run: a stream of texture coordinate, normal and
// vertex commands into a fresh list, vertex by vertex (EncodeVertexStream) and
// in runs (EncodeVertexRun), and the whole chain from a kit mesh (MeshChain:
// look-ups, positions, encoders and packing, as an export with -n -t runs it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "converter.h"
#include "display_list.h"
#include "vertex_run.h"

struct VertexInput {
    float u, v;
    float nx, ny, nz;
    float x, y, z;
};

// A cycle of varied vertices, small enough to stay in cache like a mesh's
// working set does.
static const std::vector<VertexInput>& Inputs() {
    static const std::vector<VertexInput> inputs = [] {
        std::vector<VertexInput> v(4096);
        for (size_t i = 0; i < v.size(); ++i) {
            float a = float(i) * 0.013f;
            v[i] = {0.5f + 0.5f * std::sin(a), 0.5f + 0.5f * std::cos(a),
                    std::sin(a), std::cos(a), 0.1f,
                    6.9f * std::sin(a * 3.0f), 6.9f * std::cos(a * 5.0f), 6.9f * std::sin(a * 7.0f)};
        }
        return v;
    }();
    return inputs;
}

// Storage for one list, reused: each iteration constructs a fresh list in it,
// as an export does in its own frame.
static DisplayList* ListStorage() {
    static void* storage = ::operator new(sizeof(DisplayList));
    return static_cast<DisplayList*>(storage);
}

// A fresh list in ListStorage, opened as an export opens one (fitting scale 1.5).
static DisplayList* BeginList() {
    DisplayList* list = new (ListStorage()) DisplayList();
    list->SetTextureSize(4, 4);
    list->ReserveHeader();
    list->AddBegin();
    list->AddScale(1.5f, 1.5f, 1.5f);
    return list;
}

// Ends a list made in ListStorage, keeps the compiler from dropping its words,
// and returns the file image's size in bytes.
static size_t EndList(DisplayList* list) {
    list->AddEnd();
    list->FinishHeader();
    const size_t imageBytes = list->ImageWordCount() * sizeof(uint32_t);
    benchmark::DoNotOptimize(list->Image());
    benchmark::ClobberMemory();
    list->~DisplayList();
    return imageBytes;
}

static void ReportRates(benchmark::State& state, size_t vertexCount, size_t imageBytes) {
    state.SetBytesProcessed(int64_t(state.iterations() * imageBytes));
    state.counters["vertices/s"] =
        benchmark::Counter(double(vertexCount), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["image_bytes"] = double(imageBytes);
}

static void EncodeVertexStream(benchmark::State& state) {
    const std::vector<VertexInput>& in = Inputs();
    const size_t vertexCount = size_t(state.range(0));
    size_t imageBytes = 0;
    for (auto _ : state) {
        DisplayList* list = BeginList();
        for (size_t i = 0; i < vertexCount; ++i) {
            const VertexInput& p = in[i & (in.size() - 1)];
            list->AddTexCoord(p.u, p.v);
            list->AddNormal(p.nx, p.ny, p.nz);
            list->AddVertex(p.x, p.y, p.z);
        }
        list->AddScale(0.6666667f, 0.6666667f, 0.6666667f);
        imageBytes = EndList(list);
    }
    ReportRates(state, vertexCount, imageBytes);
}

// The same cycle of vertices as one array per component.
struct RunInputs {
    std::vector<float> u, v, nx, ny, nz, x, y, z;
};

static const RunInputs& RunArrays() {
    static const RunInputs arrays = [] {
        RunInputs r;
        for (const VertexInput& p : Inputs()) {
            r.u.push_back(p.u), r.v.push_back(p.v);
            r.nx.push_back(p.nx), r.ny.push_back(p.ny), r.nz.push_back(p.nz);
            r.x.push_back(p.x), r.y.push_back(p.y), r.z.push_back(p.z);
        }
        return r;
    }();
    return arrays;
}

static void EncodeVertexRun(benchmark::State& state) {
    // The second argument is the vector path (VectorPath's value).
    if (!ForceVectorPath(VectorPath(state.range(1)))) {
        state.SkipWithError("the path does not run here");
        return;
    }
    const RunInputs& in = RunArrays();
    const size_t vertexCount = size_t(state.range(0));
    size_t imageBytes = 0;
    for (auto _ : state) {
        DisplayList* list = BeginList();
        for (size_t done = 0; done < vertexCount;) {
            VertexRun run;
            run.count = std::min(in.x.size(), vertexCount - done);
            run.u = in.u.data(), run.v = in.v.data();
            run.nx = in.nx.data(), run.ny = in.ny.data(), run.nz = in.nz.data();
            run.x = in.x.data(), run.y = in.y.data(), run.z = in.z.data();
            AddVertexRun(*list, run);
            done += run.count;
        }
        list->AddScale(0.6666667f, 0.6666667f, 0.6666667f);
        imageBytes = EndList(list);
    }
    ReportRates(state, vertexCount, imageBytes);
    state.SetLabel(VectorPathName(ActiveVectorPath()));
}

// A mesh of separate triangles as the model kit fills one from a file: one
// control point per corner, normals and texture coordinates by control point,
// direct; or, uvsByCorner, texture coordinates by polygon vertex through an
// index, as most exporters write them. Coordinates reach 20, so the fitting
// scale is not 1.
static const KFbxMesh& ChainMesh(size_t vertexCount, bool uvsByCorner) {
    static KFbxMesh meshes[2];
    KFbxMesh& mesh = meshes[uvsByCorner];
    if (mesh.controlPoints.size() != vertexCount) {
        mesh = KFbxMesh();
        mesh.layers.resize(1);
        KFbxLayerElementNormal& normals = mesh.layers[0].normals.emplace();
        KFbxLayerElementUV& uvs = mesh.layers[0].uvs[eTextureDiffuse].emplace();
        normals.mappingMode = uvs.mappingMode = KFbxLayerElement::eByControlPoint;
        const std::vector<VertexInput>& in = Inputs();
        for (size_t i = 0; i < vertexCount; ++i) {
            const VertexInput& p = in[i & (in.size() - 1)];
            mesh.controlPoints.push_back({{p.x * 2.9, p.y * 2.9, p.z * 2.9, 1.0}});
            normals.directArray.values.push_back({{p.nx, p.ny, p.nz, 1.0}});
            uvs.directArray.values.push_back({{p.u, 1.0 - p.v}});
            if (i % 3 == 2) mesh.AddPolygon({int(i - 2), int(i - 1), int(i)});
        }
        if (uvsByCorner) {
            uvs.mappingMode = KFbxLayerElement::eByPolygonVertex;
            uvs.referenceMode = KFbxLayerElement::eIndexToDirect;
            uvs.indexArray.values = mesh.polygonVertices;
        }
    }
    return mesh;
}

static void RunMeshChain(benchmark::State& state, bool uvsByCorner) {
    // The second argument is the vector path (VectorPath's value).
    if (!ForceVectorPath(VectorPath(state.range(1)))) {
        state.SkipWithError("the path does not run here");
        return;
    }
    const size_t vertexCount = size_t(state.range(0));
    const KFbxMesh& mesh = ChainMesh(vertexCount, uvsByCorner);
    const KFbxVector4 translation{{0.0, 0.0, 0.0, 1.0}};
    size_t imageBytes = 0;
    for (auto _ : state) {
        DisplayList* list = new (ListStorage()) DisplayList();
        list->SetTextureSize(4, 4);
        const float fitScale = ComputeFitScale(mesh.GetControlPoints(), mesh.GetControlPointsCount());
        list->ReserveHeader();
        list->AddBegin();
        list->AddScale(fitScale, fitScale, fitScale);
        AddMeshVertices(*list, mesh, FindTexCoordElement(mesh), FindNormalElement(mesh), fitScale, translation);
        const float closing = ComputeClosingFactor(fitScale);
        list->AddScale(closing, closing, closing);
        imageBytes = EndList(list);
    }
    ReportRates(state, vertexCount, imageBytes);
    state.SetLabel(VectorPathName(ActiveVectorPath()));
}

static void MeshChain(benchmark::State& state) { RunMeshChain(state, false); }
static void MeshChainUvsByCorner(benchmark::State& state) { RunMeshChain(state, true); }

// With normals and texture coordinates every vertex takes five words, and the
// list adds ten around them.
static size_t ImageBytes(size_t vertexCount) { return (10 + 5 * vertexCount) * sizeof(uint32_t); }

static void MemcpySameSize(benchmark::State& state) {
    const size_t bytes = ImageBytes(size_t(state.range(0)));
    std::vector<char> source(bytes, 1);
    char* target = reinterpret_cast<char*>(ListStorage());
    for (auto _ : state) {
        std::memcpy(target, source.data(), bytes);
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

// 30,000 vertices: a mesh of 10,000 triangles (600 KB of list); 800,000: close
// to the list's whole capacity (16 MB).
BENCHMARK(EncodeVertexStream)->Arg(30000)->Arg(800000);
// Runs and the chain on each vector path this machine has (1 SSE2, 2 AVX2).
static void VectorPathArgs(benchmark::internal::Benchmark* b) {
    for (int path = 1; path <= int(BestVectorPath()); ++path) {
        for (int vertices : {30000, 800000}) b->Args({vertices, path});
    }
}
BENCHMARK(EncodeVertexRun)->Apply(VectorPathArgs);
BENCHMARK(MeshChain)->Apply(VectorPathArgs);
BENCHMARK(MeshChainUvsByCorner)->Apply(VectorPathArgs);
BENCHMARK(MemcpySameSize)->Arg(30000)->Arg(800000);

BENCHMARK_MAIN();
