/* The public header on its own, compiled as C and as C++. */
#include <torv/torv.h>

int main(void) { return sizeof(TORVcudaSolid) == 128 ? 0 : 1; }
