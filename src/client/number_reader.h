// Reads the operator's decimal numbers from a byte stream, the way the menu
// takes them: one stream of integers, not line by line.
#pragma once

#include <cstdint>
#include <cstdio>

namespace number_reader {

enum class ReadResult {
    kNumber,      // value holds the number read
    kNotANumber,  // no number where one was expected; the rest of that line was dropped
    kEndOfInput,  // end of input (or a read error) before any number began
};

// Skips leading white space (line feeds included), then takes an optional
// sign and decimal digits, stopping at the first byte that is not a digit and
// leaving it unread. A number beyond the range of a signed 32-bit integer is
// clamped to INT32_MIN or INT32_MAX, which every caller treats as out of
// range. When no digit follows, the rest of the input line, up to and
// including its line feed, is dropped.
ReadResult read_number(std::FILE* in, std::int32_t& value);

}  // namespace number_reader
