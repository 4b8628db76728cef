// The model converter: command line, scene walk, mesh export and output file.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>

#include "model_kit.h"

struct DisplayList;

// Set once by the command line, before the import; read by every export.
struct ExportOptions {
    int32_t texWidthCode = 4;  // texture is 8 << code texels wide (0 to 7)
    int32_t texHeightCode = 4; // texture is 8 << code texels high (0 to 7)
    bool withNormals = false;  // "-n"
    bool withTexCoords = false; // "-t WxH"
    bool normalize = false;    // "-normalize": no scale commands around the vertices
};

// The run's SDK manager, set by the run when it creates the manager and valid
// until it destroys it. Each export makes its geometry converter for it.
extern KFbxSdkManager* gSdkManager;
// The run's options, filled before the import and unchanged afterwards.
extern ExportOptions gExportOptions;

// --- vertex_values.cpp: fitting scale, positions, per-vertex look-ups ---

struct Float3 {
    float x, y, z;
};
struct Float2 {
    float u, v;
};

// The largest absolute x, y or z of all control points, at least 7 and kept in
// single precision, divided by 7 and rounded to single precision. NaN never
// raises it; the result is at least 1.0.
float ComputeFitScale(const KFbxVector4* controlPoints, int count);
// 1 / fitScale in double precision, rounded to single precision.
float ComputeClosingFactor(float fitScale);
// controlPoints[index] / fitScale - the node's geometric translation (pivot
// set 0), in double precision, then rounded to single. index must be within
// the control points.
Float3 ComputeVertexPosition(const KFbxVector4* controlPoints, int index, float fitScale,
                             const KFbxNode& node);
// The same with the node's geometric translation already read (an export reads
// it once, not for every vertex).
Float3 ComputeVertexPosition(const KFbxVector4* controlPoints, int index, float fitScale,
                             const KFbxVector4& translation);

// The mesh's first texture-coordinate element (layers in order, then the
// seventeen texture channels in order), or null.
const KFbxLayerElementUV* FindTexCoordElement(const KFbxMesh& mesh);
// Layer 0's normal element, or null (no other layer is consulted).
const KFbxLayerElementNormal* FindNormalElement(const KFbxMesh& mesh);
// The direct-array position for a vertex: by control point or by polygon-vertex
// counter, through the index array for any non-zero reference mode. False for
// a mapping mode other than by control point or by polygon vertex.
bool ResolveElementIndex(int mappingMode, int referenceMode, const KFbxLayerElementArray<int32_t>& indexArray,
                         int controlPoint, int counter, int* position);
// u' = u rounded to single; v' = 1 - (v rounded to single), rounded to single.
// (0, 1) where no value is found.
Float2 LookUpTexCoord(const KFbxLayerElementUV& element, int controlPoint, int counter);
// x, y, z rounded to single; (0, 0, 0) where no value is found.
Float3 LookUpNormal(const KFbxLayerElementNormal& element, int controlPoint, int counter);

// Encodes the vertices of the mesh's polygons into the list, in polygon order
// and within a polygon in vertex order. Every polygon vertex whose control-point
// index lies within the control points is emitted: AddTexCoord with
// LookUpTexCoord's values (when texCoords is given), AddNormal with
// LookUpNormal's (when normals is given), then AddVertex with
// ComputeVertexPosition's, the polygon-vertex counter counting the vertices
// emitted before. On ActiveVectorPath() Scalar it makes exactly those calls;
// the vector paths give the same list, whole runs of vertices at a time. The
// control points are read where the mesh holds them.
void AddMeshVertices(DisplayList& list, const KFbxMesh& mesh, const KFbxLayerElementUV* texCoords,
                     const KFbxLayerElementNormal* normals, float fitScale, const KFbxVector4& translation);

// --- export_mesh.cpp ---

// Triangulates the mesh node, encodes its display list and writes it to a file
// named after the node in the current directory. Prints its refusal and
// returns false when it exports nothing. Needs a large stack (its 16 MiB list
// lives in its own frame): call it on RunOnLargeStack's thread.
bool ExportMesh(KFbxNode* node, ExportOptions options);

// --- output_file.cpp ---

enum class WriteResult {
    Ok,
    CannotCreate, // the name is refused, or no file of that name can be made
    WriteFailed,  // the write or the close failed; nothing was changed
};
// Whether a node name may be used as an output file name in the current
// directory: not empty, not "." or "..", and without '/', '\\' or ':'.
bool IsUsableFileName(const char* name);
// Adds the interrupts on which WriteWordsFile removes its temporary file.
void AddInterruptSignals(sigset_t* set);
// Writes count words, little-endian, to a temporary file beside name and renames
// it onto name only once the write and the close succeeded, so no failure
// damages an existing file of that name. SIGINT, SIGTERM or SIGHUP meanwhile
// removes the temporary file, then ends the process by that signal.
// Call it on the thread that receives those signals (see RunOnLargeStack).
WriteResult WriteWordsFile(const char* name, const uint32_t* words, size_t count);

// --- walk.cpp ---

// Prints and walks the children of node depth first; exports every mesh node
// with gExportOptions. Returns false when any export in the subtree failed.
bool WalkNodes(KFbxNode* node, int depth);

// --- command_line.cpp ---

// Standard output's whole text for a model that cannot be imported.
extern const char kImportErrorMessage[];
// The line standard error gets for it: the file's name and the reader's
// reason, on one line, ending in a line break.
std::string ImportErrorLine(const char* fileName, const std::string& reason);
void PrintHelp();
// Scans a "-t" size text ("%ix%i") and turns both sides into codes 0-7.
// False when the scan does not read both sides or a side gives no code.
bool ParseTextureSize(const char* text, int32_t* widthCode, int32_t* heightCode);
// The whole run; returns the exit status (0 done, 1 import or export failed,
// 2 command-line error).
int RunConverter(int argc, char** argv);

// --- import_guard.cpp ---

// Makes a crash inside the model reader a failed import. From ArmImportGuard
// to DisarmImportGuard, a SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT ends the
// process at once with kImportErrorMessage on standard output, an
// ImportErrorLine naming fileName and the signal on standard error, and
// status 1. The handler runs on an alternate stack of the arming thread, so a
// stack overflow of the import is caught too: call both on the thread that
// imports. Disarming gives back the dispositions and the alternate stack that
// arming found, so a fault anywhere else stays a crash.
void ArmImportGuard(const char* fileName);
void DisarmImportGuard();

// --- large_stack.cpp ---

// The stack the run reserves: the export's list and the model readers'
// recursion need more than a default thread has.
constexpr size_t kRunStackBytes = 32000000;
// Runs job on a new thread with a kRunStackBytes stack and waits for it.
void RunOnLargeStack(const std::function<void()>& job);
// Runs job with a kRunStackBytes stack on the main thread, which spares the
// model readers' allocations the locking that malloc takes once a process has
// a second thread. When the stack limit is lower and may be raised, raises it
// and re-executes the program with argv (main's), so this does not return in
// the first image; when it cannot be raised or the re-execution fails, runs job
// by RunOnLargeStack. Call it first thing in main, before any output.
void RunOnLargeMainStack(char** argv, const std::function<void()>& job);
