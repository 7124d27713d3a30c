// The built corvane-client without --server or CORVANE_SERVER goes to the
// default address, tcp://127.0.0.1:5559, where these tests' peer listens.
// They take that port one at a time; every other client test binds a port of
// its own.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace test_support;
using namespace test_support::console;

namespace {

using DefaultAddressTest = ClientTest;

TEST_F(DefaultAddressTest, OneShotCommandsGoToTheFixedPortByDefault)
{
    Peer peer;
    ASSERT_TRUE(peer.start(Peer::numbered_reply, kDefaultEndpoint));
    Child child;
    run(child, client({"--", "list", "current"}));
    EXPECT_EQ(exit_code(child), 0) << child.err();
    EXPECT_EQ(child.out(), "reply-0\nreply-1\n");
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{kListRequest, kCurrentRequest}));
}

TEST_F(DefaultAddressTest, TheConsoleGoesToTheFixedPortByDefault)
{
    Peer peer;
    ASSERT_TRUE(peer.start(Peer::numbered_reply, kDefaultEndpoint));
    Child child;
    run(child, client({}), "3 2\n6\n7\n");
    EXPECT_EQ(exit_code(child), 0) << child.err();
    EXPECT_EQ(child.err(), "");
    EXPECT_EQ(child.out(), console_output({login(2), list()}));
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{login_request(2), kListRequest}));
}

}  // namespace
