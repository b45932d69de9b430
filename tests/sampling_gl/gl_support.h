// A headless OpenGL context for the suite, and sampling through either path.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "common/meshes.h"
#include "sampling/sampling_support.h"
#include "torv/torv.h"

#if defined(TORV_HAVE_GLCONTEXT)
#include "glcontext.h"
#endif

namespace gltest {

// Opens the context once per suite; every test skips, saying why, when there
// is none. Native sampling runs with the context released and reopened.
class GLContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { open(); }
    static void TearDownTestSuite() {
#if defined(TORV_HAVE_GLCONTEXT)
        if (haveContext()) torvglClose();
#endif
        state().open = false;
    }
    void SetUp() override {
        if (!haveContext()) GTEST_SKIP() << "no headless OpenGL context: " << state().error;
    }

    static bool haveContext() { return state().open; }

    // Runs fn with no OpenGL context current on this thread.
    static void withoutContext(const std::function<void()>& fn) {
#if defined(TORV_HAVE_GLCONTEXT)
        torvglClose();
        state().open = false;
        fn();
        open();
#else
        fn();
#endif
    }

private:
    struct State {
        bool open = false;
        std::string error;
    };
    static State& state() {
        static State s;
        return s;
    }
    static void open() {
#if defined(TORV_HAVE_GLCONTEXT)
        char error[512] = {0};
        state().open = torvglOpen(error, sizeof(error)) == 1;
        state().error = error;
#else
        state().open = false;
        state().error = "the tests were built without tools/glcontext";
#endif
    }
};

// One sampling call and what it left.
struct Sampled {
    int result = 0;
    BoundingBox box{};
    torvtest::HostSolid solid;
    std::string output;  // what the call printed
};

// Samples mesh at res in box (zero-filled for the padded cube) with whatever
// context is current, and releases the solid.
inline Sampled sample(const torvtest::Mesh& mesh, int res, BoundingBox box = BoundingBox{}) {
    torvtest::Sampled t = torvtest::sampleMesh(mesh, box, res);
    return Sampled{t.result, t.box, std::move(t.h), std::move(t.out)};
}

// Counts of an index array, per ray.
inline unsigned count(const torvtest::HostSolid& h, int d, size_t ray) {
    return h.index[d][ray + 1] - h.index[d][ray];
}

}  // namespace gltest
