/* Opens a headless OpenGL context (EGL: a GPU of the device platform, NVIDIA
 * first, else the surfaceless platform; compatibility profile) and makes it
 * current on the calling thread. Not part of the
 * library: the command-line program, the tests and the benchmarks use it. */
#ifndef TORV_GLCONTEXT_H
#define TORV_GLCONTEXT_H
#ifdef __cplusplus
extern "C" {
#endif
/* Returns 1 when a context is current; otherwise 0 and a message in error. */
int torvglOpen(char* error, int errorSize);
/* Releases the context opened by torvglOpen (none current afterwards). */
void torvglClose(void);
#ifdef __cplusplus
}
#endif
#endif
