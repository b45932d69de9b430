// The library's exports as torv sees them. The processing exports are
// declared weak, so that one torv binary runs against any build of TORVDLL
// and names the export a subcommand needs when that build lacks it.
#pragma once

#include "torv/torv.h"

#if defined(__GNUC__) && !defined(_WIN32)
#pragma weak TORVSampling
#pragma weak TORVContouring
#pragma weak TORVBoolean
#pragma weak TORVBoolean2
#pragma weak TORVOffsetting
#pragma weak TORVOffsettingWithoutNormal
#pragma weak TORVSuccessiveOffsettingBySpatialHashing
#define TORV_CLI_HAS_EXPORT(fn) (&(fn) != nullptr)
#else
#define TORV_CLI_HAS_EXPORT(fn) true
#endif
