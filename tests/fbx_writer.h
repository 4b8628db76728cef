// A test-side FBX writer: an element tree as a binary or ASCII FBX file, in
// every layout the reader takes, so fixtures are built as trees and the
// reader's round trips can be checked.
//
// doc.version chooses the layout: binary records have 32-bit fields below
// 7500 and 64-bit ones from 7500; ASCII arrays are `*N { a: ... }` from 7000
// and plain comma lists over several lines below. The writer adds nothing to
// the tree (no FBXHeaderExtension, no footer contents beyond the closing null
// record and a few bytes): the test builds what the file should hold.
#pragma once

#include <string>

#include "fbx_file.h"

struct FbxWriteOptions {
    bool binary = true;
    bool bigEndian = false; // binary: byte 22 = 1 and every number big-endian
    bool compress = false;  // binary: every array zlib-compressed
    // ASCII: the "; FBX 7.4.0 project file" comment on the first line, from
    // doc.version. Without it, and without FBXHeaderExtension/FBXVersion in
    // the tree, the file has no version.
    bool versionComment = true;
    // Binary: the null record closing the top-level list, then a footer.
    bool footer = true;
};

// The file's bytes. Binary writes every property with its own code ('W' as
// 'S'; a code it does not know as that byte alone, for tests of damaged
// files). ASCII writes integer codes as integers, F and D as reals that always
// show a point or an exponent (so they read back as reals), S and R as quoted
// strings (" as &quot;), W as a bare word and every array as an array.
std::string WriteFbx(const FbxDocument& doc, const FbxWriteOptions& options = {});
