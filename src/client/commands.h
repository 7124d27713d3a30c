// The kinds of request the client can send, in menu order. One table serves
// the interactive menu (a row's number is its index), the one-shot command
// words, the command list of --help and its words for the kinds that only
// read, and the bash completion's words (made by the build), so a request
// cannot differ between them. A new kind is a catalogue entry, a row here,
// a line in the manual and in doc/usage.md (the manual-page test checks
// both), and the development server's answer to it (a test sends every
// request of the catalogue to it through the client).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "requests/request_catalogue.h"

namespace commands {

struct Kind {
    std::string_view word;         // the one-shot command word
    std::string_view summary;      // its line in --help
    std::string_view sendingText;  // the console's line for the request
    std::string_view userPrompt;   // the console's user prompt; empty when no user is asked for
    std::string_view request;      // the one request of a kind without users
    // The catalogue's per-user table of a kind with users, null otherwise.
    request_catalogue::UserTable request_catalogue::UserRequests::*table;
    bool carriesPassword;  // its request holds the preset password
    bool onlyReads;        // the server's state is the same after it: safe to repeat
};

inline constexpr std::string_view kAddPrompt =
    "Enter user number to add as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for user4";
inline constexpr std::string_view kDeletePrompt =
    "Enter user number to delete as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for user4";
inline constexpr std::string_view kLoginPrompt =
    "Enter user number to login as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for user4";

using request_catalogue::UserRequests;

inline constexpr std::array<Kind, 7> kKinds = {{
    {"report",
     "create the validation report",
     "Sending CREATE_REPORT command ",
     {},
     request_catalogue::CREATE_V_REPORT,
     nullptr,
     false,
     false},
    {"add",
     "add a preset user (USER: user1 to user4, or 1 to 4)",
     "Sending ADD_USER command ",
     kAddPrompt,
     {},
     &UserRequests::ADD_USER,
     true,
     false},
    {"delete",
     "delete a preset user",
     "Sending DELETE_USER command ",
     kDeletePrompt,
     {},
     &UserRequests::DELETE_USER,
     false,
     false},
    {"login",
     "log a preset user in",
     "Sending LOGIN_USER command ",
     kLoginPrompt,
     {},
     &UserRequests::LOGIN_USER,
     true,
     false},
    {"logout",
     "log the current user out",
     "Sending LOG_OUT_USER command ",
     {},
     request_catalogue::LOG_OUT_USER,
     nullptr,
     false,
     false},
    {"current",
     "show the current user",
     "Sending GET_GURRENT_USER command ",
     {},
     request_catalogue::GET_GURRENT_USER,
     nullptr,
     false,
     true},
    {"list",
     "list all users",
     "Sending LIST_USERS command ",
     {},
     request_catalogue::LIST_USERS,
     nullptr,
     false,
     true},
}};

// The kind that every menu number outside the menu falls back to.
inline constexpr std::size_t kListKind = 6;
static_assert(kKinds[kListKind].word == "list", "numbers outside the menu list the users");

inline constexpr bool needs_user(const Kind& kind)
{
    return kind.table != nullptr;
}

// The index of the kind named by word, if any.
std::optional<std::size_t> find_kind(std::string_view word);

// The preset user number (1 to 4) named by word: "user1" to "user4" or "1" to "4".
std::optional<int> parse_user(std::string_view word);

// The request text of a kind; userNumber (1 to 4) matters only for kinds with users.
inline std::string_view request_text(const Kind& kind, const UserRequests& users, int userNumber)
{
    return needs_user(kind) ? std::string_view((users.*kind.table).at(userNumber - 1))
                            : kind.request;
}

// The "Commands:" part of --help, one line a kind.
std::string help_lines();

// The words of the kinds that only read, as --help names them: "list or
// current".
std::string read_only_words();

}  // namespace commands
