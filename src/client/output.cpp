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

void write(std::FILE* out, std::string_view bytes)
{
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
        note_failure();
    }
}

void write_line(std::FILE* out, std::string_view text)
{
    write(out, text);
    if (std::fputc('\n', out) == EOF) {
        note_failure();
    }
}

bool flush(std::FILE* out)
{
    errno = 0;
    if (std::fflush(out) != 0) {
        note_failure();
    }
    return std::ferror(out) == 0 && firstErrno == 0;
}

bool failed(std::FILE* out)
{
    return std::ferror(out) != 0 || firstErrno != 0;
}

const char* failure_text()
{
    return std::strerror(firstErrno != 0 ? firstErrno : EIO);
}

}  // namespace output
