#include "client/commands.h"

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
    if (word.size() == kPrefix.size() + 1 && word.substr(0, kPrefix.size()) == kPrefix) {
        word.remove_prefix(kPrefix.size());
    }
    if (word.size() != 1 || word[0] < '1' || word[0] > '0' + request_catalogue::kPresetUserCount) {
        return std::nullopt;
    }
    return word[0] - '0';
}

std::string_view request_text(const Kind& kind, const request_catalogue::UserRequests& users,
                              int userNumber)
{
    const auto index = static_cast<std::size_t>(userNumber - 1);
    switch (kind.table) {
    case UserTableId::kAdd: return users.ADD_USER.at(index);
    case UserTableId::kDelete: return users.DELETE_USER.at(index);
    case UserTableId::kLogin: return users.LOGIN_USER.at(index);
    case UserTableId::kNone: break;
    }
    return kind.request;
}

}  // namespace commands
