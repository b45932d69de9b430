// The sparse node stage against the dense one it replaced: on the shared closed meshes the
// contouring call makes the same triangles, corner for corner.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/meshes.h"
#include "dense_reference.h"

namespace {

using namespace torvtest;
using Triangle = std::array<uint32_t, 9>;  // the corners' bit patterns

std::vector<Triangle> triangles(const float* corners, size_t count) {
    std::vector<Triangle> out(count);
    for (size_t t = 0; t < count; ++t) memcpy(out[t].data(), corners + 9 * t, 36);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ContourSparse, SameTrianglesAsTheDensePathOnSharedMeshes) {
    struct Case {
        int res, n;
        bool confine;
    } cases[] = {{64, 64, true}, {128, 128, false}, {128, 64, true}, {256, 256, true}, {512, 512, true}};
    int meshes = 0;
    for (const char* name : {"bull", "cow", "fandisk", "homer", "knot1"}) {
        MeshRecord rec{};
        testing::internal::CaptureStdout();
        const int read = ImportSTLFile((meshDir() + "/" + name + ".stl").c_str(), &rec);
        testing::internal::GetCapturedStdout();
        if (!read) continue;
        ++meshes;
        for (const Case& c : cases) {
            TORVcudaSolid solid{};
            BoundingBox box{};
            testing::internal::CaptureStdout();
            TORVSampling(&rec, &solid, &box, c.res);
            testing::internal::GetCapturedStdout();
            MeshRecord out{};
            ASSERT_EQ(TORVContouring(&solid, &out, c.n, c.confine), 0);
            std::vector<float> dense;
            ASSERT_TRUE(denseContour(solid, c.n, c.confine, dense));
            EXPECT_EQ(size_t(out.faceNum), dense.size() / 9) << name << " res " << c.res << " n " << c.n;
            EXPECT_TRUE(triangles(out.vertexTable, size_t(out.faceNum)) == triangles(dense.data(), dense.size() / 9))
                << name << " res " << c.res << " n " << c.n;
            freeRecord(out);
            FreeTORV(&solid);
        }
        freeRecord(rec);
    }
    if (meshes == 0) GTEST_SKIP() << "no shared meshes in " << meshDir();
}

}  // namespace
