// ImportSTLFile on a file's bytes, and for every file it accepts, the export
// and re-import round trip. Shared by the binary and the text STL targets.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_file.h"
#include "torv/torv.h"

namespace {

torvfuzz::MemFile& inputFile() {
    static torvfuzz::MemFile f("torv-fuzz-stl-in");
    return f;
}
torvfuzz::OutFile& outputFile() {
    static torvfuzz::OutFile f("out.stl");
    return f;
}

void freeMesh(MeshRecord& m) {
    free(m.faceTable);
    free(m.vertexTable);
    free(m.faceNormalTable);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The readers' refusals would drown the fuzzer's own output.
    TORV_FUZZ_CHECK(freopen("/dev/null", "w", stdout));
    return 0;
}

namespace torvfuzz {

inline int checkSTL(const uint8_t* data, size_t size) {
    inputFile().write(data, size);
    // A refused file must leave every field as it was.
    MeshRecord mesh;
    memset(&mesh, 0xA5, sizeof(mesh));
    MeshRecord before = mesh;
    const int n = ImportSTLFile(inputFile().path(), &mesh);
    TORV_FUZZ_CHECK(n >= 0);
    if (n == 0) {
        TORV_FUZZ_CHECK(memcmp(&mesh, &before, sizeof(mesh)) == 0);
        return 0;
    }
    TORV_FUZZ_CHECK(mesh.faceNum == n && mesh.vertexNum == 3 * n);
    TORV_FUZZ_CHECK(mesh.faceTable && mesh.vertexTable && mesh.faceNormalTable);
    // Touch every table entry, so a short allocation shows.
    for (int i = 0; i < 3 * n; ++i)
        TORV_FUZZ_CHECK(mesh.faceTable[i] == unsigned(i));
    volatile float sink = 0;
    for (int i = 0; i < 9 * n; ++i) sink = sink + mesh.vertexTable[i];
    for (int i = 0; i < 3 * n; ++i) sink = sink + mesh.faceNormalTable[i];

    // Written back and read again, every corner comes back bit for bit.
    TORV_FUZZ_CHECK(ExportSTLFile(outputFile().path(), &mesh) == 1);
    MeshRecord again{};
    TORV_FUZZ_CHECK(ImportSTLFile(outputFile().path(), &again) == n);
    TORV_FUZZ_CHECK(memcmp(again.vertexTable, mesh.vertexTable, sizeof(float) * 9 * size_t(n)) == 0);
    freeMesh(again);
    freeMesh(mesh);
    return 0;
}

}  // namespace torvfuzz
