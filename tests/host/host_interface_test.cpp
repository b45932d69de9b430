// What an embedding host relies on: messages reach its handler, failures carry
// a text per thread, long calls report progress and stop when asked, the
// version is one, and independent pipelines may run on several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/meshes.h"
#include "device/device.h"
#include "torv/torv.h"

namespace {

using torvtest::box;
using torvtest::sphere;

// Runs the C interface as an embedding program would and checks return values, logged texts and
// the bytes of the records. The message and progress handlers are one set for the whole process,
// so a test that installs them hands over a log on its own stack and holds a HandlersOff that
// removes them at the end. The functions disagree on success: sampling and Boolean2 return 1,
// contouring returns 0, offsetting returns true. The thread test runs the same chain of calls
// serially and then concurrently, and compares the two.
struct Captured {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> lines;
};
// The lock is needed because pipelines on several threads log into one Captured at the same time.
// Storing a std::string copies the text, so the entry does not depend on how long the pointer
// stays valid.
void capture(int level, const char* text, void* user) {
    auto* c = static_cast<Captured*>(user);
    std::lock_guard<std::mutex> hold(c->lock);
    c->lines.emplace_back(level, text);
}

// Restores the process-wide handlers however a test ends.
struct HandlersOff {
    ~HandlersOff() {
        TORVSetMessageHandler(nullptr, nullptr);
        TORVSetProgressHandler(nullptr, nullptr);
    }
};

BoundingBox unitCube() { return BoundingBox{-1, 1, -1, 1, -1, 1}; }

TEST(HostMessages, HandlerGetsLevelledTextsAndStdoutGetsNone) {
    HandlersOff off;
    Captured c;
    TORVSetMessageHandler(&capture, &c);
    torvtest::Mesh m = box(-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f);
    MeshRecord rec = torvtest::toRecord(m);
    TORVcudaSolid s{};
    BoundingBox b = unitCube();
    testing::internal::CaptureStdout();
    EXPECT_EQ(TORVSampling(&rec, &s, &b, 16), 1);
    // A resolution of 0 forces a refusal while standard output is still captured, so the silence
    // check covers the error text as well as the informational one.
    TORVcudaSolid refused{};
    EXPECT_EQ(TORVSampling(&rec, &refused, &b, 0), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << "with a handler set, nothing goes to standard output";
    bool info = false, error = false;
    // The successful call has to log at level 0 and the refused one at level 2; the same text at
    // another level does not count.
    for (auto& l : c.lines) {
        if (l.first == 0 && l.second.find("sampleNum=") != std::string::npos) info = true;
        if (l.first == 2 && l.second.find("res 0") != std::string::npos) error = true;
    }
    EXPECT_TRUE(info);
    EXPECT_TRUE(error);
    EXPECT_NE(std::string(TORVLastError()).find("res 0"), std::string::npos);

    // Without a handler the texts are on standard output again.
    TORVSetMessageHandler(nullptr, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TORVSampling(&rec, &refused, &b, 0), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("res 0"), std::string::npos);
    FreeTORV(&s);
    torvtest::freeRecord(rec);
}

TEST(HostMessages, LastErrorIsPerThread) {
    HandlersOff off;
    Captured quiet;
    TORVSetMessageHandler(&capture, &quiet);
    TORVcudaSolid s{};
    // Contouring an empty solid into a null mesh fails at once, which gives this thread a text of
    // its own before the others start.
    EXPECT_EQ(TORVContouring(&s, nullptr, 8, 0), 1);
    const std::string mine = TORVLastError();
    EXPECT_NE(mine, "");
    // The placeholder makes the later comparison meaningful: an empty result must have come from
    // the other thread's call and not from the initial value.
    std::string other = "unset";
    std::thread t([&] { other = TORVLastError(); });
    t.join();
    EXPECT_EQ(other, "") << "another thread has had no failure";
    std::thread u([&] {
        TORVcudaSolid none{};
        BoundingBox b = unitCube();
        TORVSampling(nullptr, &none, &b, 8);
    });
    u.join();
    EXPECT_EQ(TORVLastError(), mine) << "another thread's failure leaves this thread's text";
}

struct ProgressLog {
    std::vector<std::pair<std::string, double>> calls;
    int cancelAfter = -1;  // calls before answering "cancel"; -1 never
};
int logProgress(const char* stage, double fraction, void* user) {
    auto* p = static_cast<ProgressLog*>(user);
    p->calls.emplace_back(stage, fraction);
    // The current call is already in the list when it is counted. With cancelAfter 0 the first
    // call gives 1 > 0 and cancels; with 1 the first gives 1 > 1, which continues, and the second
    // gives 2 > 1, which cancels.
    return p->cancelAfter >= 0 && int(p->calls.size()) > p->cancelAfter ? 1 : 0;
}

// Every long call reports its stage from 0 to 1, never backwards.
TEST(HostProgress, LongCallsReportTheirStagesFromZeroToOne) {
    HandlersOff off;
    Captured quiet;
    TORVSetMessageHandler(&capture, &quiet);
    ProgressLog log;
    TORVSetProgressHandler(&logProgress, &log);
    torvtest::Mesh m = sphere(0, 0, 0, 0.6f, 3);
    MeshRecord rec = torvtest::toRecord(m);
    TORVcudaSolid s{}, grown{};
    BoundingBox b = unitCube();
    struct Step {
        const char* stage;
        std::function<bool()> run;
    };
    MeshRecord out{};
    // The order matters, since each step consumes what the one before it produced: sampling fills
    // s, offsetting reads s into grown, contouring reads grown into out.
    const Step steps[] = {
        {"sampling", [&] { return TORVSampling(&rec, &s, &b, 24) == 1; }},
        {"offset", [&] { return TORVOffsetting(&s, &grown, 0.1f); }},
        {"contouring", [&] { return TORVContouring(&grown, &out, 24, 0) == 0; }},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.stage);
        log.calls.clear();
        ASSERT_TRUE(st.run());
        ASSERT_FALSE(log.calls.empty());
        EXPECT_EQ(log.calls.front().second, 0.0);
        EXPECT_EQ(log.calls.back().second, 1.0);
        // A call may report further stages besides its own. The floor rises only with the stage
        // named in the final report, so an earlier stage may run to 1 and the final one still
        // start at 0.
        double last = 0;
        bool named = false;
        for (auto& c : log.calls) {
            EXPECT_GE(c.second, last);
            EXPECT_LE(c.second, 1.0);
            if (c.first == st.stage) named = true;
            if (c.first == log.calls.back().first) last = c.second;
        }
        EXPECT_TRUE(named);
    }
    free(out.faceTable);
    free(out.vertexTable);
    free(out.faceNormalTable);
    FreeTORV(&s);
    FreeTORV(&grown);
    torvtest::freeRecord(rec);
}

// A nonzero answer stops the call: failure, records as they were, nothing kept.
TEST(HostProgress, CancellationFailsTheCallAndKeepsItsRecords) {
    HandlersOff off;
    Captured quiet;
    TORVSetMessageHandler(&capture, &quiet);
    torvtest::Mesh m = sphere(0, 0, 0, 0.6f, 3);
    MeshRecord rec = torvtest::toRecord(m);
    BoundingBox b = unitCube();
    TORVcudaSolid s = torvtest::sampledSolid(m, b, 24);
    const torvtest::HostSolid before = torvtest::download(s);
    TORVcudaSolid recordBefore;
    // A byte copy allows memcmp later, which would notice a change to any field, pointers
    // included.
    memcpy(&recordBefore, &s, sizeof s);
    // Taken once s exists, so a cancelled call must bring device memory back to exactly this
    // amount.
    const size_t bytesBefore = torv::dev::deviceBytesInUse();

    ProgressLog log;
    TORVSetProgressHandler(&logProgress, &log);
    for (int after : {0, 1}) {
        SCOPED_TRACE(after);
        // Cleared once per round, not per call. Offsetting is therefore cancelled at its first or
        // second report, while contouring and Boolean2 find the count already past the limit and
        // are cancelled at their first.
        log.calls.clear();
        log.cancelAfter = after;
        TORVcudaSolid grown{};
        EXPECT_FALSE(TORVOffsetting(&s, &grown, 0.1f));
        EXPECT_NE(std::string(TORVLastError()).find("cancelled"), std::string::npos) << TORVLastError();
        TORVcudaSolid zero{};
        EXPECT_EQ(memcmp(&grown, &zero, sizeof grown), 0);
        EXPECT_EQ(memcmp(&s, &recordBefore, sizeof s), 0);
        EXPECT_EQ(torv::dev::deviceBytesInUse(), bytesBefore);
        MeshRecord out{};
        EXPECT_EQ(TORVContouring(&s, &out, 24, 0), 1);
        EXPECT_EQ(out.faceTable, nullptr);
        EXPECT_EQ(out.faceNum, 0);
        TORVcudaSolid sampled{};
        EXPECT_EQ(TORVBoolean2(&rec, &rec, &sampled, 24, 0), 0);
        EXPECT_EQ(memcmp(&sampled, &zero, sizeof sampled), 0);
    }
    // The memcmp above sees just the record's own bytes; downloading shows whether the samples it
    // refers to changed.
    const torvtest::HostSolid after = torvtest::download(s);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(after.index[d], before.index[d]);
        EXPECT_EQ(after.depth[d], before.depth[d]);
        EXPECT_EQ(after.nx[d], before.nx[d]);
    }
    FreeTORV(&s);
    torvtest::freeRecord(rec);
}

TEST(HostVersion, OneVersionEverywhere) {
    char expected[64];
    snprintf(expected, sizeof expected, "%d.%d.%d", TORV_VERSION_MAJOR, TORV_VERSION_MINOR, TORV_VERSION_PATCH);
    EXPECT_STREQ(TORVVersion(), expected);
    EXPECT_STREQ(TORVVersion(), TORV_VERSION_STRING);
}

// Sample, grow, shrink and contour a shape: the volume of the result and its
// triangle count, enough to tell two runs apart.
struct PipelineResult {
    int faces = 0;
    double volume = 0;
    bool ok = false;
};
// The four shapes differ, so results swapped between threads would show: 0 and 2 are boxes
// reaching x = 0.4 and 0.5, 1 and 3 are spheres centred at x = 0.1 and 0.3.
PipelineResult pipeline(int shape) {
    PipelineResult r;
    torvtest::Mesh m = shape % 2 ? sphere(0.1f * shape, 0, 0, 0.5f, 3)
                                 : box(-0.4f, -0.3f, -0.2f, 0.4f + 0.05f * shape, 0.3f, 0.2f);
    MeshRecord rec = torvtest::toRecord(m);
    TORVcudaSolid s{}, grown{}, shrunk{};
    BoundingBox b = BoundingBox{-1.5f, 1.5f, -1.5f, 1.5f, -1.5f, 1.5f};
    MeshRecord out{};
    // The && chain stops at the first failure, because each stage needs the output of the one
    // before. Records not reached stay zeroed, and the cleanup below runs either way.
    r.ok = TORVSampling(&rec, &s, &b, 32) == 1 && TORVOffsetting(&s, &grown, 0.1f) &&
           TORVOffsettingWithoutNormal(&grown, &shrunk, -0.05f, 1) && TORVEstimateNormals(&shrunk) == 0 &&
           TORVContouring(&shrunk, &out, 32, 0) == 0;
    if (r.ok) {
        r.faces = out.faceNum;
        r.volume = torvtest::signedVolume(torvtest::fromRecord(out));
    }
    free(out.faceTable);
    free(out.vertexTable);
    free(out.faceNormalTable);
    FreeTORV(&s);
    FreeTORV(&grown);
    FreeTORV(&shrunk);
    torvtest::freeRecord(rec);
    return r;
}

TEST(HostThreads, IndependentPipelinesOnFourThreadsMatchOneThread) {
    HandlersOff off;
    Captured quiet;
    TORVSetMessageHandler(&capture, &quiet);
    constexpr int kThreads = 4;
    PipelineResult serial[kThreads], parallel[kThreads];
    for (int i = 0; i < kThreads; ++i) serial[i] = pipeline(i);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes its own element, so the results need no lock.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { parallel[i] = pipeline(i); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(serial[i].ok);
        ASSERT_TRUE(parallel[i].ok);
        EXPECT_EQ(parallel[i].faces, serial[i].faces);
        // Exact equality of doubles is intended: concurrency may not change even the last bit. The
        // check for a positive volume rules out two empty results agreeing.
        EXPECT_EQ(parallel[i].volume, serial[i].volume);
        EXPECT_GT(serial[i].volume, 0.0);
    }
}

}  // namespace
