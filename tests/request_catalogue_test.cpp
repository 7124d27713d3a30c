// The request texts byte for byte, and the password-bearing ones parsed back.
#include "requests/request_catalogue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace rc = request_catalogue;

namespace {

// The size column is written out apart from the expected text, so an edit that changes both texts
// alike still fails on the length. Deleting user1 takes 63 bytes and the others 66, since
// "operator" is three letters longer than "admin".
TEST(RequestCatalogue, FixedTextsAreExactWithTheirLengths)
{
    // The text column holds views, so the strings must live in a local that outlasts the loop. The
    // password given here appears in none of the expected texts.
    const rc::UserRequests users = rc::form_user_requests("pw");
    const struct {
        std::string_view text;
        std::string_view expected;
        std::size_t size;
    } cases[] = {
        {users.DELETE_USER[0], R"({"command": "deleteUser", "username": "user1", "role": "admin"})",
         63},
        {users.DELETE_USER[1],
         R"({"command": "deleteUser", "username": "user2", "role": "operator"})", 66},
        {users.DELETE_USER[2],
         R"({"command": "deleteUser", "username": "user3", "role": "operator"})", 66},
        {users.DELETE_USER[3],
         R"({"command": "deleteUser", "username": "user4", "role": "operator"})", 66},
        {rc::LIST_USERS, R"({"command": "listAllUsers"})", 27},
        {rc::LOG_OUT_USER, R"({"command": "logoutUser"})", 25},
        {rc::GET_GURRENT_USER, R"({"command": "getCurrentUser"})", 29},
        {rc::CREATE_V_REPORT,
         std::string_view(
             R"({"command": "createValidationReport", "validationTime": "170525 02:58",)"
             "\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09"
             R"("validationDirName": "20170222"})"),
         113},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
        EXPECT_EQ(c.text.size(), c.size) << c.expected;
    }
}

TEST(RequestCatalogue, ReportHoldsTenTabsRightAfterTheTimeAndNoSpace)
{
    const std::string_view text = rc::CREATE_V_REPORT;
    // The pattern is seven characters long with its comma at offset 6, so the sum points at that
    // comma. Were the pattern missing, npos plus 6 would wrap round to 5, and the comparison below
    // would fail without substr throwing.
    const std::size_t comma = text.find("02:58\",") + 6;
    // Twelve characters cover the comma, the ten tabs and the opening quote of the next key.
    EXPECT_EQ(text.substr(comma, 12), ",\t\t\t\t\t\t\t\t\t\t\"");
    // Counting over the whole text rules out further tabs elsewhere.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), 10);
}

// Password-bearing texts, for passwords that need escaping and some that do not.
struct PasswordCase {
    std::string password;
    std::string escaped;  // as it must stand between the quotation marks
};

const std::vector<PasswordCase> kPasswordCases = {
    {"secret", "secret"},
    {"x", "x"},
    {R"(say "hi")", R"(say \"hi\")"},
    {R"(back\slash)", R"(back\\slash)"},
    {"tab\there\nline\r\b\f", R"(tab\there\nline\r\b\f)"},
    {std::string("nul\x01\x1f", 5), R"(nul\u0001\u001f)"},
    {"p\xc3\xa4ss w\xc3\xb6rd \xe2\x82\xac", "p\xc3\xa4ss w\xc3\xb6rd \xe2\x82\xac"},
    {"del\x7f/slash", "del\x7f/slash"},
};

TEST(RequestCatalogue, PasswordTextsAreExactAndSizedByTheEscapedPassword)
{
    for (const PasswordCase& c : kPasswordCases) {
        SCOPED_TRACE(c.escaped);
        const rc::UserRequests users = rc::form_user_requests(c.password);
        // The escaped length is the one that counts: say "hi" has 8 characters but 10 once
        // escaped, so its ADD_USER[0] is 76 + 10 = 86 bytes.
        const std::size_t l = c.escaped.size();
        EXPECT_EQ(users.ADD_USER[0],
                  R"({"command": "addUser", "username": "user1", "role": "admin", "password": ")" +
                      c.escaped + "\"}");
        EXPECT_EQ(users.ADD_USER[0].size(), 76 + l);
        // Only user1 is an admin, so the operators get their own loop; 79 is 76 plus the three
        // extra letters of the role.
        for (int n = 2; n <= 4; ++n) {
            EXPECT_EQ(users.ADD_USER[n - 1],
                      R"({"command": "addUser", "username": "user)" + std::to_string(n) +
                          R"(", "role": "operator", "password": ")" + c.escaped + "\"}");
            EXPECT_EQ(users.ADD_USER[n - 1].size(), 79 + l);
        }
        for (int n = 1; n <= 4; ++n) {
            EXPECT_EQ(users.LOGIN_USER[n - 1], R"({"command": "loginUser", "username": "user)" +
                                                   std::to_string(n) + R"(", "password": ")" +
                                                   c.escaped + "\"}");
            EXPECT_EQ(users.LOGIN_USER[n - 1].size(), 61 + l);
        }
    }
}

using Members = std::vector<std::pair<std::string, std::string>>;

// Returns the members as name and value pairs. ordered_json keeps them in text order, where plain
// json would sort them by key and hide a swap. Text that does not parse throws, which fails the
// calling test.
Members members_of(const std::string& text)
{
    const auto object = nlohmann::ordered_json::parse(text);
    Members members;
    if (!object.is_object()) {
        ADD_FAILURE() << "not an object: " << text;
        return members;
    }
    for (const auto& [key, value] : object.items()) {
        // A value of another type becomes a marker, because get<std::string> would throw on it;
        // the caller's comparison then shows which member was wrong.
        members.emplace_back(key, value.is_string() ? value.get<std::string>() : "<not a string>");
    }
    return members;
}

TEST(RequestCatalogue, EveryTextParsesAsOneObjectWithItsMembersInOrder)
{
    // Indexed from 0 for user1. The loop below runs to kPresetUserCount, which must not exceed
    // these four entries.
    const char* const roles[] = {"admin", "operator", "operator", "operator"};
    for (const PasswordCase& c : kPasswordCases) {
        SCOPED_TRACE(c.escaped);
        const rc::UserRequests users = rc::form_user_requests(c.password);
        for (int i = 0; i < rc::kPresetUserCount; ++i) {
            const std::string name = "user" + std::to_string(i + 1);
            // The parsed value is compared with the raw password, not the escaped one, so this
            // checks that a parser undoes the escaping.
            EXPECT_EQ(members_of(users.ADD_USER[i]), (Members{{"command", "addUser"},
                                                              {"username", name},
                                                              {"role", roles[i]},
                                                              {"password", c.password}}));
            EXPECT_EQ(members_of(users.DELETE_USER[i]),
                      (Members{{"command", "deleteUser"}, {"username", name}, {"role", roles[i]}}));
            EXPECT_EQ(
                members_of(users.LOGIN_USER[i]),
                (Members{{"command", "loginUser"}, {"username", name}, {"password", c.password}}));
        }
    }
    EXPECT_EQ(members_of(std::string(rc::LIST_USERS)), (Members{{"command", "listAllUsers"}}));
    EXPECT_EQ(members_of(std::string(rc::LOG_OUT_USER)), (Members{{"command", "logoutUser"}}));
    EXPECT_EQ(members_of(std::string(rc::GET_GURRENT_USER)),
              (Members{{"command", "getCurrentUser"}}));
    EXPECT_EQ(members_of(std::string(rc::CREATE_V_REPORT)),
              (Members{{"command", "createValidationReport"},
                       {"validationTime", "170525 02:58"},
                       {"validationDirName", "20170222"}}));
}

TEST(RequestCatalogue, BytesThatAreNotUtf8PassThroughUnchanged)
{
    // A JSON parser would refuse such a text, so the bytes are checked as they stand.
    const std::string password("\xff\xfe\x80-\"", 5);
    const rc::UserRequests users = rc::form_user_requests(password);
    const std::string& login = users.LOGIN_USER[0];
    // In a user1 login 59 bytes stand before the password, so substr starts at its first byte. The
    // 8 expected bytes are the five of the password, the backslash added before its quote, and the
    // closing quote and brace.
    EXPECT_EQ(login.substr(59), std::string("\xff\xfe\x80-\\\"\"}", 8));
    // 61 fixed bytes, 5 of password and 1 for the backslash make 67.
    EXPECT_EQ(login.size(), 61 + password.size() + 1);
}

}  // namespace
