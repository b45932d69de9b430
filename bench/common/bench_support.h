// Helpers every benchmark uses: quiet library output, resident-set peak,
// the shared meshes, mesh names and records.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// Paths of the shared real meshes (binary STL files), sorted.
inline std::vector<std::string> sharedMeshes() {
    std::vector<std::string> meshes;
    if (DIR* dir = opendir(TORV_MESH_DIR)) {
        while (dirent* e = readdir(dir)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".stl") == 0) meshes.push_back(TORV_MESH_DIR "/" + n);
        }
        closedir(dir);
    }
    std::sort(meshes.begin(), meshes.end());
    return meshes;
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
