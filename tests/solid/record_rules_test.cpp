// The rules every export keeps for the records it is handed: a missing record
// is refused with a message, and a record given as an output must be empty.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/meshes.h"
#include "device/device.h"
#include "torv/torv.h"

namespace {

// A unit cube's mesh and its solid at res 8, for the arguments a case keeps valid.
struct Operands {
    MeshRecord mesh = torvtest::toRecord(torvtest::box(0, 0, 0, 1, 1, 1));
    TORVcudaSolid solid = torvtest::sampledSolid(torvtest::box(0, 0, 0, 1, 1, 1), BoundingBox{}, 8);
    ~Operands() {
        FreeTORV(&solid);
        torvtest::freeRecord(mesh);
    }
};

struct Call {
    const char* name;  // the export, which the message names
    std::function<bool(Operands&)> failed;
};

TEST(RecordRules, EveryExportRefusesAMissingRecord) {
    const Call calls[] = {
        {"mallocTORV", [](Operands&) { return mallocTORV(nullptr, 4) == 0; }},
        {"mallocTORVSamples", [](Operands&) { return mallocTORVSamples(nullptr, 0, 4) == 0; }},
        {"FreeTORV", [](Operands&) { return FreeTORV(nullptr) == 0; }},
        {"CleanUpSamples", [](Operands&) { return CleanUpSamples(nullptr, 4) == 0; }},
        {"TORVSampling", [](Operands& o) { BoundingBox b{}; TORVcudaSolid s{}; return TORVSampling(nullptr, &s, &b, 8) == 0; }},
        {"TORVSampling", [](Operands& o) { BoundingBox b{}; return TORVSampling(&o.mesh, nullptr, &b, 8) == 0; }},
        {"TORVSampling", [](Operands& o) { TORVcudaSolid s{}; return TORVSampling(&o.mesh, &s, nullptr, 8) == 0; }},
        {"TORVBoolean", [](Operands& o) { return TORVBoolean(nullptr, &o.mesh, 0) == 0; }},
        {"TORVBoolean", [](Operands& o) { return TORVBoolean(&o.solid, nullptr, 0) == 0; }},
        {"TORVBoolean2", [](Operands& o) { TORVcudaSolid s{}; return TORVBoolean2(nullptr, &o.mesh, &s, 8, 0) == 0; }},
        {"TORVBoolean2", [](Operands& o) { return TORVBoolean2(&o.mesh, &o.mesh, nullptr, 8, 0) == 0; }},
        {"TORVOffsetting", [](Operands& o) { TORVcudaSolid s{}; return !TORVOffsetting(nullptr, &s, 0.1f); }},
        {"TORVOffsetting", [](Operands& o) { return !TORVOffsetting(&o.solid, nullptr, 0.1f); }},
        {"TORVOffsettingWithoutNormal",
         [](Operands& o) { TORVcudaSolid s{}; return !TORVOffsettingWithoutNormal(nullptr, &s, 0.1f, 1); }},
        {"TORVOffsettingWithoutNormal", [](Operands& o) { return !TORVOffsettingWithoutNormal(&o.solid, nullptr, 0.1f, 1); }},
        {"TORVSuccessiveOffsettingBySpatialHashing",
         [](Operands& o) { TORVcudaSolid s{}; return !TORVSuccessiveOffsettingBySpatialHashing(nullptr, &s, 0.1f, 1); }},
        {"TORVSuccessiveOffsettingBySpatialHashing",
         [](Operands& o) { return !TORVSuccessiveOffsettingBySpatialHashing(&o.solid, nullptr, 0.1f, 0); }},
        {"TORVOffsettingByDistanceField",
         [](Operands& o) { TORVcudaSolid s{}; return !TORVOffsettingByDistanceField(nullptr, &s, 0.1f); }},
        {"TORVOffsettingByDistanceField", [](Operands& o) { return !TORVOffsettingByDistanceField(&o.solid, nullptr, 0.1f); }},
        {"TORVEstimateNormals", [](Operands&) { return TORVEstimateNormals(nullptr) == 1; }},
        {"TORVContouring", [](Operands& o) { MeshRecord m{}; return TORVContouring(nullptr, &m, 8, 0) == 1; }},
        {"TORVContouring", [](Operands& o) { return TORVContouring(&o.solid, nullptr, 8, 0) == 1; }},
    };
    Operands o;
    const torvtest::HostSolid kept = torvtest::download(o.solid);
    const size_t bytes = torv::dev::deviceBytesInUse();
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        const bool failed = c.failed(o);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(failed);
        EXPECT_EQ(said.rfind(std::string(c.name) + ": ", 0), 0u) << said;
        EXPECT_EQ(std::string(TORVLastError()).rfind(std::string(c.name) + ": ", 0), 0u) << TORVLastError();
        EXPECT_EQ(torv::dev::deviceBytesInUse(), bytes);
    }
    const torvtest::HostSolid after = torvtest::download(o.solid);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(after.depth[d], kept.depth[d]);
}

TEST(RecordRules, AnOutputThatHoldsArraysIsRefusedAndKeepsThem) {
    struct Output {
        const char* name;
        std::function<bool(Operands&, TORVcudaSolid*)> failed;
    };
    const Output outputs[] = {
        {"mallocTORV", [](Operands&, TORVcudaSolid* out) { return mallocTORV(out, 4) == 0; }},
        {"TORVSampling",
         [](Operands& o, TORVcudaSolid* out) { BoundingBox b{}; return TORVSampling(&o.mesh, out, &b, 8) == 0; }},
        {"TORVBoolean2", [](Operands& o, TORVcudaSolid* out) { return TORVBoolean2(&o.mesh, &o.mesh, out, 8, 0) == 0; }},
        {"TORVOffsetting", [](Operands& o, TORVcudaSolid* out) { return !TORVOffsetting(&o.solid, out, 0.1f); }},
        {"TORVOffsettingWithoutNormal",
         [](Operands& o, TORVcudaSolid* out) { return !TORVOffsettingWithoutNormal(&o.solid, out, -0.1f, 1); }},
        {"TORVSuccessiveOffsettingBySpatialHashing",
         [](Operands& o, TORVcudaSolid* out) { return !TORVSuccessiveOffsettingBySpatialHashing(&o.solid, out, 0.1f, 1); }},
        {"TORVOffsettingByDistanceField",
         [](Operands& o, TORVcudaSolid* out) { return !TORVOffsettingByDistanceField(&o.solid, out, -0.1f); }},
    };
    // A gridded record, a sampled one, and one released by FreeTORV whose
    // stale pointers stay; only the last counts as empty.
    for (const Output& c : outputs) {
        SCOPED_TRACE(c.name);
        Operands o;
        TORVcudaSolid gridded{};
        mallocTORV(&gridded, 5);
        TORVcudaSolid sampled = torvtest::sampledSolid(torvtest::box(0, 0, 0, 2, 2, 2), BoundingBox{}, 6);
        const TORVcudaSolid source = o.solid;
        for (TORVcudaSolid* out : {&gridded, &sampled}) {
            const TORVcudaSolid before = *out;
            const size_t bytes = torv::dev::deviceBytesInUse();
            testing::internal::CaptureStdout();
            const bool failed = c.failed(o, out);
            const std::string said = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(failed);
            EXPECT_NE(said.find(std::string(c.name) + ": the "), std::string::npos) << said;
            EXPECT_NE(said.find("record holds arrays"), std::string::npos) << said;
            EXPECT_EQ(memcmp(out, &before, sizeof before), 0);
            EXPECT_EQ(memcmp(&o.solid, &source, sizeof source), 0);
            EXPECT_EQ(torv::dev::deviceBytesInUse(), bytes);
        }
        FreeTORV(&gridded);
        FreeTORV(&sampled);
        testing::internal::CaptureStdout();
        c.failed(o, &sampled);  // released: empty again, so it takes the output
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_GT(sampled.res, 0) << said;
        FreeTORV(&sampled);
    }
}

TEST(RecordRules, CleanUpSamplesWithABadResLeavesTheSolid) {
    Operands o;
    const TORVcudaSolid before = o.solid;
    const size_t bytes = torv::dev::deviceBytesInUse();
    for (int res : {0, -1, 46341}) {
        testing::internal::CaptureStdout();
        CleanUpSamples(&o.solid, res);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("CleanUpSamples: res"), std::string::npos);
        EXPECT_EQ(memcmp(&o.solid, &before, sizeof before), 0);
        EXPECT_EQ(torv::dev::deviceBytesInUse(), bytes);
    }
}

}  // namespace
