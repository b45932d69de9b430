// How often long calls report progress, and how soon a cancellation returns:
// per call, the largest gap between two reports (counting the call's start and
// end), and the time from the report that answered "cancel" to the return.
//
//   bench_progress [RES] [MESH...]     (default res 1024, the shared meshes)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/bench_support.h"
#include "torv/torv.h"

namespace {

using Clock = std::chrono::steady_clock;

// State shared with onProgress through the handler's user pointer. start and last must both be set
// to the current time before the handler is installed, because the first gap is measured from
// last.
struct Watch {
    Clock::time_point start, last, cancelledAt;
    double maxGap = 0;
    int calls = 0;
    double cancelAfter = -1;  // seconds into the call; negative: never
    bool cancelled = false;
};

// Returning 1 asks the running call to cancel, and 0 lets it go on. user must point to a Watch
// that outlives the handler's registration.
int onProgress(const char*, double, void* user) {
    Watch* w = static_cast<Watch*>(user);
    const auto now = Clock::now();
    const double gap = std::chrono::duration<double>(now - w->last).count();
    if (gap > w->maxGap) w->maxGap = gap;
    w->last = now;
    ++w->calls;
    // Testing cancelled first means 1 is returned at most once per Watch, so cancelledAt keeps the
    // time of the first request even if more reports arrive before the call returns.
    if (!w->cancelled && w->cancelAfter >= 0 && std::chrono::duration<double>(now - w->start).count() >= w->cancelAfter) {
        w->cancelled = true;
        w->cancelledAt = now;
        return 1;
    }
    return 0;
}

void quietMessage(int, const char*, void*) {}

// cancelLatency is -1 when no cancellation was timed.
struct Measured {
    double seconds, maxGap, cancelLatency;
    int calls;
    bool ok;
};

Measured measure(const std::function<bool()>& call) {
    Watch w;
    w.start = w.last = Clock::now();
    TORVSetProgressHandler(&onProgress, &w);
    const bool ok = call();
    const auto end = Clock::now();
    // The handler holds the address of the local w, so it has to be removed before this function
    // returns.
    TORVSetProgressHandler(nullptr, nullptr);
    const double tail = std::chrono::duration<double>(end - w.last).count();
    // The stretch after the last report counts as a gap too. With reports at 0.2 s and 0.5 s in a
    // call that ends at 0.9 s, the gaps are 0.2, 0.3 and a tail of 0.4, so maxGap is 0.4. With no
    // reports it is the whole duration.
    Measured m{std::chrono::duration<double>(end - w.start).count(), w.maxGap > tail ? w.maxGap : tail, -1, w.calls,
               ok};
    if (w.cancelled) m.cancelLatency = std::chrono::duration<double>(end - w.cancelledAt).count();
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const int res = argc > 1 ? atoi(argv[1]) : 1024;
    std::vector<std::string> meshes;
    for (int i = 2; i < argc; ++i) meshes.push_back(argv[i]);
    if (meshes.empty()) meshes = torvbench::sharedMeshes();
    TORVSetMessageHandler(&quietMessage, nullptr);
    initCUDA(2, 0);
    printf("%-10s %-22s %8s %8s %10s %12s\n", "mesh", "call", "time s", "reports", "max gap s", "cancel in s");
    for (const std::string& path : meshes) {
        MeshRecord mesh{};
        if (ImportSTLFile(path.c_str(), &mesh) <= 0) continue;
        const std::string name = torvbench::meshName(path);
        TORVcudaSolid solid{};
        BoundingBox box{};
        struct Call {
            const char* what;
            std::function<bool()> run;
            std::function<void()> undo;
        };
        TORVcudaSolid out{};
        MeshRecord contour{};
        auto freeOut = [&] { FreeTORV(&out); out = TORVcudaSolid{}; };
        auto freeContour = [&] {
            free(contour.faceTable);
            free(contour.vertexTable);
            free(contour.faceNormalTable);
            contour = MeshRecord{};
        };
        // Sampling comes first because the later entries read the solid it fills. The lambdas
        // capture by reference, so gridWidth is read when a call runs, not while this list is
        // built and solid is still zeroed. Each one turns its function's own success value into a
        // bool.
        const std::vector<Call> calls = {
            {"sampling", [&] { FreeTORV(&solid); solid = TORVcudaSolid{}; box = BoundingBox{};
                               return TORVSampling(&mesh, &solid, &box, res) == 1; }, [] {}},
            {"offset rays +3", [&] { return TORVOffsetting(&solid, &out, 3 * solid.gridWidth); }, freeOut},
            {"offset hash +3", [&] { return TORVOffsettingWithoutNormal(&solid, &out, 3 * solid.gridWidth, 1); },
             freeOut},
            {"contouring", [&] { return TORVContouring(&solid, &contour, res > 4096 ? 4096 : res, 0) == 0; },
             freeContour},
        };
        for (const Call& c : calls) {
            const Measured m = measure(c.run);
            // Undoing after measure keeps the freeing out of the timing. For sampling it does
            // nothing, since the solid must survive.
            c.undo();
            // The same call again, cancelled a third of the way through.
            Measured k{0, 0, -1, 0, false};
            // Calls of 0.3 s or less are not repeated and show "-" in the cancel column.
            if (m.seconds > 0.3) {
                Watch w;
                w.start = w.last = Clock::now();
                // A call that took 1.2 s is cancelled at its first report at or after 0.4 s.
                w.cancelAfter = m.seconds / 3;
                TORVSetProgressHandler(&onProgress, &w);
                const bool ok = c.run();
                const auto end = Clock::now();
                TORVSetProgressHandler(nullptr, nullptr);
                if (ok) c.undo();
                // A run that succeeded despite the request gives no latency.
                if (w.cancelled && !ok) k.cancelLatency = std::chrono::duration<double>(end - w.cancelledAt).count();
                if (std::string(c.what) == "sampling" && !ok) {
                    // The solid the other calls need: sample it again.
                    box = BoundingBox{};
                    TORVSampling(&mesh, &solid, &box, res);
                }
            }
            char cancel[32] = "-";
            if (k.cancelLatency >= 0) snprintf(cancel, sizeof cancel, "%.3f", k.cancelLatency);
            // The failed mark refers to the first, uncancelled run.
            printf("%-10s %-22s %8.3f %8d %10.3f %12s%s\n", name.c_str(), c.what, m.seconds, m.calls, m.maxGap, cancel,
                   m.ok ? "" : "  (failed)");
            fflush(stdout);
        }
        FreeTORV(&solid);
        free(mesh.faceTable);
        free(mesh.vertexTable);
        free(mesh.faceNormalTable);
    }
    return 0;
}
