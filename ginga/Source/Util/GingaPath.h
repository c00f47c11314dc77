#pragma once
// One resolver for every path a document names: relative paths are taken against the naming
// document's directory, the result must stay inside the content root.
#include <stddef.h>

enum {
    GINGA_PATH_OK = 0,
    GINGA_PATH_INVALID = -1,   // null, empty, NUL inside, or too long
    GINGA_PATH_OUTSIDE = -2,   // leaves the content root
};

// Lexical normalisation of an absolute path: collapses "//", "." and "..". Returns 0 or -1.
int GingaPath_Normalize(const char* path, char* out, size_t outSize);
// Makes `path` absolute (against the working directory) and normalises it.
int GingaPath_Absolute(const char* path, char* out, size_t outSize);
// Directory part of a path, without trailing separator ("." for a bare name).
int GingaPath_DirName(const char* path, char* out, size_t outSize);
// Resolves uri[0..uriLength) against baseDir (working directory when null) inside root
// (baseDir when null). An existing file is checked again after realpath, so a symbolic link
// cannot lead out of the root; the resolved path goes to out.
int GingaPath_Resolve(const char* root, const char* baseDir, const char* uri, size_t uriLength, char* out,
                      size_t outSize);
// The rule a resolve result other than GINGA_PATH_OK broke, for a refusal's trace.
const char* GingaPath_Refusal(int result);
