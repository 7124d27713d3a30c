#include "client/output.h"

#include <cerrno>
#include <cstring>

namespace output {
namespace {

int firstErrno = 0;

void note_failure()
{
    if (firstErrno == 0) {
        firstErrno = errno != 0 ? errno : EIO;
    }
}

}  // namespace

// Only the main thread writes to the client's streams (libzmq's threads
// never do), so the writes take no stream lock.
void write(std::FILE* out, std::string_view bytes)
{
    errno = 0;
    if (fwrite_unlocked(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
        note_failure();
    }
}

void write_line(std::FILE* out, std::string_view text)
{
    write(out, text);
    if (fputc_unlocked('\n', out) == EOF) {
        note_failure();
    }
}

bool flush(std::FILE* out)
{
    errno = 0;
    if (fflush_unlocked(out) != 0) {
        note_failure();
    }
    return ferror_unlocked(out) == 0 && firstErrno == 0;
}

bool failed(std::FILE* out)
{
    return ferror_unlocked(out) != 0 || firstErrno != 0;
}

const char* failure_text()
{
    return std::strerror(firstErrno != 0 ? firstErrno : EIO);
}

}  // namespace output
