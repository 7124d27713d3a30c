// Any bytes as a reply shown on a terminal: what is written holds no byte a
// terminal acts on (controls other than tab and line feed, C1 controls) and
// is valid UTF-8 with no direction control, and the escaping loses nothing: reading each escape
// back gives the reply's bytes again.
#include "client/reply_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

int hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes the escapes at the places where the reply had no backslash of its
// own: raw is consulted to tell an escape from a backslash that was kept.
std::string unescape(std::string_view shown, std::string_view raw)
{
    std::string out;
    std::size_t i = 0;
    while (i < shown.size()) {
        const bool rawBackslash = out.size() < raw.size() && raw[out.size()] == '\\';
        if (shown[i] == '\\' && !rawBackslash && i + 3 < shown.size() && shown[i + 1] == 'x') {
            check(hex(shown[i + 2]) >= 0 && hex(shown[i + 3]) >= 0);
            out += static_cast<char>(hex(shown[i + 2]) * 16 + hex(shown[i + 3]));
            i += 4;
        } else if (shown[i] == '\\' && !rawBackslash && i + 1 < shown.size() &&
                   shown[i + 1] == 'u') {
            check(i + 5 < shown.size());
            unsigned point = 0;
            for (std::size_t d = 2; d < 6; ++d) {
                check(hex(shown[i + d]) >= 0);
                point = point * 16 + static_cast<unsigned>(hex(shown[i + d]));
            }
            check(point >= 0x80 && point < 0x10000);
            if (point < 0x800) {
                out += static_cast<char>(0xC0 | (point >> 6));
            } else {
                out += static_cast<char>(0xE0 | (point >> 12));
                out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            }
            out += static_cast<char>(0x80 | (point & 0x3F));
            i += 6;
        } else {
            check(shown[i] != '\\' || rawBackslash);
            out += shown[i];
            ++i;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string shown;
    reply_text::append_for_terminal(shown, raw);

    check(reply_text::is_valid_utf8(shown));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        check(byte >= 0x20 || byte == '\t' || byte == '\n');
        check(byte != 0x7F);
        // A C1 control in UTF-8 is 0xC2 followed by 0x80 to 0x9F.
        if (byte == 0xC2 && i + 1 < shown.size()) {
            check(static_cast<unsigned char>(shown[i + 1]) > 0x9F);
        }
        // Nor a direction control: U+061C, U+200E, U+200F, U+202A-E, U+2066-9.
        const std::string_view at = std::string_view(shown).substr(i, 3);
        check(at.substr(0, 2) != "\xd8\x9c");
        check(at != "\xe2\x80\x8e" && at != "\xe2\x80\x8f");
        check(!(at.substr(0, 2) == "\xe2\x80" && at.size() == 3 &&
                static_cast<unsigned char>(at[2]) >= 0xAA &&
                static_cast<unsigned char>(at[2]) <= 0xAE));
        check(!(at.substr(0, 2) == "\xe2\x81" && at.size() == 3 &&
                static_cast<unsigned char>(at[2]) >= 0xA6 &&
                static_cast<unsigned char>(at[2]) <= 0xA9));
    }
    check(unescape(shown, raw) == raw);
    return 0;
}
