// Forms the per-user requests of the catalogue from the four preset users.
#include "requests/request_catalogue.h"

#include <cstddef>
#include <initializer_list>

namespace request_catalogue {
namespace {

// Builds the JSON texts that add, delete and log in four fixed users. form_user_requests escapes
// the password once, then concat joins it with each user's name and role; those two go in
// unescaped, so a table entry with a quotation mark, a backslash or a control byte would break the
// JSON.
struct PresetUser {
    std::string_view username;
    std::string_view role;
};

// The position here is the index in each UserTable: "user3" fills element 2. Too few rows would
// still compile and leave empty names.
constexpr std::array<PresetUser, kPresetUserCount> kPresetUsers = {{
    {"user1", "admin"},
    {"user2", "operator"},
    {"user3", "operator"},
    {"user4", "operator"},
}};

// Sums the sizes first so that the text is allocated once; the views need to live only until it
// returns.
std::string concat(std::initializer_list<std::string_view> parts)
{
    std::size_t size = 0;
    for (std::string_view part : parts) {
        size += part.size();
    }
    std::string text;
    text.reserve(size);
    for (std::string_view part : parts) {
        text.append(part);
    }
    return text;
}

}  // namespace

void append_json_string_content(std::string& out, std::string_view raw)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : raw) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // byte below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += kHex[byte >> 4U];
                out += kHex[byte & 0x0FU];
            } else {
                out += c;
            }
        }
    }
}

UserRequests form_user_requests(std::string_view presetPassword)
{
    std::string password;
    append_json_string_content(password, presetPassword);

    UserRequests requests;
    for (std::size_t i = 0; i < kPresetUsers.size(); ++i) {
        const PresetUser& user = kPresetUsers[i];
        // For user1 and the password pw this is {"command": "addUser", "username": "user1",
        // "role": "admin", "password": "pw"}.
        requests.ADD_USER[i] =
            concat({R"({"command": "addUser", "username": ")", user.username, R"(", "role": ")",
                    user.role, R"(", "password": ")", password, R"("})"});
        requests.DELETE_USER[i] = concat({R"({"command": "deleteUser", "username": ")",
                                          user.username, R"(", "role": ")", user.role, R"("})"});
        requests.LOGIN_USER[i] = concat({R"({"command": "loginUser", "username": ")", user.username,
                                         R"(", "password": ")", password, R"("})"});
    }
    return requests;
}

}  // namespace request_catalogue
