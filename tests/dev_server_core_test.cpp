// The development server's answers, request by request, on one account store.
#include "dev_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace {

dev_server::Store fresh_store()
{
    return dev_server::make_store(dev_server::minimum_hash_cost());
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

std::string reply_to(dev_server::Store& store, const std::string& request)
{
    dev_server::LogEntry log;
    return dev_server::handle_request(store, request, log);
}

std::string add_request(const std::string& name)
{
    return R"({"command": "addUser", "username": ")" + name +
           R"(", "role": "operator", "password": "p"})";
}

TEST_F(DevServerCore, AccountsStopAtTheLimitAndFreeRoomIsUsedAgain)
{
    dev_server::Store store = fresh_store();
    store.maxAccounts = 2;
    EXPECT_NE(reply_to(store, add_request("a")).find(R"("status":"ok")"), std::string::npos);
    EXPECT_NE(reply_to(store, add_request("b")).find(R"("status":"ok")"), std::string::npos);
    EXPECT_EQ(reply_to(store, add_request("c")),
              R"({"status":"error","message":"no room for another account: the limit is 2"})");
    EXPECT_EQ(store.accounts.size(), 2U);
    reply_to(store, R"({"command": "deleteUser", "username": "a", "role": "operator"})");
    EXPECT_NE(reply_to(store, add_request("c")).find(R"("status":"ok")"), std::string::npos);
}

TEST_F(DevServerCore, OnlyOneWholeJsonObjectWithDistinctMembersIsARequest)
{
    dev_server::Store store = fresh_store();
    const std::string notJson = R"({"status":"error","message":"request is not valid JSON"})";
    const std::string repeats = R"({"status":"error","message":"request repeats a member name"})";
    const std::string listed = R"({"status":"ok","message":"0 users","users":[]})";
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {std::string("{\"command\": \"listAllUsers\"}\0", 28), notJson},
        {std::string("{\"command\": \"listAllUsers\"}\0{\"command\": \"logoutUser\"}", 53),
         notJson},
        {std::string("{\"command\": \"listAl\0lUsers\"}", 28), notJson},
        {R"({"command":"addUser","command":"listAllUsers"})", repeats},
        {R"({"command":"listAllUsers","command":"listAllUsers"})", repeats},
        {R"({"command":"listAllUsers","x":{"a":1,"a":2}})", repeats},
        {R"({"command":"listAllUsers","x":[{"a":1},{"a":2}]})", listed},
        {R"({"command":"listAllUsers","x":{"command":"logoutUser"}})", listed},
        {R"({"command": "listAllUsers"})", listed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reply_to(store, c.request), c.reply) << c.request;
    }
}

TEST_F(DevServerCore, ALoginTakesAsLongForAnUnknownNameAsForAWrongPassword)
{
    // A cost high enough to measure, low enough to be quick: a few ms a hash.
    dev_server::Store store = dev_server::make_store({2, std::size_t{4} << 20});
    ASSERT_TRUE(dev_server::prepare(store));
    ASSERT_NE(reply_to(store, add_request("known")).find(R"("status":"ok")"), std::string::npos);
    // The cost of a check is in the hash's own parameters: the dummy one is
    // made as an account's is.
    // "$argon2id$v=19$m=4096,t=2,p=1$SALT$HASH": all before the salt.
    const auto parameters = [](const std::string& hash) {
        return hash.substr(0, hash.find('$', hash.find("p=")));
    };
    const std::string& real = store.accounts.at("known").passwordHash;
    EXPECT_NE(parameters(real).find("m=4096,t=2"), std::string::npos) << real;
    EXPECT_EQ(parameters(store.dummyHash), parameters(real));
    // The work each login does, as this thread's processor time: unlike the
    // wall clock, it does not grow with what else the machine runs.
    const auto time_of = [&](const std::string& request) {
        timespec start{};
        timespec end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        reply_to(store, request);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        return static_cast<double>(end.tv_sec - start.tv_sec) +
               static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    };
    std::vector<double> wrong;
    std::vector<double> unknown;
    for (int i = 0; i < 7; ++i) {
        wrong.push_back(
            time_of(R"({"command": "loginUser", "username": "known", "password": "wrong"})"));
        unknown.push_back(
            time_of(R"({"command": "loginUser", "username": "nobody", "password": "wrong"})"));
    }
    std::sort(wrong.begin(), wrong.end());
    std::sort(unknown.begin(), unknown.end());
    const double ratio = unknown[3] / wrong[3];
    // Without the dummy hash an unknown name answers about a hundred times sooner.
    EXPECT_GT(ratio, 0.5) << "unknown " << unknown[3] << " s, wrong password " << wrong[3] << " s";
    EXPECT_LT(ratio, 2.0) << "unknown " << unknown[3] << " s, wrong password " << wrong[3] << " s";
}

}  // namespace
