// The scene walk and its console report.
#include <iostream>

#include "converter.h"

// Every line goes through std::cout, which shares stdout's buffer with the
// printf messages of the export, so an export's message lands inside its
// node's line. std::endl flushes after each line.
bool WalkNodes(KFbxNode* node, int depth) {
    bool allExported = true;
    int childCount = node->GetChildCount(false);
    for (int i = 0; i < childCount; ++i) {
        for (int d = 0; d < depth; ++d) std::cout << '-';
        KFbxNode* child = node->GetChild(i);
        const KFbxNodeAttribute* attribute = child->GetNodeAttribute();
        if (attribute && attribute->GetAttributeType() == KFbxNodeAttribute::eMesh) {
            std::cout << child->GetName() << " : Mesh ";
            bool exported = ExportMesh(child, gExportOptions);
            std::cout << (exported ? "Done." : "Failed") << std::endl;
            if (!exported) allExported = false;
        } else {
            std::cout << child->GetName() << std::endl;
        }
        // A failed export does not stop the walk: the subtree still goes.
        if (!WalkNodes(child, depth + 1)) allExported = false;
    }
    return allExported;
}
