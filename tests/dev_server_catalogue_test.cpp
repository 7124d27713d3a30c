// Every request of the client's catalogue, sent by the built client to the
// built corvane-dev-server: the server must understand each one. A kind
// added to the client without its handler in the server would otherwise
// be answered "unknown command" with status 0, which no other test sees.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/command_line.h"
#include "client/commands.h"
#include "dev_server_fixture.h"
#include "requests/request_catalogue.h"

using namespace dev_server_test;

namespace {

// The server's errors that say it did not understand the request itself,
// as opposed to refusing it for the state it is in (a user that exists
// already, nobody logged in, a wrong password): the command, the JSON, the
// members and their form.
bool not_understood(std::string_view message)
{
    for (const std::string_view start :
         {"unknown command", "request ", "member \"", "validationTime ", "validationDirName ",
          "unknown role", "a user name must"}) {
        if (message.substr(0, start.size()) == start) {
            return true;
        }
    }
    return false;
}

// The one-shot command words that send every request of the catalogue once,
// in the kinds' order: each kind with users once for each preset user.
std::vector<std::string> every_request()
{
    std::vector<std::string> words;
    for (const commands::Kind& kind : commands::kKinds) {
        if (!commands::needs_user(kind)) {
            words.emplace_back(kind.word);
            continue;
        }
        for (int user = 1; user <= request_catalogue::kPresetUserCount; ++user) {
            words.emplace_back(kind.word);
            words.push_back("user" + std::to_string(user));
        }
    }
    return words;
}

TEST_F(DevServerTest, UnderstandsEveryRequestOfTheClientsCatalogue)
{
    start_server();
    // None of the client's variables from the test's environment: the
    // server and the password are the test's.
    std::vector<std::string> variables;
    for (const command_line::VariableText& variable : command_line::variable_texts()) {
        variables.emplace_back(variable.name);
    }
    ChildOptions options;
    options.environment = test_support::environment_without(variables);
    options.environment.emplace_back("CORVANE_PASSWORD=Catalogue-Pw");
    options.newSession = true;
    options.args = {"--server", endpoint_, "--timeout", "10"};
    const std::vector<std::string> words = every_request();
    options.args.insert(options.args.end(), words.begin(), words.end());
    Child client;
    ASSERT_TRUE(client.start(CORVANE_CLIENT_PATH, options));
    ASSERT_TRUE(client.wait(kTimeout));
    EXPECT_EQ(exit_code(client), 0) << client.err();

    // One reply a line, in the order of the requests.
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto kind = commands::find_kind(words[i]);
        ASSERT_TRUE(kind) << words[i];
        const bool user = commands::needs_user(commands::kKinds.at(*kind));
        requests.push_back(user ? words[i] + " " + words[i + 1] : words[i]);
        i += user ? 1 : 0;
    }
    std::istringstream out(client.out());
    std::vector<std::string> replies;
    for (std::string line; std::getline(out, line);) {
        replies.push_back(line);
    }
    ASSERT_EQ(replies.size(), requests.size()) << client.out() << client.err();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        const nlohmann::json reply = nlohmann::json::parse(replies[i], nullptr, false);
        ASSERT_TRUE(reply.is_object()) << replies[i];
        ASSERT_TRUE(reply.contains("status") && reply["status"].is_string()) << replies[i];
        ASSERT_TRUE(reply.contains("message") && reply["message"].is_string()) << replies[i];
        if (reply["status"] != "ok") {
            EXPECT_EQ(reply["status"], "error") << replies[i];
            EXPECT_FALSE(not_understood(reply["message"].get<std::string>()))
                << "the server did not understand it: " << replies[i];
        }
    }
}

}  // namespace
