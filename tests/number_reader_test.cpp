// The console number reader over whole input streams.
#include "client/number_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using number_reader::ReadResult;

namespace {

// Reads input to its end and spells each result: a number, "?" for not a
// number, and "." for the end.
std::vector<std::string> read_all(const std::string& input)
{
    std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    std::vector<std::string> results;
    if (in == nullptr) {
        ADD_FAILURE() << "fmemopen failed";
        return results;
    }
    for (;;) {
        std::int32_t value = -12345;
        const ReadResult result = number_reader::read_number(in, value);
        if (result == ReadResult::kEndOfInput) {
            results.emplace_back(".");
            break;
        }
        results.push_back(result == ReadResult::kNumber ? std::to_string(value) : "?");
        if (results.size() > input.size() + 1) {
            ADD_FAILURE() << "the reader does not come to an end";
            break;
        }
    }
    std::fclose(in);
    return results;
}

TEST(NumberReader, ReadsTheStreamAsTheMenuTakesIt)
{
    const struct {
        const char* input;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {"."}},
        {"6\n7\n", {"6", "7", "."}},
        {"3 2\n", {"3", "2", "."}},
        {"  \t\n\r\v\f 5", {"5", "."}},
        {"-1\n+4\n-0\n", {"-1", "4", "0", "."}},
        {"007\n", {"7", "."}},
        // Text that is not a number drops the rest of its line, numbers included.
        {"abc 6\n5\n", {"?", "5", "."}},
        {"- 4\n1\n", {"?", "1", "."}},
        {"+\n", {"?", "."}},
        {"-", {"?", "."}},
        // A number ends at its first other byte, which the next read meets.
        {"12abc 9\n3\n", {"12", "?", "3", "."}},
        {"4-5\n", {"4", "-5", "."}},
        // Beyond 32 bits the number is clamped, and what follows it is read on.
        {"2147483647 2147483648 -2147483648 -2147483649\n",
         {"2147483647", "2147483647", "-2147483648", "-2147483648", "."}},
        {"99999999999999999999999999999999999 1\n", {"2147483647", "1", "."}},
        {"-99999999999999999999999999999999999\n", {"-2147483648", "."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_all(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(NumberReader, LeavesTheByteAfterANumberUnread)
{
    const std::string input = "42x";
    std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    ASSERT_NE(in, nullptr);
    std::int32_t value = 0;
    ASSERT_EQ(number_reader::read_number(in, value), ReadResult::kNumber);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(std::getc(in), 'x');
    std::fclose(in);
}

}  // namespace
