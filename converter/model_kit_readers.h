// The kit's file readers, as KFbxImporter::Import calls them. Each fills a
// scene that holds no file yet, or returns false with a one-line reason.
#pragma once

#include <string>

#include "fbx_file.h"
#include "model_kit.h"

// FBX, through the project's own reader (model_kit_fbx.cpp).
bool ImportFbxFile(const std::string& path, KFbxScene* scene, std::string* error);
// The same from a document already read; the scene keeps it.
bool ImportFbxDocument(FbxDocument document, KFbxScene* scene, std::string* error);

// DAE, 3DS, OBJ and DXF through Assimp (model_kit_assimp.cpp): path ends in
// one of those extensions, any case.
bool ImportAssimpFile(const std::string& path, KFbxScene* scene, std::string* error);
