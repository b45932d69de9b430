// The file side of the mesh exports. Readers take regular files only, so a
// device or a pipe can neither block nor feed them without end. Writers never
// touch the file they replace until the new one is complete: they write
// ".NAME.PID.part" in NAME's folder (".NAME.PID.k.part" when that exists),
// then rename it over NAME; on any failure the temporary is removed and NAME
// is as it was. The name is part of the interface (torv.h), so a host that
// traps signals can remove it.
#pragma once

#include <cstdio>
#include <string>

#include "torv/torv.h"

namespace torv {

// Opens a regular file for binary reading and gives its size; nullptr after
// an error message "<exportName>: ..." naming the file and why.
FILE* openRegularFile(const char* exportName, const char* fileName, long long& size);

// Reads the whole of a regular file; false after an error message.
bool readRegularFile(const char* exportName, const char* fileName, std::string& bytes);

// Whether a record can be written: faces and vertices present, every corner
// naming a vertex of the table, every written vertex finite (all of them when
// allVertices, else those the faces use). False after an error message naming
// the first fault and the file that was not written.
bool checkMeshForWriting(const char* exportName, const char* fileName, const MeshRecord* mesh, bool allVertices);

// Line number (from 1) of text position `at`; CR LF, LF and a lone CR each end a line.
long lineAt(const char* text, const char* at);

class ReplacingFile {
  public:
    ReplacingFile(const char* exportName, const char* fileName) : export_(exportName), target_(fileName) {}
    ~ReplacingFile();  // removes the temporary unless committed
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // The temporary, open for binary writing; nullptr after an error message.
    FILE* open();
    // Flushes, syncs and closes the temporary and renames it over the
    // target. written=false (a short write) removes it instead. False after
    // an error message.
    bool commit(bool written);

  private:
    void fail(const char* why);
    const char* export_;
    std::string target_, temp_;
    FILE* f_ = nullptr;
    bool committed_ = false;
};

}  // namespace torv
