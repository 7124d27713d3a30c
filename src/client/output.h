// The client's writes to standard output. stdio keeps only an error flag, not
// why a write failed, so the reason of the first failure is kept here for the
// message the client ends with.
#pragma once

#include <cstdio>
#include <string_view>

namespace output {

// Writes bytes to out (buffered as out is).
void write(std::FILE* out, std::string_view bytes);

// Writes text and a line feed.
void write_line(std::FILE* out, std::string_view text);

// Flushes out; false when anything written to it was lost, with the reason in
// failure_text.
bool flush(std::FILE* out);

// Whether a write to out has failed, without flushing it.
bool failed(std::FILE* out);

// Why the first failed write failed.
const char* failure_text();

}  // namespace output
