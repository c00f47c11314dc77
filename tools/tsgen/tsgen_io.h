#pragma once
// What every tsgen mode shares: the option list, numbers, reading its inputs and writing the
// stream.
#include <cstdio>
#include <string>

#include "tsgen/tsgen.h"

namespace tsgenio {

// Every mode with every option.
void PrintUsage(FILE* to);
// True when an argument asks for the option list.
bool WantsHelp(int argc, char** argv);
// "tsgen: WHY" and where the option list is; the exit status of a usage error.
int UsageError(const std::string& why);
// Exits with a usage error naming the option when a value is missing or out of range.
void NeedValue(bool ok, const std::string& option);

bool Number(const char* text, unsigned long max, unsigned long* out);

// The bytes of a regular file; false with "PATH: reason" in *error (missing, a directory,
// unreadable).
bool ReadFile(const std::string& path, tsgen::Bytes* out, std::string* error);
// True for a directory; false with "PATH: reason" in *error.
bool IsDirectory(const std::string& path, std::string* error);
// Writes the stream to PATH, making the missing folders above it; the exit status (0, or 1 after
// printing why).
int WriteOutput(const char* path, const tsgen::Bytes& stream);

}  // namespace tsgenio
