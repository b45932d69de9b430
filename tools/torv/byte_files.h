// Whole files as bytes: plain, gzip-compressed (zlib) or standard input and
// output ("-"), written under a temporary name and renamed when complete.
#pragma once

#include <string>

namespace torvcli {

bool isGzip(const std::string& bytes);
// Throws a bad-input failure naming `name` when the data is not whole gzip.
std::string gunzip(const std::string& bytes, const std::string& name);
std::string gzip(const std::string& bytes);

// The bytes of a regular file, or of standard input for "-"; throws a
// bad-input failure with the reason.
std::string readBytes(const std::string& path);
// The first n bytes of a regular file (fewer when it is shorter), with the
// same checks and reasons as readBytes.
std::string readHead(const std::string& path, size_t n);
// Standard output for "-"; otherwise ".NAME.PID.part" in NAME's folder (the
// folder of the file a link names), renamed over NAME when complete and
// removed should the write fail or a signal end the process.
void writeBytes(const std::string& path, const std::string& bytes);

// The temporary name writeBytes (and the library's writers) use for `path`.
std::string temporaryFor(const std::string& path);

}  // namespace torvcli
