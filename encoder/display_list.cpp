#include "display_list.h"

DisplayList::DisplayList()
    : wordCount(0), slotCount(0), paramCount(0), texWidthCode(4), texHeightCode(4), overflowed(false) {}
