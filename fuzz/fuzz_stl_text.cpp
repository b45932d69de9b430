// ImportSTLFile on text STL: the input follows a "solid" line, so the text
// reader sees every input (unless its size happens to fit a binary file).
#include <vector>

#include "stl_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kHead[] = "solid fuzz\n";
    std::vector<uint8_t> file(kHead, kHead + sizeof(kHead) - 1);
    file.insert(file.end(), data, data + size);
    return torvfuzz::checkSTL(file.data(), file.size());
}
