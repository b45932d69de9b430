// Helpers of the mesh-file tests: raw file contents, a record filled with
// sentinels to show that a failed read leaves it untouched, and a locale with a
// decimal comma.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/meshes.h"
#include "torv/torv.h"

namespace meshtest {

inline void writeFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

inline std::string readFile(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

inline MeshRecord sentinelRecord() {
    MeshRecord r;
    r.faceTable = reinterpret_cast<unsigned*>(0x1111);
    r.vertexTable = reinterpret_cast<float*>(0x2222);
    r.faceNormalTable = reinterpret_cast<float*>(0x3333);
    r.faceNum = -77;
    r.vertexNum = -88;
    return r;
}

inline void expectUntouched(const MeshRecord& r) {
    const MeshRecord s = sentinelRecord();
    EXPECT_EQ(r.faceTable, s.faceTable);
    EXPECT_EQ(r.vertexTable, s.vertexTable);
    EXPECT_EQ(r.faceNormalTable, s.faceNormalTable);
    EXPECT_EQ(r.faceNum, s.faceNum);
    EXPECT_EQ(r.vertexNum, s.vertexNum);
}

// A fresh empty folder for one test, removed with what it holds.
class Folder {
public:
    explicit Folder(const std::string& name) : path_(torvtest::tempPath(name)) {
        system(("rm -rf '" + path_ + "'").c_str());
        mkdir(path_.c_str(), 0755);
    }
    ~Folder() { system(("rm -rf '" + path_ + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }
    // Names of what the folder holds.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
            closedir(d);
        }
        return names;
    }

private:
    std::string path_;
};

// Lowers the file-size limit of the process for the life of the object, with
// SIGXFSZ ignored, so writes past it fail with EFBIG as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
    bool ok_ = false;
};

// Switches LC_NUMERIC to a locale whose decimal separator is a comma, for the
// life of the object. When the system has none installed, one is built once
// with localedef into a shared temporary folder. ok() is false when neither works.
class CommaLocale {
public:
    CommaLocale() {
        const char* previous = setlocale(LC_NUMERIC, nullptr);
        previous_ = previous ? previous : "C";
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
            if (setlocale(LC_NUMERIC, name)) {
                ok_ = true;
                return;
            }
        }
        const std::string dir = "/tmp/torv_test_locales_" + std::to_string(getuid());
        const std::string target = dir + "/de_DE.UTF-8";
        struct stat st;
        if (stat(target.c_str(), &st) != 0) {
            // Build into a private folder and rename, so concurrent tests never see half a locale.
            mkdir(dir.c_str(), 0755);
            const std::string scratch = dir + "/build." + std::to_string(getpid());
            const std::string cmd = "localedef -i de_DE -f UTF-8 --no-archive " + scratch +
                                    " >/dev/null 2>&1";
            if (system(cmd.c_str()) == 0) {
                if (rename(scratch.c_str(), target.c_str()) != 0) {
                    system(("rm -rf " + scratch).c_str());
                }
            }
        }
        setenv("LOCPATH", dir.c_str(), 1);
        ok_ = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        unsetenv("LOCPATH");
    }
    ~CommaLocale() { setlocale(LC_NUMERIC, previous_.c_str()); }
    bool ok() const {
        char buf[16];
        snprintf(buf, sizeof(buf), "%.1f", 1.5);
        return ok_ && std::string(buf) == "1,5";
    }

private:
    bool ok_ = false;
    std::string previous_;
};

}  // namespace meshtest
