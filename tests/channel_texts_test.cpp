// What the channel tells the user, built from a state written here: the
// seconds of a time limit, a ZAP handler's refusal by its status, and the
// count of times a request that only reads was lost.
#include <gtest/gtest.h>

#include <string>

#include "client/channel_machine.h"
#include "client/channel_texts.h"

namespace {

using channel_machine::Config;
using channel_machine::LinkState;
using channel_machine::Outcome;
using channel_machine::RequestState;
using channel_machine::State;

Config config_of(std::int64_t timeoutMs = -1)
{
    Config c;
    c.timeoutMs = timeoutMs;
    c.serverName = "tcp://server:5559";
    return c;
}

bool has(const std::string& text, const std::string& words)
{
    return text.find(words) != std::string::npos;
}

TEST(ChannelTexts, SecondsAreWrittenAsTheUserWouldWriteThem)
{
    const struct {
        std::int64_t millis;
        const char* text;
    } cases[] = {
        {1050, "1.05"},    {1500, "1.5"},  {2000, "2"},           {100, "0.1"},
        {1, "0.001"},      {0, "0"},       {30000, "30"},         {10, "0.01"},
        {61234, "61.234"}, {999, "0.999"}, {3600001, "3600.001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.millis);
        EXPECT_EQ(channel_texts::seconds_text(c.millis), c.text);
    }
}

TEST(ChannelTexts, ATimeLimitIsToldInTheSecondsTheUserGave)
{
    // --timeout 1.05 is 1050 ms, and no connection came within it.
    State s;
    s.config = config_of(1050);
    s.lastReason = "connection refused";
    EXPECT_EQ(channel_texts::outcome_text(s, Outcome::kTimedOut, false, 1024, ""),
              "no connection to tcp://server:5559 within 1.05 s (connection refused); the request "
              "was not sent");
}

TEST(ChannelTexts, EachZapStatusIsToldItsOwnWay)
{
    const struct {
        std::uint64_t status;
        std::vector<std::string> words;  // each is in the text
    } cases[] = {
        {300, {"(status 300, a temporary error)", "try again later"}},
        {500, {"(status 500, an error at the server)"}},
        {400, {"(status 400)", "its key or its address is not allowed", "--client-key"}},
        {403, {"the server refused this client (status 403)"}},
        {200, {"the server refused this client (status 200)"}},
    };
    const Config config = config_of();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string text = channel_texts::zap_refusal(config, c.status);
        for (const auto& words : c.words) {
            EXPECT_TRUE(has(text, words)) << text;
        }
        // What one status says is not said for another.
        EXPECT_EQ(has(text, "try again later"), c.status == 300) << text;
        EXPECT_EQ(has(text, "an error at the server"), c.status == 500) << text;
        EXPECT_EQ(has(text, "not allowed"), c.status == 400) << text;
    }
    // With the client's keys from a file, 400 names the key to allow.
    Config fromFile = config_of();
    fromFile.clientKeyFromFile = true;
    fromFile.clientPublicKey = "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID";
    EXPECT_TRUE(has(channel_texts::zap_refusal(fromFile, 400),
                    "this client's key is Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID: ask for it to "
                    "be allowed"));
}

TEST(ChannelTexts, ALossCountsEveryTimeTheRequestWasHandedOver)
{
    const std::string lost =
        "the connection to tcp://server:5559 was lost after the request was sent; it may or may "
        "not have been carried out";
    const struct {
        int resends;
        std::string text;
    } cases[] = {
        {0, lost},
        {1, lost + " (lost 2 times)"},
        {channel_machine::kMaxResends,
         lost + " (lost " + std::to_string(1 + channel_machine::kMaxResends) + " times)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resends);
        State s;
        s.config = config_of();
        s.link = LinkState::kConnecting;
        s.request.stage = RequestState::kNone;
        s.request.onlyReads = c.resends > 0;
        s.request.resends = c.resends;
        s.request.handedOver = 1 + c.resends;
        EXPECT_EQ(channel_texts::outcome_text(s, Outcome::kLost, false, 1024, ""), c.text);
    }
}

}  // namespace
