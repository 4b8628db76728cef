#include "converter.h"

int RunConverter(int, char**) { return 0; }
