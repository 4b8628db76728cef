// Helpers shared by the test programs: temporary directories, files, lists and
// running the built converter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "display_list.h"
#include "model_kit.h"

// A new empty directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Changes the working directory for the object's lifetime.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string previous_;
};

std::string ReadFile(const std::string& path); // empty when missing
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// A file's little-endian 32-bit words.
std::vector<uint32_t> ReadWords(const std::string& path);
// A fixture under tests/fixtures.
std::string FixturePath(const std::string& name);

// A fresh list on the heap (it is too large for a test thread's stack).
std::unique_ptr<DisplayList> NewList();
// The list's file image as words.
std::vector<uint32_t> ImageOf(const DisplayList& list);

struct RunResult {
    int status = -1;    // exit status, or 128 + signal
    int signal = 0;     // the signal that ended the process, or 0
    std::string output; // standard output
    std::string errors; // standard error
};
// Runs the built vexaloom binary with args in directory cwd. prepare, when
// given, runs in the child just before exec, to change what the process starts
// with; when it returns false the child exits with status 125 instead.
RunResult RunVexaloom(const std::vector<std::string>& args, const std::string& cwd,
                      const std::function<bool()>& prepare = {});

// The same in two steps, for a test that acts on the process while it runs.
struct StartedVexaloom {
    int pid = -1;
    int outputFd = -1; // the read ends of its standard output and error
    int errorsFd = -1;
};
StartedVexaloom StartVexaloom(const std::vector<std::string>& args, const std::string& cwd,
                              const std::function<bool()>& prepare = {});
// Reads both outputs to their end and waits for the process to end.
RunResult FinishVexaloom(const StartedVexaloom& started);

// Takes away root's right to read and write where the permissions forbid it,
// for this process and whatever it executes. Call it in a child process (for
// instance as RunVexaloom's prepare): it cannot be undone.
bool DropDacOverride();

// Layer elements built in memory, in any mapping and reference mode.
KFbxLayerElementUV UVs(int mapping, int reference, std::vector<KFbxVector2> values,
                       std::vector<int32_t> indices = {});
KFbxLayerElementNormal Normals(int mapping, int reference, std::vector<KFbxVector4> values,
                               std::vector<int32_t> indices = {});

// The first node of that name below node, depth first, or null.
KFbxNode* FindNode(KFbxNode* node, const std::string& name);

// A mesh's control points (x, y, z, w each) and polygons (control-point
// indices each) as plain values, for comparing with expected ones.
using Points = std::vector<std::vector<double>>;
using Polygons = std::vector<std::vector<int>>;
Points ControlPointsOf(const KFbxMesh& mesh);
Polygons PolygonsOf(const KFbxMesh& mesh);
