// One mesh node to one display-list file: triangulate, check the layer
// elements the options ask for, encode the vertices in the fixed command order
// and write the list under the node's name.
#include <cstdio>
#include <iostream>

#include "converter.h"
#include "display_list.h"

KFbxSdkManager* gSdkManager = nullptr;
ExportOptions gExportOptions;

// Only values by control point and by polygon vertex can be looked up.
template <typename Element>
static bool HasUsableMapping(const Element* element) {
    if (!element) return false;
    int mode = element->GetMappingMode();
    return mode == KFbxLayerElement::eByControlPoint || mode == KFbxLayerElement::eByPolygonVertex;
}

bool ExportMesh(KFbxNode* node, ExportOptions options) {
    // Both live until the export returns, whichever way it leaves. The list is
    // 16 MiB of this frame: the caller runs on a large stack.
    KFbxGeometryConverter converter(gSdkManager);
    DisplayList list;

    const KFbxMesh* triangulated = converter.TriangulateInPlace(node) ? node->GetMesh() : nullptr;
    if (!triangulated) {
        std::cout << "Unable to triangulate mesh" << std::endl;
        return false;
    }
    const KFbxMesh& mesh = *triangulated;

    // The control points are read where the mesh holds them: nothing changes
    // the mesh while it is exported, so no copy of them is made.
    const KFbxVector4* points = mesh.GetControlPoints();
    const int pointCount = points && mesh.GetControlPointsCount() > 0 ? mesh.GetControlPointsCount() : 0;

    const KFbxLayerElementUV* texCoords = nullptr;
    if (options.withTexCoords) {
        texCoords = FindTexCoordElement(mesh);
        list.SetTextureSize(options.texWidthCode, options.texHeightCode);
        if (!HasUsableMapping(texCoords)) {
            std::printf("Unable to extract UVs.\n");
            return false;
        }
    }
    const KFbxLayerElementNormal* normals = nullptr;
    if (options.withNormals) {
        normals = FindNormalElement(mesh);
        if (!HasUsableMapping(normals)) {
            std::printf("Unable to extract Normals.\n");
            return false;
        }
    }

    float fitScale = ComputeFitScale(points, pointCount);
    // The same for every vertex: read once.
    const KFbxVector4 translation = node->GetGeometricTranslation(0);

    list.ReserveHeader();
    list.AddBegin();
    if (!options.normalize) list.AddScale(fitScale, fitScale, fitScale);

    AddMeshVertices(list, mesh, texCoords, normals, fitScale, translation);

    if (!options.normalize) {
        float closing = ComputeClosingFactor(fitScale);
        list.AddScale(closing, closing, closing);
    }
    list.AddEnd();
    list.FinishHeader();

    if (list.Overflowed()) {
        // The encoder's "Display list overflow" ends without a line break.
        std::printf("\n");
        return false;
    }

    switch (WriteWordsFile(node->GetName(), list.Image(), list.ImageWordCount())) {
    case WriteResult::Ok:
        return true;
    case WriteResult::CannotCreate:
        std::printf("Count not open output file.\n");
        return false;
    case WriteResult::WriteFailed:
        std::printf("Unable to write output file.\n");
        return false;
    }
    return false;
}
