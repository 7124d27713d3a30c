// The fixed vocabulary of requests that the client sends to the Corvane server.
// Every request is one JSON object, sent byte for byte as the body of one
// message; the texts never change once they have been formed at start-up.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace request_catalogue {

inline constexpr int kPresetUserCount = 4;

inline constexpr std::string_view LIST_USERS = R"({"command": "listAllUsers"})";
inline constexpr std::string_view LOG_OUT_USER = R"({"command": "logoutUser"})";
inline constexpr std::string_view GET_GURRENT_USER = R"({"command": "getCurrentUser"})";
// The ten tabs after the comma are part of the text the server has always
// been sent; keep them.
inline constexpr std::string_view CREATE_V_REPORT =
    "{\"command\": \"createValidationReport\", \"validationTime\": \"170525 02:58\","
    "\t\t\t\t\t\t\t\t\t\t\"validationDirName\": \"20170222\"}";

// A table with one request per preset user, indexed by preset user number
// minus one.
using UserTable = std::array<std::string, kPresetUserCount>;

// The per-user requests. ADD_USER and LOGIN_USER carry the preset password,
// so the whole set is formed once from it.
struct UserRequests {
    UserTable ADD_USER;
    UserTable DELETE_USER;
    UserTable LOGIN_USER;
};

UserRequests form_user_requests(std::string_view presetPassword);

// Appends raw as the content of a JSON string (without the quotation marks):
// '"' and '\' are escaped, control bytes below 0x20 become escapes, and every
// other byte is copied unchanged.
void append_json_string_content(std::string& out, std::string_view raw);

}  // namespace request_catalogue
