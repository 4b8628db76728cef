// The model kit: the scene, node, mesh and layer model that the converter reads.
//
// Plain data with a few accessors, so that tests can build any scene in memory.
// KFbxImporter fills a scene from a model file (model_kit_fbx.cpp reads FBX,
// model_kit_assimp.cpp the other formats); nothing in this header depends on
// the file readers.
//
// Ownership: the SDK manager owns the settings, importers and scenes made through
// it; a scene owns its nodes, attributes and meshes. Everything else holds plain
// pointers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KFbxSdkManager;
class KFbxScene;
struct KitFileData;
class KFbxNode;
class KFbxMesh;

// Four doubles (x, y, z, w): control points, normals, translations.
struct KFbxVector4 {
    double mData[4] = {0.0, 0.0, 0.0, 0.0};

    double& operator[](int i) { return mData[i]; }
    double operator[](int i) const { return mData[i]; }
    KFbxVector4& operator/=(double d) {
        for (double& c : mData) c /= d;
        return *this;
    }
    KFbxVector4& operator-=(const KFbxVector4& v) {
        for (int i = 0; i < 4; ++i) mData[i] -= v.mData[i];
        return *this;
    }
};

// Two doubles (u, v): texture coordinates.
struct KFbxVector2 {
    double mData[2] = {0.0, 0.0};

    double& operator[](int i) { return mData[i]; }
    double operator[](int i) const { return mData[i]; }
};

// An array of a layer element. Out-of-range reads give T{} (zeros), as the kit
// answers a failed GetAt.
template <typename T>
struct KFbxLayerElementArray {
    std::vector<T> values;

    int GetCount() const { return int(values.size()); }
    T GetAt(int index) const {
        return index >= 0 && size_t(index) < values.size() ? values[size_t(index)] : T{};
    }
};

// One kind of per-vertex data within one layer of a mesh.
struct KFbxLayerElement {
    enum EMappingMode {
        eNone = 0,
        eByControlPoint = 1,  // "ByVertice": one value per control point
        eByPolygonVertex = 2, // one value per polygon vertex
        eByPolygon = 3,
        eByEdge = 4,
        eAllSame = 5,
    };
    enum EReferenceMode {
        eDirect = 0,
        eIndex = 1,
        eIndexToDirect = 2,
    };
};

template <typename T>
struct KFbxLayerElementTemplate {
    int mappingMode = KFbxLayerElement::eNone;     // any int, not only the enumerators
    int referenceMode = KFbxLayerElement::eDirect; // any int, not only the enumerators
    KFbxLayerElementArray<T> directArray;
    KFbxLayerElementArray<int32_t> indexArray;

    int GetMappingMode() const { return mappingMode; }
    int GetReferenceMode() const { return referenceMode; }
    const KFbxLayerElementArray<T>& GetDirectArray() const { return directArray; }
    const KFbxLayerElementArray<int32_t>& GetIndexArray() const { return indexArray; }
};

using KFbxLayerElementNormal = KFbxLayerElementTemplate<KFbxVector4>;
using KFbxLayerElementUV = KFbxLayerElementTemplate<KFbxVector2>;

// The seventeen texture channels of a layer, in the kit's search order.
enum KFbxTextureChannel {
    eTextureDiffuse = 0,  // "LayerElementUV"
    eTextureDiffuseFactor,
    eTextureEmissive,
    eTextureEmissiveFactor,
    eTextureAmbient,
    eTextureAmbientFactor,
    eTextureSpecular,
    eTextureSpecularFactor,
    eTextureShininess,
    eTextureNormalMap,
    eTextureBump,
    eTextureTransparent,
    eTextureTransparencyFactor,
    eTextureReflection,
    eTextureReflectionFactor,
    eTextureDisplacement,
    eTextureVectorDisplacement,
    kTextureChannelCount  // 17
};

struct KFbxLayer {
    std::optional<KFbxLayerElementNormal> normals;
    std::optional<KFbxLayerElementUV> uvs[kTextureChannelCount];

    const KFbxLayerElementNormal* GetNormals() const { return normals ? &*normals : nullptr; }
    const KFbxLayerElementUV* GetUVs(int channel) const {
        return channel >= 0 && channel < kTextureChannelCount && uvs[channel] ? &*uvs[channel] : nullptr;
    }
};

class KFbxNodeAttribute {
public:
    enum EAttributeType {
        eUnidentified = 0,
        eNull = 1,
        eMarker = 2,
        eSkeleton = 3,
        eMesh = 4,  // the polygon mesh; the only type the converter acts on
        eNurbs = 5,
        ePatch = 6,
        eCamera = 7,
        eCameraStereo = 8,
        eCameraSwitcher = 9,
        eLight = 10,
        eOpticalReference = 11,
        eOpticalMarker = 12,
        eNurbsCurve = 13,
        eTrimNurbsSurface = 14,
        eBoundary = 15,
        eNurbsSurface = 16,
        eShape = 17,
        eLodGroup = 18,
        eSubdiv = 19,
        eCachedEffect = 20,
        eLine = 21,
    };

    explicit KFbxNodeAttribute(int type) : attributeType(type) {}
    virtual ~KFbxNodeAttribute() = default;
    int GetAttributeType() const { return attributeType; }

    int attributeType;
};

// A polygon mesh. A polygon is a run of polygonVertices; its size may be any
// value (a test can make sizes of 0 or -1, or larger than the run that exists).
class KFbxMesh : public KFbxNodeAttribute {
public:
    struct Polygon {
        int start = 0; // first entry in polygonVertices
        int size = 0;
    };

    KFbxMesh() : KFbxNodeAttribute(eMesh) {}

    std::vector<KFbxVector4> controlPoints;
    std::vector<Polygon> polygons;
    std::vector<int> polygonVertices; // control-point indices, -1 allowed
    std::vector<KFbxLayer> layers;
    // Set by a file reader when a polygon could not be cut into triangles.
    bool triangulationFails = false;

    // A mesh read from a file is built from these parts of the reader's scene.
    // Its arrays (control points, polygons, layers) are empty after the import:
    // KFbxGeometryConverter::TriangulateInPlace fills them, and filling another
    // mesh of the same file empties them again, so that only one file-backed
    // mesh holds a copy of its geometry at a time. Null for a mesh built in memory.
    KitFileData* fileData = nullptr;
    std::vector<unsigned> fileParts;

    // Appends a polygon of the given control-point indices.
    void AddPolygon(const std::vector<int>& indices);

    int GetControlPointsCount() const { return int(controlPoints.size()); }
    const KFbxVector4* GetControlPoints() const { return controlPoints.empty() ? nullptr : controlPoints.data(); }
    int GetPolygonCount() const { return int(polygons.size()); }
    // -1 for a polygon the mesh doesn't hold.
    int GetPolygonSize(int polygon) const;
    // -1 for a polygon or position the mesh doesn't hold.
    int GetPolygonVertex(int polygon, int position) const;
    int GetLayerCount() const { return int(layers.size()); }
    const KFbxLayer* GetLayer(int index) const;
    // The texture-coordinate element of the given rank in the search order:
    // layers ascending, within each layer the channels in KFbxTextureChannel order.
    const KFbxLayerElementUV* GetElementUV(int rank = 0) const;
};

class KFbxNode {
public:
    std::string name;
    std::vector<KFbxNode*> children;          // in stored order; owned by the scene
    KFbxNodeAttribute* attribute = nullptr;    // owned by the scene; may be shared by nodes
    KFbxVector4 geometricTranslation[2] = {{{0, 0, 0, 1}}, {{0, 0, 0, 1}}}; // pivot sets 0 and 1

    const char* GetName() const { return name.c_str(); }
    int GetChildCount(bool recursive = false) const;
    KFbxNode* GetChild(int index) const;
    KFbxNodeAttribute* GetNodeAttribute() const { return attribute; }
    // The attribute as a mesh, or null when it is none.
    KFbxMesh* GetMesh() const { return dynamic_cast<KFbxMesh*>(attribute); }
    // pivotSet is 0 or 1; any other value gives (0, 0, 0, 1).
    KFbxVector4 GetGeometricTranslation(int pivotSet) const;
};

class KFbxIOSettings {
public:
    static KFbxIOSettings* Create(KFbxSdkManager* manager, const char* name);

    void SetBoolProp(const char* path, bool value) { boolProps[path] = value; }
    bool GetBoolProp(const char* path, bool defaultValue) const;

    std::string name;
    std::map<std::string, bool> boolProps;
};

// What a file reader keeps of a scene read from a file, for the scene's
// lifetime: each reader derives its own.
struct KitFileData {
    virtual ~KitFileData();
    // Fills the arrays of a mesh of this file, triangulated, and empties those
    // of the mesh filled before (see KFbxMesh). False when a polygon cannot be
    // cut into triangles.
    virtual bool FillMesh(KFbxMesh& mesh) = 0;
};

class KFbxScene {
public:
    static KFbxScene* Create(KFbxSdkManager* manager, const char* name);
    KFbxScene();
    ~KFbxScene();
    KFbxScene(const KFbxScene&) = delete;
    KFbxScene& operator=(const KFbxScene&) = delete;

    KFbxNode* GetRootNode() { return &nodes.front(); }
    // A new node, appended as the last child of parent (the root when null).
    KFbxNode* CreateNode(const std::string& nodeName, KFbxNode* parent = nullptr);
    KFbxMesh* CreateMesh();
    KFbxNodeAttribute* CreateAttribute(int type);

    std::string name;
    std::deque<KFbxNode> nodes; // nodes.front() is the root
    std::vector<std::unique_ptr<KFbxNodeAttribute>> attributes;
    std::shared_ptr<KitFileData> fileData; // set when the scene was read from a file
};

class KFbxImporter {
public:
    static KFbxImporter* Create(KFbxSdkManager* manager, const char* name);

    // fileFormat -1 chooses the reader from the file name's extension
    // ("fbx", "dxf", "obj", "3ds", "dae", any case; anything else is FBX).
    // False when the file cannot be opened for reading (or the name is empty).
    bool Initialize(const char* fileName, int fileFormat = -1, KFbxIOSettings* settings = nullptr);
    // Reads the file into a scene that holds no file yet: the node tree, names,
    // attributes and geometric translations; each mesh node gets its mesh, whose
    // arrays stay empty until it is triangulated (see KFbxMesh). False when the
    // reader rejects the file.
    bool Import(KFbxScene* scene);
    // The reader's message for the last failure (may be empty).
    const std::string& GetLastErrorString() const { return lastError; }
    // Releases the importer (the scene it filled stays).
    void Destroy();

    KFbxSdkManager* manager = nullptr;
    std::string name;
    std::string fileName;
    KFbxIOSettings* settings = nullptr;
    bool initialized = false;
    std::string lastError;
};

class KFbxSdkManager {
public:
    static KFbxSdkManager* Create();
    // Releases the manager and every object made through it.
    void Destroy();

    void SetIOSettings(KFbxIOSettings* s) { ioSettings = s; }
    KFbxIOSettings* GetIOSettings() const { return ioSettings; }

    KFbxIOSettings* ioSettings = nullptr;
    std::vector<std::unique_ptr<KFbxIOSettings>> allSettings;
    std::vector<std::unique_ptr<KFbxImporter>> importers;
    std::vector<std::unique_ptr<KFbxScene>> scenes;
};

// Triangulates node geometry in place. Made by each mesh export for the run's
// SDK manager and dropped when that export ends.
class KFbxGeometryConverter {
public:
    explicit KFbxGeometryConverter(KFbxSdkManager* sdkManager) : manager(sdkManager) {}

    // Replaces the node's mesh by its triangulated form (every node sharing the
    // mesh sees it). False when the node has no mesh or a polygon could not be
    // cut into triangles. A mesh built in memory is taken as it stands. A mesh
    // read from a file gets its arrays filled here, triangulated (see KFbxMesh);
    // call this again before reading a mesh after another one was filled.
    bool TriangulateInPlace(KFbxNode* node);

    KFbxSdkManager* manager;
};
