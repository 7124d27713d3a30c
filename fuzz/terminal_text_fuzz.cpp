// Any bytes as a reply shown on a terminal: what is written holds no byte a
// terminal acts on (controls other than tab and line feed, C1 controls) and
// is valid UTF-8, and the escaping loses nothing: reading each escape back
// gives the reply's bytes again.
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
        } else if (shown[i] == '\\' && !rawBackslash && shown.substr(i, 4) == "\\u00") {
            check(i + 5 < shown.size() && hex(shown[i + 4]) >= 0 && hex(shown[i + 5]) >= 0);
            out += '\xc2';
            out += static_cast<char>(hex(shown[i + 4]) * 16 + hex(shown[i + 5]));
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
    }
    check(unescape(shown, raw) == raw);
    return 0;
}
