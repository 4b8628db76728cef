// An FBX file's element tree (fbx_file.h) into the kit's scene: the node tree
// from the objects and their "OO" connections, names, attributes and geometric
// translations, and one mesh per geometry. A mesh's arrays are filled, and
// triangulated, only when TriangulateInPlace asks for them, straight from the
// document the scene keeps.
//
// Rules for what a file leaves open: the first definition of an object id (or
// of a 6.x name) is the object, later ones are ignored; a Model's first "OO"
// connection to the root or to a Model is its parent, later ones are ignored,
// and so is any connection naming an object that has no body. A cycle of
// parents or a tree deeper than kMaxTreeDepth is refused as damaged.
#include <algorithm>
#include <climits>
#include <cstring>
#include <iostream>
#include <new>
#include <unordered_map>

#include "model_kit_readers.h"
#include "polygon_triangulation.h"
#include "vertex_run.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define VEXALOOM_X86_VECTORS 1
#endif

// The walk of the tree recurses once per level on the run's 32 MB stack.
static constexpr int kMaxTreeDepth = 10000;
// Real files hold up to 14 layers; more than this is taken as damage.
static constexpr int kMaxLayers = 256;
// A polygon of n corners may become 3 (n - 2) triangle corners, whose
// positions the kit counts in an int.
static constexpr size_t kMaxPolygonEntries = INT_MAX / 3;
// Ear clipping for all the fills of one file, refills of a shared mesh
// included: 32 times what one polygon may take, some fifteen seconds. Each
// concave polygon is bounded on its own, but a small zlib-compressed file can
// repeat one of them by the thousand.
static constexpr int64_t kFileEarClippingWork = int64_t(1) << 32;

namespace {

// Where a mesh's layer elements go: per layer, the position of its normal and
// UV element among the mesh's elements of that type, or -1.
struct LayerPlacement {
    int normal = -1;
    int uv = -1;
};

// A mesh as the file holds it: the element with its Vertices,
// PolygonVertexIndex and layer elements (a 7.x Geometry, a 6.x Model).
struct FbxMeshSource {
    const FbxElement* element = nullptr;
    std::vector<const FbxElement*> normals; // LayerElementNormal, in file order
    std::vector<const FbxElement*> uvs;     // LayerElementUV, in file order
    std::vector<LayerPlacement> layers;
};

struct FbxFileData : KitFileData {
    FbxDocument document;
    std::vector<FbxMeshSource> meshes; // a file-backed mesh's fileParts[0] indexes this
    KFbxMesh* filledMesh = nullptr;    // the one mesh whose arrays are filled
    // Scratch of the fill, kept from one mesh to the next.
    std::vector<int> sourceCorners, polygon, triangles;
    int64_t earClippingWorkLeft = kFileEarClippingWork;

    bool FillMesh(KFbxMesh& mesh) override;
    bool FillArrays(KFbxMesh& mesh);
};

// The numbers of an element, borrowed from its array property where it has one
// of the wanted kind, else converted once into owned.
template <typename T>
struct Numbers {
    const T* data = nullptr;
    size_t size = 0;
    std::vector<T> owned;
};

} // namespace

// --- reading elements ---

static const std::string& TextOf(const FbxElement* element, size_t index = 0) {
    static const std::string kEmpty;
    return element && index < element->properties.size() ? element->properties[index].text : kEmpty;
}

static Numbers<double> RealsOf(const FbxElement* element) {
    Numbers<double> numbers;
    if (!element) return numbers;
    const FbxProperty* first = element->properties.empty() ? nullptr : &element->properties[0];
    if (first && (first->code == 'd' || first->code == 'f')) {
        numbers.data = first->reals.data();
        numbers.size = first->reals.size();
    } else {
        numbers.owned = ElementReals(*element);
        numbers.data = numbers.owned.data();
        numbers.size = numbers.owned.size();
    }
    return numbers;
}

static Numbers<int64_t> IntegersOf(const FbxElement* element) {
    Numbers<int64_t> numbers;
    if (!element) return numbers;
    const FbxProperty* first = element->properties.empty() ? nullptr : &element->properties[0];
    if (first && (first->code == 'i' || first->code == 'l' || first->code == 'b')) {
        numbers.data = first->integers.data();
        numbers.size = first->integers.size();
    } else {
        numbers.owned = ElementIntegers(*element);
        numbers.data = numbers.owned.data();
        numbers.size = numbers.owned.size();
    }
    return numbers;
}

// How many numbers an element holds, without converting them.
static size_t NumberCount(const FbxElement* element) {
    if (!element || element->properties.empty()) return 0;
    const FbxProperty& first = element->properties[0];
    if (first.code == 'd' || first.code == 'f') return first.reals.size();
    if (first.code == 'i' || first.code == 'l' || first.code == 'b') return first.integers.size();
    size_t count = 0;
    for (const FbxProperty& p : element->properties) count += p.IsNumber();
    return count;
}

// A stored index as the kit holds it: beyond 32 bits it can name no control
// point or entry, and -1 says so.
static int32_t KitIndex(int64_t index) { return index >= INT32_MIN && index <= INT32_MAX ? int32_t(index) : -1; }

// A polygon's end in PolygonVertexIndex is a negative entry v, which stands for
// control point -v - 1 (~v, which cannot overflow).
static int CornerOf(int64_t entry) { return KitIndex(entry < 0 ? ~entry : entry); }

#if VEXALOOM_X86_VECTORS
// KitIndex (or CornerOf) of four entries at a time; returns how many it did.
__attribute__((target("avx2"))) static size_t CopyKitIndicesAvx2(const int64_t* from, size_t count, int32_t* to,
                                                                bool corners) {
    const __m256i lowHalves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m128i allOnes = _mm_set1_epi32(-1);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
        if (corners) v = _mm256_xor_si256(v, _mm256_cmpgt_epi64(_mm256_setzero_si256(), v)); // ~v where negative
        const __m128i low = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, lowHalves));
        // An entry fits in 32 bits when its low half, widened again, is the entry.
        const __m256i fits = _mm256_cmpeq_epi64(_mm256_cvtepi32_epi64(low), v);
        const __m128i fitsHalves = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(fits, lowHalves));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_or_si128(low, _mm_andnot_si128(fitsHalves, allOnes)));
    }
    return i;
}
#endif

// to[i] = KitIndex(from[i]), or CornerOf(from[i]) for corners.
static void CopyKitIndices(const int64_t* from, size_t count, int32_t* to, bool corners) {
    size_t i = 0;
#if VEXALOOM_X86_VECTORS
    if (ActiveVectorPath() == VectorPath::Avx2) i = CopyKitIndicesAvx2(from, count, to, corners);
#endif
    for (; i < count; ++i) to[i] = corners ? CornerOf(from[i]) : KitIndex(from[i]);
}

// --- names ---

static const char kBinarySeparator[] = {'\0', '\x01'};

// What a node is called: what follows "Class::", or what precedes
// "\0\x01Class", up to the first NUL byte.
static std::string NodeNameOf(const std::string& stored) {
    std::string name = stored;
    size_t binary = stored.find(std::string(kBinarySeparator, 2));
    if (binary != std::string::npos) {
        name = stored.substr(0, binary);
    } else {
        size_t colons = stored.find("::");
        if (colons != std::string::npos) name = stored.substr(colons + 2);
    }
    size_t nul = name.find('\0');
    if (nul != std::string::npos) name.resize(nul);
    return name;
}

// A 6.x object's key, the same for both forms: "Class::Name".
static std::string ObjectKeyOf(const std::string& stored) {
    size_t binary = stored.find(std::string(kBinarySeparator, 2));
    if (binary == std::string::npos) return stored;
    return stored.substr(binary + 2) + "::" + stored.substr(0, binary);
}

// --- attributes and translations ---

static const struct {
    const char* name;
    int type;
} kAttributeTypes[] = {
    {"Null", KFbxNodeAttribute::eNull},
    {"Marker", KFbxNodeAttribute::eMarker},
    {"IKEffector", KFbxNodeAttribute::eMarker},
    {"FKEffector", KFbxNodeAttribute::eMarker},
    {"LimbNode", KFbxNodeAttribute::eSkeleton},
    {"Limb", KFbxNodeAttribute::eSkeleton},
    {"Root", KFbxNodeAttribute::eSkeleton},
    {"Skeleton", KFbxNodeAttribute::eSkeleton},
    {"Nurb", KFbxNodeAttribute::eNurbs},
    {"Nurbs", KFbxNodeAttribute::eNurbs},
    {"Patch", KFbxNodeAttribute::ePatch},
    {"Camera", KFbxNodeAttribute::eCamera},
    {"CameraStereo", KFbxNodeAttribute::eCameraStereo},
    {"CameraSwitcher", KFbxNodeAttribute::eCameraSwitcher},
    {"Light", KFbxNodeAttribute::eLight},
    {"OpticalReference", KFbxNodeAttribute::eOpticalReference},
    {"OpticalMarker", KFbxNodeAttribute::eOpticalMarker},
    {"NurbsCurve", KFbxNodeAttribute::eNurbsCurve},
    {"TrimNurbsSurface", KFbxNodeAttribute::eTrimNurbsSurface},
    {"Boundary", KFbxNodeAttribute::eBoundary},
    {"NurbsSurface", KFbxNodeAttribute::eNurbsSurface},
    {"Shape", KFbxNodeAttribute::eShape},
    {"LodGroup", KFbxNodeAttribute::eLodGroup},
    {"LODGroup", KFbxNodeAttribute::eLodGroup},
    {"SubDiv", KFbxNodeAttribute::eSubdiv},
    {"Subdiv", KFbxNodeAttribute::eSubdiv},
    {"CachedEffect", KFbxNodeAttribute::eCachedEffect},
    {"Line", KFbxNodeAttribute::eLine},
};

// The kit's type for an attribute class or a 6.x Model type other than a
// mesh (a mesh comes only with its geometry): unknown ones are unidentified.
static int AttributeTypeOf(const std::string& type) {
    for (const auto& known : kAttributeTypes) {
        if (type == known.name) return known.type;
    }
    return KFbxNodeAttribute::eUnidentified;
}

// The GeometricTranslation of a Properties70 or Properties60 block under owner.
static bool FindGeometricTranslation(const FbxElement& owner, KFbxVector4* translation) {
    for (const char* blockName : {"Properties70", "Properties60"}) {
        const FbxElement* block = owner.Child(blockName);
        if (!block) continue;
        for (const FbxElement& entry : block->children) {
            if ((entry.name != "P" && entry.name != "Property") || TextOf(&entry) != "GeometricTranslation") continue;
            double values[3];
            int found = 0;
            for (size_t i = 1; i < entry.properties.size() && found < 3; ++i) {
                if (entry.properties[i].IsNumber()) values[found++] = entry.properties[i].AsReal();
            }
            if (found < 3) continue;
            *translation = KFbxVector4{{values[0], values[1], values[2], 1.0}};
            return true;
        }
    }
    return false;
}

// The translation a Model without its own takes: the FbxNode template's.
static KFbxVector4 TemplateGeometricTranslation(const FbxElement& root) {
    KFbxVector4 translation{{0.0, 0.0, 0.0, 1.0}};
    for (const FbxElement& definitions : root.children) {
        if (definitions.name != "Definitions") continue;
        for (const FbxElement& type : definitions.children) {
            if (type.name != "ObjectType" || TextOf(&type) != "Model") continue;
            for (const FbxElement& propertyTemplate : type.children) {
                if (propertyTemplate.name == "PropertyTemplate" && TextOf(&propertyTemplate) == "FbxNode" &&
                    FindGeometricTranslation(propertyTemplate, &translation)) {
                    return translation;
                }
            }
        }
    }
    return translation;
}

// --- meshes ---

// Checks a mesh's sizes and layer numbers, and places its layer elements.
// text == literal, the lengths compared first (string == char* measures the
// literal on every call).
template <size_t N>
static bool TextIs(const std::string& text, const char (&literal)[N]) {
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

template <size_t N>
static bool NameIs(const FbxElement& element, const char (&literal)[N]) {
    return TextIs(element.name, literal);
}

static bool ReadMeshSource(const FbxElement& element, FbxMeshSource* mesh, std::string* error) {
    mesh->element = &element;
    bool withLayerBlocks = false;
    for (const FbxElement& child : element.children) {
        if (NameIs(child, "LayerElementNormal")) mesh->normals.push_back(&child);
        if (NameIs(child, "LayerElementUV")) mesh->uvs.push_back(&child);
        withLayerBlocks = withLayerBlocks || NameIs(child, "Layer");
    }
    if (NumberCount(element.Child("Vertices")) / 3 > size_t(INT_MAX) ||
        NumberCount(element.Child("PolygonVertexIndex")) > kMaxPolygonEntries) {
        *error = "A mesh is too large";
        return false;
    }
    for (const std::vector<const FbxElement*>* elements : {&mesh->normals, &mesh->uvs}) {
        for (const FbxElement* layerElement : *elements) {
            for (const FbxElement& array : layerElement->children) {
                if (NumberCount(&array) > size_t(INT_MAX)) {
                    *error = "A layer element is too large";
                    return false;
                }
            }
        }
    }

    if (!withLayerBlocks) { // element k goes into layer k
        size_t count = std::max(mesh->normals.size(), mesh->uvs.size());
        if (count > size_t(kMaxLayers)) {
            *error = "A mesh has more than " + std::to_string(kMaxLayers) + " layers";
            return false;
        }
        mesh->layers.resize(count);
        for (size_t k = 0; k < count; ++k) {
            if (k < mesh->normals.size()) mesh->layers[k].normal = int(k);
            if (k < mesh->uvs.size()) mesh->layers[k].uv = int(k);
        }
        return true;
    }
    for (const FbxElement& layer : element.children) {
        if (layer.name != "Layer" || layer.properties.empty() || !layer.properties[0].IsNumber()) continue;
        int64_t number = layer.properties[0].AsInteger();
        if (number < 0 || number >= kMaxLayers) {
            *error = "Layer number " + std::to_string(number) + " is out of range";
            return false;
        }
        if (size_t(number) >= mesh->layers.size()) mesh->layers.resize(size_t(number) + 1);
        LayerPlacement& placement = mesh->layers[size_t(number)];
        for (const FbxElement& entry : layer.children) {
            if (entry.name != "LayerElement") continue;
            const FbxElement* typedIndex = entry.Child("TypedIndex");
            if (!typedIndex || typedIndex->properties.empty()) continue;
            int64_t k = typedIndex->properties[0].AsInteger();
            const std::string& type = TextOf(entry.Child("Type"));
            if (TextIs(type, "LayerElementNormal") && k >= 0 && size_t(k) < mesh->normals.size() && placement.normal < 0) {
                placement.normal = int(k);
            } else if (TextIs(type, "LayerElementUV") && k >= 0 && size_t(k) < mesh->uvs.size() && placement.uv < 0) {
                placement.uv = int(k);
            }
        }
    }
    return true;
}

static int MappingModeOf(const std::string& text) {
    if (text == "ByVertice" || text == "ByVertex") return KFbxLayerElement::eByControlPoint;
    if (text == "ByPolygonVertex") return KFbxLayerElement::eByPolygonVertex;
    if (text == "ByPolygon") return KFbxLayerElement::eByPolygon;
    if (text == "ByEdge") return KFbxLayerElement::eByEdge;
    if (text == "AllSame") return KFbxLayerElement::eAllSame;
    return KFbxLayerElement::eNone; // absent, "NoMappingInformation" or unknown
}

static int ReferenceModeOf(const std::string& text) {
    if (text == "Index") return KFbxLayerElement::eIndex;
    if (text == "IndexToDirect") return KFbxLayerElement::eIndexToDirect;
    return KFbxLayerElement::eDirect; // absent, "Direct" or unknown
}

static void SetValue(KFbxVector4& value, const double* at) { value = KFbxVector4{{at[0], at[1], at[2], 1.0}}; }
static void SetValue(KFbxVector2& value, const double* at) { value = KFbxVector2{{at[0], at[1]}}; }

// A layer element as stored into result, whose arrays may hold those of an
// earlier fill: their memory is reused and every entry written. By polygon
// vertex, when sourceCorners (each corner's stored position) is given, the
// direct array in Direct mode and the index array otherwise are laid out
// again for those corners, an entry the stored array lacks as T{} or 0.
template <typename T, size_t Components>
static void ReadLayerElement(const FbxElement& element, const char* valuesName, const char* indexName,
                             const char* olderIndexName, const std::vector<int>* sourceCorners,
                             KFbxLayerElementTemplate<T>& result) {
    result.mappingMode = MappingModeOf(TextOf(element.Child("MappingInformationType")));
    result.referenceMode = ReferenceModeOf(TextOf(element.Child("ReferenceInformationType")));
    const bool laidOut = sourceCorners && result.mappingMode == KFbxLayerElement::eByPolygonVertex;
    const int* source = sourceCorners ? sourceCorners->data() : nullptr;

    Numbers<double> values = RealsOf(element.Child(valuesName));
    const size_t valueCount = values.size / Components; // a trailing partial value is dropped
    std::vector<T>& direct = result.directArray.values;
    if (laidOut && result.referenceMode == KFbxLayerElement::eDirect) {
        direct.resize(sourceCorners->size());
        for (size_t i = 0; i < direct.size(); ++i) {
            const size_t at = size_t(source[i]);
            if (at < valueCount) {
                SetValue(direct[i], values.data + at * Components);
            } else {
                direct[i] = T{};
            }
        }
    } else {
        direct.resize(valueCount);
        for (size_t i = 0; i < valueCount; ++i) SetValue(direct[i], values.data + i * Components);
    }

    const FbxElement* indexElement = element.Child(indexName);
    if (!indexElement && olderIndexName) indexElement = element.Child(olderIndexName);
    Numbers<int64_t> indices = IntegersOf(indexElement);
    std::vector<int32_t>& index = result.indexArray.values;
    if (laidOut && result.referenceMode != KFbxLayerElement::eDirect) {
        index.resize(sourceCorners->size());
        for (size_t i = 0; i < index.size(); ++i) {
            const size_t at = size_t(source[i]);
            index[i] = at < indices.size ? KitIndex(indices.data[at]) : 0;
        }
    } else {
        index.resize(indices.size);
        CopyKitIndices(indices.data, indices.size, index.data(), false);
    }
}

// The layer element of a layer, reusing the one an earlier fill left there.
template <typename T>
static KFbxLayerElementTemplate<T>& Reused(std::optional<KFbxLayerElementTemplate<T>>& element) {
    if (!element) element.emplace();
    return *element;
}

static void EmptyArrays(KFbxMesh& mesh) {
    std::vector<KFbxVector4>().swap(mesh.controlPoints);
    std::vector<KFbxMesh::Polygon>().swap(mesh.polygons);
    std::vector<int>().swap(mesh.polygonVertices);
    std::vector<KFbxLayer>().swap(mesh.layers);
}


// Cuts the stored polygons into the mesh's arrays, already sized for them;
// sourceCorners gets each corner's stored position. False when a polygon
// cannot be cut.
static bool CutPolygons(const int64_t* entry, size_t entryCount, KFbxMesh& mesh, std::vector<int>& sourceCorners,
                        std::vector<int>& polygon, std::vector<int>& triangles, int64_t* workLeft) {
    const KFbxVector4* points = mesh.controlPoints.data();
    const int pointCount = int(mesh.controlPoints.size());
    KFbxMesh::Polygon* polygons = mesh.polygons.data();
    int* corners = mesh.polygonVertices.data();
    int* sources = sourceCorners.data();
    size_t polygonAt = 0, cornerAt = 0;
    for (size_t i = 0, start = 0; i < entryCount; ++i) {
        if (entry[i] >= 0 && i + 1 < entryCount) continue;
        const size_t size = i + 1 - start;
        if (size <= 3) {
            polygons[polygonAt++] = {int(cornerAt), int(size)};
            for (size_t k = start; k <= i; ++k) {
                corners[cornerAt] = CornerOf(entry[k]);
                sources[cornerAt++] = int(k);
            }
        } else {
            polygon.resize(size);
            for (size_t k = 0; k < size; ++k) polygon[k] = CornerOf(entry[start + k]);
            triangles.clear();
            if (!TriangulatePolygon(points, pointCount, polygon.data(), int(size), &triangles, workLeft) ||
                triangles.size() != 3 * (size - 2)) {
                return false;
            }
            for (size_t t = 0; t < triangles.size(); t += 3) {
                polygons[polygonAt++] = {int(cornerAt), 3};
                for (size_t c = t; c < t + 3; ++c) {
                    const size_t position = size_t(triangles[c]);
                    if (position >= size) return false;
                    corners[cornerAt] = polygon[position];
                    sources[cornerAt++] = int(start + position);
                }
            }
        }
        start = i + 1;
    }
    return true;
}

// Whether the stored polygons are all triangles: every third entry, and only
// those, is negative.
static bool OnlyWholeTriangles(const int64_t* entry, size_t entryCount) {
    if (entryCount % 3 != 0) return false;
    int64_t signs = 0; // negative once any entry has the wrong sign
    for (size_t i = 0; i < entryCount; i += 3) signs |= entry[i] | entry[i + 1] | ~entry[i + 2];
    return signs >= 0;
}

// A mesh's arrays may need more memory than there is (a file of a few MB can
// hold tens of millions of zlib-compressed points): that fails the node, as a
// polygon that cannot be cut does, and leaves no half-filled mesh behind.
bool FbxFileData::FillMesh(KFbxMesh& mesh) {
    try {
        return FillArrays(mesh);
    } catch (const std::bad_alloc&) {
        EmptyArrays(mesh);
        if (filledMesh) EmptyArrays(*filledMesh);
        filledMesh = nullptr;
        std::cerr << "Not enough memory for the mesh's arrays" << std::endl;
        return false;
    }
}

bool FbxFileData::FillArrays(KFbxMesh& mesh) {
    if (filledMesh == &mesh) return true;
    if (filledMesh) { // its arrays' memory is reused, not freed and faulted in again
        mesh.controlPoints.swap(filledMesh->controlPoints);
        mesh.polygons.swap(filledMesh->polygons);
        mesh.polygonVertices.swap(filledMesh->polygonVertices);
        mesh.layers.swap(filledMesh->layers);
        EmptyArrays(*filledMesh);
        filledMesh = nullptr;
    }
    if (mesh.fileParts.empty() || mesh.fileParts[0] >= meshes.size()) return false;
    const FbxMeshSource& source = meshes[mesh.fileParts[0]];

    Numbers<double> vertices = RealsOf(source.element->Child("Vertices"));
    const size_t pointCount = vertices.size / 3; // a trailing partial triple is dropped
    mesh.controlPoints.resize(pointCount);
    KFbxVector4* points = mesh.controlPoints.data();
    for (size_t i = 0; i < pointCount; ++i) {
        const double* at = vertices.data + 3 * i;
        points[i] = KFbxVector4{{at[0], at[1], at[2], 1.0}};
    }

    // The polygons' sizes first: the arrays are sized once, and a mesh of
    // triangles (and smaller polygons) is copied as it stands.
    Numbers<int64_t> entries = IntegersOf(source.element->Child("PolygonVertexIndex"));
    const int64_t* entry = entries.data;
    const size_t entryCount = entries.size;
    size_t polygonCount = 0, cornerCount = 0;
    bool onlyTriangles = true;
    const bool wholeTriangles = OnlyWholeTriangles(entry, entryCount);
    if (wholeTriangles) polygonCount = entryCount / 3, cornerCount = entryCount;
    for (size_t i = 0, start = 0; i < entryCount && !wholeTriangles; ++i) {
        if (entry[i] >= 0 && i + 1 < entryCount) continue;
        size_t size = i + 1 - start;
        start = i + 1;
        polygonCount += size >= 3 ? size - 2 : 1;
        cornerCount += size >= 3 ? 3 * (size - 2) : size;
        onlyTriangles = onlyTriangles && size <= 3;
    }
    mesh.polygons.resize(polygonCount);
    mesh.polygonVertices.resize(cornerCount);
    if (wholeTriangles) { // the common case, in loops with no branch
        KFbxMesh::Polygon* polygons = mesh.polygons.data();
        int* corners = mesh.polygonVertices.data();
        CopyKitIndices(entry, entryCount, corners, true);
        for (size_t p = 0; p < polygonCount; ++p) polygons[p] = {int(3 * p), 3};
    } else if (onlyTriangles) {
        KFbxMesh::Polygon* polygons = mesh.polygons.data();
        int* corners = mesh.polygonVertices.data();
        size_t polygonAt = 0;
        for (size_t i = 0, start = 0; i < entryCount; ++i) {
            corners[i] = CornerOf(entry[i]);
            if (entry[i] >= 0 && i + 1 < entryCount) continue;
            polygons[polygonAt++] = {int(start), int(i + 1 - start)};
            start = i + 1;
        }
    } else {
        sourceCorners.resize(cornerCount);
        if (!CutPolygons(entry, entryCount, mesh, sourceCorners, polygon, triangles, &earClippingWorkLeft)) {
            mesh.triangulationFails = true;
            EmptyArrays(mesh);
            return false;
        }
    }

    const std::vector<int>* laidOut = onlyTriangles ? nullptr : &sourceCorners;
    mesh.layers.resize(source.layers.size());
    for (size_t n = 0; n < source.layers.size(); ++n) {
        const LayerPlacement& placement = source.layers[n];
        KFbxLayer& layer = mesh.layers[n];
        for (int channel = 0; channel < kTextureChannelCount; ++channel) {
            if (channel != eTextureDiffuse || placement.uv < 0) layer.uvs[channel].reset();
        }
        if (placement.normal < 0) {
            layer.normals.reset();
        } else {
            ReadLayerElement<KFbxVector4, 3>(*source.normals[size_t(placement.normal)], "Normals", "NormalsIndex",
                                             "NormalIndex", laidOut, Reused(layer.normals));
        }
        if (placement.uv >= 0) {
            ReadLayerElement<KFbxVector2, 2>(*source.uvs[size_t(placement.uv)], "UV", "UVIndex", nullptr, laidOut,
                                             Reused(layer.uvs[eTextureDiffuse]));
        }
    }
    filledMesh = &mesh;
    return true;
}

// --- the node tree ---

namespace {

constexpr int kNoParent = -1;
constexpr int kRootParent = -2;

struct Model {
    const FbxElement* element = nullptr;
    std::string storedName;
    int parent = kNoParent; // a Model's position, kRootParent or kNoParent
    std::vector<int> children;
    // What the node's attribute comes from: a mesh element (7.x Geometry or
    // 6.x Model), else an attribute type (-1: no attribute).
    const FbxElement* meshElement = nullptr;
    int attributeType = -1;
    bool attributeSet = false;
};

// The scene's Models and their parents, as read from the objects and the
// connections.
struct ModelTree {
    std::vector<Model> models;
    std::vector<int> rootChildren;
};

} // namespace

static void ConnectToParent(ModelTree& tree, int child, int parent) {
    Model& model = tree.models[size_t(child)];
    if (model.parent != kNoParent) return; // the first parent stays
    model.parent = parent;
    (parent == kRootParent ? tree.rootChildren : tree.models[size_t(parent)].children).push_back(child);
}

static void SetAttribute(Model& model, const FbxElement* meshElement, int attributeType) {
    if (model.attributeSet) return; // the first attribute stays
    model.attributeSet = true;
    model.meshElement = meshElement;
    model.attributeType = attributeType;
}

// 7.x: objects by id under Objects, "C" connections under Connections.
static void ReadTree7(const FbxElement& root, ModelTree& tree) {
    enum Kind { kModel, kGeometry, kNodeAttribute, kOther };
    struct Object {
        Kind kind;
        const FbxElement* element;
        int model; // the Model's position, for a Model
    };
    std::unordered_map<int64_t, Object> objects;
    for (const FbxElement& section : root.children) {
        if (section.name != "Objects") continue;
        for (const FbxElement& object : section.children) {
            if (object.properties.empty() || !object.properties[0].IsNumber()) continue;
            Kind kind = object.name == "Model"           ? kModel
                        : object.name == "Geometry"      ? kGeometry
                        : object.name == "NodeAttribute" ? kNodeAttribute
                                                         : kOther;
            auto inserted = objects.emplace(object.properties[0].AsInteger(), Object{kind, &object, -1});
            if (!inserted.second || kind != kModel) continue; // the first definition is the object
            inserted.first->second.model = int(tree.models.size());
            tree.models.emplace_back();
            tree.models.back().element = &object;
            tree.models.back().storedName = TextOf(&object, 1);
        }
    }
    for (const FbxElement& section : root.children) {
        if (section.name != "Connections") continue;
        for (const FbxElement& connection : section.children) {
            const std::vector<FbxProperty>& p = connection.properties;
            if (p.size() < 3 || p[0].text != "OO" || !p[1].IsNumber() || !p[2].IsNumber()) continue;
            auto child = objects.find(p[1].AsInteger());
            if (child == objects.end()) continue;
            int64_t parentId = p[2].AsInteger();
            if (child->second.kind == kModel) {
                if (parentId == 0) {
                    ConnectToParent(tree, child->second.model, kRootParent);
                    continue;
                }
                auto parent = objects.find(parentId);
                if (parent != objects.end() && parent->second.kind == kModel) {
                    ConnectToParent(tree, child->second.model, parent->second.model);
                }
                continue;
            }
            auto parent = objects.find(parentId);
            if (parent == objects.end() || parent->second.kind != kModel) continue;
            Model& model = tree.models[size_t(parent->second.model)];
            const std::string& type = TextOf(child->second.element, 2);
            if (child->second.kind == kGeometry) {
                if (type == "Mesh") {
                    SetAttribute(model, child->second.element, -1);
                } else {
                    SetAttribute(model, nullptr, AttributeTypeOf(type));
                }
            } else if (child->second.kind == kNodeAttribute) {
                SetAttribute(model, nullptr, AttributeTypeOf(type));
            }
        }
    }
}

// 6.x: Models by name under Objects, their type and geometry their own;
// "Connect" connections, with "Model::Scene" for the root.
static void ReadTree6(const FbxElement& root, ModelTree& tree) {
    std::unordered_map<std::string, int> models;
    for (const FbxElement& section : root.children) {
        if (section.name != "Objects") continue;
        for (const FbxElement& object : section.children) {
            if (object.name != "Model" || object.properties.empty()) continue;
            const std::string& stored = object.properties[0].text;
            if (!models.emplace(ObjectKeyOf(stored), int(tree.models.size())).second) continue;
            tree.models.emplace_back();
            Model& model = tree.models.back();
            model.element = &object;
            model.storedName = stored;
            const std::string& type = TextOf(&object, 1);
            if (type == "Mesh") {
                SetAttribute(model, &object, -1);
            } else if (!type.empty()) {
                SetAttribute(model, nullptr, AttributeTypeOf(type));
            }
        }
    }
    for (const FbxElement& section : root.children) {
        if (section.name != "Connections") continue;
        for (const FbxElement& connection : section.children) {
            const std::vector<FbxProperty>& p = connection.properties;
            if (p.size() < 3 || p[0].text != "OO") continue;
            auto child = models.find(ObjectKeyOf(p[1].text));
            if (child == models.end()) continue;
            const std::string parentKey = ObjectKeyOf(p[2].text);
            if (parentKey == "Model::Scene") {
                ConnectToParent(tree, child->second, kRootParent);
                continue;
            }
            auto parent = models.find(parentKey);
            if (parent != models.end()) ConnectToParent(tree, child->second, parent->second);
        }
    }
}

// Refuses a cycle of parents anywhere, and a tree deeper than kMaxTreeDepth.
static bool CheckTree(const ModelTree& tree, std::string* error) {
    enum : char { kUnseen, kOnPath, kDone };
    const size_t count = tree.models.size();
    std::vector<char> state(count, kUnseen);
    std::vector<int> depth(count, -1); // -1: not below the root
    std::vector<int> path;
    for (size_t start = 0; start < count; ++start) {
        path.clear();
        int at = int(start);
        while (at >= 0 && state[size_t(at)] == kUnseen) {
            state[size_t(at)] = kOnPath;
            path.push_back(at);
            at = tree.models[size_t(at)].parent;
        }
        if (at >= 0 && state[size_t(at)] == kOnPath) {
            *error = "The file's node connections form a cycle";
            return false;
        }
        int d = at == kRootParent ? 0 : at == kNoParent ? -1 : depth[size_t(at)];
        for (size_t i = path.size(); i-- > 0;) {
            if (d >= 0 && ++d > kMaxTreeDepth) {
                *error = "The node tree is deeper than " + std::to_string(kMaxTreeDepth) + " levels";
                return false;
            }
            depth[size_t(path[i])] = d;
            state[size_t(path[i])] = kDone;
        }
    }
    return true;
}

bool ImportFbxDocument(FbxDocument document, KFbxScene* scene, std::string* error) {
    if (document.version < 6000) {
        *error = "FBX version " + std::to_string(document.version) + " is not read (6000 and later are)";
        return false;
    }
    auto data = std::make_shared<FbxFileData>();
    data->document = std::move(document);
    const FbxElement& root = data->document.root;

    ModelTree tree;
    if (data->document.version >= 7000) {
        ReadTree7(root, tree);
    } else {
        ReadTree6(root, tree);
    }
    if (!CheckTree(tree, error)) return false;

    // The nodes below the root, breadth first so that each parent's children
    // are made in their stored order; meshes are read (checked and placed) on
    // the way, before anything goes into the scene.
    struct Pending {
        int model;
        size_t parent; // position in order, or SIZE_MAX for the root
        size_t mesh;   // position in data->meshes, or SIZE_MAX
    };
    std::vector<Pending> order;
    order.reserve(tree.models.size());
    for (int child : tree.rootChildren) order.push_back({child, SIZE_MAX, SIZE_MAX});
    std::unordered_map<const FbxElement*, size_t> meshByElement;
    for (size_t i = 0; i < order.size(); ++i) {
        const Model& model = tree.models[size_t(order[i].model)];
        if (model.meshElement) {
            auto found = meshByElement.emplace(model.meshElement, data->meshes.size());
            if (found.second) {
                data->meshes.emplace_back();
                if (!ReadMeshSource(*model.meshElement, &data->meshes.back(), error)) return false;
            }
            order[i].mesh = found.first->second;
        }
        for (int child : model.children) order.push_back({child, i, SIZE_MAX});
    }

    const KFbxVector4 templateTranslation = TemplateGeometricTranslation(root);
    std::vector<KFbxMesh*> kitMeshes(data->meshes.size(), nullptr);
    std::vector<KFbxNode*> nodes(order.size(), nullptr);
    for (size_t i = 0; i < order.size(); ++i) {
        const Model& model = tree.models[size_t(order[i].model)];
        KFbxNode* parent = order[i].parent == SIZE_MAX ? scene->GetRootNode() : nodes[order[i].parent];
        KFbxNode* node = scene->CreateNode(NodeNameOf(model.storedName), parent);
        nodes[i] = node;
        if (!FindGeometricTranslation(*model.element, &node->geometricTranslation[0])) {
            node->geometricTranslation[0] = templateTranslation;
        }
        if (order[i].mesh != SIZE_MAX) {
            KFbxMesh*& mesh = kitMeshes[order[i].mesh];
            if (!mesh) {
                mesh = scene->CreateMesh();
                mesh->fileData = data.get();
                mesh->fileParts = {unsigned(order[i].mesh)};
            }
            node->attribute = mesh;
        } else if (model.attributeType >= 0) {
            node->attribute = scene->CreateAttribute(model.attributeType);
        }
    }
    scene->fileData = std::move(data);
    return true;
}

bool ImportFbxFile(const std::string& path, KFbxScene* scene, std::string* error) {
    FbxDocument document;
    if (!ReadFbxFile(path, &document, error)) return false;
    return ImportFbxDocument(std::move(document), scene, error);
}
