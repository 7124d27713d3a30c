// The built client and the built corvane-dev-server together: on the fixed
// port, and over CURVE on TCP and ipc.
#include <gtest/gtest.h>
#include <zmq.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "dev_server_fixture.h"

using namespace dev_server_test;

namespace {

// The two real programs together on tcp://127.0.0.1:5559.
TEST(ClientWithDevServer, AScriptedSessionAddsLogsInListsAndDeletes)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    Child server;
    ASSERT_TRUE(server.start(CORVANE_DEV_SERVER_PATH, server_options({})));
    ASSERT_TRUE(bound_endpoint(server))
        << "the server could not take TCP port 5559 (is another process using it?): "
        << server.err();

    ChildOptions clientOptions;
    clientOptions.environment = test_support::environment_without({"CORVANE_PASSWORD"});
    clientOptions.environment.emplace_back("CORVANE_PASSWORD=Session-Pw");
    clientOptions.newSession = true;
    Child client;
    ASSERT_TRUE(client.start(CORVANE_CLIENT_PATH, clientOptions));
    client.write_stdin("1\n2\n3 2\n5\n6\n4\n2\n2\n6\n7\n");
    client.close_stdin();
    ASSERT_TRUE(client.wait(kTimeout));
    EXPECT_EQ(exit_code(client), 0) << client.err();

    std::vector<std::string> replies;
    const std::string out = client.out();
    const std::string prefix = "Received ZMQ reply as : ";
    for (std::size_t at = out.find(prefix); at != std::string::npos;
         at = out.find(prefix, at + 1)) {
        replies.push_back(out.substr(at + prefix.size(), out.find(" \n", at) - at - prefix.size()));
    }
    const std::vector<std::string> expected = {
        R"({"status":"ok","message":"user \"user2\" added","username":"user2","role":"operator"})",
        R"({"status":"ok","message":"user \"user2\" logged in","username":"user2","role":"operator"})",
        R"({"status":"ok","message":"current user","username":"user2","role":"operator"})",
        R"({"status":"ok","message":"1 user","users":[{"username":"user2","role":"operator"}]})",
        R"({"status":"ok","message":"user \"user2\" logged out"})",
        R"({"status":"ok","message":"user \"user2\" deleted"})",
        R"({"status":"ok","message":"0 users","users":[]})",
    };
    EXPECT_EQ(replies, expected) << out;

    server.signal(SIGTERM);
    ASSERT_TRUE(server.wait(kTimeout));
    EXPECT_EQ(exit_code(server), 0);
    EXPECT_EQ(server.err().find("Session-Pw"), std::string::npos);
    test_support::arm_watchdog(0);
}

// The real client against the real server over CURVE, on TCP and ipc, in
// both modes, with certificates as the programs write them: the server lets
// in only the clients whose public certificates are in its directory, and
// the client pins the server's key from its public certificate.
TEST(DevServerWithClient, OverCurveInBothModesOnTcpAndIpcOnlyAllowedClientKeysGetIn)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const std::string allowedDir = dir / "clients";
    ASSERT_EQ(mkdir(allowedDir.c_str(), 0700), 0);
    const std::string clientKey = allowedDir + "/client.key";
    ChildOptions plain = server_options({});
    plain.args = {"--genkey", clientKey};
    Child genkey;
    ASSERT_TRUE(genkey.start(CORVANE_CLIENT_PATH, plain));
    ASSERT_TRUE(genkey.wait(kTimeout));
    ASSERT_EQ(exit_code(genkey), 0) << genkey.err();
    // The secret one is the client's alone: out of the directory.
    const std::string clientSecret = dir / "client.key_secret";
    ASSERT_EQ(rename((clientKey + "_secret").c_str(), clientSecret.c_str()), 0);

    for (const std::string& endpoint : {std::string("tcp://127.0.0.1:*"), "ipc://" + (dir / "s")}) {
        SCOPED_TRACE(endpoint);
        Child server;
        ASSERT_TRUE(server.start(
            CORVANE_DEV_SERVER_PATH,
            server_options({"--endpoint", endpoint, "--key-file", dir / "server.key_secret",
                            "--allow-client-keys", allowedDir})));
        const std::optional<std::string> bound = bound_endpoint(server);
        ASSERT_TRUE(bound) << server.err();
        EXPECT_EQ(printed_after(server, "public certificate: "), dir / "server.key");

        ChildOptions options;
        options.environment = test_support::environment_without(
            {"CORVANE_PASSWORD", "CORVANE_SERVER", "CORVANE_SERVER_KEY", "CORVANE_SERVER_KEY_FILE",
             "CORVANE_CLIENT_KEY_FILE"});
        options.environment.insert(options.environment.end(),
                                   {"CORVANE_PASSWORD=Curve-Pw", "CORVANE_SERVER=" + *bound,
                                    "CORVANE_SERVER_KEY_FILE=" + dir / "server.key",
                                    "CORVANE_CLIENT_KEY_FILE=" + clientSecret});
        options.newSession = true;
        options.args = {"add", "2", "login", "2", "current"};
        Child oneShot;
        ASSERT_TRUE(oneShot.start(CORVANE_CLIENT_PATH, options));
        ASSERT_TRUE(oneShot.wait(kTimeout));
        EXPECT_EQ(exit_code(oneShot), 0) << oneShot.err();
        EXPECT_NE(oneShot.out().find(R"("message":"current user","username":"user2")"),
                  std::string::npos)
            << oneShot.out();

        options.args = {};
        Child console;
        ASSERT_TRUE(console.start(CORVANE_CLIENT_PATH, options));
        console.write_stdin("6\n7\n");
        console.close_stdin();
        ASSERT_TRUE(console.wait(kTimeout));
        EXPECT_EQ(exit_code(console), 0) << console.err();
        EXPECT_NE(
            console.out().find(R"(Received ZMQ reply as : {"status":"ok","message":"1 user")"),
            std::string::npos)
            << console.out();

        // A key made for the run is not among the allowed ones.
        options.environment.pop_back();
        options.args = {"list"};
        Child stranger;
        ASSERT_TRUE(stranger.start(CORVANE_CLIENT_PATH, options));
        ASSERT_TRUE(stranger.wait(kTimeout));
        EXPECT_EQ(exit_code(stranger), 4) << stranger.err();
        EXPECT_NE(stranger.err().find(" (status 400): its key or its address is not allowed; a key "
                                      "made for one run is never known"),
                  std::string::npos)
            << stranger.err();
        EXPECT_EQ(stranger.out(), "");

        server.signal(SIGTERM);
        ASSERT_TRUE(server.wait(kTimeout));
        EXPECT_EQ(exit_code(server), 0) << server.err();
    }
}

}  // namespace
