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
