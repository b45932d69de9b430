// OBJ reading and writing, rotation and translation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/meshes.h"
#include "mesh/mesh_test_util.h"
#include "torv/torv.h"

using namespace meshtest;

namespace {

// The quads_rejected row expects this text to be followed directly by "ImportOBJFile: '", so the
// wording, the closing newline and the order of the two messages are all fixed by the test.
const char kWarning[] = "Warning: face with more than 4 sides is found, which cannot be supported by this library!\n";
const std::string kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

// One row of the table: a file text and what ImportOBJFile must make of it. When result is 0 the
// test checks the message and the untouched record but not vertexNum or faces, so refused rows can
// leave those 0 and {}.
struct ObjCase {
    const char* name;
    std::string text;
    int result;                   // 1 read, 0 refused (record untouched)
    int vertexNum;
    // Flattened, so the expected face count is size() / 3: {0, 1, 2, 2, 1, 0} is two triangles.
    // The file counts from 1, hence "f 3 2 1" becomes 2, 1, 0.
    std::vector<unsigned> faces;  // 0-based triples
    std::string said = "";        // part of what the library says ("" for nothing at all)
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ObjCase. With it a failing case is shown by name instead of as a dump of its bytes.
void PrintTo(const ObjCase& c, std::ostream* os) { *os << c.name; }

std::string longComment() {
    // A comment longer than any line buffer, ending in what would read as a vertex were it cut.
    std::string line = "#" + std::string(253, 'x') + "v 7 8 9";
    // The text so far has 1 + 253 + 7 = 261 characters, so 39 spaces follow. A reader taking 254
    // characters at a time would begin its second piece exactly at "v 7 8 9". The subtraction is
    // unsigned, so a text already longer than 300 would ask for a huge padding.
    line += std::string(300 - line.size(), ' ');
    return line + "\n";
}

const ObjCase kCases[] = {
    {"triangle", kTriangle + "f 1 2 3\n", 1, 3, {0, 1, 2}},
    {"slash_forms",
     kTriangle + "vt 0 0\nvt 1 0\nvt 0 1\nvn 0 0 1\nf 1/4/7 2/5/8 3/6/9\nf 1//4 2//5 3//6\nf 3/1 2/1 1/1\n", 1, 3,
     {0, 1, 2, 0, 1, 2, 2, 1, 0}},
    {"vn_vt_between_vertices_do_not_shift_numbers",
     "vn 0 0 1\nv 0 0 0\nvt 0.5 0.5\nv 1 0 0\nvn 1 0 0\nv 0 1 0\nv 5 5 5\nf 4 2 3\n", 1, 4, {3, 1, 2}},
    {"comments_groups_and_other_tokens",
     "# a comment\n\n   \ng part\no object\nusemtl steel\ns off\nvx 1 2 3\n" + kTriangle +
         "# f 1 2 3\nfo 1 2 3\nf 1 2 3\n",
     1, 3, {0, 1, 2}},
    {"leading_whitespace_and_crlf", "  v 0 0 0\r\n\tv 1 0 0\r\nv 0 1 0 \r\n f 1 2 3 \r\n", 1, 3, {0, 1, 2}},
    // Any whitespace separates, and a lone CR ends a line.
    {"tab_separated_faces", kTriangle + "f\t1\t2\t3\nf 3 2 1\n", 1, 3, {0, 1, 2, 2, 1, 0}},
    {"only_tab_separated_faces", kTriangle + "f\t1\t2\t3\n", 1, 3, {0, 1, 2}},
    {"tabs_everywhere", "v\t0\t0\t0\nv\t 1\v0\f0\nv  0\t\t1 0\n\tf\t1 \t2\t \t3\t\n", 1, 3, {0, 1, 2}},
    {"cr_only_line_ends", "v 0 0 0\rv 1 0 0\rv 0 1 0\rf 1 2 3\rf 3 2 1", 1, 3, {0, 1, 2, 2, 1, 0}},
    {"cr_only_and_tabs", "v\t0\t0\t0\rv\t1\t0\t0\rv\t0\t1\t0\rf\t1\t2\t3\r", 1, 3, {0, 1, 2}},
    {"mixed_line_ends", "v 0 0 0\r\nv 1 0 0\rv 0 1 0\nf 1 2 3\r\r\nf 1 3 2\n", 1, 3, {0, 1, 2, 0, 2, 1}},
    {"fewer_than_three_corners_ignored", kTriangle + "f 1 2\nf\nf 1 2 3\n", 1, 3, {0, 1, 2}},
    {"quads_rejected", kTriangle + "v 1 1 0\nf 1 2 4 3\nf 1 2 4 3\n", 0, 0, {},
     std::string(kWarning) + "ImportOBJFile: '"},
    {"triangle_then_pentagon_rejected", kTriangle + "v 1 1 0\nv 2 2 0\nf 1 2 3\nf 1 2 4 5 3\n", 0, 0, {},
     "line 7: a face of 5 corners; only triangles are supported"},
    {"tab_separated_quad_rejected", kTriangle + "v 1 1 0\nf\t1\t2\t4\t3\n", 0, 0, {}, "line 5: a face of 4 corners"},
    {"no_face", kTriangle, 0, 0, {}, "holds no triangle"},
    {"no_vertex", "f 1 2 3\n", 0, 0, {}, "holds no vertex"},
    {"empty_file", "", 0, 0, {}, "holds no vertex"},
    {"relative_indices", kTriangle + "f -3 -2 -1\nv 1 1 0\nf -1 -2 -3\n", 1, 4, {0, 1, 2, 3, 2, 1}},
    {"absolute_number_beyond_table", kTriangle + "f 1 2 4\n", 0, 0, {},
     "faces out of range: line 4 refers to vertex 4 of 3 vertices"},
    {"number_beyond_any_integer", kTriangle + "f 1 2 99999999999999999999999\n", 0, 0, {}, "line 4 refers to vertex 9999"},
    {"vertex_number_zero", kTriangle + "f 0 1 2\n", 0, 0, {}, "line 4: the corner '0' is not a vertex number"},
    {"relative_number_before_first_vertex", kTriangle + "f -4 -2 -1\n", 0, 0, {},
     "line 4 refers to vertex -4 with 3 vertices read"},
    {"relative_number_beyond_vertices_read_so_far", "v 0 0 0\nf -1 -2 -3\nv 1 0 0\nv 0 1 0\n", 0, 0, {},
     "line 2 refers to vertex -2 with 1 vertices read"},
    {"corner_that_is_no_number", kTriangle + "f a b c\n", 0, 0, {}, "the corner 'a' is not a vertex number"},
    {"corner_with_letters_after_the_number", kTriangle + "f 1 2x 3\n", 0, 0, {}, "the corner '2x'"},
    {"vertex_line_with_two_numbers", "v 0 0 0\nv 1 0\nv 0 1 0\nf 1 2 3\n", 0, 0, {},
     "line 2: a vertex needs three numbers"},
    {"vertex_line_with_a_word", "v 0 0 0\nv 1 zero 0\nv 0 1 0\nf 1 2 3\n", 0, 0, {}, "line 2: a vertex needs"},
    {"vertex_with_weight_and_exponents", "v 1e-3 -2.5E+2 +3 1.0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 1, 3, {0, 1, 2}},
    // Coordinates that are no finite number name their line and vertex.
    {"overflowing_coordinate", kTriangle + "v 1e400 0 0\nf 1 2 4\n", 0, 0, {}, "line 4: vertex 4 is not a finite point"},
    {"negative_overflow", "v 0 -1e400 0\n" + kTriangle + "f 2 3 4\n", 0, 0, {}, "line 1: vertex 1 is not a finite"},
    {"float_overflow", kTriangle + "v 0 0 1e39\nf 1 2 4\n", 0, 0, {}, "line 4: vertex 4"},
    {"nan_coordinate", "v 0 0 0\nv nan 0 0\nv 0 1 0\nf 1 2 3\n", 0, 0, {}, "line 2: vertex 2 is not a finite"},
    {"infinite_coordinate", "v 0 0 0\nv 1 0 0\nv 0 -inf 0\nf 1 2 3\n", 0, 0, {}, "line 3: vertex 3"},
    {"underflow_reads_as_zero", "v 1e-400 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 1, 3, {0, 1, 2}},
    // Lines of any length: a long comment stays a comment, a long face or vertex line is one line.
    {"tail_of_a_long_comment_is_no_vertex", kTriangle + longComment() + "f 4 1 2\n", 0, 0, {},
     "line 5 refers to vertex 4 of 3 vertices"},
    // The CR of a CR LF as the last byte the reader takes in one piece: still one line end, so the face is line 6.
    {"crlf_across_the_read_buffer",
     kTriangle + "#" + std::string(65535 - kTriangle.size() - 1, 'x') + "\r\n" + "v 0 0 " + std::string(70000, ' ') +
         "1\r\nf 1 2 9\n",
     0, 0, {}, "faces out of range: line 6 refers to vertex 9 of 4 vertices"},
    {"long_lines", kTriangle + longComment() + "f 1 2 3" + std::string(5000, ' ') + "\nv" + std::string(3000, '\t') +
                       "1 1 0\nf 4 1 2\n",
     1, 4, {0, 1, 2, 3, 0, 1}},
};

class ObjImport : public testing::TestWithParam<ObjCase> {};

// Runs one row: write the text, import it into a sentinel-filled record with stdout captured, then
// compare message, result and record. The sentinels serve both outcomes, as a refused file must
// leave them and a read one must replace them.
TEST_P(ObjImport, ResultCountsAndFaces) {
    const ObjCase& c = GetParam();
    const std::string path = torvtest::tempPath(std::string(c.name) + ".obj");
    writeFile(path, c.text);
    MeshRecord r = sentinelRecord();
    // Capture starts after the file is written and ends straight after the import, so the text
    // holds what the import printed and no assertion output.
    testing::internal::CaptureStdout();
    const int result = ImportOBJFile(path.c_str(), &r);
    const std::string said = testing::internal::GetCapturedStdout();
    // An empty expectation is strict: a file that reads well must print nothing at all. Otherwise
    // a matching part is enough, so a row need not spell out the temporary path.
    if (c.said.empty()) EXPECT_EQ(said, "");
    else EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(result, c.result);
    // Here the pointers still are the sentinel addresses, so this branch must not pass the record
    // to freeRecord.
    if (c.result == 0) {
        expectUntouched(r);
    } else {
        EXPECT_EQ(r.vertexNum, c.vertexNum);
        // Stops the test on a mismatch, because the next line reads faces.size() entries from
        // faceTable and would run past a shorter table.
        ASSERT_EQ(r.faceNum, int(c.faces.size() / 3));
        EXPECT_EQ(std::vector<unsigned>(r.faceTable, r.faceTable + c.faces.size()), c.faces);
        // The sentinel here was 0x3333, so null shows that the importer sets the field itself even
        // when the file has vn lines, as in slash_forms.
        EXPECT_EQ(r.faceNormalTable, nullptr);
        torvtest::freeRecord(r);
    }
    remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, ObjImport, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ObjCase>& i) { return std::string(i.param.name); });

// Mixes number forms with a vn line between vertices, and gives the first vertex a fourth number.
// Storing either of these would shift the later coordinates in the table.
TEST(ObjImportValues, VerticesAreReadInOrder) {
    const std::string path = torvtest::tempPath("values.obj");
    writeFile(path, "v 1e-3 -2.5E+2 +3 1.0\nvn 9 9 9\nv 0.5 -0 1.25\nv -7 8 9\nf 1 2 3\n");
    MeshRecord r{};
    ASSERT_EQ(ImportOBJFile(path.c_str(), &r), 1);
    // -2.5E+2 is -250, and the weight 1.0 is dropped. "-0" may come back as negative zero, which
    // compares equal to 0.0f.
    const std::vector<float> want = {1e-3f, -250.0f, 3.0f, 0.5f, 0.0f, 1.25f, -7.0f, 8.0f, 9.0f};
    EXPECT_EQ(std::vector<float>(r.vertexTable, r.vertexTable + 9), want);
    torvtest::freeRecord(r);
    remove(path.c_str());
}

TEST(ObjImportValues, LongLinesAreReadWhole) {
    // A vertex line of 10000 characters keeps its three numbers; a long comment adds no vertex.
    const std::string path = torvtest::tempPath("long_lines.obj");
    // The triangle supplies vertices 1 to 3, so the padded line must become vertex 4, the one the
    // face names first. Had the tail of the comment counted as a vertex, vertexNum would be 5.
    writeFile(path, kTriangle + longComment() + "v" + std::string(10000, ' ') + "7 8 9\nf 4 1 2\n");
    MeshRecord r{};
    ASSERT_EQ(ImportOBJFile(path.c_str(), &r), 1);
    // Guards the next line, which reads floats 9 to 11, the fourth vertex.
    ASSERT_EQ(r.vertexNum, 4);
    EXPECT_EQ(std::vector<float>(r.vertexTable + 9, r.vertexTable + 12), (std::vector<float>{7, 8, 9}));
    torvtest::freeRecord(r);
    remove(path.c_str());
}

// A file that cannot be opened is treated like a refused one: result 0 and no field of the record
// written.
TEST(ObjImportValues, MissingFileReturnsZero) {
    MeshRecord r = sentinelRecord();
    EXPECT_EQ(ImportOBJFile(torvtest::tempPath("missing.obj").c_str(), &r), 0);
    expectUntouched(r);
}

// Compares the whole file, so the units line, the blank line between vertices and faces, and the
// digit count are all fixed. Indices go from 0-based to 1-based: {2, 1, 3} is written as "f 3 2
// 4". The float nearest to 0.001 shows its rounding as 0.001000000047.
TEST(ObjExport, ExactTextWithTwelveDigits) {
    const float v[] = {1, 0.5f, -2, 0, 0, 0, 3.25f, -0.125f, 1e-3f, 100, 200, 300};
    const unsigned f[] = {0, 1, 2, 2, 1, 3};
    // The record borrows local const arrays through const_cast, which holds as long as the
    // exporter just reads them. It owns nothing and must not reach freeRecord.
    const MeshRecord r{const_cast<unsigned*>(f), const_cast<float*>(v), nullptr, 2, 4};
    const std::string path = torvtest::tempPath("export.obj");
    ASSERT_EQ(ExportOBJFile(path.c_str(), &r), 1);
    EXPECT_EQ(readFile(path),
              "# The units used in this file are meters.\n"
              "v 1.000000000000 0.500000000000 -2.000000000000\n"
              "v 0.000000000000 0.000000000000 0.000000000000\n"
              "v 3.250000000000 -0.125000000000 0.001000000047\n"
              "v 100.000000000000 200.000000000000 300.000000000000\n"
              "\n"
              "f 1 2 3\n"
              "f 3 2 4\n");
    remove(path.c_str());
}

TEST(ObjExport, ExportThenImportGivesTheSameMesh) {
    const torvtest::Mesh m = torvtest::torus(1.0f, 0.25f, 24, 12);
    MeshRecord r = torvtest::toRecord(m);
    const std::string path = torvtest::tempPath("torus.obj");
    ASSERT_EQ(ExportOBJFile(path.c_str(), &r), 1);
    MeshRecord back{};
    ASSERT_EQ(ImportOBJFile(path.c_str(), &back), 1);
    const torvtest::Mesh b = torvtest::fromRecord(back);
    // Exact comparison: face order, and the corner order that fixes the orientation, must survive
    // the trip.
    EXPECT_EQ(b.f, m.f);
    ASSERT_EQ(b.v.size(), m.v.size());
    // Twelve decimals are off by at most 5e-13. Floats near 1 lie about 1e-7 apart, so there the
    // bound admits nothing but the same float; it gives room just to coordinates so small that
    // twelve decimals cut their digits.
    for (size_t i = 0; i < m.v.size(); ++i) EXPECT_NEAR(b.v[i], m.v[i], 1e-12 + 1e-12 * std::fabs(m.v[i]));
    torvtest::freeRecord(r);
    torvtest::freeRecord(back);
    remove(path.c_str());
}

TEST(ObjFiles, NumbersIgnoreTheProcessLocale) {
    // Has to be in force before both the import and the export. Its destructor restores the old
    // locale even when an ASSERT leaves the test early.
    CommaLocale comma;
    if (!comma.ok()) GTEST_SKIP() << "no locale with a decimal comma could be set up";
    const std::string path = torvtest::tempPath("locale.obj");
    writeFile(path, "v 1 0.5 -2\nv 1.5 0 0\nv 0 2.25 0\nf 1 2 3\n");
    MeshRecord r{};
    ASSERT_EQ(ImportOBJFile(path.c_str(), &r), 1);
    // Parsing by the comma locale would stop at the point and give 0 here. Index 7 below is the y
    // of the third vertex, 3 * 2 + 1.
    EXPECT_EQ(r.vertexTable[1], 0.5f);
    EXPECT_EQ(r.vertexTable[7], 2.25f);
    // Overwrites the input file, which is fine since the record already holds the data. Printing
    // by the locale would write "0,500000000000".
    ASSERT_EQ(ExportOBJFile(path.c_str(), &r), 1);
    EXPECT_NE(readFile(path).find("v 1.000000000000 0.500000000000 -2.000000000000\n"), std::string::npos);
    torvtest::freeRecord(r);
    remove(path.c_str());
}

// --- transforms ---------------------------------------------------------------

MeshRecord pointRecord(std::vector<float>& v) {
    // A record without faces, enough for the transforms, which work on the vertices. It borrows
    // the vector's storage: the vector must outlive it and keep its size, and freeRecord must not
    // be called on it.
    MeshRecord r{};
    r.vertexTable = v.data();
    r.vertexNum = int(v.size() / 3);
    return r;
}

// Each case turns the point (1, 0, 0) by an angle in degrees. The axes of length 2 and 0.001 must
// give the same result as a unit axis, while a negated axis or a negated angle reverses the turn.
TEST(Rotation, QuarterTurnAboutZFollowsTheRightHandRuleWhateverTheAxisLength) {
    struct Case {
        float axis[3];
        float angle;
        float want[3];
    };
    const Case cases[] = {
        {{0, 0, 2}, 90, {0, 1, 0}},
        {{0, 0, 0.001f}, 90, {0, 1, 0}},
        {{0, 0, -1}, 90, {0, -1, 0}},
        {{0, 0, 1}, -90, {0, -1, 0}},
        {{0, 0, 1}, 180, {-1, 0, 0}},
        {{0, 1, 0}, 90, {0, 0, -1}},
        {{5, 0, 0}, 90, {1, 0, 0}},  // a point on the axis stays
    };
    for (const Case& c : cases) {
        // Rotation works in place, so each case needs its own fresh point.
        std::vector<float> v = {1, 0, 0};
        MeshRecord r = pointRecord(v);
        Rotation(&r, c.axis, c.angle);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(v[k], c.want[k], 1e-6) << "axis " << c.axis[0] << "," << c.axis[1] << "," << c.axis[2]
                                               << " angle " << c.angle;
    }
}

TEST(Rotation, ThirdTurnAboutTheDiagonalCyclesTheAxes) {
    std::vector<float> v = {1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4};
    MeshRecord r = pointRecord(v);
    const float axis[3] = {1, 1, 1};
    Rotation(&r, axis, 120);
    // The turn maps (x, y, z) to (z, x, y), so the last point (2, 3, 4) becomes (4, 2, 3).
    const float want[] = {0, 1, 0, 0, 0, 1, 1, 0, 0, 4, 2, 3};
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(v[i], want[i], 4e-6) << i;
}

TEST(Rotation, KeepsDistancesToTheOriginAndLeavesNormals) {
    torvtest::Mesh m = torvtest::sphere(1, 2, 3, 1.5f, 2);
    MeshRecord r = torvtest::toRecord(m);
    std::vector<float> normals(m.faces() * 3, 0.25f);
    // Lends the record a table owned by the vector, filled with a value that any rotation of the
    // normals would change.
    r.faceNormalTable = normals.data();
    const float axis[3] = {0.3f, -2, 0.7f};
    Rotation(&r, axis, 33.3f);
    for (size_t i = 0; i < m.vertices(); ++i) {
        const double before = std::hypot(m.v[3 * i], m.v[3 * i + 1], m.v[3 * i + 2]);
        const double after = std::hypot(r.vertexTable[3 * i], r.vertexTable[3 * i + 1], r.vertexTable[3 * i + 2]);
        EXPECT_NEAR(after, before, 1e-5);
    }
    // Distances alone would also pass for a mirrored mesh; the signed volume would change its
    // sign.
    EXPECT_NEAR(torvtest::signedVolume(torvtest::fromRecord(r)), torvtest::signedVolume(m), 1e-4);
    for (float n : normals) EXPECT_EQ(n, 0.25f);
    // Detach the borrowed table first, or freeRecord would release memory that the vector frees
    // again.
    r.faceNormalTable = nullptr;
    torvtest::freeRecord(r);
}

// Such an axis has no direction, and dividing by its length would turn the coordinates into NaN.
// The comparison is exact, so not even rounding may touch the points.
TEST(Rotation, ZeroLengthAxisLeavesTheMeshUnchanged) {
    std::vector<float> v = {1, 2, 3, -4, 5, 6};
    const std::vector<float> before = v;
    MeshRecord r = pointRecord(v);
    const float axis[3] = {0, 0, 0};
    Rotation(&r, axis, 45);
    EXPECT_EQ(v, before);
}

TEST(Translation, AddsTheOffsetToEveryVertex) {
    std::vector<float> v = {1, 2, 3, -4, 5, 6};
    MeshRecord r = pointRecord(v);
    Translation(&r, 0.5f, -2, 10);
    // These sums have exact float values, for instance 2 - 2 = 0 and -4 + 0.5 = -3.5, so equality
    // needs no tolerance.
    EXPECT_EQ(v, (std::vector<float>{1.5f, 0, 13, -3.5f, 3, 16}));
    r.vertexNum = 0;
    Translation(&r, 1, 1, 1);  // no vertices, nothing to move
    // Had the first vertex been moved despite the zero count, this would be 2.5.
    EXPECT_EQ(v[0], 1.5f);
}

}  // namespace

namespace {

// Carries one mesh through the OBJ text and samples both records with the same settings. The
// solids are compared without tolerance, so the test depends on the text giving back the same
// floats in the same face order.
TEST(ObjFiles, SharedMeshAsObjSamplesExactlyLikeItsStl) {
    const std::string stl = torvtest::meshDir() + "/fandisk.stl";
    MeshRecord fromStl{};
    if (ImportSTLFile(stl.c_str(), &fromStl) == 0) GTEST_SKIP() << "shared mesh " << stl << " is not here";
    const std::string obj = torvtest::tempPath("fandisk.obj");
    ASSERT_EQ(ExportOBJFile(obj.c_str(), &fromStl), 1);
    MeshRecord fromObj{};
    ASSERT_EQ(ImportOBJFile(obj.c_str(), &fromObj), 1);
    remove(obj.c_str());
    ASSERT_EQ(fromObj.faceNum, fromStl.faceNum);
    torvtest::HostSolid h[2];
    const MeshRecord* meshes[2] = {&fromStl, &fromObj};
    for (int i = 0; i < 2; ++i) {
        TORVcudaSolid s{};
        BoundingBox box{};
        testing::internal::CaptureStdout();
        // EXPECT instead of ASSERT, so that a failure still reaches the end of the capture and
        // FreeTORV.
        EXPECT_EQ(TORVSampling(meshes[i], &s, &box, 64), 1);
        testing::internal::GetCapturedStdout();
        // Take the host copy before FreeTORV releases the solid; the comparisons below use the
        // copy.
        h[i] = torvtest::download(s);
        FreeTORV(&s);
    }
    EXPECT_EQ(h[0].res, h[1].res);
    EXPECT_EQ(h[0].gridWidth, h[1].gridWidth);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(h[0].origin[a], h[1].origin[a]);
    for (int d = 0; d < 3; ++d) {
        // Without this, two empty solids would count as equal.
        EXPECT_GT(h[0].depth[d].size(), 0u);
        EXPECT_EQ(h[0].index[d], h[1].index[d]) << "direction " << d;
        EXPECT_EQ(h[0].nx[d], h[1].nx[d]) << "direction " << d;
        EXPECT_EQ(h[0].ny[d], h[1].ny[d]) << "direction " << d;
        EXPECT_EQ(h[0].depth[d], h[1].depth[d]) << "direction " << d;
    }
    torvtest::freeRecord(fromStl);
    torvtest::freeRecord(fromObj);
}

}  // namespace
