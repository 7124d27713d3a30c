// The development server's request handling: an in-memory account store and
// the answer to each request text. A development stand-in for the Corvane
// server, not a replacement for it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dev_server {

// Cost limits of the password hashing. The server ships with the library's
// interactive limits; tests and fuzzing may choose the minimum.
struct HashCost {
    unsigned long long opsLimit;
    std::size_t memLimit;
};
HashCost interactive_hash_cost();
HashCost minimum_hash_cost();

struct Account {
    std::string role;
    std::string passwordHash;  // salted hash in the hashing library's string form
};

inline constexpr std::size_t kDefaultMaxAccounts = 10000;  // accounts a store holds at most

struct Store {
    HashCost hashCost;
    std::map<std::string, Account> accounts;  // by user name, so listings come sorted
    std::optional<std::string> currentUser;
    std::size_t maxAccounts = kDefaultMaxAccounts;
    // The hash an unknown user's login is checked against, so that it takes
    // as long as a wrong password and the time does not tell which names
    // exist. Made by prepare(), or at the first such login.
    std::string dummyHash;
};

// An empty store whose passwords are hashed at cost, holding at most
// maxAccounts accounts.
Store make_store(HashCost cost, std::size_t maxAccounts = kDefaultMaxAccounts);

// Makes the store's dummy hash ahead of the first login; false when the
// hashing library fails.
bool prepare(Store& store);

// What a request's log line says: never the request text, which carries the
// password.
struct LogEntry {
    std::string command = "-";     // "-" when the request names no command
    std::string username;          // empty when the request names no user
    std::string status = "error";  // "ok" or "error"
};

inline constexpr std::size_t kMaxRequestSize =
    std::size_t{64} * 1024;  // bytes; larger ones are refused

// Must be called once before handle_request; false when the hashing library
// cannot start.
bool init();

// The working memory of the password hashes under way, in bytes: the
// hashing library maps it apart from the allocator. Any thread may ask.
std::size_t hash_memory_in_use();

// Answers one request with one compact JSON object holding a "status" of
// "ok" or "error" and a "message", and fills in log, which starts as a
// LogEntry made for the request. Any bytes are answered.
std::string handle_request(Store& store, std::string_view request, LogEntry& log);

}  // namespace dev_server
