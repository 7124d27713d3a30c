// What the channel tells the user, built from a state written here: the
// seconds of a time limit, a ZAP handler's refusal by its status, the count
// of times a request that only reads was lost, how far a connection came
// before its time ran out, the notes of a slow exchange, and sizes.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "client/channel_machine.h"
#include "client/channel_texts.h"

namespace {

using channel_machine::Config;
using channel_machine::LinkState;
using channel_machine::Outcome;
using channel_machine::RequestState;
using channel_machine::State;

// The server name is spelled out in nearly every expected text below, so changing it here means
// changing those too. The default of -1 stands for no time limit; the time-out tests pass a limit
// of their own.
Config config_of(std::int64_t timeoutMs = -1)
{
    Config c;
    c.timeoutMs = timeoutMs;
    c.serverName = "tcp://server:5559";
    return c;
}

// Looks for a plain substring, with no pattern matching, so a test can pin the words that matter
// and leave the rest of the sentence free. Empty words would be found in any text.
bool has(const std::string& text, const std::string& words)
{
    return text.find(words) != std::string::npos;
}

// The fraction keeps its leading zeros and drops its trailing ones: 1050 ms is 1 s and 050
// thousandths, told as "1.05", while 1 ms needs all three digits, "0.001". Whole seconds carry no
// point at all, so 2000 is "2" and 0 is "0".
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
        // Names the row in a failure message. The checks are EXPECT and not ASSERT, so one wrong
        // row does not keep the later rows from being tried.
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
    // The link and the request stay as a fresh State has them, which must read as no connection
    // and nothing sent. The third argument tells whether this is only a check, as the table of
    // time-outs further down shows; the last two are the same in each call here.
    EXPECT_EQ(channel_texts::outcome_text(s, Outcome::kTimedOut, false, 1024, ""),
              "no connection to tcp://server:5559 within 1.05 s (connection refused); the request "
              "was not sent");
}

// Each row is held to two rules: its own words are in the text, and the phrases that belong to
// 300, 400 and 500 do not turn up under another status.
TEST(ChannelTexts, EachZapStatusIsToldItsOwnWay)
{
    const struct {
        std::uint64_t status;
        // Every entry must be found, in any order and place, so a row can pin both the status and
        // the advice that goes with it.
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
        // Comparing with the status checks both ways at once: the phrase must be there for 500 and
        // missing for the other four. For 403 and 200 all three of these phrases must be missing,
        // which leaves the bare refusal with its number.
        EXPECT_EQ(has(text, "an error at the server"), c.status == 500) << text;
        EXPECT_EQ(has(text, "not allowed"), c.status == 400) << text;
    }
    // With the client's keys from a file, 400 names the key to allow.
    Config fromFile = config_of();
    // The loop above used a config without this flag and without a key, and its 400 row speaks of
    // --client-key instead. Here both are set, so the text can quote the key that the server's
    // side has to allow.
    fromFile.clientKeyFromFile = true;
    // The key must appear in the text exactly as written here, punctuation included, so this
    // string and the expected one below have to change together.
    fromFile.clientPublicKey = "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID";
    EXPECT_TRUE(has(channel_texts::zap_refusal(fromFile, 400),
                    "this client's key is Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID: ask for it to "
                    "be allowed"));
}

// The number told is the first sending plus the resends: 1 resend gives "lost 2 times". With no
// resend the count is left out altogether, not told as "lost 1 times".
TEST(ChannelTexts, ALossCountsEveryTimeTheRequestWasHandedOver)
{
    const std::string lost =
        "the connection to tcp://server:5559 was lost after the request was sent; it may or may "
        "not have been carried out";
    const struct {
        // The last row takes its number from kMaxResends, so the expected text follows the
        // machine's limit if that changes.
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
        // Only a request that just reads may be sent again, so a row with resends must also be
        // marked as reading; otherwise the state would be one that contradicts itself.
        s.request.onlyReads = c.resends > 0;
        s.request.resends = c.resends;
        // Kept in step with resends: the first hand-over and one more for each resend, so 0
        // resends is 1 hand-over and 1 resend is 2.
        s.request.handedOver = 1 + c.resends;
        EXPECT_EQ(channel_texts::outcome_text(s, Outcome::kLost, false, 1024, ""), c.text);
    }
}

// How far the connection came decides the line of a time-out, and whether
// the request left decides what it says became of it.
TEST(ChannelTexts, ATimeOutSaysHowFarTheConnectionCameAndWhatWasSent)
{
    // Both openings carry the limit of 1500 ms set in the loop, told as 1.5 s. The rows add the
    // reason, which goes only with the "no connection" opening, and then what became of the
    // request.
    const std::string connected = "connected to tcp://server:5559, but no handshake within 1.5 s";
    const std::string none = "no connection to tcp://server:5559 within 1.5 s";
    const struct {
        const char* name;
        LinkState link;
        // A request that is kSent or kDisconnected outranks the link: the line becomes "no reply",
        // with the outcome left open, whether the link is still ready or has dropped.
        RequestState request;
        // Counts as proof of an earlier connection only while the link is kConnecting. The same
        // flag with a link that is kDropped gives "no connection" again, as the two rows with it
        // set show.
        bool closedLookTried;
        // One resend with the stage back at kNone means the request did leave once, so the text
        // may not claim it was never sent; it says it was not sent again.
        int resends;
        const char* lastReason;
        // A check has no request to speak of, so its ending is "nothing was sent" in place of "the
        // request was not sent".
        bool checking;
        std::string text;
    } cases[] = {
        {"refused", LinkState::kConnecting, RequestState::kNone, false, 0, "connection refused",
         false, none + " (connection refused); the request was not sent"},
        {"nothing known of why", LinkState::kConnecting, RequestState::kNone, false, 0, "", false,
         none + " (no answer); the request was not sent"},
        {"a check", LinkState::kConnecting, RequestState::kNone, false, 0, "connection refused",
         true, none + " (connection refused); nothing was sent"},
        {"a list lost once and not sent again", LinkState::kConnecting, RequestState::kNone, false,
         1, "connection refused", false,
         none + " (connection refused); the request, sent on a connection since lost, was not "
                "sent again"},
        {"greeting", LinkState::kGreeting, RequestState::kNone, false, 0, "", false,
         connected + "; the request was not sent"},
        {"a handshake that failed here", LinkState::kFailedHere, RequestState::kNone, false, 0, "",
         false, connected + "; the request was not sent"},
        // The connection closed for a look was up all the same.
        {"connecting after a look with the connection closed", LinkState::kConnecting,
         RequestState::kNone, true, 0, "", false, connected + "; the request was not sent"},
        {"dropped after such a look", LinkState::kDropped, RequestState::kNone, true, 0,
         "connection refused", false, none + " (connection refused); the request was not sent"},
        {"the request handed over", LinkState::kReady, RequestState::kSent, false, 0, "", false,
         "no reply from tcp://server:5559 within 1.5 s; the request may or may not have been "
         "carried out"},
        {"the request on a connection since ended", LinkState::kDropped,
         RequestState::kDisconnected, false, 0, "", false,
         "no reply from tcp://server:5559 within 1.5 s; the request may or may not have been "
         "carried out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        State s;
        s.config = config_of(1500);
        s.link = c.link;
        s.request.stage = c.request;
        s.look.closedTried = c.closedLookTried;
        s.request.resends = c.resends;
        s.request.onlyReads = c.resends > 0;
        s.lastReason = c.lastReason;
        EXPECT_EQ(channel_texts::outcome_text(s, Outcome::kTimedOut, c.checking, 1024, ""), c.text);
    }
}

// A terminal gets a note at every stage of the link, while without one only a missing connection
// or handshake is worth a line. An awaited reply then stays silent even if the link has dropped,
// since the request stage is looked at too.
TEST(ChannelTexts, ANoteOfASlowExchangeSaysWhereItWaits)
{
    const std::string onTerminal = "waiting for the server at tcp://server:5559: ";
    const std::string bounds = "; still trying; --timeout bounds the wait";
    const struct {
        const char* name;
        bool terminal;
        LinkState link;
        RequestState request;
        const char* lastReason;
        std::string note;  // empty: nothing is told
    } cases[] = {
        {"a terminal, connecting", true, LinkState::kConnecting, RequestState::kNone,
         "connection refused",
         onTerminal + "no connection yet (connection refused); still trying; Ctrl-C quits"},
        {"a terminal, nothing known of why", true, LinkState::kConnecting, RequestState::kNone, "",
         onTerminal + "no connection yet (no answer); still trying; Ctrl-C quits"},
        {"a terminal, greeting", true, LinkState::kGreeting, RequestState::kNone, "",
         onTerminal + "connected; the handshake is not done yet; Ctrl-C quits"},
        {"a terminal, ready", true, LinkState::kReady, RequestState::kNone, "",
         onTerminal + "connected; Ctrl-C quits"},
        {"a terminal, the reply awaited", true, LinkState::kReady, RequestState::kSent, "",
         onTerminal + "connected; waiting for the reply; Ctrl-C quits"},
        {"no terminal, connecting", false, LinkState::kConnecting, RequestState::kNone,
         "connection refused",
         "no connection to tcp://server:5559 for 2 s (connection refused)" + bounds},
        {"no terminal, nothing known of why", false, LinkState::kDropped, RequestState::kNone, "",
         "no connection to tcp://server:5559 for 2 s (no answer)" + bounds},
        {"no terminal, greeting", false, LinkState::kGreeting, RequestState::kNone, "",
         "connected to tcp://server:5559, but no handshake for 2 s" + bounds},
        // A script is told only that no connection comes.
        {"no terminal, ready", false, LinkState::kReady, RequestState::kNone, "", ""},
        {"no terminal, the reply awaited", false, LinkState::kReady, RequestState::kSent, "", ""},
        {"no terminal, the reply awaited as its connection ended", false, LinkState::kDropped,
         RequestState::kDisconnected, "connection refused", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        State s;
        s.config = config_of();
        // noteSilence is on in every row, so the terminal rows also show that noteWaiting decides
        // the form of the note when both are set.
        s.config.noteWaiting = c.terminal;
        s.config.noteSilence = true;
        s.link = c.link;
        s.request.stage = c.request;
        s.lastReason = c.lastReason;
        // The rows give no time and no limit, yet the notes without a terminal say "for 2 s": that
        // figure comes from the code under test, and these texts must follow it.
        EXPECT_EQ(channel_texts::slow_note(s), c.note);
    }
}

// A unit is used only if it divides the size evenly, so nothing is rounded. 1536 is not a multiple
// of 1024 and stays in bytes; 1048576 + 1024 is 1025 * 1024, hence "1025 KiB" and not "1 MiB"; one
// byte over 1 GiB falls all the way back to bytes.
TEST(ChannelTexts, SizesAreToldInTheLargestUnitThatHoldsThemWhole)
{
    const struct {
        // The rows shift 64-bit values because 2 GiB, 2147483648, is already beyond a 32-bit int.
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {512, "512 bytes"},
        {1000, "1000 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 KiB"},
        {1536, "1536 bytes"},
        {2048, "2 KiB"},
        {3072, "3 KiB"},
        {std::int64_t{1} << 20, "1 MiB"},
        {(std::int64_t{1} << 20) + 1024, "1025 KiB"},
        {std::int64_t{3} << 20, "3 MiB"},
        {std::int64_t{1} << 30, "1 GiB"},
        {std::int64_t{2} << 30, "2 GiB"},
        {(std::int64_t{1} << 30) + (std::int64_t{1} << 20), "1025 MiB"},
        {(std::int64_t{1} << 30) + 1, "1073741825 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(channel_texts::size_text(c.bytes), c.text);
    }
}

// What a look found says why a handshake failed, with the server's key given
// and without, and whether a connection with no handshake event may be an
// older server's; what leaves it open says nothing.
TEST(ChannelTexts, WhatTheLookFoundExplainsTheFailure)
{
    using peer_look::Finding;
    using peer_look::Speaks;
    // Sets only the three fields that most rows differ in and leaves the others at their defaults;
    // a row that needs an errno or first bytes adds them afterwards.
    const auto finding = [](Speaks speaks, const char* mechanism, const char* type) {
        Finding f;
        f.speaks = speaks;
        f.mechanism = mechanism;
        f.socketType = type;
        return f;
    };
    // The mechanism is filled in on purpose: with an errno set, all three texts must still be
    // empty, so a failed connect outranks whatever else the finding holds.
    Finding refused = finding(Speaks::kZmtp3, "CURVE", "");
    refused.connectErrno = ECONNREFUSED;
    Finding http = finding(Speaks::kForeign, "", "");
    http.firstBytes = "HTTP/1.1";
    const std::string notCompatible = "the peer is not a compatible server: ";
    // Told for a PUSH peer when no key was given. With a key, the lack of encryption is told first
    // and the socket type is not mentioned.
    const std::string pushText =
        notCompatible + "its socket type is PUSH, and a REQ client needs REP or ROUTER";
    const std::string olderWithKey =
        "the server speaks an older protocol (ZMTP 2.0), which has no encryption; it cannot "
        "prove the key given";
    const struct {
        const char* name;
        Finding finding;
        // An empty string in any of the three columns means that nothing may be told, as for a
        // greeting cut short, where the mechanism is unknown.
        std::string withoutKey;
        std::string withKey;
        // Filled only for a foreign protocol and for ZMTP 2.0 with a socket type that cannot
        // serve. A ZMTP 3 peer of type PUSH leaves it empty, though explain_failure without a key
        // does name its type.
        std::string notOlder;  // not_an_older_server
    } cases[] = {
        {"no connection", refused, "", "", ""},
        {"no answer", Finding{}, "", "", ""},
        {"another protocol", http,
         notCompatible + "it does not speak ZMTP (another protocol, which began \"HTTP/1.1\")",
         notCompatible + "it does not speak ZMTP (another protocol, which began \"HTTP/1.1\")",
         notCompatible + "it does not speak ZMTP (another protocol, which began \"HTTP/1.1\")"},
        {"another protocol that sent nothing to show", finding(Speaks::kForeign, "", ""),
         notCompatible + "it does not speak ZMTP (another protocol)",
         notCompatible + "it does not speak ZMTP (another protocol)",
         notCompatible + "it does not speak ZMTP (another protocol)"},
        {"ZMTP 2.0 REP", finding(Speaks::kZmtp2, "", "REP"), "", olderWithKey, ""},
        {"ZMTP 2.0 ROUTER", finding(Speaks::kZmtp2, "", "ROUTER"), "", olderWithKey, ""},
        {"ZMTP 2.0 PUSH", finding(Speaks::kZmtp2, "", "PUSH"), pushText, olderWithKey, pushText},
        {"ZMTP 2.0 of a type not read", finding(Speaks::kZmtp2, "", ""), "", olderWithKey, ""},
        {"CURVE", finding(Speaks::kZmtp3, "CURVE", ""),
         "the server requires encryption and no key was given (--server-key or "
         "--server-key-file)",
         "the server did not prove the key given (a wrong key, or another server at that "
         "address)",
         ""},
        {"NULL REP", finding(Speaks::kZmtp3, "NULL", "REP"), "",
         "the server does not use encryption, though a key was given", ""},
        {"NULL ROUTER", finding(Speaks::kZmtp3, "NULL", "ROUTER"), "",
         "the server does not use encryption, though a key was given", ""},
        {"NULL of a type not read", finding(Speaks::kZmtp3, "NULL", ""), "",
         "the server does not use encryption, though a key was given", ""},
        {"NULL PUSH", finding(Speaks::kZmtp3, "NULL", "PUSH"), pushText,
         "the server does not use encryption, though a key was given", ""},
        {"PLAIN", finding(Speaks::kZmtp3, "PLAIN", ""),
         "the server uses the PLAIN mechanism (a user name and password, sent in the clear), "
         "which this client does not speak",
         "the server uses the PLAIN mechanism (a user name and password, sent in the clear), "
         "which this client does not speak",
         ""},
        {"another mechanism", finding(Speaks::kZmtp3, "GSSAPI", ""),
         "the server uses the GSSAPI mechanism, which this client does not speak",
         "the server uses the GSSAPI mechanism, which this client does not speak", ""},
        {"ZMTP 3 whose greeting was cut short", finding(Speaks::kZmtp3, "", ""), "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag tells whether the user gave a server key. The same finding can turn from no
        // fault into one: NULL with REP is fine without a key, and a failure to report with one.
        EXPECT_EQ(channel_texts::explain_failure(c.finding, false), c.withoutKey);
        EXPECT_EQ(channel_texts::explain_failure(c.finding, true), c.withKey);
        EXPECT_EQ(channel_texts::not_an_older_server(c.finding), c.notOlder);
    }
}

// The errno is looked at first, so ECONNREFUSED with closedAtOnce set is still "connection
// refused". Only with an errno of 0 does the way the peer closed choose between the last two
// texts.
TEST(ChannelTexts, AConnectFailureIsToldByItsErrnoElseByHowThePeerClosed)
{
    const struct {
        int connectErrno;
        bool closedAtOnce;
        const char* text;
    } cases[] = {
        {ECONNREFUSED, false, "connection refused"},
        {EPERM, false, "operation not permitted"},
        {ECONNREFUSED, true, "connection refused"},
        {0, true, "the peer closed the connection at once"},
        {0, false, "the peer closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        peer_look::Finding f;
        f.connectErrno = c.connectErrno;
        f.closedAtOnce = c.closedAtOnce;
        EXPECT_EQ(channel_texts::connect_reason(f), c.text);
    }
}

}  // namespace
