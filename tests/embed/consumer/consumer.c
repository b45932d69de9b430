/* A host program in plain C99 that uses only the installed interface: it
 * samples a cube through the library, contours it and checks the enclosed
 * volume, and that a refused call reports itself. Exit code 0 when all hold. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <torv/torv.h>

static double signedVolume(const MeshRecord* m)
{
    double sum = 0.0;
    int i;
    for (i = 0; i < m->faceNum; ++i) {
        const float* a = m->vertexTable + 3 * m->faceTable[3 * i];
        const float* b = m->vertexTable + 3 * m->faceTable[3 * i + 1];
        const float* c = m->vertexTable + 3 * m->faceTable[3 * i + 2];
        sum += a[0] * ((double)b[1] * c[2] - (double)b[2] * c[1]) - a[1] * ((double)b[0] * c[2] - (double)b[2] * c[0]) +
               a[2] * ((double)b[0] * c[1] - (double)b[1] * c[0]);
    }
    return sum / 6.0;
}

int main(void)
{
    /* The unit cube [0,1]^3, outward-oriented. */
    float vertices[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1};
    unsigned int faces[] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                            2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    MeshRecord cube;
    MeshRecord out;
    TORVcudaSolid solid;
    BoundingBox box;
    double volume;

    if (strcmp(TORVVersion(), TORV_VERSION_STRING) != 0) {
        fprintf(stderr, "library %s, header %s\n", TORVVersion(), TORV_VERSION_STRING);
        return 1;
    }
    cube.faceTable = faces;
    cube.vertexTable = vertices;
    cube.faceNormalTable = NULL;
    cube.faceNum = 12;
    cube.vertexNum = 8;
    memset(&solid, 0, sizeof solid);
    memset(&box, 0, sizeof box);
    memset(&out, 0, sizeof out);
    if (TORVSampling(&cube, &solid, &box, 48) != 1) {
        fprintf(stderr, "sampling failed: %s\n", TORVLastError());
        return 1;
    }
    if (TORVContouring(&solid, &out, 48, 0) != 0 || out.faceNum <= 0) {
        fprintf(stderr, "contouring failed: %s\n", TORVLastError());
        return 1;
    }
    volume = signedVolume(&out);
    free(out.faceTable);
    free(out.vertexTable);
    free(out.faceNormalTable);
    FreeTORV(&solid);
    if (fabs(volume - 1.0) > 0.05) {
        fprintf(stderr, "contoured cube encloses %g, not 1\n", volume);
        return 1;
    }
    /* A refused call reports itself and leaves the caller's record as it was. */
    memset(&out, 0, sizeof out);
    if (TORVContouring(NULL, &out, 16, 0) == 0 || TORVLastError()[0] == '\0' || out.faceTable != NULL) {
        fprintf(stderr, "contouring without a solid was not refused\n");
        return 1;
    }
    printf("TORVDLL %s: contoured cube volume %.4f\n", TORVVersion(), volume);
    return 0;
}
