/*
 * Parses one integer per call, byte by byte, keeping its place only in the stream itself; value is
 * written only when kNumber is returned.
 */
#include "client/number_reader.h"

#include <limits>

namespace number_reader {
namespace {

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

void drop_rest_of_line(std::FILE* in, int c)
{
    // c has already been read, so for a lone "-" and its line feed nothing more is taken and the
    // next line stays whole.
    while (c != '\n' && c != EOF) {
        c = std::getc(in);
    }
}

}  // namespace

ReadResult read_number(std::FILE* in, std::int32_t& value)
{
    int c = std::getc(in);
    while (is_space(c)) {
        c = std::getc(in);
    }
    if (c == EOF) {
        return ReadResult::kEndOfInput;
    }

    const bool negative = c == '-';
    if (c == '-' || c == '+') {
        c = std::getc(in);
    }
    // A sign must touch its digits: "- 5" ends here, and the 5 goes with its line.
    if (!is_digit(c)) {
        drop_rest_of_line(in, c);
        return ReadResult::kNotANumber;
    }

    // Accumulate the magnitude in 64 bits and stop growing it once it is past
    // the 32-bit range, so that any number of digits is taken without overflow.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    while (is_digit(c)) {
        // Growth starts from at most 2147483648, so magnitude never passes 21474836489; further
        // digits are still consumed, or they would be read as another number.
        if (magnitude <= kLimit) {
            magnitude = magnitude * 10 + (c - '0');
        }
        c = std::getc(in);
    }
    if (c != EOF) {
        // After "12abc" gives 12, the next call starts at the a and returns kNotANumber.
        std::ungetc(c, in);
    }

    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > std::numeric_limits<std::int32_t>::max()) {
        value = std::numeric_limits<std::int32_t>::max();
    } else if (signedValue < std::numeric_limits<std::int32_t>::min()) {
        value = std::numeric_limits<std::int32_t>::min();
    } else {
        value = static_cast<std::int32_t>(signedValue);
    }
    return ReadResult::kNumber;
}

}  // namespace number_reader
