// Endpoints as the client and the development server read them: one
// reading, two policies.
#include <gtest/gtest.h>

#include <string>

#include "endpoint/endpoint.h"

namespace {

// Runs tables of endpoint texts through endpoint::parse under two policies, kConnect and kBind,
// and through the functions that explain a refusal or complete a reading. parse gives an endpoint
// or nothing; a name such as localhost passes for connecting with local still false, until
// resolve() looks it up and updates the same object. resolve() returns its reason for failing, so
// an empty result means success there, the reverse of parse. ambiguous_host and unspecified_host
// take the raw text and return a message, or nothing when it does not apply. The tests share no
// state and can run in any order.
TEST(Endpoint, TheClientTakesTcpAndIpcOnly)
{
    const struct {
        const char* text;
        bool valid;
        // Expected straight after parse, before any lookup: true for a loopback literal, an
        // IPv4-mapped one included, and for ipc; false for every name.
        bool local;
        bool ipv6;
    } cases[] = {
        {"tcp://127.0.0.1:5559", true, true, false},
        {"tcp://127.1.2.3:1", true, true, false},
        {"tcp://localhost:65535", true, false, false},  // a name: resolve() decides
        {"tcp://corvane_server:5559", true, false, false},
        {"tcp://[::ffff:127.0.0.1]:5559", true, true, true},
        {"tcp://[0:0:0:0:0:0:0:1]:5559", true, true, true},
        {"tcp://[::1]:5559", true, true, true},
        {"tcp://[2001:db8::1]:5559", true, false, true},
        {"tcp://10.0.0.7:5559", true, false, false},
        {"tcp://corvane.example.com:5559", true, false, false},
        {"tcp://localhost.example:5559", true, false, false},
        {"tcp://128.0.0.1:5559", true, false, false},
        {"tcp://127.1:5559", false, false, false},
        {"tcp://127.0.0.010:5559", false, false, false},
        {"tcp://0x7f.0.0.1:5559", false, false, false},
        {"tcp://2130706433:5559", false, false, false},
        // The unspecified address names no host (a server listens on it).
        {"tcp://0.0.0.0:5559", false, false, false},
        {"tcp://[::]:5559", false, false, false},
        {"tcp://[0:0::0]:5559", false, false, false},
        {"tcp://[::ffff:0.0.0.0]:5559", false, false, false},
        {"ipc:///run/corvane/socket", true, true, false},
        {"ipc://@abstract", true, true, false},
        {"tcp://127.0.0.1:0", false, false, false},
        {"tcp://127.0.0.1:65536", false, false, false},
        {"tcp://127.0.0.1:099999", false, false, false},
        {"tcp://127.0.0.1:*", false, false, false},
        {"tcp://127.0.0.1:", false, false, false},
        {"tcp://127.0.0.1", false, false, false},
        {"tcp://:5559", false, false, false},
        {"tcp://[::1:5559", false, false, false},
        {"tcp://[]:5559", false, false, false},
        {"tcp://[localhost]:5559", false, false, false},
        {"tcp://::1:5559", false, false, false},
        {"tcp://-host:5559", false, false, false},
        {"tcp://host.:5559", false, false, false},
        {"tcp://a..b:5559", false, false, false},
        {"tcp://eth0;127.0.0.1:5559", false, false, false},
        {"tcp://user@host:5559", false, false, false},
        {"TCP://127.0.0.1:5559", false, false, false},
        {"ipc://", false, false, false},
        {"inproc://corvane", false, false, false},
        {"127.0.0.1:5559", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto endpoint = endpoint::parse(c.text, endpoint::kConnect);
        // An ASSERT ends the whole test, so the first text judged wrongly hides the cases after
        // it; the trace above says which text it was.
        ASSERT_EQ(endpoint.has_value(), c.valid);
        if (endpoint) {
            // Connecting keeps the text exactly as given, while binding may rewrite it, as
            // localhost shows in the bind table.
            EXPECT_EQ(endpoint->text, c.text);
            EXPECT_EQ(endpoint->local, c.local);
            EXPECT_EQ(endpoint->ipv6, c.ipv6);
        }
    }
}

TEST(Endpoint, LooseNumericHostsAreRefusedWithWhatTheResolverWouldRead)
{
    const struct {
        const char* text;
        const char* readAs;  // null: not ambiguous
    } cases[] = {
        {"tcp://127.0.0.010:5559", "127.0.0.8"}, {"tcp://127.1:5559", "127.0.0.1"},
        {"tcp://0x7f.0.0.1:5559", "127.0.0.1"},  {"tcp://2130706433:5559", "127.0.0.1"},
        {"tcp://010.1.1.1:5559", "8.1.1.1"},     {"tcp://127.0.0.1:5559", nullptr},
        {"tcp://corvane:5559", nullptr},         {"ipc://127.1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto why = endpoint::ambiguous_host(c.text);
        ASSERT_EQ(why.has_value(), c.readAs != nullptr);
        if (why) {
            EXPECT_NE(why->find(std::string("reads it as ") + c.readAs + " "), std::string::npos)
                << *why;
        }
    }
}

TEST(Endpoint, TheUnspecifiedAddressIsNamedAsSuchWithWhereThisMachineIs)
{
    const struct {
        const char* text;
        bool unspecified;
    } cases[] = {
        {"tcp://0.0.0.0:6000", true},  {"tcp://[::]:6000", true},       {"tcp://[::0]:6000", true},
        {"tcp://0.0.0.1:6000", false}, {"tcp://127.0.0.1:6000", false}, {"tcp://[::1]:6000", false},
        {"ipc://0.0.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto why = endpoint::unspecified_host(c.text);
        ASSERT_EQ(why.has_value(), c.unspecified);
        if (why) {
            EXPECT_NE(why->find("the unspecified address"), std::string::npos) << *why;
            // The port in the advice comes from the text asked about, 6000 in each case here, and
            // the IPv4 loopback address is suggested even for the IPv6 spellings.
            EXPECT_NE(why->find("this machine is tcp://127.0.0.1:6000"), std::string::npos) << *why;
        }
    }
}

TEST(Endpoint, ANameIsLocalWhenAllItsAddressesAreLoopbackOnes)
{
    auto localhost = endpoint::parse("tcp://localhost:5559", endpoint::kConnect);
    ASSERT_TRUE(localhost);
    // A returned reason means that the lookup failed, which says something about the machine and
    // not about the code, so the test is skipped.
    if (endpoint::resolve(*localhost)) {
        GTEST_SKIP() << "localhost does not resolve here (no /etc/hosts)";
    }
    // parse leaves local false for this name, as the first table checks, so the true seen here was
    // set by resolve().
    EXPECT_TRUE(localhost->local);
    // Every connection goes to the address looked up, never to the name.
    EXPECT_EQ(localhost->address.rfind("tcp://", 0), 0U);
    EXPECT_EQ(localhost->address.find("localhost"), std::string::npos) << localhost->address;
    auto upper = endpoint::parse("tcp://LocalHost:5559", endpoint::kConnect);
    ASSERT_TRUE(upper);
    // False is success: no reason came back. Host names are compared without regard to case, so
    // this spelling must end up local too.
    EXPECT_FALSE(endpoint::resolve(*upper));
    EXPECT_TRUE(upper->local);

    // The reserved .invalid domain never resolves; the reason names the host.
    auto unknown = endpoint::parse("tcp://no-such-host.invalid:5559", endpoint::kConnect);
    // The name is well formed, so parse must accept it; the failure under test belongs to the
    // lookup.
    ASSERT_TRUE(unknown);
    const auto why = endpoint::resolve(*unknown);
    ASSERT_TRUE(why);
    EXPECT_NE(why->text.find("'no-such-host.invalid'"), std::string::npos) << why->text;
    // "Invalid argument" is the system's text for EINVAL; a failed lookup must not be reported
    // with it.
    EXPECT_EQ(why->text.find("Invalid argument"), std::string::npos) << why->text;
    // A lookup that fails and one that runs out of time are told apart by this flag.
    EXPECT_FALSE(why->timedOut);
}

// Binding is not simply stricter than connecting. It takes a port of *, which connecting refuses,
// yet refuses the IPv4-mapped loopback address and the abstract ipc name, both of which connecting
// takes as local.
TEST(Endpoint, TheServerBindsLoopbackEndpointsOnly)
{
    const struct {
        const char* text;
        const char* bound;  // null: refused
        bool ipv6;
    } cases[] = {
        {"tcp://127.0.0.1:5559", "tcp://127.0.0.1:5559", false},
        {"tcp://127.3.2.1:*", "tcp://127.3.2.1:*", false},
        {"tcp://localhost:6000", "tcp://127.0.0.1:6000", false},
        {"tcp://LOCALHOST:6000", "tcp://127.0.0.1:6000", false},
        {"tcp://[::1]:6000", "tcp://[::1]:6000", true},
        {"tcp://[0:0:0:0:0:0:0:1]:6000", "tcp://[0:0:0:0:0:0:0:1]:6000", true},
        {"ipc:///run/corvane/socket", "ipc:///run/corvane/socket", false},
        {"tcp://10.0.0.7:5559", nullptr, false},
        {"tcp://0.0.0.0:5559", nullptr, false},
        {"tcp://*:5559", nullptr, false},
        {"tcp://[::]:5559", nullptr, false},
        {"tcp://[2001:db8::1]:5559", nullptr, false},
        {"tcp://[::ffff:127.0.0.1]:5559", nullptr, false},
        {"tcp://corvane.example.com:5559", nullptr, false},
        {"tcp://127.1:5559", nullptr, false},
        {"tcp://127.0.0.1:0", nullptr, false},
        {"ipc://*", nullptr, false},
        {"ipc://@abstract", nullptr, false},
        {"ipc://", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto bound = endpoint::parse(c.text, endpoint::kBind);
        ASSERT_EQ(bound.has_value(), c.bound != nullptr);
        if (bound) {
            EXPECT_EQ(bound->text, c.bound);
            EXPECT_EQ(bound->ipv6, c.ipv6);
            EXPECT_TRUE(bound->local);
            // Even localhost leaves no host name behind, since it was replaced by a literal: a
            // bound endpoint has nothing left to look up.
            EXPECT_TRUE(bound->hostName.empty());
        }
    }
    // A port of * is the server's alone; a path too long for a socket
    // address is nobody's.
    EXPECT_FALSE(endpoint::parse("tcp://127.0.0.1:*", endpoint::kConnect));
    // The path is the slash and 100 letters, 101 bytes, which fits the 108 bytes that Linux gives
    // a socket path; the 201 bytes tried next do not, under either policy.
    EXPECT_TRUE(endpoint::parse("ipc:///" + std::string(100, 'p'), endpoint::kConnect));
    EXPECT_FALSE(endpoint::parse("ipc:///" + std::string(200, 'p'), endpoint::kConnect));
    EXPECT_FALSE(endpoint::parse("ipc:///" + std::string(200, 'p'), endpoint::kBind));
}

}  // namespace
