// Helpers every benchmark uses: quiet library output, resident-set peak,
// mesh names and records.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "torv/torv.h"

namespace torvbench {

// The library prints its collection lines on stdout; they are kept out of the figures.
struct QuietStdout {
    int saved;
    QuietStdout() {
        fflush(stdout);
        saved = dup(1);
        FILE* null = fopen("/dev/null", "w");
        dup2(fileno(null), 1);
        fclose(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// Peak resident set of the process so far, MiB.
inline double maxRssMB() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

// A mesh file's name without folder and extension.
inline std::string meshName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = b.rfind('.');
    return dot == std::string::npos ? b : b.substr(0, dot);
}

// Releases the tables the library made for a mesh record and clears it.
inline void freeMesh(MeshRecord& m) {
    free(m.faceTable);
    free(m.vertexTable);
    free(m.faceNormalTable);
    m = MeshRecord{};
}

}  // namespace torvbench
