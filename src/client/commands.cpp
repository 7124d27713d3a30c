/*
 * Turns typed words into a table index or a user number, and builds help text from the same kKinds
 * rows that find_kind searches, so a new row reaches both without a change here.
 */
#include "client/commands.h"

#include <vector>

#include <algorithm>

namespace commands {

std::optional<std::size_t> find_kind(std::string_view word)
{
    const auto* found = std::find_if(kKinds.begin(), kKinds.end(),
                                     [&](const Kind& kind) { return kind.word == word; });
    if (found == kKinds.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - kKinds.begin());
}

std::optional<int> parse_user(std::string_view word)
{
    constexpr std::string_view kPrefix = "user";
    // The prefix goes only when exactly one character follows it: "user3" becomes "3", while
    // "user12" stays whole and fails the length test below, which also keeps word[0] from being
    // read on an empty word.
    if (word.size() == kPrefix.size() + 1 && word.substr(0, kPrefix.size()) == kPrefix) {
        word.remove_prefix(kPrefix.size());
    }
    if (word.size() != 1 || word[0] < '1' || word[0] > '0' + request_catalogue::kPresetUserCount) {
        return std::nullopt;
    }
    return word[0] - '0';
}

std::string help_lines()
{
    constexpr std::size_t kColumn = 15;  // where the summaries start
    std::string lines;
    for (const Kind& kind : kKinds) {
        std::string usage = "  " + std::string(kind.word) + (needs_user(kind) ? " USER" : "");
        // Pads to column 15, or two spaces past a longer usage, so resize never cuts text.
        usage.resize(std::max(kColumn, usage.size() + 2), ' ');
        lines += usage + std::string(kind.summary) + "\n";
    }
    return lines;
}

std::string read_only_words()
{
    std::vector<std::string_view> words;
    for (const Kind& kind : kKinds) {
        if (kind.onlyReads) {
            words.push_back(kind.word);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Three words would join as "a, b or c"; a single one stands alone.
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + std::string(words[i]);
    }
    return text;
}

}  // namespace commands
