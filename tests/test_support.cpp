/*
 * Gives the client's tests both halves of a check: peers and terminals for the client to talk to,
 * and the bytes it is expected to print and send. run_session() joins them: it starts a Peer, puts
 * its endpoint on the client's command line, feeds in the typed input, then compares the output
 * and the recorded requests with what console_output() and requests_of() build from the same rows.
 * Peer and TcpListener each run a background thread that looks at a stop flag between short polls,
 * and stop() joins that thread before it closes the socket the thread uses.
 */
#include "test_support.h"

#include <zmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace test_support {

::testing::AssertionResult TcpListener::start(ServeFn serve, const std::string& host, int port)
{
    serve_ = std::move(serve);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a fixed port be bound again while connections of an earlier listener still linger on
    // it.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t size = sizeof address;
    // A failed socket() is caught only here, since the calls before it merely fail on -1.
    // getsockname() writes the real port back into address, so port 0 has become the system's
    // choice when port_ is read from it. After a failure no thread runs, and stop() closes what
    // was opened.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return ::testing::AssertionFailure()
               << "cannot listen on " << host << ":" << port << ": " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
    endpoint_ = "tcp://" + host + ":" + std::to_string(port_);
    thread_ = std::thread([this] {
        while (!stopping_) {
            pollfd item{fd_, POLLIN, 0};
            // The 20 ms limit is what lets the loop notice stopping_ when nobody connects.
            if (poll(&item, 1, 20) != 1) {
                continue;
            }
            const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Serving on the accepting thread itself keeps the loop from accepting again until
            // serve_ returns.
            if (peer >= 0 && oneAtATime_) {
                serve_(peer);
                close(peer);
            } else if (peer >= 0) {
                // Only this thread adds to connections_, so no lock is needed as long as stop()
                // joins it before going through the list. peer is captured by value because the
                // variable ends with this turn of the loop.
                connections_.emplace_back([this, peer] {
                    serve_(peer);
                    close(peer);
                });
            }
        }
    });
    return ::testing::AssertionSuccess();
}

// The accepting thread is joined first so that connections_ can no longer grow, then each
// connection, and fd_ is closed once nobody polls it. A serve function that never returns would
// block here; a long one can watch stopping(). A second call finds nothing left to do, so the
// destructor may follow an explicit stop. stopping_ is never reset, so one object serves for one
// start.
void TcpListener::stop()
{
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    for (std::thread& connection : connections_) {
        connection.join();
    }
    connections_.clear();
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// size is the length that into must reach, counting what it already holds: with 10 bytes in it and
// a size of 64, 54 more are read. On false, into keeps the bytes that did arrive.
bool read_exactly(int fd, std::string& into, std::size_t size, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (into.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd item{fd, POLLIN, 0};
        // Each wait gets only the time that is left, so a peer that sends byte by byte cannot
        // stretch the total.
        if (left <= 0 || poll(&item, 1, static_cast<int>(left)) != 1) {
            return false;
        }
        char chunk[4096];
        // Never asks for more than is missing, so later bytes stay in the descriptor for the next
        // call. For a size of 5000 and an empty into, the first read asks for 4096 bytes and, if
        // it gets them all, the second for 904.
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, size - into.size()));
        if (n <= 0) {
            return false;
        }
        into.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return, where SIGPIPE would end the whole test program. fd must
        // be a socket.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string certificate_value(const std::string& text, const std::string& name)
{
    // The indent and the opening quote are part of the search, so a longer name that merely ends
    // in this one does not match.
    const std::string start = "    " + name + " = \"";
    const std::size_t at = text.find(start);
    return at == std::string::npos ? "" : text.substr(at + start.size(), 40);
}

// Compared byte for byte with the client's output, so trailing spaces and tabs count. These
// strings are built at program start, in no fixed order with those of other source files, so a
// namespace-scope initialiser elsewhere must not use them or the functions that do.
const std::string kConnectingText = "Connecting to Corvane server...\n";
const std::string kMenuText =
    "Enter command number to execute:\n\tEnter 0 to create validation report. \n"
    "\tEnter 1 for add user. \t\t\t\n\tEnter 2 for delete.\n\tEnter 3 for login.\n"
    "\tEnter 4 for logout. \t\t\t\n\tEnter 5 for get current user.\n"
    "\tEnter 6 for list all users.\n\tEnter 7 to exit\n";
const std::string kNumberExpectedText = "Please enter a number.\n";

std::string user_prompt(const std::string& verb)
{
    return "Enter user number to " + verb +
           " as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for user4\n";
}

std::string sending_line(const std::string& name)
{
    return "Sending " + name + " command \n";
}

std::string reply_line(const std::string& reply)
{
    return "Received ZMQ reply as : " + reply + " \n";
}

const std::string kListRequest = R"({"command": "listAllUsers"})";
const std::string kLogoutRequest = R"({"command": "logoutUser"})";
const std::string kCurrentRequest = R"({"command": "getCurrentUser"})";
// An ordinary literal, not a raw one, because the body holds real tab characters between the two
// fields.
const std::string kReportRequest =
    "{\"command\": \"createValidationReport\", \"validationTime\": \"170525 02:58\","
    "\t\t\t\t\t\t\t\t\t\t\"validationDirName\": \"20170222\"}";

namespace {
// Indexed by user - 1, so user must be 1 to 4: user 1 is the admin, the others are operators.
const char* const kRoles[] = {"admin", "operator", "operator", "operator"};
}

std::string add_request(int user, const std::string& password)
{
    // add_request(2, "pw") gives {"command": "addUser", "username": "user2", "role": "operator",
    // "password": "pw"}. The password goes in as it stands, without escaping.
    return R"({"command": "addUser", "username": "user)" + std::to_string(user) +
           R"(", "role": ")" + kRoles[user - 1] + R"(", "password": ")" + password + "\"}";
}

std::string delete_request(int user)
{
    return R"({"command": "deleteUser", "username": "user)" + std::to_string(user) +
           R"(", "role": ")" + kRoles[user - 1] + "\"}";
}

std::string login_request(int user, const std::string& password)
{
    return R"({"command": "loginUser", "username": "user)" + std::to_string(user) +
           R"(", "password": ")" + password + "\"}";
}

// Works on a copy, as lost() and unanswered() do, so a row can be written as one expression such
// as list().shows("text").
Exchange Exchange::shows(std::string text) const
{
    Exchange shown = *this;
    shown.reply = std::move(text);
    return shown;
}

// Drops only the reply line. The request still counts in the numbering and in requests_of().
Exchange Exchange::lost() const
{
    Exchange sent = *this;
    sent.connectionLost = true;
    return sent;
}

// Setting last makes console_output() stop right after the "Sending" line, while requests_of()
// still lists the request.
Exchange Exchange::unanswered() const
{
    Exchange sent = *this;
    sent.last = true;
    return sent;
}

namespace console {

Exchange report()
{
    return {"", "CREATE_REPORT", kReportRequest};
}

Exchange add(int user, const std::string& password)
{
    return {user_prompt("add"), "ADD_USER", add_request(user, password)};
}

Exchange remove(int user)
{
    return {user_prompt("delete"), "DELETE_USER", delete_request(user)};
}

Exchange login(int user, const std::string& password)
{
    return {user_prompt("login"), "LOGIN_USER", login_request(user, password)};
}

Exchange logout()
{
    return {"", "LOG_OUT_USER", kLogoutRequest};
}

Exchange current()
{
    return {"", "GET_GURRENT_USER", kCurrentRequest};
}

Exchange list()
{
    return {"", "LIST_USERS", kListRequest};
}

// The empty name marks a row that sends nothing, so it takes no reply number and adds no request.
Exchange not_a_number()
{
    return {kNumberExpectedText, "", ""};
}

Exchange not_a_number_for(const std::string& verb)
{
    return {user_prompt(verb) + kNumberExpectedText, "", ""};
}

Exchange input_ends_at(const std::string& verb)
{
    Exchange ended{user_prompt(verb), "", ""};
    ended.last = true;
    return ended;
}

}  // namespace console

// The counter runs over the rows that send, to match the index Peer gives each request. For
// list(), not_a_number(), logout() the replies are reply-0 and reply-1, with the number text and a
// menu between them. A row with its own reply text, or with a lost connection, uses up a number
// too.
std::string console_output(const std::vector<Exchange>& exchanges)
{
    std::string out = kConnectingText + kMenuText;
    std::size_t sent = 0;
    for (const Exchange& e : exchanges) {
        out += e.before;
        if (!e.name.empty()) {
            out += sending_line(e.name);
            if (!e.last && !e.connectionLost) {
                out += reply_line(e.reply.value_or("reply-" + std::to_string(sent)));
            }
            ++sent;
        }
        // Rows after this one add no output, yet requests_of() would still list their requests, so
        // a row with last set belongs at the end.
        if (e.last) {
            break;
        }
        out += kMenuText;
    }
    return out;
}

std::vector<std::string> requests_of(const std::vector<Exchange>& exchanges)
{
    std::vector<std::string> requests;
    for (const Exchange& e : exchanges) {
        if (!e.name.empty()) {
            requests.push_back(e.request);
        }
    }
    return requests;
}

// Call it before start(): the serving thread reads parts_ without a lock. A second call for the
// same index replaces the first list.
void Peer::add_parts(std::size_t index, std::vector<std::string> parts)
{
    parts_[index] = std::move(parts);
}

::testing::AssertionResult Peer::start(ReplyFn reply, const std::string& endpoint)
{
    reply_ = std::move(reply);
    context_ = zmq_ctx_new();
    socket_ = zmq_socket(context_, ZMQ_REP);
    // Without this, zmq_ctx_term() in stop() could wait for a reply that its client never
    // collects.
    const int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    // Must come before the bind, because socket options such as the CURVE ones apply only to binds
    // made after they are set.
    if (setup_) {
        setup_(context_, socket_);
    }
    if (zmq_bind(socket_, endpoint.c_str()) != 0) {
        // Saved at once, before another call can change errno.
        const int error = errno;
        return ::testing::AssertionFailure()
               << "cannot bind " << endpoint << ": " << zmq_strerror(error)
               << (error == EADDRINUSE ? " - the port is taken by another process; stop it "
                                         "and run the tests again"
                                       : "");
    }
    char bound[256] = {};
    std::size_t size = sizeof bound;
    zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, bound, &size);
    bound_ = bound;
    // A ZeroMQ socket must not be used by two threads at once. From here it belongs to serve(),
    // until stop() has joined the thread.
    thread_ = std::thread(&Peer::serve, this);
    return ::testing::AssertionSuccess();
}

// The order matters: the join ends serve()'s use of the socket, and zmq_ctx_term() blocks until
// every socket of the context is closed. That includes sockets a setup function opened in it,
// which must be closed before this call. The null checks make a repeated call harmless.
void Peer::stop()
{
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (socket_ != nullptr) {
        zmq_close(socket_);
        socket_ = nullptr;
    }
    if (context_ != nullptr) {
        zmq_ctx_term(context_);
        context_ = nullptr;
    }
}

// Returns a copy taken under the lock, since the serving thread may be adding to the list.
std::vector<std::string> Peer::requests()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Looks every 5 ms and is content with count or more, so a caller that needs an exact number must
// compare the list itself.
bool Peer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (requests().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Must give the same text as the default in console_output(), or sessions with numbered replies no
// longer match.
std::optional<std::string> Peer::numbered_reply(std::size_t index, const std::string&)
{
    return "reply-" + std::to_string(index);
}

void Peer::serve()
{
    while (!stopping_) {
        zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 20) <= 0) {
            continue;
        }
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, socket_, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&message);
            continue;
        }
        std::string request(static_cast<const char*>(zmq_msg_data(&message)),
                            zmq_msg_size(&message));
        zmq_msg_close(&message);
        std::size_t index = 0;
        {
            // Recorded before the reply goes out, so a client that has its answer is sure to be in
            // requests(). The lock is released before reply_ runs, which may therefore call
            // requests() itself.
            const std::lock_guard<std::mutex> lock(mutex_);
            index = requests_.size();
            requests_.push_back(request);
        }
        const std::optional<std::string> reply = reply_(index, request);
        if (!reply) {
            return;  // stays silent; the REP socket can take nothing more
        }
        const auto parts = parts_.find(index);
        // An empty list counts as no parts. Otherwise the reply would be flagged as having more to
        // come and the message would never be completed.
        const bool more = parts != parts_.end() && !parts->second.empty();
        zmq_send(socket_, reply->data(), reply->size(), more ? ZMQ_SNDMORE : 0);
        if (more) {
            for (std::size_t i = 0; i < parts->second.size(); ++i) {
                const std::string& part = parts->second[i];
                // Every part but the last carries ZMQ_SNDMORE. With two added parts, the reply and
                // part 0 have it and part 1 ends the message.
                zmq_send(socket_, part.data(), part.size(),
                         i + 1 < parts->second.size() ? ZMQ_SNDMORE : 0);
            }
        }
    }
}

PseudoTerminal::~PseudoTerminal()
{
    if (master_ >= 0) {
        close(master_);
    }
    if (slave_ >= 0) {
        close(slave_);
    }
}

// Binds without ever calling listen(), which is what makes the system refuse connections. On
// failure fd_ is -1 and held() is false, so a test should check held() before it uses the
// endpoint.
RefusingPort::RefusingPort(int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // A given port may still have old connections of its former listener, which would block the
    // bind. For a port of the system's choice the option stays off, because Linux lets two sockets
    // share a port when both set it and neither listens.
    if (fd_ >= 0 && port != 0) {
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::string RefusingPort::endpoint() const
{
    return "tcp://127.0.0.1:" + std::to_string(port_);
}

// Tries the whole path to a usable pair and reports the first step that fails; an empty result
// means all of them worked. O_NOCTTY keeps the trial from making the terminal the test program's
// controlling one.
std::string PseudoTerminal::unavailable()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return std::string("no pseudo-terminals here (/dev/ptmx: ") + strerror(errno) +
               "; /dev/pts is not mounted, as in a bare chroot)";
    }
    std::string why;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        why = std::string("no pseudo-terminals here (") + strerror(errno) + ")";
    } else if (const char* name = ptsname(master); name == nullptr) {
        why = std::string("no pseudo-terminals here (ptsname: ") + strerror(errno) + ")";
    } else if (const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC); slave < 0) {
        why = std::string("no pseudo-terminals here (") + name + ": " + strerror(errno) +
              "; /dev/pts is not mounted, as in a bare chroot)";
    } else {
        close(slave);
    }
    // Closed only after why is built, since close() may change the errno that the text reports.
    close(master);
    return why;
}

::testing::AssertionResult PseudoTerminal::open(bool raw)
{
    if (!open_pseudo_terminal(master_, slave_, raw)) {
        return ::testing::AssertionFailure()
               << "cannot open a pseudo-terminal: " << strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PseudoTerminal::type(const std::string& text)
{
    // A partly written text counts as a failure too.
    if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return ::testing::AssertionFailure() << "cannot type on the terminal: " << strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// Returns quietly on a timeout, a closed terminal or a failed read, so the callers rely on their
// own deadlines and on what seen holds.
void PseudoTerminal::read_some(int waitMs, std::string& seen)
{
    pollfd item{master_, POLLIN, 0};
    if (poll(&item, 1, waitMs) == 1) {
        char chunk[1024];
        const ssize_t n = read(master_, chunk, sizeof chunk);
        if (n > 0) {
            seen.append(chunk, static_cast<std::size_t>(n));
        }
    }
}

// Uses the full time even when the text comes early, so it suits checks that something does not
// appear. The last poll may run up to 20 ms over.
std::string PseudoTerminal::read_for(std::chrono::milliseconds during)
{
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + during;
    while (std::chrono::steady_clock::now() < deadline) {
        read_some(20, seen);
    }
    return seen;
}

::testing::AssertionResult PseudoTerminal::read_until(const std::string& text, std::string& seen)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Tested before the first read, so text already in seen succeeds at once. To wait for a second
    // occurrence the caller must clear seen first.
    while (seen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure() << "the terminal shows only: " << seen;
        }
        read_some(50, seen);
    }
    return ::testing::AssertionSuccess();
}

// Also false when the settings cannot be read, for instance before open().
bool PseudoTerminal::echo_is_on() const
{
    termios settings{};
    return tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

ChildOptions ClientTest::client(std::vector<std::string> args, std::vector<std::string> environment)
{
    ChildOptions options;
    // Removes the variables a developer's shell may have set before adding the test's own, so the
    // result does not depend on where the tests run.
    options.environment =
        environment_without({"CORVANE_PASSWORD", "CORVANE_SERVER", "CORVANE_TIMEOUT",
                             "CORVANE_SERVER_KEY", "CORVANE_CLIENT_KEY_FILE"});
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    options.args = std::move(args);
    options.newSession = true;
    return options;
}

std::vector<std::string> ClientTest::at(const Peer& peer, std::vector<std::string> commands)
{
    std::vector<std::string> args = {"--server", peer.endpoint()};
    args.insert(args.end(), commands.begin(), commands.end());
    return args;
}

// The input is closed after writing so that the client meets the end of input instead of waiting
// for more. A failed assertion here ends only this function; the calling test goes on.
void ClientTest::run(Child& child, const ChildOptions& options, const std::string& input,
                     std::chrono::milliseconds timeout)
{
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, options));
    child.write_stdin(input);
    child.close_stdin();
    ASSERT_TRUE(child.wait(timeout)) << "the client did not end; it printed:\n"
                                     << child.out() << "\nand on stderr:\n"
                                     << child.err();
}

void ClientTest::run_session(Child& child, const Session& session, ChildOptions options)
{
    SCOPED_TRACE(session.name);
    Peer peer;
    ASSERT_TRUE(peer.start());
    const std::vector<std::string> server = at(peer);
    // Put in front, so the server option precedes any arguments already in options.
    options.args.insert(options.args.begin(), server.begin(), server.end());
    run(child, options, session.input);
    EXPECT_EQ(child.out(), console_output(session.exchanges));
    EXPECT_EQ(exit_code(child), session.status) << child.err();
    if (session.status == 0) {
        EXPECT_EQ(child.err(), "");
    } else {
        EXPECT_NE(child.err(), "");
        // A request of a client that ended early would still be on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Compared after the client has ended. An answered request is in the list by then, because the
    // peer records it before it replies.
    EXPECT_EQ(peer.requests(), requests_of(session.exchanges));
}

}  // namespace test_support
