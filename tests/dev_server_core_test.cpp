// The development server's answers, request by request, on one account store.
#include "dev_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

dev_server::Store fresh_store()
{
    return {dev_server::minimum_hash_cost(), {}, {}};
}

class DevServerCore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(dev_server::init()); }
};

struct Step {
    std::string request;
    std::string reply;  // exact
};

TEST_F(DevServerCore, AnswersASessionStepByStep)
{
    const Step steps[] = {
        {R"({"command": "listAllUsers"})", R"({"status":"ok","message":"0 users","users":[]})"},
        {R"({"command": "getCurrentUser"})", R"({"status":"ok","message":"nobody is logged in"})"},
        {R"({"command": "logoutUser"})", R"({"status":"error","message":"nobody is logged in"})"},
        {R"({"command": "addUser", "username": "user2", "role": "operator", "password": "pw2"})",
         R"({"status":"ok","message":"user \"user2\" added","username":"user2","role":"operator"})"},
        {R"({"command": "addUser", "username": "user1", "role": "admin", "password": "pw1"})",
         R"({"status":"ok","message":"user \"user1\" added","username":"user1","role":"admin"})"},
        {R"({"command": "addUser", "username": "user2", "role": "admin", "password": "x"})",
         R"({"status":"error","message":"user \"user2\" already exists"})"},
        {R"({"command": "addUser", "username": "user3", "role": "root", "password": "x"})",
         R"({"status":"error","message":"unknown role; the roles are admin and operator"})"},
        {R"({"command": "addUser", "username": "", "role": "admin", "password": "x"})",
         R"({"status":"error","message":"a user name must have 1 to 64 bytes"})"},
        {R"({"command": "addUser", "username": "user3", "role": "admin", "password": ""})",
         R"({"status":"error","message":"the password must not be empty"})"},
        {R"({"command": "listAllUsers"})",
         R"({"status":"ok","message":"2 users","users":[{"username":"user1","role":"admin"},{"username":"user2","role":"operator"}]})"},
        {R"({"command": "loginUser", "username": "user2", "password": "wrong"})",
         R"({"status":"error","message":"invalid user name or password"})"},
        {R"({"command": "loginUser", "username": "nobody", "password": "pw2"})",
         R"({"status":"error","message":"invalid user name or password"})"},
        {R"({"command": "loginUser", "username": "user2", "password": "pw2"})",
         R"({"status":"ok","message":"user \"user2\" logged in","username":"user2","role":"operator"})"},
        {R"({"command": "getCurrentUser"})",
         R"({"status":"ok","message":"current user","username":"user2","role":"operator"})"},
        {"{\"command\": \"createValidationReport\", \"validationTime\": \"170525 "
         "02:58\",\t\t\t\t\t\t\t\t\t\t"
         "\"validationDirName\": \"20170222\"}",
         R"({"status":"ok","message":"validation report created","validationTime":"170525 02:58","validationDirName":"20170222","accounts":2,"currentUser":"user2"})"},
        {R"({"command": "deleteUser", "username": "user2", "role": "admin"})",
         R"({"status":"error","message":"no user \"user2\" with role \"admin\""})"},
        {R"({"command": "deleteUser", "username": "user2", "role": "operator"})",
         R"({"status":"ok","message":"user \"user2\" deleted"})"},
        // Deleting the logged-in user logged it out.
        {R"({"command": "getCurrentUser"})", R"({"status":"ok","message":"nobody is logged in"})"},
        {R"({"command": "loginUser", "username": "user1", "password": "pw1"})",
         R"({"status":"ok","message":"user \"user1\" logged in","username":"user1","role":"admin"})"},
        {R"({"command": "logoutUser"})",
         R"({"status":"ok","message":"user \"user1\" logged out"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 02:58", "validationDirName": "20170222"})",
         R"({"status":"ok","message":"validation report created","validationTime":"170525 02:58","validationDirName":"20170222","accounts":1,"currentUser":null})"},
        {R"({"command": "listAllUsers"})",
         R"({"status":"ok","message":"1 user","users":[{"username":"user1","role":"admin"}]})"},
    };
    dev_server::Store store = fresh_store();
    for (const Step& step : steps) {
        dev_server::LogEntry log;
        EXPECT_EQ(dev_server::handle_request(store, step.request, log), step.reply) << step.request;
    }
}

TEST_F(DevServerCore, RefusesMalformedRequestsWithAReasonAndKeepsServing)
{
    const Step steps[] = {
        {"", R"({"status":"error","message":"request is not valid JSON"})"},
        {"not json", R"({"status":"error","message":"request is not valid JSON"})"},
        {std::string("\x00\xff\xfe{\x01", 5),
         R"({"status":"error","message":"request is not valid JSON"})"},
        {"{\"command\": \"listAllUsers\", \"x\": \"\xff\"}",
         R"({"status":"error","message":"request is not valid JSON"})"},
        {R"(["command"])", R"({"status":"error","message":"request is not a JSON object"})"},
        {R"("listAllUsers")", R"({"status":"error","message":"request is not a JSON object"})"},
        {R"({})", R"({"status":"error","message":"member \"command\" is missing"})"},
        {R"({"command": 7})",
         R"({"status":"error","message":"member \"command\" is not a string"})"},
        {R"({"command": "dropTables"})", R"({"status":"error","message":"unknown command"})"},
        {R"({"command": "addUser", "username": "u", "role": "admin"})",
         R"({"status":"error","message":"member \"password\" is missing"})"},
        {R"({"command": "addUser", "username": ["u"], "role": "admin", "password": "p"})",
         R"({"status":"error","message":"member \"username\" is not a string"})"},
        {R"({"command": "loginUser", "username": "u", "password": null})",
         R"({"status":"error","message":"member \"password\" is not a string"})"},
        {R"({"command": "deleteUser", "username": "u", "role": "guest"})",
         R"({"status":"error","message":"unknown role; the roles are admin and operator"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 24:00", "validationDirName": "20170222"})",
         R"({"status":"error","message":"validationTime must be six digits, a space and HH:MM"})"},
        {R"({"command": "createValidationReport", "validationTime": "17052 02:58", "validationDirName": "20170222"})",
         R"({"status":"error","message":"validationTime must be six digits, a space and HH:MM"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 02:58", "validationDirName": "../etc"})",
         R"({"status":"error","message":"validationDirName must be eight digits"})"},
        {R"({"command": "createValidationReport", "validationTime": "170525 02:58"})",
         R"({"status":"error","message":"member \"validationDirName\" is missing"})"},
        {std::string(dev_server::kMaxRequestSize + 1, ' '),
         R"({"status":"error","message":"request too large: more than 65536 bytes"})"},
        {std::string(60000, '['), R"({"status":"error","message":"request is not valid JSON"})"},
        {R"({"command": "listAllUsers"})", R"({"status":"ok","message":"0 users","users":[]})"},
    };
    dev_server::Store store = fresh_store();
    for (const Step& step : steps) {
        dev_server::LogEntry log;
        EXPECT_EQ(dev_server::handle_request(store, step.request, log), step.reply)
            << step.request.substr(0, 80);
    }
}

TEST_F(DevServerCore, KeepsOnlySaltedHashesAndNeverShowsThePassword)
{
    const std::string password = "Same-Pw-9";
    dev_server::Store store = fresh_store();
    std::string everything;  // every reply and log field, to search for the password
    for (const char* name : {"alice", "bob"}) {
        dev_server::LogEntry log;
        everything += dev_server::handle_request(
            store,
            std::string(R"({"command": "addUser", "username": ")") + name +
                R"(", "role": "operator", "password": ")" + password + "\"}",
            log);
        everything += log.command + log.username + log.status;
    }
    for (const char* attempt : {"Same-Pw-9", "same-pw-9"}) {
        dev_server::LogEntry log;
        everything += dev_server::handle_request(
            store,
            std::string(R"({"command": "loginUser", "username": "bob", "password": ")") + attempt +
                "\"}",
            log);
        everything += log.command + log.username + log.status;
    }
    ASSERT_EQ(store.accounts.size(), 2U);
    const std::string& alice = store.accounts.at("alice").passwordHash;
    const std::string& bob = store.accounts.at("bob").passwordHash;
    EXPECT_NE(alice, bob) << "the same password must be salted differently";
    EXPECT_EQ(alice.rfind("$argon2id$", 0), 0U) << alice;
    EXPECT_EQ(alice.find(password), std::string::npos);
    EXPECT_EQ(everything.find("Pw-9"), std::string::npos) << everything;
    EXPECT_EQ(everything.find("pw-9"), std::string::npos) << everything;
    // The right password logged in and the wrong one did not.
    EXPECT_NE(everything.find(R"("user \"bob\" logged in")"), std::string::npos);
    EXPECT_NE(everything.find("invalid user name or password"), std::string::npos);
}

TEST_F(DevServerCore, LogsCommandUserAndStatus)
{
    dev_server::Store store = fresh_store();
    const struct {
        std::string request;
        dev_server::LogEntry log;
    } cases[] = {
        {R"({"command": "addUser", "username": "u1", "role": "admin", "password": "p"})",
         {"addUser", "u1", "ok"}},
        {R"({"command": "loginUser", "username": "ghost", "password": "p"})",
         {"loginUser", "ghost", "error"}},
        {R"({"command": "listAllUsers"})", {"listAllUsers", "", "ok"}},
        {R"({"command": "nope"})", {"-", "", "error"}},
        {"garbage", {"-", "", "error"}},
    };
    for (const auto& c : cases) {
        dev_server::LogEntry log;
        dev_server::handle_request(store, c.request, log);
        EXPECT_EQ(log.command, c.log.command) << c.request;
        EXPECT_EQ(log.username, c.log.username) << c.request;
        EXPECT_EQ(log.status, c.log.status) << c.request;
    }
}

}  // namespace
