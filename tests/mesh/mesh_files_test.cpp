// What the STL and OBJ exports share: writers that replace a file only with a
// complete one, readers that take regular files only, argument checks of the
// file and transform exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/meshes.h"
#include "mesh/mesh_test_util.h"
#include "torv/torv.h"

using namespace meshtest;

namespace {

// Puts the STL and OBJ functions through the same cases by way of a small table of function
// pointers, working in scratch folders. A case arranges the disk or the record, makes the call
// with standard output captured, then compares the return value, the message and what is left
// behind. Writers return 1 for success and readers a positive number; both return 0 for a refusal.
// The last test gives bad arguments to the in-memory transforms, which return nothing, so their
// message and the unchanged vertices are the evidence.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Keeps a format's writer and reader together so that a test body can loop over both formats and
// read back what it wrote.
struct Format {
    const char* ext;
    int (*write)(const char*, const MeshRecord*);
    int (*read)(const char*, MeshRecord*);
};
const Format kSTL{"stl", ExportSTLFile, ImportSTLFile};
const Format kOBJ{"obj", ExportOBJFile, ImportOBJFile};

// Runs f with the library's messages captured; returns them.
template <class F>
std::string said(F f) {
    // Relies on no message handler being set, since the texts then go to standard output.
    // GoogleTest allows one capture at a time, so calls of this helper must not be nested.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// ---- writers: the old file survives every refusal and failure ---------------------

struct ExportCase {
    // Becomes both the test's suffix and part of the folder name, so it must be unique and made of
    // letters, digits and underscores.
    const char* name;
    std::vector<float> v;
    std::vector<unsigned> f;
    int faceNum, vertexNum;  // as stored in the record (may disagree with the tables)
    int stl, obj;            // result per format
    std::string message;     // part of the message of a refusal
    // Each flag passes null in place of that argument. The table below fills these by position, so
    // reordering them would silently change which argument a case removes.
    bool nullMesh = false, nullFileName = false, nullFaceTable = false;
    // Selects the setup too: "out" gets an old file, "sub" becomes a folder, and another value is
    // left uncreated.
    std::string target = "out";  // file name in the folder, before the extension
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExportCase; failures then show the name and not a dump of bytes.
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

// One triangle as x, y, z triples. It must be defined before the case table, which copies it
// during start-up in order of definition.
const std::vector<float> kTri = {0, 0, 0, 1, 0, 0, 0, 1, 0};

// Indices are unsigned on purpose. The corner 0xFFFFFFFF is 4294967295, but read as a signed int
// it would be -1 and pass a plain "less than 3 vertices" test. In the two-face case face 0 is
// valid and face 1 names vertex 7, so checking the first face alone would not be enough.
const ExportCase kExportCases[] = {
    {"no_faces", kTri, {}, 0, 3, 0, 0, "the mesh has no faces"},
    {"negative_face_count", kTri, {0, 1, 2}, -5, 3, 0, 0, "the mesh has no faces"},
    {"no_vertices", {}, {0, 0, 0}, 1, 0, 0, 0, "the mesh has no vertices"},
    {"second_face_names_a_missing_vertex", kTri, {0, 1, 2, 0, 1, 7}, 2, 3, 0, 0,
     "face 1 (from 0) names vertex 7, but the mesh has 3 vertices"},
    {"corner_index_of_all_ones", kTri, {0, 0xFFFFFFFFu, 2}, 1, 3, 0, 0, "names vertex 4294967295"},
    {"nan_corner", {0, 0, 0, kNaN, 0, 0, 0, 1, 0}, {0, 1, 2}, 1, 3, 0, 0, "not a finite point"},
    {"infinite_corner", {0, 0, 0, 1, 0, 0, 0, -kInf, 0}, {0, 1, 2}, 1, 3, 0, 0, "not a finite point"},
    // STL writes only the corners of faces; OBJ writes every vertex.
    {"nan_vertex_no_face_uses", {0, 0, 0, 1, 0, 0, 0, 1, 0, kNaN, 0, 0}, {0, 1, 2}, 1, 4, 1, 0,
     "vertex 3 (from 0) is not a finite point"},
    {"no_face_table", kTri, {}, 1, 3, 0, 0, "no face table", false, false, true},
    {"no_mesh_record", kTri, {0, 1, 2}, 1, 3, 0, 0, "no mesh record given", true},
    {"no_file_name", kTri, {0, 1, 2}, 1, 3, 0, 0, "no file name given", false, true},
    {"folder_that_does_not_exist", kTri, {0, 1, 2}, 1, 3, 0, 0, "No such file or directory", false, false, false,
     "missing/out"},
    {"target_is_a_folder", kTri, {0, 1, 2}, 1, 3, 0, 0, "it is a folder", false, false, false, "sub"},
};

class ExportRefused : public testing::TestWithParam<ExportCase> {};

TEST_P(ExportRefused, LeavesTheOldFileAndNoTemporary) {
    const ExportCase& c = GetParam();
    for (const Format& fmt : {kSTL, kOBJ}) {
        Folder dir(std::string("export_") + c.name);
        const std::string target = dir / (c.target + "." + fmt.ext);
        if (c.target == "sub") mkdir(target.c_str(), 0755);
        else if (c.target == "out") writeFile(target, "old contents");
        // Taken after the setup, so the later comparison exposes a leftover temporary as well as a
        // vanished target.
        const std::set<std::string> before = dir.entries();
        // The counts come from the case and not from the tables' sizes, which lets a record claim
        // -5 faces or have one face and no table. The casts are needed because the record's
        // pointers are not const, although the writers take it as const.
        MeshRecord r{c.nullFaceTable ? nullptr : const_cast<unsigned*>(c.f.data()), const_cast<float*>(c.v.data()),
                     nullptr, c.faceNum, c.vertexNum};
        int result = -1;
        const std::string text = said([&] {
            result = fmt.write(c.nullFileName ? nullptr : target.c_str(), c.nullMesh ? nullptr : &r);
        });
        // The expected results differ for one case, the non-finite vertex that no face uses: STL
        // succeeds and OBJ refuses.
        const int want = fmt.write == ExportSTLFile ? c.stl : c.obj;
        EXPECT_EQ(result, want) << fmt.ext;
        // A success replaces the old file, so the checks for an untouched folder do not apply;
        // reading the result back proves it complete enough to load.
        if (want == 1) {
            MeshRecord back{};
            EXPECT_GT(fmt.read(target.c_str(), &back), 0) << fmt.ext;
            torvtest::freeRecord(back);
            continue;
        }
        EXPECT_NE(text.find(c.message), std::string::npos) << fmt.ext << ": " << text;
        EXPECT_NE(std::string(TORVLastError()).find(c.message), std::string::npos) << fmt.ext;
        if (c.target == "out") EXPECT_EQ(readFile(target), "old contents") << fmt.ext;
        EXPECT_EQ(dir.entries(), before) << fmt.ext;  // no temporary left behind
    }
}

INSTANTIATE_TEST_SUITE_P(Records, ExportRefused, testing::ValuesIn(kExportCases),
                         [](const testing::TestParamInfo<ExportCase>& i) { return std::string(i.param.name); });

TEST(ExportFailure, AFullDiskLeavesTheOldFileAndNoTemporary) {
    const torvtest::Mesh m = torvtest::sphere(0, 0, 0, 1, 2);  // 320 faces: 16 kB of STL, more of OBJ
    MeshRecord r = torvtest::toRecord(m);
    for (const Format& fmt : {kSTL, kOBJ}) {
        Folder dir(std::string("full_") + fmt.ext);
        const std::string target = dir / (std::string("out.") + fmt.ext);
        writeFile(target, "old contents");
        int result = -1;
        std::string text;
        {
            // The limit of 4096 bytes lies well below the output: binary STL takes 84 + 320 * 50 =
            // 16084 bytes. Writing thus starts normally and fails midway, when a partial file
            // already exists. The inner block ends the limit's lifetime before the checks and the
            // next format's setup.
            FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.ok());
            text = said([&] { result = fmt.write(target.c_str(), &r); });
        }
        EXPECT_EQ(result, 0) << fmt.ext;
        EXPECT_NE(text.find("File too large"), std::string::npos) << text;
        EXPECT_NE(text.find("the file was left as it was"), std::string::npos) << text;
        EXPECT_EQ(readFile(target), "old contents");
        EXPECT_EQ(dir.entries(), std::set<std::string>{std::string("out.") + fmt.ext});
    }
    torvtest::freeRecord(r);
}

TEST(ExportSuccess, ReplacesTheFileKeepingItsPermissionsAndItsLinks) {
    const torvtest::Mesh m = torvtest::box(0, 0, 0, 1, 2, 3);
    MeshRecord r = torvtest::toRecord(m);
    for (const Format& fmt : {kSTL, kOBJ}) {
        Folder dir(std::string("replace_") + fmt.ext);
        const std::string name = std::string("real.") + fmt.ext, link = std::string("link.") + fmt.ext;
        const std::string target = dir / name;
        writeFile(target, "old contents");
        // These permissions differ from the 0644 a new file gets under the common umask 022, so
        // finding them afterwards shows they were carried over.
        chmod(target.c_str(), 0640);
        // The link holds a bare file name, which resolves relative to the link's own folder.
        ASSERT_EQ(symlink(name.c_str(), (dir / link).c_str()), 0);
        ASSERT_EQ(fmt.write((dir / link).c_str(), &r), 1);
        struct stat st;
        // lstat looks at the link itself and stat follows it. Both are needed: one shows that the
        // link survived, the other that the real file kept its mode.
        ASSERT_EQ(lstat((dir / link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        MeshRecord back{};
        EXPECT_GT(fmt.read(target.c_str(), &back), 0);
        EXPECT_EQ(back.faceNum, int(m.faces()));
        torvtest::freeRecord(back);
        EXPECT_EQ(dir.entries(), (std::set<std::string>{name, link}));
    }
    torvtest::freeRecord(r);
}

TEST(ExportFailure, AFileTheCallerMayNotWriteIsNotReplaced) {
    // Root bypasses permission bits, so the refusal tested here could not occur.
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    const torvtest::Mesh m = torvtest::box(0, 0, 0, 1, 1, 1);
    MeshRecord r = torvtest::toRecord(m);
    for (const Format& fmt : {kSTL, kOBJ}) {
        Folder dir(std::string("readonly_") + fmt.ext);
        const std::string target = dir / (std::string("out.") + fmt.ext);
        writeFile(target, "old contents");
        // Renaming over a file needs write permission on its folder, not on the file. A writer
        // that replaces files that way must check the target itself, or this read-only file would
        // be lost.
        chmod(target.c_str(), 0444);
        const std::string text = said([&] { EXPECT_EQ(fmt.write(target.c_str(), &r), 0); });
        EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
        EXPECT_EQ(readFile(target), "old contents");
        EXPECT_EQ(dir.entries(), std::set<std::string>{std::string("out.") + fmt.ext});
    }
    torvtest::freeRecord(r);
}

// ---- readers: regular files only, every pointer checked -----------------------------

TEST(Import, TakesRegularFilesOnlyAndChecksItsArguments) {
    Folder dir("import_kinds");
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    mkdir((dir / "folder").c_str(), 0755);
    struct Case {
        std::string file;
        bool nullMesh;
        std::string message;
    };
    // The last case combines a missing file with a null record and expects the message about the
    // record, which fixes the order: arguments are checked before the file is opened.
    const Case cases[] = {
        {"/dev/zero", false, "is a device, not a regular file"},  // would never end
        {fifo, false, "is a pipe, not a regular file"},            // would block the opening
        {dir / "folder", false, "is a folder, not a regular file"},
        {dir / "missing", false, "No such file or directory"},
        {"", false, "No such file or directory"},
        {dir / "missing", true, "no mesh record given"},
    };
    for (const Format& fmt : {kSTL, kOBJ}) {
        for (const Case& c : cases) {
            // A fresh record with known contents for each case. A reader that cleared or partly
            // filled it before finding the fault would be caught by expectUntouched.
            MeshRecord r = sentinelRecord();
            int result = -1;
            const std::string text = said([&] { result = fmt.read(c.file.c_str(), c.nullMesh ? nullptr : &r); });
            EXPECT_EQ(result, 0) << fmt.ext << " " << c.file;
            EXPECT_NE(text.find(c.message), std::string::npos) << fmt.ext << " " << c.file << ": " << text;
            expectUntouched(r);
        }
        MeshRecord r = sentinelRecord();
        const std::string text = said([&] { EXPECT_EQ(fmt.read(nullptr, &r), 0); });
        EXPECT_NE(text.find("no file name given"), std::string::npos) << text;
        expectUntouched(r);
    }
}

// ---- transforms: a refusal is a message and an unchanged mesh ---------------------------

TEST(Transforms, RefuseWhatIsMissingOrNotFiniteAndLeaveTheMesh) {
    // Three vertices, the last with x = 3e38, close to float's maximum of about 3.4e38. Moving by
    // 1e38 would give 4e38 and overflow at vertex 2, while vertices 0 and 1 could move. Finding
    // them unchanged shows that the whole result is checked before anything is stored.
    const std::vector<float> start = {1, 2, 3, -4, 5, 6, 3e38f, 0, 0};
    const float zAxis[3] = {0, 0, 1}, zero[3] = {0, 0, 0}, nanAxis[3] = {0, kNaN, 1}, infAxis[3] = {kInf, 0, 0};
    struct Case {
        const char* name;
        bool rotate;
        const float* axis;
        // A rotation uses a alone; its b and c are fillers.
        float a, b, c;  // angle, or the offset
        bool nullMesh, nullTable;
        int vertexNum;
        std::string message;
    };
    const Case cases[] = {
        {"rotation_no_mesh", true, zAxis, 90, 0, 0, true, false, 3, "no mesh record given"},
        {"rotation_no_axis", true, nullptr, 90, 0, 0, false, false, 3, "no axis given"},
        {"rotation_no_vertex_table", true, zAxis, 90, 0, 0, false, true, 3, "no vertex table"},
        {"rotation_negative_count", true, zAxis, 90, 0, 0, false, false, -1, "is negative"},
        {"rotation_nan_angle", true, zAxis, kNaN, 0, 0, false, false, 3, "is not finite"},
        {"rotation_infinite_angle", true, zAxis, -kInf, 0, 0, false, false, 3, "is not finite"},
        {"rotation_nan_axis", true, nanAxis, 90, 0, 0, false, false, 3, "is not finite"},
        {"rotation_infinite_axis", true, infAxis, 90, 0, 0, false, false, 3, "is not finite"},
        {"rotation_zero_axis", true, zero, 90, 0, 0, false, false, 3, "zero length"},
        {"translation_no_mesh", false, nullptr, 1, 1, 1, true, false, 3, "no mesh record given"},
        {"translation_no_vertex_table", false, nullptr, 1, 1, 1, false, true, 3, "no vertex table"},
        {"translation_nan", false, nullptr, 0, kNaN, 0, false, false, 3, "is not finite"},
        {"translation_infinite", false, nullptr, 0, 0, kInf, false, false, 3, "is not finite"},
        {"translation_overflow", false, nullptr, 1e38f, 0, 0, false, false, 3,
         "vertex 2 (from 0) would not be a finite point"},
    };
    for (const Case& c : cases) {
        // The call may modify the vertices, so each case works on its own copy and start remains
        // the reference.
        std::vector<float> v = start;
        MeshRecord r{};
        r.vertexTable = c.nullTable ? nullptr : v.data();
        r.vertexNum = c.vertexNum;
        const std::string text = said([&] {
            if (c.rotate) Rotation(c.nullMesh ? nullptr : &r, c.axis, c.a);
            else Translation(c.nullMesh ? nullptr : &r, c.a, c.b, c.c);
        });
        EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(0, memcmp(v.data(), start.data(), start.size() * sizeof(float))) << c.name;
    }
    // A rotation whose result leaves float's range moves nothing either.
    std::vector<float> v = {3e38f, 3e38f, 0, 1, 0, 0};
    // Turning (3e38, 3e38) by 45 degrees makes one coordinate about 2 * 3e38 * 0.707 = 4.24e38,
    // past the range. The second vertex, (1, 0, 0), would rotate without trouble, but must stay
    // where it was too.
    const std::vector<float> before = v;
    // Two vertices and no faces are enough, as the rotation is expected to get as far as computing
    // points without a face table.
    MeshRecord r{nullptr, v.data(), nullptr, 0, 2};
    const std::string text = said([&] { Rotation(&r, zAxis, 45); });  // x and y of the first add up past 3.4e38
    EXPECT_NE(text.find("vertex 0 (from 0) would not be a finite point"), std::string::npos) << text;
    EXPECT_EQ(v, before);
}

}  // namespace
