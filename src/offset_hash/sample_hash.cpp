// The spatial hash of the samples of the two perpendicular families, and the
// per-ray workload estimate read from it.
#include "device/messages.h"
#include "offset_hash/sample_hash.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <algorithm>

#include "torv/torv.h"

using namespace torv;

// Sorts the samples of the two families across direction d into the cells of d's ray grid, so that
// the hashing pass reads a cell's points as the run between two consecutive cellStart entries.
// buildHashWindow lists the cells around a ray, reachableHashWindow drops those too far off, and
// windowRowSpans turns the rest into row runs. EstimateRayWorkload needs the finished cellStart
// and puts the rays without work first. The caller frees the device arrays handed back.
void TORVcudaSolid::BuildSampleHash(short d, int& total, unsigned int*& cellStart, float*& hashedPositions,
                                    int* outside) const {
    const int c = (d + 1) % 3, g = (d + 2) % 3;
    const int nRays = res * res;
    const long long all = (long long)sampleNum[c] + sampleNum[g];
    // Entry numbers and keys are 32-bit; a sum beyond that cannot be sorted.
    const int n = all > INT_MAX ? 0 : int(all);
    if (all > INT_MAX) torv::message(torv::kError, "BuildSampleHash: %lld samples are too many to hash, none hashed\n", all);

    // Zeroed so that with no samples each cell reads as an empty run; the extra entry closes the
    // last cell's run.
    cellStart = dev::allocZeroed<unsigned int>(size_t(nRays) + 1);
    unsigned int* key = dev::allocArray<unsigned int>(size_t(n));
    unsigned int* value = dev::allocArray<unsigned int>(size_t(n));
    hashedPositions = dev::allocArray<float>(3 * size_t(n));
    float* unsorted = dev::allocArray<float>(3 * size_t(n));
    uint32_t* lost = dev::allocZeroed<uint32_t>(1);

    if (n > 0) {
        if (sampleNum[c] > 0)
            dev::launch(krTORVOffsetting_fillingHashingTableKeyAndData{sampleDepthArray[c], indexArray[c], true, d, res,
                                                                        gridWidth, 0, key, value, unsorted,
                                                                        lost},
                        nRays);
        // The second family's entries start at sampleNum[c], behind those of the first.
        if (sampleNum[g] > 0)
            dev::launch(krTORVOffsetting_fillingHashingTableKeyAndData{sampleDepthArray[g], indexArray[g], false, d,
                                                                        res, gridWidth, sampleNum[c], key,
                                                                        value, unsorted, lost},
                        nRays);
        // Must precede the next two launches: the table is built from the sorted keys, and the
        // positions are gathered in the order of the sorted values.
        dev::sortByKey(key, value, size_t(n));
        dev::launch(krTORVOffsetting_fillingHashingIndexTable{n, key, cellStart, nRays}, n);
        dev::launch(krTORVOffsetting_fillingHashingSortedData{value, unsorted, hashedPositions, d, n}, n);
    }
    const int skipped = int(dev::readOne(lost));
    // The arrays keep room for all n entries, so the lateral pairs start at total + outside, not
    // at total.
    total = n - skipped;
    if (outside) *outside = skipped;

    dev::deviceFree(lost);
    dev::deviceFree(key);
    dev::deviceFree(value);
    dev::deviceFree(unsorted);
}

namespace torv {

std::vector<int> buildHashWindow(float e, float w) {
    const int N = int(std::ceil(e / w + 1.415f));
    // For e = 2 and w = 1 the reach is 3.415 and N is 4: (3, 1) stays with 10 <= 11.66, (3, 2)
    // goes with 13.
    const float reach = w * 1.415f + e;
    const float limit = reach * reach;
    std::vector<int> pairs;
    pairs.reserve(size_t(8 * N + 4) * size_t(2 * N + 1));
    for (int j = 0; j <= N; ++j)
        for (int k = -j; k <= j; ++k)
            for (int l = -j; l <= j; ++l) {
                // Keeps only the rim of square j, since smaller j gave its inside; a pair listed
                // twice would make windowRowSpans give up.
                if ((l < 0 ? -l : l) != j && (k < 0 ? -k : k) != j) continue;
                if (float(l * l + k * k) * w * w <= limit) {
                    pairs.push_back(l);
                    pairs.push_back(k);
                }
            }
    return pairs;
}

std::vector<int> reachableHashWindow(const std::vector<int>& pairs, float e, float w) {
    // Slightly less than half a cell, for the rounding of the cell test.
    auto gap = [&](int k) { return std::max(0.0, (std::abs(k) - 0.501) * double(w)); };
    std::vector<int> kept;
    for (size_t p = 0; p + 1 < pairs.size(); p += 2) {
        const double g1 = gap(pairs[p]), g2 = gap(pairs[p + 1]);
        // With e = 2 and w = 1, (2, 1) stays and (2, 2) goes (2 * 1.499^2 = 4.49), leaving 21 of
        // 37 cells. For e = 0 nothing passes and the window is empty.
        if (g1 * g1 + g2 * g2 < double(e) * e) kept.insert(kept.end(), {pairs[p], pairs[p + 1]});
    }
    return kept;
}

std::vector<int> windowRowSpans(const std::vector<int>& pairs) {
    std::map<int, std::vector<int>> rows;
    for (size_t p = 0; p + 1 < pairs.size(); p += 2) rows[pairs[p + 1]].push_back(pairs[p]);
    std::vector<int> spans;
    for (auto& [dr, cols] : rows) {
        std::sort(cols.begin(), cols.end());
        for (size_t j = 1; j < cols.size(); ++j)
            if (cols[j] != cols[j - 1] + 1) return {};  // a gap, or a pair given twice
        // The map yields rows by ascending dr; the 21-cell window above gives five triples, from
        // (-2, -1, 1) to (2, -1, 1).
        spans.insert(spans.end(), {dr, cols.front(), cols.back()});
    }
    return spans;
}

void EstimateRayWorkload(const unsigned int* cellStart, const int* window, int Q, int res, unsigned int*& sortedRays,
                         int* firstNonzero) {
    const int nRays = res * res;
    unsigned int* workload = dev::allocArray<unsigned int>(size_t(nRays));
    sortedRays = dev::allocArray<unsigned int>(size_t(nRays));
    std::vector<int> pairs(2 * size_t(Q > 0 ? Q : 0));
    // The window lives on the device, but its row runs are worked out on the host.
    if (!pairs.empty()) dev::copyDeviceToHost(pairs.data(), window, pairs.size() * sizeof(int));
    const std::vector<int> spans = windowRowSpans(pairs);
    int* spansDev = nullptr;
    if (!spans.empty()) {
        spansDev = dev::allocArray<int>(spans.size());
        dev::copyHostToDevice(spansDev, spans.data(), spans.size() * sizeof(int));
    }
    dev::launch(krTORVOffsetting_EstimateWorkLoadingByValidSamplesOnPerpendicularRays{
                    cellStart, window, Q, res, workload, spansDev, int(spans.size() / 3)},
                nRays);
    dev::deviceFree(spansDev);
    unsigned int* tag = dev::allocArray<unsigned int>(size_t(nRays));
    size_t placed = 0;
    // Idle rays are placed first, then the others behind them, so each ray falls to just one of
    // the copy and hashing launches.
    for (bool idle : {true, false}) {
        dev::launch(krTORVOffsetting_TagRaysByWork{workload, idle, tag}, nRays);
        const size_t n = dev::compactNotEqual(tag, size_t(nRays), sortedRays + placed, kOutsideKey);
        // The number of idle rays is also the position of the first ray with work; it equals nRays
        // when none has any.
        if (idle) *firstNonzero = int(n);
        placed += n;
    }
    dev::deviceFree(tag);
    dev::deviceFree(workload);
}

}  // namespace torv
