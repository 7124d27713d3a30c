/*
 * Answers one JSON request at a time against a Store of user accounts. handle_request() passes the
 * text to reply_to(), which refuses what is too large, malformed or ambiguous, finds the command
 * in kCommands and runs its handler; the handler works on the store, notes the user in the log
 * entry where there is one, and returns the reply to be written as text. Passwords are hashed with
 * libsodium, so init() has to succeed first. Nothing here locks the store, so its calls must not
 * overlap; the count of hash memory is atomic and may be read from another thread.
 */
#include "dev_server.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace dev_server {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxNameSize = 64;  // bytes of a user name

// The hashing library maps its working memory apart from the allocator,
// where the memory guard cannot see it: each hash says what it holds.
std::atomic<std::size_t> hashMemory{0};

// Counts a hash's working memory for as long as the object lives, so it is made just before the
// libsodium call, in a block that ends right after it. It cannot be copied, since each copy would
// subtract the same bytes again.
class HashInUse {
public:
    explicit HashInUse(std::size_t bytes) : bytes_(bytes) { hashMemory += bytes_; }
    ~HashInUse() { hashMemory -= bytes_; }
    HashInUse(const HashInUse&) = delete;
    HashInUse& operator=(const HashInUse&) = delete;

private:
    std::size_t bytes_;
};

// An indent of -1 puts the reply on one line. The replace handler writes U+FFFD for a bad byte,
// where the default one would throw.
std::string to_text(const Json& reply)
{
    // Every string in a reply is valid UTF-8 (the parser refuses any other),
    // but a reply must never fail to be written.
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Replies start from this or from error(), which is what lets handle_request() count on a status
// member.
Json ok(std::string message)
{
    return Json{{"status", "ok"}, {"message", std::move(message)}};
}

Json error(std::string message)
{
    return Json{{"status", "error"}, {"message", std::move(message)}};
}

// The string members a command needs, or the error that says which is wrong.
template <std::size_t N>
std::optional<Json> take_members(const Json& request, const std::array<const char*, N>& names,
                                 std::array<std::string, N>& values)
{
    // Stops at the first name that fails, in the order given, so values is complete only when
    // nullopt comes back. A null or a number counts as not a string, and members that are not
    // asked for are ignored.
    for (std::size_t i = 0; i < N; ++i) {
        const auto member = request.find(names[i]);
        if (member == request.end()) {
            return error(std::string("member \"") + names[i] + "\" is missing");
        }
        if (!member->is_string()) {
            return error(std::string("member \"") + names[i] + "\" is not a string");
        }
        values[i] = member->template get<std::string>();
    }
    return std::nullopt;
}

bool is_known_role(const std::string& role)
{
    return role == "admin" || role == "operator";
}

// The error for a user name or role that no account can have, if any; it
// keeps replies short whatever a request holds.
std::optional<Json> check_name_and_role(const std::string& username, const std::string& role)
{
    // Bytes are counted, not characters: 33 letters of two bytes each make 66 and are refused.
    if (username.empty() || username.size() > kMaxNameSize) {
        return error("a user name must have 1 to 64 bytes");
    }
    if (!is_known_role(role)) {
        return error("unknown role; the roles are admin and operator");
    }
    return std::nullopt;
}

bool is_digits(std::string_view text)
{
    // Empty text passes, so the callers settle the length themselves.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Six digits, a space and a time of day as HH:MM.
bool is_validation_time(std::string_view text)
{
    // The length is tested first, which keeps the fixed positions after it in range. In "123456
    // 23:59" the space is at 6, the hours at 7 and 8, the colon at 9 and the minutes at 10 and 11.
    if (text.size() != 12 || text[6] != ' ' || text[9] != ':' || !is_digits(text.substr(0, 6)) ||
        !is_digits(text.substr(7, 2)) || !is_digits(text.substr(10, 2))) {
        return false;
    }
    // Both characters are known to be digits here, so the result lies between 0 and 99; "24:00"
    // gives 24 and is refused below.
    const int hours = (text[7] - '0') * 10 + (text[8] - '0');
    const int minutes = (text[10] - '0') * 10 + (text[11] - '0');
    return hours < 24 && minutes < 60;
}

bool is_validation_dir_name(std::string_view text)
{
    return text.size() == 8 && is_digits(text);
}

// The cheap checks all come before the hash, so a refused request costs neither its time nor its
// memory. The store changes only once the hash has succeeded.
Json add_user(Store& store, const Json& request, LogEntry& log)
{
    std::array<std::string, 3> v;
    if (auto bad = take_members(request, std::array{"username", "role", "password"}, v)) {
        return *bad;
    }
    auto& [username, role, password] = v;
    // Set before the name is checked, so the log entry carries a refused name too.
    log.username = username;
    if (auto bad = check_name_and_role(username, role)) {
        return *bad;
    }
    if (password.empty()) {
        return error("the password must not be empty");
    }
    if (store.accounts.count(username) != 0) {
        return error("user \"" + username + "\" already exists");
    }
    if (store.accounts.size() >= store.maxAccounts) {
        return error("no room for another account: the limit is " +
                     std::to_string(store.maxAccounts));
    }
    // libsodium writes a zero-terminated string that holds the salt and the cost along with the
    // hash, so it can be kept as plain text and verified without further parameters.
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    int hashed = -1;
    {
        const HashInUse held(store.hashCost.memLimit);
        hashed = crypto_pwhash_str(hash.data(), password.data(), password.size(),
                                   store.hashCost.opsLimit, store.hashCost.memLimit);
    }
    sodium_memzero(password.data(), password.size());
    // The usual cause is that the memory for the hash could not be had.
    if (hashed != 0) {
        return error("the password could not be stored");
    }
    store.accounts.emplace(username, Account{role, hash.data()});
    Json reply = ok("user \"" + username + "\" added");
    reply["username"] = username;
    reply["role"] = role;
    return reply;
}

Json delete_user(Store& store, const Json& request, LogEntry& log)
{
    std::array<std::string, 2> v;
    if (auto bad = take_members(request, std::array{"username", "role"}, v)) {
        return *bad;
    }
    const auto& [username, role] = v;
    log.username = username;
    if (auto bad = check_name_and_role(username, role)) {
        return *bad;
    }
    const auto account = store.accounts.find(username);
    // The role must match as well as the name; an admin is not deleted by a request that says
    // operator.
    if (account == store.accounts.end() || account->second.role != role) {
        return error("no user \"" + username + "\" with role \"" + role + "\"");
    }
    store.accounts.erase(account);
    // Keeps currentUser naming an account that exists: get_current_user() looks it up with at(),
    // which would throw for a deleted one.
    if (store.currentUser == username) {
        store.currentUser.reset();
    }
    return ok("user \"" + username + "\" deleted");
}

Json login_user(Store& store, const Json& request, LogEntry& log)
{
    std::array<std::string, 2> v;
    if (auto bad = take_members(request, std::array{"username", "password"}, v)) {
        return *bad;
    }
    auto& [username, password] = v;
    log.username = username;
    const auto account = store.accounts.find(username);
    const bool known = account != store.accounts.end();
    // The dummy hash is made here if prepare() has not run yet; without one there is nothing to
    // check an unknown name against.
    if (!known && store.dummyHash.empty() && !prepare(store)) {
        sodium_memzero(password.data(), password.size());
        return error("the password could not be checked");
    }
    // An unknown name is checked against the dummy hash, so that it costs
    // the same time as a wrong password.
    const std::string& hash = known ? account->second.passwordHash : store.dummyHash;
    // Every hash in the store was made at its cost.
    bool matches = false;
    {
        const HashInUse held(store.hashCost.memLimit);
        matches = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    }
    // Both are needed: a match with the dummy hash is no login, and the account iterator read
    // below is valid only for a known name.
    const bool verified = known && matches;
    sodium_memzero(password.data(), password.size());
    // One text for an unknown name and a wrong password, so that a reply
    // does not tell which names exist.
    if (!verified) {
        return error("invalid user name or password");
    }
    // The store has one current user, so a login replaces the one before it without a logout.
    store.currentUser = username;
    Json reply = ok("user \"" + username + "\" logged in");
    reply["username"] = username;
    reply["role"] = account->second.role;
    return reply;
}

Json log_out_user(Store& store, const Json& /*request*/, LogEntry& log)
{
    if (!store.currentUser) {
        return error("nobody is logged in");
    }
    log.username = *store.currentUser;
    // Built before the reset, because it reads the name that the reset destroys.
    Json reply = ok("user \"" + *store.currentUser + "\" logged out");
    store.currentUser.reset();
    return reply;
}

Json get_current_user(Store& store, const Json& /*request*/, LogEntry& log)
{
    if (!store.currentUser) {
        // Unlike a logout with nobody logged in, this is no error; the reply just lacks username
        // and role.
        return ok("nobody is logged in");
    }
    log.username = *store.currentUser;
    Json reply = ok("current user");
    reply["username"] = *store.currentUser;
    reply["role"] = store.accounts.at(*store.currentUser).role;
    return reply;
}

Json list_all_users(Store& store, const Json& /*request*/, LogEntry& /*log*/)
{
    // Made an array explicitly, so that a store without accounts gives [] and not null.
    Json users = Json::array();
    for (const auto& [name, account] : store.accounts) {
        users.push_back(Json{{"username", name}, {"role", account.role}});
    }
    const std::size_t count = store.accounts.size();
    Json reply = ok(std::to_string(count) + (count == 1 ? " user" : " users"));
    reply["users"] = std::move(users);
    return reply;
}

// Changes nothing in the store: the reply returns the two checked strings with a count of the
// accounts and the current user as they are now.
Json create_validation_report(Store& store, const Json& request, LogEntry& /*log*/)
{
    std::array<std::string, 2> v;
    if (auto bad = take_members(request, std::array{"validationTime", "validationDirName"}, v)) {
        return *bad;
    }
    const auto& [time, dirName] = v;
    if (!is_validation_time(time)) {
        return error("validationTime must be six digits, a space and HH:MM");
    }
    if (!is_validation_dir_name(dirName)) {
        return error("validationDirName must be eight digits");
    }
    Json reply = ok("validation report created");
    reply["validationTime"] = time;
    reply["validationDirName"] = dirName;
    reply["accounts"] = store.accounts.size();
    // The member is there in either case, as null when nobody is logged in.
    reply["currentUser"] = store.currentUser ? Json(*store.currentUser) : Json(nullptr);
    return reply;
}

// One signature for all handlers lets a table hold them, which is why some take parameters they do
// not use.
struct Command {
    std::string_view name;
    Json (*handle)(Store&, const Json&, LogEntry&);
};

// The size has to match the rows: a larger one would leave a row with an empty name and a null
// handler, which an empty command would match.
constexpr std::array<Command, 7> kCommands = {{
    {"addUser", add_user},
    {"deleteUser", delete_user},
    {"loginUser", login_user},
    {"logoutUser", log_out_user},
    {"getCurrentUser", get_current_user},
    {"listAllUsers", list_all_users},
    {"createValidationReport", create_validation_report},
}};

// A parser callback that notes when any object of the request repeats a
// member name, which the parser would otherwise settle silently.
Json::parser_callback_t member_name_checker(bool& repeated)
{
    // One set of names for each object still open, the innermost last: {"a":{"a":1}} repeats
    // nothing, {"a":1,"a":2} does. The pointer lets copies of the callback share the sets;
    // repeated is held by reference and must outlive the parse.
    auto names = std::make_shared<std::vector<std::set<std::string>>>();
    return [names, &repeated](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start: names->emplace_back(); break;
        case Json::parse_event_t::object_end: names->pop_back(); break;
        case Json::parse_event_t::key:
            if (!names->back().insert(parsed.get<std::string>()).second) {
                repeated = true;
            }
            break;
        default: break;
        }
        // Keeps every value; false would drop the element from the parsed document.
        return true;
    };
}

Json reply_to(Store& store, std::string_view text, LogEntry& log)
{
    // Checked before any parsing, so the size of a request bounds the work spent on it.
    if (text.size() > kMaxRequestSize) {
        return error("request too large: more than " + std::to_string(kMaxRequestSize) + " bytes");
    }
    // The parser takes a zero byte for the end of its input; JSON text never
    // holds one, so a request with one is not JSON, whatever follows it.
    if (text.find('\0') != std::string_view::npos) {
        return error("request is not valid JSON");
    }
    bool repeated = false;
    const Json request = Json::parse(text, member_name_checker(repeated),
                                     /*allow_exceptions=*/false);
    // Without exceptions a failed parse gives a discarded value. It is tested before repeated,
    // which may already be set when the text breaks off later, as in {"a":1,"a":
    if (request.is_discarded()) {
        return error("request is not valid JSON");
    }
    if (repeated) {
        return error("request repeats a member name");
    }
    if (!request.is_object()) {
        return error("request is not a JSON object");
    }
    std::array<std::string, 1> command;
    if (auto bad = take_members(request, std::array{"command"}, command)) {
        return *bad;
    }
    const std::string& name = command[0];
    for (const Command& known : kCommands) {
        if (name == known.name) {
            // Set only for a name found in the table, so text from an unknown command does not
            // reach this field.
            log.command = name;
            return known.handle(store, request, log);
        }
    }
    return error("unknown command");
}

}  // namespace

HashCost interactive_hash_cost()
{
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

HashCost minimum_hash_cost()
{
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

bool init()
{
    // sodium_init() gives 0 the first time, 1 when it has already run and -1 on failure, so
    // calling this again does no harm.
    return sodium_init() >= 0;
}

Store make_store(HashCost cost, std::size_t maxAccounts)
{
    Store store;
    // To be left alone once hashes exist: login_user() counts this memory limit for hashes made
    // earlier.
    store.hashCost = cost;
    store.maxAccounts = maxAccounts;
    return store;
}

// Called ahead of the first login, it spares login_user() from making the dummy hash in the middle
// of a request. On failure the store stays as it was.
bool prepare(Store& store)
{
    // A random password nobody knows, hashed at the store's own cost.
    std::array<unsigned char, 32> secret{};
    randombytes_buf(secret.data(), secret.size());
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    int hashed = -1;
    {
        const HashInUse held(store.hashCost.memLimit);
        hashed = crypto_pwhash_str(hash.data(), reinterpret_cast<const char*>(secret.data()),
                                   secret.size(), store.hashCost.opsLimit, store.hashCost.memLimit);
    }
    sodium_memzero(secret.data(), secret.size());
    if (hashed != 0) {
        return false;
    }
    store.dummyHash = hash.data();
    return true;
}

std::size_t hash_memory_in_use()
{
    // The sum over the hashes running at this moment, 0 when there are none.
    return hashMemory.load();
}

std::string handle_request(Store& store, std::string_view request, LogEntry& log)
{
    const Json reply = reply_to(store, request, log);
    log.status = reply.at("status").get<std::string>();
    return to_text(reply);
}

}  // namespace dev_server
