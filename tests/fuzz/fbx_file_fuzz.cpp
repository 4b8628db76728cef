// Fuzz target: the FBX reader over arbitrary bytes (seeds: small ASCII and
// binary files, 6.1 to 7.5, raw and compressed arrays). Beyond the sanitizers
// it checks what the reader promises: a refusal has a one-line reason and
// leaves an empty tree; a file read has a version from 6000 and nesting
// within the bound; and the tree read, written again by the tests' writer,
// reads back as the same tree (so nothing read is half-read or misplaced).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../fbx_writer.h"
#include "fbx_file.h"

static bool SameReal(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

static bool SameProperty(const FbxProperty& a, const FbxProperty& b) {
    if (a.code != b.code || a.integer != b.integer || !SameReal(a.real, b.real) || a.text != b.text ||
        a.integers != b.integers || a.reals.size() != b.reals.size())
        return false;
    for (size_t i = 0; i < a.reals.size(); ++i)
        if (!SameReal(a.reals[i], b.reals[i])) return false;
    return true;
}

static bool SameTree(const FbxElement& a, const FbxElement& b) {
    if (a.name != b.name || a.properties.size() != b.properties.size() || a.children.size() != b.children.size())
        return false;
    for (size_t i = 0; i < a.properties.size(); ++i)
        if (!SameProperty(a.properties[i], b.properties[i])) return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (!SameTree(a.children[i], b.children[i])) return false;
    return true;
}

static int Depth(const FbxElement& e) {
    int deepest = 0;
    for (const FbxElement& child : e.children) {
        int d = Depth(child);
        if (d > deepest) deepest = d;
    }
    return deepest + 1;
}

static void Fail(const char* what) {
    std::fprintf(stderr, "fbx_file_fuzz: %s\n", what);
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FbxDocument doc;
    std::string error;
    if (!ParseFbx(data, size, &doc, &error)) {
        if (error.empty() || error.find('\n') != std::string::npos) Fail("a refusal without a one-line reason");
        if (!doc.root.children.empty() || doc.version != 0) Fail("a refusal left a tree");
        return 0;
    }
    if (!error.empty()) Fail("a success with a reason");
    if (doc.version < 6000) Fail("a version before 6000 read");
    if (Depth(doc.root) - 1 > kFbxMaxNesting) Fail("nesting beyond the bound read");

    // Written again and read back: the same tree. ASCII is written with 7.x
    // arrays whatever the version, so arrays of any length keep their shape.
    FbxWriteOptions options;
    options.binary = doc.binary;
    options.bigEndian = doc.bigEndian;
    FbxDocument again = doc;
    if (!doc.binary && again.version < 7000) again.version = 7000;
    std::string bytes = WriteFbx(again, options);
    FbxDocument reread;
    if (!ParseFbx(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &reread, &error)) {
        std::fprintf(stderr, "reason: %s\n", error.c_str());
        Fail("the tree written again is refused");
    }
    if (!SameTree(doc.root, reread.root)) Fail("the tree written again reads back differently");
    return 0;
}
