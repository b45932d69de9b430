// The device layer's launches, atomics, primitives and texture fetches, on
// results computed independently on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "device/device.h"

namespace dev = torv::dev;

namespace {

// Device copy of a host vector, released on scope exit.
template <class T>
struct DeviceArray {
    T* p = nullptr;
    size_t n = 0;
    // The zero fill matters to the tests: kernels that count up, such as krCountVisits, start from
    // 0 without a separate clear.
    explicit DeviceArray(size_t count) : p(dev::allocZeroed<T>(count)), n(count) {}
    // Members are initialised in declaration order, p before n, so the allocation has to take
    // host.size(); n has no value yet at that point. The copy in the body can use n.
    explicit DeviceArray(const std::vector<T>& host) : p(dev::allocArray<T>(host.size())), n(host.size()) {
        dev::copyHostToDevice(p, host.data(), n * sizeof(T));
    }
    ~DeviceArray() { dev::deviceFree(p); }
    // The destructor frees p, so a copy would free the same memory a second time.
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    // Returns a snapshot of all n elements. Work launched afterwards does not show in it, so tests
    // call this after the kernel they check.
    std::vector<T> host() const {
        std::vector<T> h(n);
        dev::copyDeviceToHost(h.data(), p, n * sizeof(T));
        return h;
    }
};

// Adding instead of storing 1 lets the host tell a skipped item (0) from a repeated one (2 or
// more). The add is atomic so that two threads given the same item by mistake would still both be
// counted.
struct krCountVisits {
    uint32_t* visits;
    TORV_HD void operator()(int item) const { dev::atomicAddU32(visits + item, 1u); }
};

// Half-open range: end itself is not visited. A first at or above end is allowed and means an
// empty range.
struct LaunchRange {
    int first, end;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LaunchRange. It makes a failing parameter print as a range instead of raw bytes.
void PrintTo(const LaunchRange& r, std::ostream* os) { *os << "[" << r.first << ", " << r.end << ")"; }

class LaunchVisits : public testing::TestWithParam<LaunchRange> {};

TEST_P(LaunchVisits, EveryItemOfTheRangeExactlyOnce) {
    const LaunchRange r = GetParam();
    // Taking the larger bound keeps the reversed range useful: {20, 3} gives 36 counters, all of
    // which must stay 0, and a launch that wrongly ran from either bound would leave a mark.
    const int size = std::max(r.first, r.end) + 16;  // room for items outside the range
    DeviceArray<uint32_t> visits(size);
    dev::launch(krCountVisits{visits.p}, r.first, r.end);
    dev::deviceSynchronize();
    const auto h = visits.host();
    for (int i = 0; i < size; ++i) {
        const uint32_t want = (i >= r.first && i < r.end) ? 1u : 0u;
        ASSERT_EQ(h[i], want) << "item " << i;
    }
}

// Below, at and above one grid stride (8192), offsets that split chunks unevenly, and empty ranges.
INSTANTIATE_TEST_SUITE_P(Ranges, LaunchVisits,
                         testing::Values(LaunchRange{0, 1}, LaunchRange{0, 63}, LaunchRange{0, 64},
                                         LaunchRange{0, 8191}, LaunchRange{0, 8192}, LaunchRange{0, 8193},
                                         LaunchRange{0, 100003}, LaunchRange{5, 6}, LaunchRange{37, 8300},
                                         LaunchRange{8192, 16385}, LaunchRange{10001, 250000},
                                         LaunchRange{7, 7}, LaunchRange{20, 3}));

TEST(Launch, ItemCountOverloadStartsAtZero) {
    DeviceArray<uint32_t> visits(300);
    dev::launch(krCountVisits{visits.p}, 256);
    const auto h = visits.host();
    // Together the two counts cover all 300 counters: items 0 to 255 visited once each, the
    // remaining 44 untouched.
    EXPECT_EQ(std::count(h.begin(), h.begin() + 256, 1u), 256);
    EXPECT_EQ(std::count(h.begin() + 256, h.end(), 0u), 44);
}

// Each item takes (item % 7) + 1 slots from a shared counter and writes its
// number into them, the way collection kernels hand out output positions.
struct krTakeSlots {
    uint32_t* counter;
    uint32_t* slots;
    // Indexed by item, unlike slots. Items run in no fixed order, so the host needs this to find
    // where each run begins.
    uint32_t* firstSlot;
    TORV_HD void operator()(int item) const {
        const uint32_t k = uint32_t(item % 7) + 1;
        // The add reserves the run [at, at + k) in one step, so no other item can get the same
        // slots. With the counter at 10, item 9 has k = 3, gets at = 10, fills slots 10 to 12 and
        // leaves the counter at 13.
        const uint32_t at = dev::atomicAddU32(counter, k);
        firstSlot[item] = at;
        for (uint32_t j = 0; j < k; ++j) slots[at + j] = uint32_t(item);
    }
};

TEST(Atomics, SlotHandOutHasNoGapsOrOverlapsUnderContention) {
    const int items = 200000;
    size_t total = 0;
    // The sizes repeat 1 to 7, 28 slots per seven items. 200000 items make 28571 full rounds and
    // three items more, 799988 + 1 + 2 + 3 = 799994 slots.
    for (int i = 0; i < items; ++i) total += size_t(i % 7) + 1;
    DeviceArray<uint32_t> counter(1);
    // The extra slot at the end is a guard: it must still hold the fill value after the launch,
    // which shows that no item wrote past the total.
    DeviceArray<uint32_t> slots(total + 1);
    DeviceArray<uint32_t> firstSlot(items);
    dev::fillU32(slots.p, total + 1, 0xFFFFFFFFu);
    dev::launch(krTakeSlots{counter.p, slots.p, firstSlot.p}, 0, items);
    EXPECT_EQ(dev::readOne(counter.p), total);  // the counter returns the old value each time
    const auto s = slots.host();
    const auto f = firstSlot.host();
    std::vector<uint32_t> owned(items, 0);
    for (size_t i = 0; i < total; ++i) {
        // This has to be an ASSERT, since the next line uses the value as an index into owned,
        // which has one entry per item.
        ASSERT_LT(s[i], uint32_t(items)) << "slot " << i << " was never written";
        ++owned[s[i]];
    }
    EXPECT_EQ(s[total], 0xFFFFFFFFu);
    for (int i = 0; i < items; ++i) {
        const uint32_t k = uint32_t(i % 7) + 1;
        ASSERT_EQ(owned[i], k) << "item " << i;
        for (uint32_t j = 0; j < k; ++j) ASSERT_EQ(s[f[i] + j], uint32_t(i));  // its run is contiguous
    }
}

TEST(Primitives, ExclusiveScanInPlace) {
    std::mt19937 rng(7);
    for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(100000)}) {
        std::vector<uint32_t> counts(n);
        for (auto& c : counts) c = rng() % 9;
        // At least one element is allocated even for n = 0. The result is cut back to n before the
        // comparison.
        DeviceArray<uint32_t> d(std::max<size_t>(n, 1));
        if (n) dev::copyHostToDevice(d.p, counts.data(), n * 4);
        // Each count is replaced by the sum of those before it, so {3, 1, 4} would become {0, 3,
        // 4}. The counts are at most 8, which keeps the largest sum far below 32 bits.
        dev::exclusiveScan(d.p, n);
        std::vector<uint32_t> want(n);
        std::exclusive_scan(counts.begin(), counts.end(), want.begin(), 0u);
        auto got = d.host();
        got.resize(n);
        EXPECT_EQ(got, want) << "n = " << n;
    }
}

TEST(Primitives, SortByKeyIsAscendingAndStable) {
    // Small and large inputs (the large ones take the CPU backend's radix
    // sort), few distinct keys and keys over the whole range.
    struct Case {
        size_t n;
        uint32_t distinct;  // 0: any 32-bit key
    };
    for (const Case& c : {Case{1000, 50}, Case{100000, 50}, Case{300000, 0}, Case{70000, 1}}) {
        std::mt19937 rng(11);
        std::vector<uint32_t> keys(c.n), values(c.n);
        for (size_t i = 0; i < c.n; ++i) {
            keys[i] = c.distinct ? rng() % c.distinct : rng();
            // The value is the original position, so among equal keys a stable sort must leave the
            // values ascending.
            values[i] = uint32_t(i);
        }
        // With 50 distinct keys the others are all below 50, so this one makes the upper bits
        // count too. The single-key case is left alone: there all keys are equal and the output
        // must match the input order exactly.
        if (c.distinct > 1) keys[3] = 0xFFFFFFFFu;  // the full key range
        DeviceArray<uint32_t> dk(keys), dv(values);
        dev::sortByKey(dk.p, dv.p, c.n);
        std::vector<std::pair<uint32_t, uint32_t>> want(c.n);
        for (size_t i = 0; i < c.n; ++i) want[i] = {keys[i], values[i]};
        std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto gk = dk.host(), gv = dv.host();
        for (size_t i = 0; i < c.n; ++i) {
            ASSERT_EQ(gk[i], want[i].first) << "n " << c.n << " at " << i;
            ASSERT_EQ(gv[i], want[i].second) << "n " << c.n << " at " << i;  // equal keys keep their order
        }
    }
}

TEST(Primitives, CompactNotEqualKeepsOrderAndCount) {
    const uint32_t marker = 0xFFFFFFFFu;
    std::mt19937 rng(3);
    std::vector<uint32_t> in(50000);
    // About a third of the entries are markers. The others are below 1000, so none can equal the
    // marker by chance.
    for (auto& v : in) v = (rng() % 3 == 0) ? marker : rng() % 1000;
    std::vector<uint32_t> want;
    std::copy_if(in.begin(), in.end(), std::back_inserter(want), [&](uint32_t v) { return v != marker; });
    DeviceArray<uint32_t> din(in), dout(in.size());
    const size_t kept = dev::compactNotEqual(din.p, in.size(), dout.p, marker);
    ASSERT_EQ(kept, want.size());
    // The output has room for the whole input, but only its first kept entries are results, hence
    // the resize before comparing.
    auto got = dout.host();
    got.resize(kept);
    EXPECT_EQ(got, want);

    std::vector<uint32_t> allMarkers(100, marker);
    DeviceArray<uint32_t> dm(allMarkers);
    EXPECT_EQ(dev::compactNotEqual(dm.p, allMarkers.size(), dout.p, marker), 0u);
    EXPECT_EQ(dev::compactNotEqual(dm.p, 0, dout.p, marker), 0u);
}

TEST(Primitives, MinReduceTakesTheInitialValueIntoAccount) {
    std::vector<float> v(30000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 100.0f + float(i % 977);
    v[12345] = -3.5f;
    DeviceArray<float> d(v);
    EXPECT_EQ(dev::minReduce(d.p, v.size(), 1e30f), -3.5f);
    // The initial value takes part in the minimum: -10 is below every element and wins, while 1e30
    // above loses to -3.5. With no elements it is the result itself.
    EXPECT_EQ(dev::minReduce(d.p, v.size(), -10.0f), -10.0f);
    EXPECT_EQ(dev::minReduce(d.p, 0, 42.0f), 42.0f);
}

TEST(Primitives, FillWritesExactlyTheGivenCount) {
    // One element more than is filled. It starts at 0 and must still be 0 afterwards, which
    // catches a fill that runs over.
    DeviceArray<float> f(1001);
    dev::fill(f.p, 1000, 2.5f);
    auto hf = f.host();
    EXPECT_EQ(std::count(hf.begin(), hf.begin() + 1000, 2.5f), 1000);
    EXPECT_EQ(hf[1000], 0.0f);
    DeviceArray<uint32_t> u(20001);
    dev::fillU32(u.p, 20000, 77u);
    auto hu = u.host();
    EXPECT_EQ(std::count(hu.begin(), hu.begin() + 20000, 77u), 20000);
    EXPECT_EQ(hu[20000], 0u);
}

// The result depends on the item number alone, so the host can call the same operator to build the
// expected values. The unsigned product wraps modulo 2^32, which is well defined, and results lie
// in 0 to 99999.
struct krHashValue {
    TORV_HD uint32_t operator()(int item) const {
        uint32_t x = uint32_t(item) * 2654435761u;
        return (x >> 7) % 100000u;
    }
};

TEST(Scan, WideScanGivesOffsetsAndTheTotalPast32Bits) {
    // Counts whose sum passes 2^32: the offsets wrap as 32-bit words do, the total does not.
    const std::vector<uint32_t> counts = {0x80000000u, 3u, 0x90000000u, 0u, 255u, 7u};
    // The scan also writes the low 32 bits of the total after the last offset, so the array needs
    // one element more than there are counts.
    DeviceArray<uint32_t> a(counts.size() + 1);
    dev::copyHostToDevice(a.p, counts.data(), counts.size() * sizeof(uint32_t));
    // Must run before the scan, which overwrites the counts. The bound is inclusive: 0x80000000,
    // 0x90000000 and 255 itself make three.
    EXPECT_EQ(dev::countAtLeast(a.p, counts.size(), 255u), 3u);
    const uint64_t total = dev::exclusiveScanWide(a.p, counts.size());
    uint64_t running = 0;
    const auto got = a.host();
    for (size_t i = 0; i < counts.size(); ++i) {
        // The first three counts add up to 0x110000003, so the offset at index 3 wraps to
        // 0x10000003. The full total is 0x110000109, and the word after the offsets holds
        // 0x10000109.
        EXPECT_EQ(got[i], uint32_t(running)) << i;
        running += counts[i];
    }
    EXPECT_EQ(total, running);
    EXPECT_GT(total, uint64_t(0xFFFFFFFFu));
    EXPECT_EQ(got[counts.size()], uint32_t(running));
    EXPECT_EQ(dev::exclusiveScanWide(a.p, 0), 0u);
}

TEST(HostParallelFor, CoversEveryIndexOnce) {
    for (long n : {0L, 1L, 1000L, 100000L}) {
        std::vector<int> seen(size_t(n), 0);
        dev::hostParallelFor(0, n, 64, [&](long b, long e) {
            // The body gets a half-open chunk and increments without atomics. That is sound only
            // while chunks do not overlap, since then each element of seen has one writer.
            for (long i = b; i < e; ++i) ++seen[size_t(i)];
        });
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);
    }
}

// What the callers use: the largest word is the largest value, and no word
// exceeds it; every word is 0 or some item's value.
TEST(BlockMax, LargestWordIsTheLargestValue) {
    for (int n : {0, 1, 100, 8192, 3 * 8192 + 77}) {
        // For n = 0 this stays 0 and values stays empty, so the checks below then require every
        // word to be 0.
        uint32_t want = 0;
        std::vector<uint32_t> values;
        for (int i = 0; i < n; ++i) values.push_back(krHashValue{}(i)), want = std::max(want, values.back());
        std::sort(values.begin(), values.end());
        DeviceArray<uint32_t> maxima(dev::kBlocks);
        dev::fillU32(maxima.p, dev::kBlocks, 0xFFFFFFFFu);  // stale words must be overwritten
        dev::launchBlockMax(krHashValue{}, n, maxima.p);
        const auto got = maxima.host();
        uint32_t largest = 0;
        for (int b = 0; b < dev::kBlocks; ++b) {
            largest = std::max(largest, got[b]);
            EXPECT_TRUE(got[b] == 0 || std::binary_search(values.begin(), values.end(), got[b])) << "n " << n;
        }
        EXPECT_EQ(largest, want) << "n " << n;
    }
}

TEST(Texture, FetchReturnsTexelsExactlyAndClampsOutside) {
    const int w = 3, h = 2;
    std::vector<float> texels(w * h * 4);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = 0.1f * float(i) + 1e-7f;
    dev::Texture2DFloat4 t;
    t.texels = texels.data();
    t.width = w;
    t.height = h;
    // Texels are stored row by row, four floats each: (2, 1) starts at (1 * 3 + 2) * 4 = 20, the
    // last four of the 24 floats.
    auto texel = [&](int x, int y) { return &texels[(size_t(y) * w + x) * 4]; };
    struct Case {
        int x, y, tx, ty;
    };
    // Each coordinate is clamped by itself: (-3, 9) goes to column 0 and row 1, and (10, 1) keeps
    // its row.
    for (Case c : {Case{0, 0, 0, 0}, Case{2, 1, 2, 1}, Case{1, 0, 1, 0}, Case{-1, -5, 0, 0}, Case{10, 1, 2, 1},
                   Case{1, 7, 1, 1}, Case{-3, 9, 0, 1}}) {
        const dev::Float4 v = t.fetch(c.x, c.y);
        const float* e = texel(c.tx, c.ty);
        EXPECT_EQ(v.x, e[0]) << c.x << "," << c.y;
        EXPECT_EQ(v.y, e[1]);
        EXPECT_EQ(v.z, e[2]);
        EXPECT_EQ(v.w, e[3]);
    }
}

TEST(Memory, CopiesInEveryDirectionAndAccounting) {
    // Memory may already be in use here, so the checks compare against this starting value. Two
    // arrays of 1000 four-byte words add 8000 bytes.
    const size_t before = dev::deviceBytesInUse();
    std::vector<uint32_t> src(1000);
    std::iota(src.begin(), src.end(), 5u);
    uint32_t* a = dev::allocArray<uint32_t>(1000);
    uint32_t* b = dev::allocZeroed<uint32_t>(1000);
    EXPECT_EQ(dev::deviceBytesInUse(), before + 8000);
    // Only a lower bound, because the peak may have been set by earlier, larger allocations.
    EXPECT_GE(dev::devicePeakBytes(), before + 8000);
    dev::copyHostToDevice(a, src.data(), 4000);
    dev::copyDeviceToDevice(b, a, 4000);
    std::vector<uint32_t> back(1000);
    dev::copyDeviceToHost(back.data(), b, 4000);
    EXPECT_EQ(back, src);
    dev::writeOne(b + 999, 7u);
    EXPECT_EQ(dev::readOne(b + 999), 7u);
    dev::deviceZero(b, 4000);
    EXPECT_EQ(dev::readOne(b + 500), 0u);
    dev::deviceFree(a);
    dev::deviceFree(b);
    // Freeing null must be accepted and must not change the byte count checked next.
    dev::deviceFree(nullptr);
    EXPECT_EQ(dev::deviceBytesInUse(), before);
}

TEST(StreamsAndEvents, WorkOnAStreamIsDoneAfterItsSynchronisation) {
    DeviceArray<uint32_t> visits(20000);
    dev::Stream s = dev::streamCreate();
    dev::Event e = dev::eventCreate();
    dev::launch(krCountVisits{visits.p}, 0, 10000, s);
    dev::streamSynchronize(s);
    dev::launch(krCountVisits{visits.p}, 10000, 20000, s);
    // The event is recorded after the second launch on the same stream, so waiting for it covers
    // that launch. The first half was already waited for through the stream, so both ways of
    // waiting are tested.
    dev::eventRecord(e, s);
    dev::eventSynchronize(e);
    const auto h = visits.host();
    EXPECT_EQ(std::count(h.begin(), h.end(), 1u), 20000);
    dev::eventDestroy(e);
    dev::streamDestroy(s);
}

}  // namespace
