// Placeholder until the OpenGL sampling path lands.
#include <cstdio>

#include "sampling/sampling_collect.h"

namespace torv {

int samplingThroughOpenGL(const MeshRecord*, TORVcudaSolid*, const BoundingBox&) {
    printf("OpenGL sampling path is not available\n");
    return 0;
}

}  // namespace torv
