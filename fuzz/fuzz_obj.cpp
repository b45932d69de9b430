// ImportOBJFile on arbitrary bytes, and for every file it accepts, the export
// and re-import round trip.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_file.h"
#include "torv/torv.h"

namespace {

torvfuzz::MemFile& inputFile() {
    static torvfuzz::MemFile f("torv-fuzz-obj-in");
    return f;
}
torvfuzz::OutFile& outputFile() {
    static torvfuzz::OutFile f("out.obj");
    return f;
}

// Twelve decimals after the point: values below 1e-12 print as zero.
bool sameValue(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(double(a) - double(b)) <= 1e-12 + 1e-6 * std::fabs(double(a));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The four-corner warning would drown the fuzzer's own output.
    TORV_FUZZ_CHECK(freopen("/dev/null", "w", stdout));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    inputFile().write(data, size);
    MeshRecord mesh;
    memset(&mesh, 0xA5, sizeof(mesh));
    const MeshRecord before = mesh;
    const int done = ImportOBJFile(inputFile().path(), &mesh);
    TORV_FUZZ_CHECK(done == 0 || done == 1);
    if (done == 0) {
        TORV_FUZZ_CHECK(memcmp(&mesh, &before, sizeof(mesh)) == 0);
        return 0;
    }
    TORV_FUZZ_CHECK(mesh.faceNum > 0 && mesh.vertexNum > 0 && mesh.faceNormalTable == nullptr);
    // Every corner must name a vertex of the table: the writers and sampling read them unchecked.
    for (int i = 0; i < 3 * mesh.faceNum; ++i) TORV_FUZZ_CHECK(mesh.faceTable[i] < unsigned(mesh.vertexNum));
    volatile float sink = 0;
    for (int i = 0; i < 3 * mesh.vertexNum; ++i) sink = sink + mesh.vertexTable[i];

    TORV_FUZZ_CHECK(ExportOBJFile(outputFile().path(), &mesh) == 1);
    MeshRecord again{};
    TORV_FUZZ_CHECK(ImportOBJFile(outputFile().path(), &again) == 1);
    TORV_FUZZ_CHECK(again.faceNum == mesh.faceNum && again.vertexNum == mesh.vertexNum);
    TORV_FUZZ_CHECK(memcmp(again.faceTable, mesh.faceTable, sizeof(unsigned) * 3 * size_t(mesh.faceNum)) == 0);
    for (int i = 0; i < 3 * mesh.vertexNum; ++i) TORV_FUZZ_CHECK(sameValue(mesh.vertexTable[i], again.vertexTable[i]));
    free(again.faceTable);
    free(again.vertexTable);
    free(mesh.faceTable);
    free(mesh.vertexTable);
    return 0;
}
