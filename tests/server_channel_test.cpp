// The channel in the test's own process, against peers beside it: each
// call returns how it went, and none ends the process.
#include <gtest/gtest.h>

#include <thread>

#include "client/server_channel.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace test_support;
using server_channel::Outcome;

namespace {

std::optional<std::string> never_answer(std::size_t, const std::string&)
{
    return std::nullopt;
}

server_channel::Settings settings_for(const std::string& endpointText, std::int64_t timeoutMs)
{
    server_channel::Settings settings;
    settings.server = *endpoint::parse(endpointText, endpoint::kConnect);
    settings.timeoutMs = timeoutMs;
    settings.maxReplyBytes = 1 << 20;
    return settings;
}

TEST(ServerChannel, EachCallReturnsHowItWent)
{
    Peer answers;
    ASSERT_TRUE(answers.start());
    // Nobody listens there, and no peer of another test can start to.
    const test_support::RefusingPort gone;
    ASSERT_TRUE(gone.held());
    const std::string goneEndpoint = gone.endpoint();
    const struct {
        const char* name;
        std::string endpoint;
        bool onlyReads;
        bool stopUnderIt;  // the peer stops after it took the request
        Outcome sent;
        Outcome received;
    } cases[] = {
        {"a reply", answers.endpoint(), true, false, Outcome::kDone, Outcome::kDone},
        {"nobody there", goneEndpoint, true, false, Outcome::kTimedOut, Outcome::kDone},
        {"lost under a request that changes something", "", false, true, Outcome::kDone,
         Outcome::kLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer taker;
        std::string endpoint = c.endpoint;
        if (c.stopUnderIt) {
            ASSERT_TRUE(taker.start(never_answer));
            endpoint = taker.endpoint();
        }
        server_channel::Channel channel;
        ASSERT_EQ(server_channel::open(channel, settings_for(endpoint, 300)), Outcome::kDone);
        EXPECT_EQ(server_channel::send(channel, kListRequest, "list", c.onlyReads), c.sent);
        if (c.sent != Outcome::kDone) {
            EXPECT_EQ(server_channel::outcome_text(channel, c.sent),
                      "no connection to " + endpoint +
                          " within 0.3 s (connection refused); the request was not sent");
            continue;
        }
        if (c.stopUnderIt) {
            ASSERT_TRUE(taker.wait_for_requests(1, 2s));
            // Well after the hand-over: a connection that ends within moments
            // of it may have ended before the request left, and the request
            // is then awaited on the next connection first.
            std::this_thread::sleep_for(100ms);
            taker.stop();
        }
        std::string_view reply;
        EXPECT_EQ(server_channel::receive(channel, reply), c.received);
        if (c.received == Outcome::kDone) {
            EXPECT_EQ(reply, "reply-0");
        }
    }
}

}  // namespace
