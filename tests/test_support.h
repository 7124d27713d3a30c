// What the client's tests share: a REP peer that plays the Corvane server,
// the exact texts the client writes and sends, console sessions written as
// rows, a pseudo-terminal, and the fixture that runs the built client.
//
// The expected texts are written out here, not taken from the client's code,
// so that a change to what the client prints or sends fails a test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace test_support {

// Every peer binds a port of its own; only the tests of the default address
// take the fixed one.
inline constexpr const char* kAnyPort = "tcp://127.0.0.1:*";
inline constexpr const char* kDefaultEndpoint = "tcp://127.0.0.1:5559";

inline constexpr const char* kPassword = "Secret-42";
inline constexpr std::chrono::seconds kChildTimeout{15};
// Below the CTest time limit of the client's tests, so that a hang is told apart.
inline constexpr unsigned kWatchdogSeconds = 50;

// The console texts as the operator sees them, each with its line feed.
extern const std::string kConnectingText;
extern const std::string kMenuText;
extern const std::string kNumberExpectedText;
std::string user_prompt(const std::string& verb);   // "add", "delete" or "login"
std::string sending_line(const std::string& name);  // "LIST_USERS", ...
std::string reply_line(const std::string& reply);

// The request bodies as the server must see them.
extern const std::string kListRequest;
extern const std::string kLogoutRequest;
extern const std::string kCurrentRequest;
extern const std::string kReportRequest;
std::string add_request(int user, const std::string& password = kPassword);
std::string delete_request(int user);
std::string login_request(int user, const std::string& password = kPassword);

// One menu choice of a console session as the console shows it and the
// server receives it. Made by the functions of namespace console below.
struct Exchange {
    std::string before;   // the user prompt, or the text for what was not a number
    std::string name;     // on the "Sending" line; empty when nothing is sent
    std::string request;  // the body sent
    // The reply line's text; unset: the peer's numbered reply, "reply-N" for
    // the Nth request of the session.
    std::optional<std::string> reply{};
    // The session's output ends here: after the prompt or "Sending" line,
    // with no reply line and no menu.
    bool last = false;

    // The same with the reply shown as text.
    Exchange shows(std::string text) const;
    // The same, sent but never answered.
    Exchange unanswered() const;
    // The same, sent on a connection lost before its reply: no reply line,
    // and the menu again.
    Exchange lost() const;
    bool connectionLost = false;
};

namespace console {
// The requests of the menu, each with its user prompt where it has one.
Exchange report();
Exchange add(int user, const std::string& password = kPassword);
Exchange remove(int user);
Exchange login(int user, const std::string& password = kPassword);
Exchange logout();
Exchange current();
Exchange list();
// Text where the menu wants a number: skipped with its line, menu again.
Exchange not_a_number();
// Text at the user prompt of verb: nothing sent, menu again.
Exchange not_a_number_for(const std::string& verb);
// The end of input at the user prompt of verb.
Exchange input_ends_at(const std::string& verb);
}  // namespace console

// Standard output of a console session: the connecting text and the menu,
// then each exchange followed by the menu again.
std::string console_output(const std::vector<Exchange>& exchanges);
// The request bodies that the server receives in such a session.
std::vector<std::string> requests_of(const std::vector<Exchange>& exchanges);

// A console session as a row: what is typed, what it exchanges, and the
// client's exit status.
struct Session {
    const char* name;
    std::string input;
    std::vector<Exchange> exchanges;
    int status = 0;
};

// A loopback TCP port held and never listened on while it lives: a
// connection to it is refused, and no other peer (of a test running beside
// this one) can bind it meanwhile, as it could a port just given back.
class RefusingPort {
public:
    // A port of the system's choice, or the given one once its listener has
    // gone (so that a peer that stops leaves no port for another to take).
    explicit RefusingPort(int port = 0);
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    bool held() const { return fd_ >= 0; }
    std::string endpoint() const;  // tcp://127.0.0.1:PORT

private:
    int fd_ = -1;
    int port_ = 0;
};

// Records every request and answers it with what reply() gives;
// std::nullopt leaves it unanswered, and the peer takes nothing more.
class Peer {
public:
    using ReplyFn =
        std::function<std::optional<std::string>(std::size_t index, const std::string& request)>;

    ~Peer() { stop(); }

    // Parts sent after the reply to request index, making it a multipart reply.
    void add_parts(std::size_t index, std::vector<std::string> parts);

    // Runs before the socket binds, with its context: to set CURVE options,
    // or to bind a ZAP handler in the same context.
    using SetupFn = std::function<void(void* context, void* socket)>;
    void set_setup(SetupFn setup) { setup_ = std::move(setup); }

    // Binds endpoint (a port of its own by default); the failure names the
    // port when it is taken.
    ::testing::AssertionResult start(ReplyFn reply = numbered_reply,
                                     const std::string& endpoint = kAnyPort);
    void stop();

    // The endpoint bound, with the port that a wildcard chose.
    std::string endpoint() const { return bound_; }
    std::vector<std::string> requests();
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout);

    static std::optional<std::string> numbered_reply(std::size_t index, const std::string&);

private:
    void serve();

    ReplyFn reply_;
    SetupFn setup_;
    std::map<std::size_t, std::vector<std::string>> parts_;
    std::string bound_;
    void* context_ = nullptr;
    void* socket_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A TCP listener on a loopback port of its own that runs serve on each
// connection it accepts, each in a thread of its own, until it is stopped;
// the connection is closed when serve returns. A peer that no library would
// be: raw bytes, an older protocol, silence.
class TcpListener {
public:
    using ServeFn = std::function<void(int fd)>;
    TcpListener() = default;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener() { stop(); }

    // Listens on host (numeric) and port, a port of the system's choice by default.
    ::testing::AssertionResult start(ServeFn serve, const std::string& host = "127.0.0.1",
                                     int port = 0);
    // Serves one connection at a time, as a single-threaded server does: the
    // next waits in the backlog. Before start.
    void one_at_a_time() { oneAtATime_ = true; }
    void stop();
    std::string endpoint() const { return endpoint_; }
    int port() const { return port_; }
    bool stopping() const { return stopping_; }

private:
    ServeFn serve_;
    int fd_ = -1;
    int port_ = 0;
    std::string endpoint_;
    std::thread thread_;
    std::vector<std::thread> connections_;
    std::atomic<bool> stopping_{false};
    bool oneAtATime_ = false;
};

// Reads exactly size bytes from fd into into, waiting at most timeout in
// all; false when the peer closed, failed or the time ran out.
bool read_exactly(int fd, std::string& into, std::size_t size,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
bool write_all(int fd, const std::string& bytes);

// The 40 characters of name = "..." in a certificate's text, as the
// programs write one; empty when it has none.
std::string certificate_value(const std::string& text, const std::string& name);

// A pseudo-terminal pair held by the test; raw mode makes the bytes written
// to it read back unchanged, cooked mode keeps echo and line editing.
class PseudoTerminal {
public:
    PseudoTerminal() = default;
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    ~PseudoTerminal();

    ::testing::AssertionResult open(bool raw);
    int terminal() const { return slave_; }  // the end a child gets
    // Why this machine gives no pseudo-terminal at all, as where /dev/pts
    // is not mounted (a bare chroot, where Debian builds packages); empty
    // when it gives them. A test skips with the reason rather than fail.
    static std::string unavailable();

    // Types text, as a person at the terminal would.
    ::testing::AssertionResult type(const std::string& text);
    // Everything the terminal shows within during.
    std::string read_for(std::chrono::milliseconds during);
    // Reads into seen until it holds text; fails after 5 s.
    ::testing::AssertionResult read_until(const std::string& text, std::string& seen);
    bool echo_is_on() const;

private:
    // Adds to seen what the terminal shows within waitMs, if anything.
    void read_some(int waitMs, std::string& seen);

    int master_ = -1;
    int slave_ = -1;
};

// Runs the built client with a watchdog armed for each test.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { arm_watchdog(kWatchdogSeconds); }
    void TearDown() override { arm_watchdog(0); }

    // The client with args on its command line and none of its variables but
    // those of environment ("NAME=value"), the password by default. It has no
    // controlling terminal, so a password prompt fails at once.
    static ChildOptions client(std::vector<std::string> args,
                               std::vector<std::string> environment = {
                                   std::string("CORVANE_PASSWORD=") + kPassword});

    // The arguments that send the client to peer, then commands.
    static std::vector<std::string> at(const Peer& peer, std::vector<std::string> commands = {});

    // Starts the client on input, which is then closed, and waits for it.
    static void run(Child& child, const ChildOptions& options, const std::string& input = "",
                    std::chrono::milliseconds timeout = kChildTimeout);

    // Runs session against a peer of numbered replies that options are sent
    // to, and checks its output, its requests and its status; stderr is empty
    // when the status is 0 and is not otherwise. The child stays for more checks.
    static void run_session(Child& child, const Session& session,
                            ChildOptions options = client({}));
};

}  // namespace test_support
