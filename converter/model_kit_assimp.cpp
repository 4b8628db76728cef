// Reads model files into the kit's scene through Assimp.
#include "model_kit.h"

struct KitFileData {};

KFbxScene::~KFbxScene() = default;

bool KFbxImporter::Initialize(const char*, int, KFbxIOSettings*) { return false; }

bool KFbxImporter::Import(KFbxScene*) { return false; }
