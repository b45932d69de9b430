// Binary and text STL reading and binary writing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/meshes.h"
#include "mesh/mesh_test_util.h"
#include "torv/torv.h"

using namespace meshtest;

namespace {

// A binary STL image: 80-byte header, count, then 50-byte facets of 12 floats.
std::string binarySTL(int32_t count, const std::vector<std::array<float, 12>>& facets,
                      const std::string& headerText = "") {
    std::string s(80, '\0');
    memcpy(&s[0], headerText.data(), std::min<size_t>(headerText.size(), 80));
    s.append(reinterpret_cast<const char*>(&count), 4);
    for (const auto& f : facets) {
        s.append(reinterpret_cast<const char*>(f.data()), 48);
        s.append("\x05\x00", 2);  // a non-zero attribute word, to show it is ignored
    }
    return s;
}

const std::vector<std::array<float, 12>> kTwoFacets = {
    {{0.1f, 0.2f, 0.3f, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
    {{-1, 0, 0, 5, 5, 5, 6, 5, 5, 5, 7.5f, 5}},
};

TEST(STLImport, TwoFacetFileFillsTheRecordInFileOrder) {
    const std::string path = torvtest::tempPath("two.stl");
    writeFile(path, binarySTL(2, kTwoFacets));
    MeshRecord r = sentinelRecord();
    ASSERT_EQ(ImportSTLFile(path.c_str(), &r), 2);
    EXPECT_EQ(r.faceNum, 2);
    EXPECT_EQ(r.vertexNum, 6);
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(r.faceTable[i], i);
    for (int f = 0; f < 2; ++f) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(r.faceNormalTable[3 * f + c], kTwoFacets[f][c]);  // as stored
        for (int c = 0; c < 9; ++c) EXPECT_EQ(r.vertexTable[9 * f + c], kTwoFacets[f][3 + c]);
    }
    torvtest::freeRecord(r);
    remove(path.c_str());
}

TEST(STLImport, BinaryFileWhoseHeaderStartsWithSolidIsStillBinary) {
    const std::string path = torvtest::tempPath("solidheader.stl");
    writeFile(path, binarySTL(2, kTwoFacets, "solid exported by a CAD program"));
    MeshRecord r{};
    ASSERT_EQ(ImportSTLFile(path.c_str(), &r), 2);
    EXPECT_EQ(r.vertexTable[9 + 7], 7.5f);
    torvtest::freeRecord(r);
    remove(path.c_str());
}

struct RefusedCase {
    const char* name;
    std::string bytes;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class STLImportRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(STLImportRefused, ReturnsZeroAndLeavesTheRecordUntouched) {
    const std::string path = torvtest::tempPath(std::string(GetParam().name) + ".stl");
    writeFile(path, GetParam().bytes);
    MeshRecord r = sentinelRecord();
    EXPECT_EQ(ImportSTLFile(path.c_str(), &r), 0);
    expectUntouched(r);
    remove(path.c_str());
}

std::string truncated(const std::string& s, size_t drop) { return s.substr(0, s.size() - drop); }

INSTANTIATE_TEST_SUITE_P(
    Files, STLImportRefused,
    testing::Values(
        RefusedCase{"zero_count", binarySTL(0, {})},
        RefusedCase{"zero_count_with_data", binarySTL(0, kTwoFacets)},
        RefusedCase{"negative_count", binarySTL(-1, kTwoFacets)},
        RefusedCase{"most_negative_count", binarySTL(INT32_MIN, kTwoFacets)},
        RefusedCase{"one_facet_short", binarySTL(2, {kTwoFacets[0]})},
        RefusedCase{"one_byte_short", truncated(binarySTL(2, kTwoFacets), 1)},
        RefusedCase{"huge_count_small_file", binarySTL(INT32_MAX, kTwoFacets)},
        RefusedCase{"shorter_than_header", std::string(40, '\0')},
        RefusedCase{"count_cut_off", std::string(82, '\0')},
        RefusedCase{"empty", std::string()},
        // Text files that are not STL, or STL text cut short or misspelt.
        RefusedCase{"garbage_after_solid", "solid x\nthis is not a facet\nendsolid x\n"},
        RefusedCase{"no_facets", "solid empty\nendsolid empty\n"},
        RefusedCase{"no_endsolid",
                    "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                    "endloop\nendfacet\n"},
        RefusedCase{"short_vertex",
                    "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0\nvertex 0 1 0\n"
                    "endloop\nendfacet\nendsolid t\n"},
        RefusedCase{"letters_for_numbers",
                    "solid t\nfacet normal a b c\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                    "endloop\nendfacet\nendsolid t\n"},
        RefusedCase{"two_corners",
                    "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                    "endloop\nendfacet\nendsolid t\n"},
        RefusedCase{"just_solid", "solid"},
        RefusedCase{"plain_text", "Hello, this is a text file and not a mesh at all, long enough to have a count.\n"
                                  "More text so that it runs past the 84 bytes of a binary header.\n"}),
    [](const testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

TEST(STLImport, MissingFileReturnsZero) {
    MeshRecord r = sentinelRecord();
    EXPECT_EQ(ImportSTLFile(torvtest::tempPath("does_not_exist.stl").c_str(), &r), 0);
    expectUntouched(r);
}

const char kTextTetrahedron[] =
    "solid tet\r\n"
    "  facet normal 0 0 -1\r\n"
    "    outer loop\r\n"
    "      vertex 0 0 0\r\n"
    "      vertex 0 1 0\r\n"
    "      vertex 1 0 0\r\n"
    "    endloop\r\n"
    "  endfacet\r\n"
    "facet normal -1.0e+00 0.0E0 0\n"
    "outer loop\n"
    "\tvertex 0 0 0\n"
    "\tvertex 0 0 1.5\n"
    "\tvertex 0 1 0\n"
    "endloop\n"
    "endfacet\n"
    "facet normal 0 -1 0 outer loop vertex 0 0 0 vertex 1 0 0 vertex 0 0 +1.5 endloop endfacet\n"
    "facet normal 0.57735 0.57735 0.57735\n"
    "outer loop\n"
    "vertex 1 0 0\n"
    "vertex 0 1 0\n"
    "vertex 0 0 1.5\n"
    "endloop\n"
    "endfacet\n"
    "endsolid tet\n";

void expectTetrahedron(const MeshRecord& r) {
    ASSERT_EQ(r.faceNum, 4);
    ASSERT_EQ(r.vertexNum, 12);
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(r.faceTable[i], i);
    EXPECT_EQ(r.faceNormalTable[2], -1.0f);
    EXPECT_EQ(r.faceNormalTable[3], -1.0f);
    EXPECT_EQ(r.faceNormalTable[9], 0.57735f);
    EXPECT_EQ(r.vertexTable[3 * 4 + 2], 1.5f);   // second facet, second corner, z
    EXPECT_EQ(r.vertexTable[3 * 8 + 2], 1.5f);   // the leading plus
    EXPECT_EQ(r.vertexTable[3 * 11 + 2], 1.5f);
    // Closed, outward and of the analytic volume 1.5 / 6 once its corners are welded.
    torvtest::Mesh m = torvtest::weld(torvtest::fromRecord(r));
    EXPECT_TRUE(torvtest::isClosedAndOriented(m));
    EXPECT_NEAR(torvtest::signedVolume(m), 1.5 / 6, 1e-6);
}

TEST(STLImport, TextFileIsRead) {
    const std::string path = torvtest::tempPath("tet.stl");
    writeFile(path, kTextTetrahedron);
    MeshRecord r = sentinelRecord();
    ASSERT_EQ(ImportSTLFile(path.c_str(), &r), 4);
    expectTetrahedron(r);
    torvtest::freeRecord(r);
    remove(path.c_str());
}

TEST(STLImport, TextNumbersIgnoreTheProcessLocale) {
    CommaLocale comma;
    if (!comma.ok()) GTEST_SKIP() << "no locale with a decimal comma could be set up";
    const std::string path = torvtest::tempPath("tet_locale.stl");
    writeFile(path, kTextTetrahedron);
    MeshRecord r{};
    ASSERT_EQ(ImportSTLFile(path.c_str(), &r), 4);
    expectTetrahedron(r);
    torvtest::freeRecord(r);
    remove(path.c_str());
}

// Unit normal of the corners' cross product, in double precision.
std::array<double, 3> unitNormal(const float* p0, const float* p1, const float* p2) {
    double e1[3], e2[3];
    for (int c = 0; c < 3; ++c) {
        e1[c] = double(p1[c]) - p0[c];
        e2[c] = double(p2[c]) - p0[c];
    }
    std::array<double, 3> n = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                               e1[0] * e2[1] - e1[1] * e2[0]};
    const double l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (double& c : n) c /= l;
    return n;
}

TEST(STLExport, RoundTripReproducesCornersAndComputesNormals) {
    torvtest::Mesh m = torvtest::sphere(0.5f, -1.0f, 2.0f, 1.25f, 2);
    MeshRecord src = torvtest::toRecord(m);
    src.faceNormalTable = nullptr;
    const std::string path = torvtest::tempPath("roundtrip.stl");
    ASSERT_EQ(ExportSTLFile(path.c_str(), &src), 1);
    MeshRecord back{};
    ASSERT_EQ(ImportSTLFile(path.c_str(), &back), int(m.faces()));
    ASSERT_EQ(back.vertexNum, 3 * int(m.faces()));
    for (size_t f = 0; f < m.faces(); ++f) {
        const float* p[3];
        for (int c = 0; c < 3; ++c) {
            p[c] = &m.v[3 * m.f[3 * f + c]];
            ASSERT_EQ(back.faceTable[3 * f + c], unsigned(3 * f + c));
            for (int k = 0; k < 3; ++k) ASSERT_EQ(back.vertexTable[9 * f + 3 * c + k], p[c][k]);
        }
        const auto n = unitNormal(p[0], p[1], p[2]);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(back.faceNormalTable[3 * f + k], n[k], 2e-6) << "face " << f;
    }
    torvtest::freeRecord(src);
    torvtest::freeRecord(back);
    remove(path.c_str());
}

TEST(STLExport, HeaderCountAndAttributeBytesAreExact) {
    torvtest::Mesh m = torvtest::box(0, 0, 0, 1, 2, 3);
    MeshRecord r = torvtest::toRecord(m);
    const std::string path = torvtest::tempPath("header.stl");
    ASSERT_EQ(ExportSTLFile(path.c_str(), &r), 1);
    const std::string bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 84 + 50 * m.faces());
    EXPECT_EQ(bytes.substr(0, 24), "Generated by TORVDLL.dll");
    EXPECT_EQ(bytes.substr(24, 56), std::string(56, '\0'));
    int32_t count;
    memcpy(&count, bytes.data() + 80, 4);
    EXPECT_EQ(count, int32_t(m.faces()));
    for (size_t f = 0; f < m.faces(); ++f) EXPECT_EQ(bytes.substr(84 + 50 * f + 48, 2), std::string(2, '\0'));
    torvtest::freeRecord(r);
    remove(path.c_str());
}

TEST(STLExport, DegenerateFacesWriteAZeroNormal) {
    // Collinear corners, and three equal corners.
    const float v[] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    const unsigned f[] = {0, 1, 2, 3, 3, 3};
    MeshRecord r{const_cast<unsigned*>(f), const_cast<float*>(v), nullptr, 2, 4};
    const std::string path = torvtest::tempPath("collinear.stl");
    ASSERT_EQ(ExportSTLFile(path.c_str(), &r), 1);
    const std::string bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 84u + 100u);
    for (int face = 0; face < 2; ++face) {
        float n[3];
        memcpy(n, bytes.data() + 84 + 50 * face, 12);
        EXPECT_EQ(n[0], 0.0f);
        EXPECT_EQ(n[1], 0.0f);
        EXPECT_EQ(n[2], 0.0f);
    }
    float corner[3];
    memcpy(corner, bytes.data() + 84 + 12 + 24, 12);  // third corner of the first face
    EXPECT_EQ(corner[0], 2.0f);
    remove(path.c_str());
}

TEST(STLExport, MeshWithoutFacesLeavesAnEmptyFile) {
    MeshRecord r{};
    const std::string path = torvtest::tempPath("empty.stl");
    writeFile(path, "old contents");
    EXPECT_EQ(ExportSTLFile(path.c_str(), &r), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    remove(path.c_str());
}

TEST(STLExport, UnwritablePathReturnsZero) {
    torvtest::Mesh m = torvtest::box(0, 0, 0, 1, 1, 1);
    MeshRecord r = torvtest::toRecord(m);
    EXPECT_EQ(ExportSTLFile("/nonexistent_folder_for_torv/x.stl", &r), 0);
    // A device that accepts the opening but no bytes: a full disk must not read as written.
    if (access("/dev/full", W_OK) == 0) EXPECT_EQ(ExportSTLFile("/dev/full", &r), 0);
    torvtest::freeRecord(r);
}

}  // namespace
