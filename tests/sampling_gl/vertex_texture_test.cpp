// Vertex texture layout: the factor search and the texture it sizes.
#include <gtest/gtest.h>

#include "sampling/sampling_gl.h"

namespace {

TEST(VertexTexture, KnownSizes) {
    struct Case {
        int vertices, p, q, width, height;
    };
    const Case cases[] = {
        {1000, 36, 28, 64, 64},
        {12345, 120, 103, 128, 97},
        {100000, 306, 327, 512, 196},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vertices);
        const torv::FactorPair f = torv::ChooseVertexTextureSize(c.vertices);
        EXPECT_EQ(f.p, c.p);
        EXPECT_EQ(f.q, c.q);
        const torv::VertexTextureSize t = torv::vertexTextureSize(c.vertices);
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.height, c.height);
    }
}

// The search must end for every count, tiny ones included, and the texture
// must hold every vertex: W a power of two, W*H > vertexNum, H >= 64.
TEST(VertexTexture, EveryCountFitsItsTexture) {
    for (int n = 0; n <= 20000; ++n) {
        const torv::FactorPair f = torv::ChooseVertexTextureSize(n);
        ASSERT_GE(static_cast<long long>(f.p) * f.q, n) << n;
        const torv::VertexTextureSize t = torv::vertexTextureSize(n);
        ASSERT_GT(t.width, 0) << n;
        ASSERT_EQ(t.width & (t.width - 1), 0) << n;
        ASSERT_GE(t.width, f.p) << n;
        ASSERT_GE(t.height, 64) << n;
        ASSERT_GT(static_cast<long long>(t.width) * t.height, n) << n;
    }
    for (int n : {1 << 20, 16777216, 50000000}) {
        const torv::VertexTextureSize t = torv::vertexTextureSize(n);
        EXPECT_GT(static_cast<long long>(t.width) * t.height, n) << n;
    }
}

}  // namespace
