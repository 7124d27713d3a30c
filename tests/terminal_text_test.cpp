// How a reply is made safe to show on a terminal: control bytes, C1 and
// bidirectional controls and broken UTF-8 become visible escapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "client/reply_text.h"

namespace {

TEST(TerminalText, ControlsAndBrokenUtf8BecomeVisibleEscapes)
{
    const struct {
        std::string raw;
        std::string shown;
    } cases[] = {
        {R"({"status":"ok","message":"user \"user2\" added"})",
         R"({"status":"ok","message":"user \"user2\" added"})"},
        {"tab\tand\nline", "tab\tand\nline"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {std::string("\0\r\x7f", 3), "\\x00\\x0d\\x7f"},
        {"\xc2\x9b"
         "2J \xc2\x80 \xc2\x9f",
         "\\u009b2J \\u0080 \\u009f"},
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x9c\x93 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xc2\xa0 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
        {"\x9b"
         "2J",
         "\\x9b2J"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"cut \xe2\x9c", "cut \\xe2\\x9c"},            // a sequence cut short
        {"\\x1b stays", "\\x1b stays"},
        // Bidirectional and format controls, which can reorder what is shown.
        {"user \xe2\x80\xae"
         "1resu\xe2\x80\xac",
         "user \\u202e1resu\\u202c"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad \xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u202a\\u202b\\u202d \\u2066\\u2067\\u2068\\u2069"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
        // Their neighbours are ordinary text.
        {"\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xd8\x9b",
         "\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xd8\x9b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        std::string shown;
        reply_text::append_for_terminal(shown, c.raw);
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(reply_text::is_valid_utf8(shown));
    }
}

TEST(TerminalText, Utf8IsCheckedStrictly)
{
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},
        {"caf\xe9", false},
        {"\xc0\xaf", false},
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\xf5\x80\x80\x80", false},
        {"\xe2\x9c", false},
        {"\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reply_text::is_valid_utf8(c.text), c.valid) << c.text;
    }
}

// What a stream is handed, write by write.
struct Writes {
    std::string all;
    std::size_t largest = 0;
};

ssize_t record(void* cookie, const char* data, std::size_t size)
{
    auto* writes = static_cast<Writes*>(cookie);
    writes->all.append(data, size);
    writes->largest = std::max(writes->largest, size);
    return static_cast<ssize_t>(size);
}

// A large reply for a terminal is escaped and written in pieces, never built
// whole at four times its size; the pieces end between whole sequences.
TEST(TerminalText, ALargeReplyIsEscapedInPiecesThatSplitNoSequence)
{
    std::string reply;
    // Sequences of every length, and escapes, across every piece boundary.
    const std::string mix =
        std::string("\x1b\x01a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xae") +
        "\xc2\x85\xff\n\t";
    while (reply.size() < (1U << 20U)) {
        reply += mix;
    }
    reply += std::string(1U << 20U, '\x07');
    std::string whole;
    reply_text::append_for_terminal(whole, reply);
    Writes writes;
    std::FILE* stream = fopencookie(&writes, "w", {nullptr, record, nullptr, nullptr});
    ASSERT_NE(stream, nullptr);
    reply_text::write(stream, reply, /*forTerminal=*/true);
    ASSERT_EQ(std::fclose(stream), 0);
    EXPECT_TRUE(writes.all == whole) << "the pieces differ from the whole";
    EXPECT_GT(whole.size(), 4 * (1U << 20U));
    EXPECT_LE(writes.largest, 128U * 1024U) << "escaped whole, not in pieces";
}

}  // namespace
