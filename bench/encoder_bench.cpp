// The encoder alone: a stream of texture coordinate, normal and vertex commands
// into a fresh list, beside a memcpy of the same output size in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "display_list.h"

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

static void EncodeVertexStream(benchmark::State& state) {
    const std::vector<VertexInput>& in = Inputs();
    const size_t vertexCount = size_t(state.range(0));
    size_t imageBytes = 0;
    for (auto _ : state) {
        DisplayList* list = new (ListStorage()) DisplayList();
        list->SetTextureSize(4, 4);
        list->ReserveHeader();
        list->AddBegin();
        list->AddScale(1.5f, 1.5f, 1.5f);
        for (size_t i = 0; i < vertexCount; ++i) {
            const VertexInput& p = in[i & (in.size() - 1)];
            list->AddTexCoord(p.u, p.v);
            list->AddNormal(p.nx, p.ny, p.nz);
            list->AddVertex(p.x, p.y, p.z);
        }
        list->AddScale(0.6666667f, 0.6666667f, 0.6666667f);
        list->AddEnd();
        list->FinishHeader();
        imageBytes = list->ImageWordCount() * sizeof(uint32_t);
        benchmark::DoNotOptimize(list->Image());
        benchmark::ClobberMemory();
        list->~DisplayList();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * imageBytes));
    state.counters["vertices/s"] =
        benchmark::Counter(double(vertexCount), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["image_bytes"] = double(imageBytes);
}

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
BENCHMARK(MemcpySameSize)->Arg(30000)->Arg(800000);

BENCHMARK_MAIN();
