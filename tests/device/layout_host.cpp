// The layout checks as the host compiler sees the records (the suites are
// nvcc's in the CUDA build).
#include "device/layout_checks.h"
