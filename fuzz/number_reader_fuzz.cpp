// Any byte stream through the console number reader: it comes to an end, and
// every result matches strtol-style reading of the same bytes, clamped to 32
// bits as the client clamps numbers, with the rest of the line dropped after
// text that is not a number.
#include "client/number_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

using number_reader::ReadResult;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The reference reads a NUL-terminated copy, so that strtol stops at its end.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string buffer = bytes;
    // A stream of exactly the input's bytes: reading past them is impossible.
    std::FILE* in = fmemopen(buffer.data(), buffer.size(), "r");
    if (in == nullptr) {
        std::abort();
    }

    std::size_t at = 0;  // where the reference stands in bytes
    for (std::size_t reads = 0;; ++reads) {
        if (reads > size + 1) {
            std::abort();  // more results than the input can hold: the reader spins
        }
        while (at < size && std::isspace(static_cast<unsigned char>(bytes[at])) != 0) {
            ++at;
        }
        std::int32_t value = 0;
        const ReadResult result = number_reader::read_number(in, value);
        if (at == size) {
            if (result != ReadResult::kEndOfInput) {
                std::abort();
            }
            break;
        }
        char* end = nullptr;
        errno = 0;
        const long expected = std::strtol(bytes.c_str() + at, &end, 10);
        const auto taken = static_cast<std::size_t>(end - (bytes.c_str() + at));
        if (taken == 0) {
            if (result != ReadResult::kNotANumber) {
                std::abort();
            }
            const std::size_t lineEnd = bytes.find('\n', at);
            at = lineEnd == std::string::npos ? size : lineEnd + 1;
            continue;
        }
        const long clamped = expected > std::numeric_limits<std::int32_t>::max()
                                 ? std::numeric_limits<std::int32_t>::max()
                             : expected < std::numeric_limits<std::int32_t>::min()
                                 ? std::numeric_limits<std::int32_t>::min()
                                 : expected;
        if (result != ReadResult::kNumber || value != clamped) {
            std::abort();
        }
        at += taken;
    }
    std::fclose(in);
    return 0;
}
