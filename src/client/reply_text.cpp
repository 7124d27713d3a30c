#include "client/reply_text.h"

#include "client/output.h"

namespace reply_text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, std::string_view prefix, unsigned char byte)
{
    out += prefix;
    out += kHex[byte >> 4U];
    out += kHex[byte & 0x0FU];
}

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0U) == 0x80U;
}

// The length of the valid UTF-8 sequence at the start of text, or 0 when
// text does not start with one.
std::size_t utf8_sequence_length(std::string_view text)
{
    if (text.empty()) {
        return 0;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80U) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;   // the range the second byte must lie in, which
    unsigned char high = 0xBF;  // rules out overlong forms, surrogates and > U+10FFFF
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        low = lead == 0xE0U ? 0xA0 : 0x80;
        high = lead == 0xEDU ? 0x9F : 0xBF;
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        low = lead == 0xF0U ? 0x90 : 0x80;
        high = lead == 0xF4U ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    const auto second = static_cast<unsigned char>(text[1]);
    if (second < low || second > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            return 0;
        }
    }
    return length;
}

// The code point of a valid UTF-8 sequence of two or three bytes; other
// lengths give 0, which is no direction control.
char32_t code_point(std::string_view sequence)
{
    const auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(sequence[i]));
    };
    if (sequence.size() == 2) {
        return ((byte(0) & 0x1FU) << 6U) | (byte(1) & 0x3FU);
    }
    if (sequence.size() == 3) {
        return ((byte(0) & 0x0FU) << 12U) | ((byte(1) & 0x3FU) << 6U) | (byte(2) & 0x3FU);
    }
    return 0;
}

// The marks, embeddings, overrides and isolates that make a terminal lay
// text out in another order than its bytes (a name shown as another).
bool is_direction_control(char32_t point)
{
    return point == 0x061C || point == 0x200E || point == 0x200F ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

bool is_valid_utf8(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

namespace {

// Appends what append_for_terminal makes of text's whole sequences until out
// holds at least limit bytes; returns how many bytes of text were taken.
std::size_t append_some(std::string& out, std::string_view text, std::size_t limit)
{
    const std::size_t size = text.size();
    while (!text.empty() && out.size() < limit) {
        const auto byte = static_cast<unsigned char>(text[0]);
        const std::size_t length = utf8_sequence_length(text);
        if (length == 1) {
            if ((byte < 0x20U && byte != '\t' && byte != '\n') || byte == 0x7FU) {
                append_escape(out, "\\x", byte);
            } else {
                out += text[0];
            }
        } else if (length == 0) {
            append_escape(out, "\\x", byte);
        } else if (byte == 0xC2U && static_cast<unsigned char>(text[1]) <= 0x9FU) {
            append_escape(out, "\\u00", static_cast<unsigned char>(text[1]));
        } else if (const char32_t point = code_point(text.substr(0, length));
                   is_direction_control(point)) {
            append_escape(out, "\\u", static_cast<unsigned char>(point >> 8U));
            out += kHex[(point >> 4U) & 0x0FU];
            out += kHex[point & 0x0FU];
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return size - text.size();
}

}  // namespace

void append_for_terminal(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size());
    append_some(out, text, std::string::npos);
}

void write(std::FILE* out, std::string_view text, bool forTerminal)
{
    if (!forTerminal) {
        output::write(out, text);
        return;
    }
    // In pieces: an escaped byte takes four, and a large reply of control
    // bytes escaped whole would take four times its size again.
    constexpr std::size_t kPiece = std::size_t{64} * 1024;
    std::string shown;
    shown.reserve(kPiece + 8);
    while (!text.empty()) {
        shown.clear();
        text.remove_prefix(append_some(shown, text, kPiece));
        output::write(out, shown);
    }
}

}  // namespace reply_text
