// ImportSTLFile on arbitrary bytes; both the binary and the text reader are reachable.
#include "stl_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return torvfuzz::checkSTL(data, size); }
