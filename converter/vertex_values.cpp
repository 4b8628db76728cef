// The values each vertex hands to the encoder: the fitting scale that brings a
// mesh into -7..7, the fitted positions, and the texture coordinates and
// normals looked up in the mesh's layer elements.
//
// Every precision here is part of the output: the converter computes in double
// and rounds each value it hands on to single precision exactly once, so a
// rounding done one step early or late moves a vertex by a unit.
#include <cmath>

#include "converter.h"

float ComputeFitScale(const KFbxVector4* controlPoints, int count) {
    // The largest is kept in single precision but each coordinate is compared
    // unrounded; a NaN compares false and so never raises it.
    float largest = 7.0f;
    for (int i = 0; i < count; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            double a = std::fabs(controlPoints[i][axis]);
            if (a > double(largest)) largest = static_cast<float>(a);
        }
    }
    return static_cast<float>(double(largest) / 7.0);
}

float ComputeClosingFactor(float fitScale) { return static_cast<float>(1.0 / double(fitScale)); }

Float3 ComputeVertexPosition(const KFbxVector4* controlPoints, int index, float fitScale,
                             const KFbxVector4& translation) {
    // control point / scale - translation: the translation is not scaled.
    KFbxVector4 p = controlPoints[index];
    p /= double(fitScale);
    p -= translation;
    return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
}

Float3 ComputeVertexPosition(const KFbxVector4* controlPoints, int index, float fitScale,
                             const KFbxNode& node) {
    return ComputeVertexPosition(controlPoints, index, fitScale, node.GetGeometricTranslation(0));
}

const KFbxLayerElementUV* FindTexCoordElement(const KFbxMesh& mesh) {
    // The kit searches every layer, and the texture channels within each.
    return mesh.GetElementUV(0);
}

const KFbxLayerElementNormal* FindNormalElement(const KFbxMesh& mesh) {
    const KFbxLayer* layer = mesh.GetLayer(0);
    return layer ? layer->GetNormals() : nullptr;
}

bool ResolveElementIndex(int mappingMode, int referenceMode, const KFbxLayerElementArray<int32_t>& indexArray,
                         int controlPoint, int counter, int* position) {
    int at;
    if (mappingMode == KFbxLayerElement::eByControlPoint) {
        at = controlPoint;
    } else if (mappingMode == KFbxLayerElement::eByPolygonVertex) {
        at = counter;
    } else {
        return false;
    }
    // Index and IndexToDirect both go through the index array; a position
    // outside it reads as 0.
    if (referenceMode != KFbxLayerElement::eDirect) at = indexArray.GetAt(at);
    *position = at;
    return true;
}

// The element's entry for one vertex; zeros where no value is found.
template <typename T>
static T LookUpEntry(const KFbxLayerElementTemplate<T>& element, int controlPoint, int counter) {
    int position;
    if (!ResolveElementIndex(element.GetMappingMode(), element.GetReferenceMode(), element.GetIndexArray(),
                             controlPoint, counter, &position)) {
        return T{};
    }
    return element.GetDirectArray().GetAt(position);
}

Float2 LookUpTexCoord(const KFbxLayerElementUV& element, int controlPoint, int counter) {
    KFbxVector2 uv = LookUpEntry(element, controlPoint, counter);
    // v is rounded before the subtraction: 1 - v in double, rounded once,
    // differs for some v.
    float v = static_cast<float>(uv[1]);
    return {static_cast<float>(uv[0]), 1.0f - v};
}

Float3 LookUpNormal(const KFbxLayerElementNormal& element, int controlPoint, int counter) {
    KFbxVector4 n = LookUpEntry(element, controlPoint, counter);
    return {static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2])};
}
