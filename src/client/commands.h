// The kinds of request the client can send, in menu order. One table serves
// both the interactive menu (a row's number is its index) and the one-shot
// command words, so a request cannot differ between the two.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "requests/request_catalogue.h"

namespace commands {

// Which per-user table of the catalogue a kind takes its request from.
enum class UserTableId { kNone, kAdd, kDelete, kLogin };

struct Kind {
    std::string_view word;         // the one-shot command word
    std::string_view sendingText;  // the console's line before the send
    std::string_view userPrompt;   // the console's user prompt; empty when no user is asked for
    std::string_view request;      // the one request of a kind without users
    UserTableId table;
    bool onlyReads = false;  // the server's state is the same after it: safe to repeat
};

inline constexpr std::string_view kAddPrompt =
    "Enter user number to add as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for user4";
inline constexpr std::string_view kDeletePrompt =
    "Enter user number to delete as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for user4";
inline constexpr std::string_view kLoginPrompt =
    "Enter user number to login as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for user4";

inline constexpr std::array<Kind, 7> kKinds = {{
    {"report",
     "Sending CREATE_REPORT command ",
     {},
     request_catalogue::CREATE_V_REPORT,
     UserTableId::kNone},
    {"add", "Sending ADD_USER command ", kAddPrompt, {}, UserTableId::kAdd},
    {"delete", "Sending DELETE_USER command ", kDeletePrompt, {}, UserTableId::kDelete},
    {"login", "Sending LOGIN_USER command ", kLoginPrompt, {}, UserTableId::kLogin},
    {"logout",
     "Sending LOG_OUT_USER command ",
     {},
     request_catalogue::LOG_OUT_USER,
     UserTableId::kNone},
    {"current",
     "Sending GET_GURRENT_USER command ",
     {},
     request_catalogue::GET_GURRENT_USER,
     UserTableId::kNone,
     true},
    {"list",
     "Sending LIST_USERS command ",
     {},
     request_catalogue::LIST_USERS,
     UserTableId::kNone,
     true},
}};

// The kind that every menu number outside the menu falls back to.
inline constexpr std::size_t kListKind = 6;

inline bool needs_user(const Kind& kind)
{
    return kind.table != UserTableId::kNone;
}

// Whether the kind's request carries the preset password.
inline bool needs_password(const Kind& kind)
{
    return kind.table == UserTableId::kAdd || kind.table == UserTableId::kLogin;
}

// The index of the kind named by word, if any.
std::optional<std::size_t> find_kind(std::string_view word);

// The preset user number (1 to 4) named by word: "user1" to "user4" or "1" to "4".
std::optional<int> parse_user(std::string_view word);

// The request text of a kind; userNumber (1 to 4) matters only for kinds with users.
std::string_view request_text(const Kind& kind, const request_catalogue::UserRequests& users,
                              int userNumber);

}  // namespace commands
