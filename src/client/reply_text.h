// How the client shows the server's reply text. Replies are opaque bytes:
// written unchanged where a program reads them, but made harmless where a
// terminal would act on them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace reply_text {

// Strict UTF-8: overlong forms, surrogates and code points above U+10FFFF
// are not valid.
bool is_valid_utf8(std::string_view text);

// Appends text as a terminal may show it: control bytes other than tab and
// line feed (below 0x20, and 0x7F) become \xHH, C1 controls (U+0080 to
// U+009F) become \u00HH, the direction controls U+061C, U+200E, U+200F,
// U+202A to U+202E and U+2066 to U+2069 become \uHHHH, and bytes that are
// not valid UTF-8 become \xHH, so that no byte of a reply can move the
// cursor, retitle the window, reach the clipboard or reorder what is shown.
// Every other byte, backslashes included, is kept.
void append_for_terminal(std::string& out, std::string_view text);

// Writes text to out: as a terminal may show it when forTerminal, else
// unchanged.
void write(std::FILE* out, std::string_view text, bool forTerminal);

}  // namespace reply_text
