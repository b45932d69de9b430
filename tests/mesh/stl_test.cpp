// Binary and text STL reading and binary writing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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
    // The zero fill pads a short headerText; a longer one is cut at 80 bytes so that the count
    // stays at offset 80.
    std::string s(80, '\0');
    memcpy(&s[0], headerText.data(), std::min<size_t>(headerText.size(), 80));
    // The count is written as passed and not derived from facets.size(), which lets the tests
    // announce more or fewer facets than follow. Its bytes go out in host order, which matches the
    // little-endian STL format on a little-endian machine.
    s.append(reinterpret_cast<const char*>(&count), 4);
    for (const auto& f : facets) {
        s.append(reinterpret_cast<const char*>(f.data()), 48);
        // The explicit length is needed because the second byte is NUL: without it append would
        // stop after one byte and the facet would have 49 bytes instead of 50.
        s.append("\x05\x00", 2);  // a non-zero attribute word, to show it is ignored
    }
    return s;
}

// Each row is the normal followed by three corners. Both triangles really face +z, while the
// stored normals are (0.1, 0.2, 0.3) and (-1, 0, 0), so an importer that computed normals instead
// of keeping the stored ones would be noticed.
const std::vector<std::array<float, 12>> kTwoFacets = {
    {{0.1f, 0.2f, 0.3f, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
    {{-1, 0, 0, 5, 5, 5, 6, 5, 5, 5, 7.5f, 5}},
};

TEST(STLImport, TwoFacetFileFillsTheRecordInFileOrder) {
    const std::string path = torvtest::tempPath("two.stl");
    writeFile(path, binarySTL(2, kTwoFacets));
    MeshRecord r = sentinelRecord();
    // On success the result is the number of facets, unlike ImportOBJFile, which returns 1.
    ASSERT_EQ(ImportSTLFile(path.c_str(), &r), 2);
    EXPECT_EQ(r.faceNum, 2);
    EXPECT_EQ(r.vertexNum, 6);
    // Corners are not merged: each facet brings three vertices of its own, so the face table
    // simply counts 0 to 5.
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(r.faceTable[i], i);
    for (int f = 0; f < 2; ++f) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(r.faceNormalTable[3 * f + c], kTwoFacets[f][c]);  // as stored
        for (int c = 0; c < 9; ++c) EXPECT_EQ(r.vertexTable[9 * f + c], kTwoFacets[f][3 + c]);
    }
    torvtest::freeRecord(r);
    remove(path.c_str());
}

// The first word alone must not decide the format, since binary headers may hold any text. Here
// the size fits the count exactly: 84 + 2 * 50 = 184 bytes.
TEST(STLImport, BinaryFileWhoseHeaderStartsWithSolidIsStillBinary) {
    const std::string path = torvtest::tempPath("solidheader.stl");
    writeFile(path, binarySTL(2, kTwoFacets, "solid exported by a CAD program"));
    MeshRecord r{};
    ASSERT_EQ(ImportSTLFile(path.c_str(), &r), 2);
    // The y of the third corner of the second facet: 9 floats of the first facet, then 2 * 3 + 1.
    EXPECT_EQ(r.vertexTable[9 + 7], 7.5f);
    torvtest::freeRecord(r);
    remove(path.c_str());
}

// One file that must be refused. The name serves as file name and test name, so it has to be
// unique and free of characters other than letters, digits and underscores.
struct RefusedCase {
    const char* name;
    std::string bytes;
    std::string message;  // part of the library's message
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class STLImportRefused : public testing::TestWithParam<RefusedCase> {};

// A refusal has three visible effects: result 0, a reason both on stdout and in TORVLastError(),
// and a record whose fields keep their sentinels. The record is not freed, as its pointers are not
// real memory.
TEST_P(STLImportRefused, ReturnsZeroSaysWhyAndLeavesTheRecordUntouched) {
    const std::string path = torvtest::tempPath(std::string(GetParam().name) + ".stl");
    writeFile(path, GetParam().bytes);
    MeshRecord r = sentinelRecord();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ImportSTLFile(path.c_str(), &r), 0);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find(GetParam().message), std::string::npos) << said;
    // Read before any other library call, so it is the error of this import.
    EXPECT_NE(std::string(TORVLastError()).find(GetParam().message), std::string::npos);
    expectUntouched(r);
    remove(path.c_str());
}

// drop must not exceed the size: the unsigned difference would wrap and substr would return the
// whole text.
std::string truncated(const std::string& s, size_t drop) { return s.substr(0, s.size() - drop); }

// A text STL of one facet with the given corner line.
std::string textFacet(const std::string& vertexLine) {
    return "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n" + vertexLine +
           "\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n";
}

std::string binaryWithCorner(float x) {
    auto facets = kTwoFacets;
    // Index 7 of the row: 3 floats of normal, 3 of the first corner, then x before y. The changed
    // facet starts at byte 84 + 50 = 134, the offset the messages give.
    facets[1][3 + 4] = x;  // second facet, second corner, y
    return binarySTL(2, facets);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Files, STLImportRefused,
    testing::Values(
        RefusedCase{"zero_count", binarySTL(0, {}), "holds no facets (the facet count is 0)"},
        RefusedCase{"zero_count_with_data", binarySTL(0, kTwoFacets), "the facet count is 0"},
        RefusedCase{"negative_count", binarySTL(-1, kTwoFacets), "the facet count is -1"},
        RefusedCase{"most_negative_count", binarySTL(INT32_MIN, kTwoFacets), "the facet count is -2147483648"},
        RefusedCase{"one_facet_short", binarySTL(2, {kTwoFacets[0]}),
                    "truncated: the header announces 2 facets (184 bytes) but the file has 134 bytes"},
        RefusedCase{"one_byte_short", truncated(binarySTL(2, kTwoFacets), 1), "the file has 183 bytes"},
        RefusedCase{"huge_count_small_file", binarySTL(INT32_MAX, kTwoFacets), "announces 2147483647 facets"},
        RefusedCase{"shorter_than_header", std::string(40, '\0'), "shorter than the 84-byte header"},
        RefusedCase{"count_cut_off", std::string(82, '\0'), "shorter than the 84-byte header"},
        RefusedCase{"empty", std::string(), "the file is empty"},
        // Corners that are not finite points, binary and text; the facet is named.
        RefusedCase{"binary_nan_corner", binaryWithCorner(kNaN), "facet 2 (at byte 134) has a corner that is not a finite point"},
        RefusedCase{"binary_infinite_corner", binaryWithCorner(-kInf), "facet 2 (at byte 134)"},
        RefusedCase{"text_overflow", textFacet("vertex 1e400 0 0"), "facet 1 (line 5) has a corner that is not a finite point"},
        RefusedCase{"text_negative_overflow", textFacet("vertex 1 -1e400 0"), "facet 1 (line 5)"},
        RefusedCase{"text_float_overflow", textFacet("vertex 1 0 1e39"), "facet 1 (line 5)"},
        RefusedCase{"text_many_digits_overflow", textFacet("vertex 1" + std::string(400, '0') + " 0 0"), "facet 1 (line 5)"},
        RefusedCase{"text_nan", textFacet("vertex nan 0 0"), "facet 1 (line 5)"},
        RefusedCase{"text_infinity", textFacet("vertex 0 -Infinity 0"), "facet 1 (line 5)"},
        // Text files that are not STL, or STL text cut short or misspelt.
        RefusedCase{"garbage_after_solid", "solid x\nthis is not a facet\nendsolid x\n",
                    "malformed text STL at line 2: expected 'facet'"},
        RefusedCase{"no_facets", "solid empty\nendsolid empty\n", "holds no facets"},
        RefusedCase{"no_endsolid",
                    "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                    "endloop\nendfacet\n",
                    "it ends at line 9 where 'endsolid' was expected"},
        RefusedCase{"short_vertex", textFacet("vertex 1 0"), "at line 6: expected 'a number'"},
        RefusedCase{"letters_for_numbers",
                    "solid t\nfacet normal a b c\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                    "endloop\nendfacet\nendsolid t\n",
                    "at line 2: expected 'a number'"},
        RefusedCase{"two_corners",
                    "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                    "endloop\nendfacet\nendsolid t\n",
                    "at line 6: expected 'vertex'"},
        RefusedCase{"cr_only_line_numbers", "solid t\rfacet normal 0 0 1\router loop\rvertex 0 0 0\rvertex 1 0 0\r"
                                            "endloop\rendfacet\rendsolid t\r",
                    "at line 6: expected 'vertex'"},
        RefusedCase{"just_solid", "solid", "where 'endsolid' was expected"},
        RefusedCase{"plain_text", "Hello, this is a text file and not a mesh at all, long enough to have a count.\n"
                                  "More text so that it runs past the 84 bytes of a binary header.\n",
                    "truncated: the header announces"}),
    [](const testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// Files that were misread or refused before: each gives the facets it holds.
struct AcceptedCase {
    // Used as file name and test name, under the same limits as in RefusedCase.
    const char* name;
    std::string bytes;
    // Expected as the return value, as faceNum and, times three, as vertexNum. A row with 2 here
    // must hold the corners of kTwoFacets, because the test then compares them.
    int facets;
    std::string message;  // "" for none
};
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class STLImportAccepted : public testing::TestWithParam<AcceptedCase> {};

// Besides the counts this checks that the file prints nothing unless the row names a warning: a
// warning does not make the import fail.
TEST_P(STLImportAccepted, ReadsEveryFacet) {
    const AcceptedCase& c = GetParam();
    const std::string path = torvtest::tempPath(std::string(c.name) + ".stl");
    writeFile(path, c.bytes);
    // Leftover sentinels would show up in the count checks below.
    MeshRecord r = sentinelRecord();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ImportSTLFile(path.c_str(), &r), c.facets);
    const std::string said = testing::internal::GetCapturedStdout();
    if (c.message.empty()) EXPECT_EQ(said, "");
    else EXPECT_NE(said.find(c.message), std::string::npos) << said;
    // The two asserts protect the loops, which are bounded by the expected count and would
    // otherwise read past shorter tables.
    ASSERT_EQ(r.faceNum, c.facets);
    ASSERT_EQ(r.vertexNum, 3 * c.facets);
    for (int i = 0; i < 3 * c.facets; ++i) EXPECT_EQ(r.faceTable[i], unsigned(i));
    if (c.facets == 2) {  // the two facets of kTwoFacets, in file order
        for (int f = 0; f < 2; ++f)
            for (int k = 0; k < 9; ++k) EXPECT_EQ(r.vertexTable[9 * f + k], kTwoFacets[f][3 + k]) << f << " " << k;
    }
    torvtest::freeRecord(r);
    remove(path.c_str());
}

std::string caseOf(std::string s, bool upper) {
    // With upper false the text stays as it is; it is not lowered. The cast matters because
    // toupper is undefined for negative char values.
    for (char& ch : s) ch = char(upper ? toupper(static_cast<unsigned char>(ch)) : ch);
    return s;
}

// The facets of kTwoFacets as text, with the given line end and separator.
std::string twoFacetsText(const std::string& nl, const std::string& sep, bool upper) {
    // The separator goes between all words and numbers of a line, and the line end closes each
    // line, the last included. The solid's name keeps its plain space.
    std::string t = caseOf("solid two", upper) + nl;
    for (const auto& f : kTwoFacets) {
        char line[200];
        // Nine significant digits are enough to restore any float exactly, so 0.1f is written as
        // 0.100000001. This lets the test compare the text files with kTwoFacets without a
        // tolerance.
        snprintf(line, sizeof line, "facet%snormal%s%.9g%s%.9g%s%.9g", sep.c_str(), sep.c_str(), f[0], sep.c_str(),
                 f[1], sep.c_str(), f[2]);
        t += caseOf(line, upper) + nl + caseOf("outer" + sep + "loop", upper) + nl;
        for (int v = 0; v < 3; ++v) {
            // The three floats of corner v start at 3 + 3 * v, past the normal; the last corner
            // uses 9 to 11.
            snprintf(line, sizeof line, "vertex%s%.9g%s%.9g%s%.9g", sep.c_str(), f[3 + 3 * v], sep.c_str(),
                     f[4 + 3 * v], sep.c_str(), f[5 + 3 * v]);
            t += caseOf(line, upper) + nl;
        }
        t += caseOf("endloop", upper) + nl + caseOf("endfacet", upper) + nl;
    }
    return t + caseOf("endsolid two", upper) + nl;
}

std::string withCount(std::string bin, int32_t count) {
    // Overwrites the count at offset 80 in a copy and leaves the size alone. The text must have at
    // least 84 bytes.
    memcpy(&bin[80], &count, 4);
    return bin;
}

// Rows with a wrong count turn on the leftover size. A count of 1 accounts for 134 of 184 bytes;
// the other 50 are one whole facet, so both are read with a warning. With 51 extra bytes the rest
// is no multiple of 50, so the count of 2 stands and the rest is reported, while 7 extra bytes
// pass silently. In the number row 3.4e38 lies just below the largest float, and 1e-400 and -1e-50
// are too small for one yet are not refused.
INSTANTIATE_TEST_SUITE_P(
    Files, STLImportAccepted,
    testing::Values(
        AcceptedCase{"upper_case_keywords", twoFacetsText("\n", " ", true), 2},
        AcceptedCase{"mixed_case_keywords",
                     "Solid m\nFacet Normal 0 0 1\nOuter Loop\nVertex 0 0 0\nVERTEX 1 0 0\nvErTeX 0 1 0\n"
                     "EndLoop\nEndFacet\nEndSolid m\n",
                     1},
        AcceptedCase{"cr_only_line_ends", twoFacetsText("\r", " ", false), 2},
        AcceptedCase{"tab_separators", twoFacetsText("\n", "\t", false), 2},
        AcceptedCase{"tabs_cr_and_upper_case", twoFacetsText("\r", "\t \t", true), 2},
        AcceptedCase{"huge_and_tiny_numbers_that_fit", textFacet("vertex 3.4e38 1e-400 -1e-50"), 1},
        // A count smaller than the facets an exact-sized file holds: all are read, with a warning.
        AcceptedCase{"count_smaller_than_the_facets", withCount(binarySTL(2, kTwoFacets), 1), 2,
                     "the header announces 1 facets but the file holds 2; all 2 were read"},
        AcceptedCase{"count_smaller_with_a_solid_header",
                     withCount(binarySTL(2, kTwoFacets, "solid exported by a CAD program"), 1), 2,
                     "the file holds 2"},
        // Bytes after the announced facets that are no whole facets: the count stands.
        AcceptedCase{"trailing_bytes_shorter_than_a_facet", binarySTL(2, kTwoFacets) + std::string(7, '\0'), 2},
        AcceptedCase{"trailing_bytes_of_no_whole_facet",
                     withCount(binarySTL(2, kTwoFacets) + std::string(51, '\0'), 2), 2,
                     "51 bytes after the 2 facets the header announces were not read"}),
    [](const testing::TestParamInfo<AcceptedCase>& i) { return std::string(i.param.name); });

// The same contract as for refused contents: 0, and nothing written to the record.
TEST(STLImport, MissingFileReturnsZero) {
    MeshRecord r = sentinelRecord();
    EXPECT_EQ(ImportSTLFile(torvtest::tempPath("does_not_exist.stl").c_str(), &r), 0);
    expectUntouched(r);
}

// A tetrahedron with corners at the origin, (1, 0, 0), (0, 1, 0) and (0, 0, 1.5). It mixes CR LF
// with LF, tabs with spaces, exponents with plain numbers, and puts one whole facet on a single
// line. The normal of the slanted face is not its true one, since that face is not symmetric in z,
// so the check for 0.57735 also shows that stored normals are kept.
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

// Shared by the plain and the locale test. A failed ASSERT in here leaves just this function, so
// the caller still goes on to free the record and remove the file.
void expectTetrahedron(const MeshRecord& r) {
    ASSERT_EQ(r.faceNum, 4);
    ASSERT_EQ(r.vertexNum, 12);
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(r.faceTable[i], i);
    // Entry 2 is the z of the first normal, entry 3 the x of the second, written as -1.0e+00, and
    // entry 9 the x of the fourth.
    EXPECT_EQ(r.faceNormalTable[2], -1.0f);
    EXPECT_EQ(r.faceNormalTable[3], -1.0f);
    EXPECT_EQ(r.faceNormalTable[9], 0.57735f);
    EXPECT_EQ(r.vertexTable[3 * 4 + 2], 1.5f);   // second facet, second corner, z
    EXPECT_EQ(r.vertexTable[3 * 8 + 2], 1.5f);   // the leading plus
    EXPECT_EQ(r.vertexTable[3 * 11 + 2], 1.5f);
    // Closed, outward and of the analytic volume 1.5 / 6 once its corners are welded.
    torvtest::Mesh m = torvtest::weld(torvtest::fromRecord(r));
    // The 12 corners share no indices as read, so the mesh has no common edges until weld merges
    // equal points. A swapped corner order in one facet would fail here.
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
    // Must come before the import. Under this locale a locale-bound parser would read 1.5 as 1 and
    // stop at the point, which the corner checks would catch.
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
        // Widened before subtracting, so the edges carry no float rounding and the result can
        // serve as reference for the exporter's normals.
        e1[c] = double(p1[c]) - p0[c];
        e2[c] = double(p2[c]) - p0[c];
    }
    std::array<double, 3> n = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                               e1[0] * e2[1] - e1[1] * e2[0]};
    const double l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Needs a triangle with area: with l equal to 0 the components would become NaN.
    for (double& c : n) c /= l;
    return n;
}

TEST(STLExport, RoundTripReproducesCornersAndComputesNormals) {
    torvtest::Mesh m = torvtest::sphere(0.5f, -1.0f, 2.0f, 1.25f, 2);
    MeshRecord src = torvtest::toRecord(m);
    // With no normals in the record, those in the file can come from nowhere but the exporter's
    // own computation.
    src.faceNormalTable = nullptr;
    const std::string path = torvtest::tempPath("roundtrip.stl");
    ASSERT_EQ(ExportSTLFile(path.c_str(), &src), 1);
    MeshRecord back{};
    // A mismatch must stop the test, since the loop below reads 9 floats and 3 indices per face of
    // m.
    ASSERT_EQ(ImportSTLFile(path.c_str(), &back), int(m.faces()));
    ASSERT_EQ(back.vertexNum, 3 * int(m.faces()));
    for (size_t f = 0; f < m.faces(); ++f) {
        const float* p[3];
        for (int c = 0; c < 3; ++c) {
            p[c] = &m.v[3 * m.f[3 * f + c]];
            ASSERT_EQ(back.faceTable[3 * f + c], unsigned(3 * f + c));
            // Exact, because binary STL stores the floats themselves. Shared vertices of m come
            // back once per face, so the comparison goes through m's face table.
            for (int k = 0; k < 3; ++k) ASSERT_EQ(back.vertexTable[9 * f + 3 * c + k], p[c][k]);
        }
        const auto n = unitNormal(p[0], p[1], p[2]);
        // The normals pass through float, so they get a tolerance, unlike the corners.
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
    // The text fills 24 bytes, and the 56 zeros checked next complete the 80-byte header. Changing
    // it changes the files written.
    EXPECT_EQ(bytes.substr(0, 24), "Generated by TORVDLL.dll");
    EXPECT_EQ(bytes.substr(24, 56), std::string(56, '\0'));
    int32_t count;
    // Copied out with memcpy, as a cast pointer into the string need not be aligned for an
    // int32_t.
    memcpy(&count, bytes.data() + 80, 4);
    EXPECT_EQ(count, int32_t(m.faces()));
    // The attribute word follows the 48 bytes of floats in each 50-byte facet and must be zero.
    for (size_t f = 0; f < m.faces(); ++f) EXPECT_EQ(bytes.substr(84 + 50 * f + 48, 2), std::string(2, '\0'));
    torvtest::freeRecord(r);
    remove(path.c_str());
}

// Both faces have a zero cross product, so dividing by its length would write NaN. The faces are
// still exported, which keeps the count and the file size of 84 + 2 * 50 in step with the record.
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
        // The normal is the first 12 bytes of a facet.
        memcpy(n, bytes.data() + 84 + 50 * face, 12);
        EXPECT_EQ(n[0], 0.0f);
        EXPECT_EQ(n[1], 0.0f);
        EXPECT_EQ(n[2], 0.0f);
    }
    float corner[3];
    // Skips the header and count, the normal, and two corners of 12 bytes each. The value 2 shows
    // that the corners are written unchanged even though the normal is zero.
    memcpy(corner, bytes.data() + 84 + 12 + 24, 12);  // third corner of the first face
    EXPECT_EQ(corner[0], 2.0f);
    remove(path.c_str());
}

}  // namespace
