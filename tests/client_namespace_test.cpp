// The client where the network itself misbehaves: a server's host that
// vanishes, a live server that takes its time, a host name that changes
// under a running client, a resolver that never answers. Each test runs in
// network and mount namespaces of its own (as root), with a loopback
// interface, firewall and /etc files that are the test's alone; where they
// cannot be made, the test is skipped with the reason.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "test_support.h"

using namespace std::chrono_literals;
using namespace test_support;
using namespace test_support::console;

namespace {

constexpr const char* kIptables = "/usr/sbin/iptables";

class NamespaceTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            GTEST_SKIP() << "cannot make network and mount namespaces here: "
                         << std::strerror(errno) << " (the test needs root)";
        }
        // Mounts made here stay here. Where the root directory is no mount
        // point (a chroot, as Debian builds packages in), it cannot be made
        // private, and a mount here could reach the namespace outside: the
        // test does not run there.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            if (errno == EINVAL) {
                GTEST_SKIP() << "the root directory is not a mount point (a chroot?), so this "
                                "test's mounts cannot be kept from the rest of the machine";
            }
            FAIL() << "cannot make the mounts private: " << std::strerror(errno);
        }
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
        close(fd);
        dir_ = ::testing::TempDir() + "corvane-namespace-XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    }
    void TearDown() override
    {
        for (const std::string& target : mounted_) {
            umount2(target.c_str(), MNT_DETACH);
        }
        for (const std::string& file : files_) {
            unlink(file.c_str());
        }
        if (!dir_.empty()) {
            rmdir(dir_.c_str());
        }
        ClientTest::TearDown();
    }

    // A file of the test's in place of target (an /etc file), for this
    // test's processes only; its path, to write it again.
    std::string replace_file(const std::string& target, const std::string& content)
    {
        const std::string path = dir_ + "/" + std::to_string(files_.size());
        std::ofstream(path) << content;
        files_.push_back(path);
        EXPECT_EQ(mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
            << target << ": " << std::strerror(errno);
        mounted_.push_back(target);
        return path;
    }

    static bool firewall(const std::string& rule)
    {
        return std::system((std::string(kIptables) + " -w " + rule + " >/dev/null 2>&1").c_str()) ==
               0;
    }

    std::string dir_;
    std::vector<std::string> files_;
    std::vector<std::string> mounted_;
};

std::optional<std::string> never_answer(std::size_t, const std::string&)
{
    return std::nullopt;
}

TEST_F(NamespaceTest, AHostThatVanishesUnderARequestIsNoticedWithoutATimeLimit)
{
    if (access(kIptables, X_OK) != 0) {
        GTEST_SKIP() << kIptables << " is missing (Debian package iptables)";
    }
    Peer peer;
    ASSERT_TRUE(peer.start(never_answer));
    const std::string endpoint = peer.endpoint();
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    Child child;
    ASSERT_TRUE(
        child.start(CORVANE_CLIENT_PATH, client({"--server", endpoint, "delete", "user2"})));
    child.close_stdin();
    ASSERT_TRUE(peer.wait_for_requests(1, 5s));
    // From now on not a packet of the server's comes or goes: a pulled cable.
    ASSERT_TRUE(firewall("-A INPUT -p tcp --dport " + port + " -j DROP") &&
                firewall("-A INPUT -p tcp --sport " + port + " -j DROP"));
    const auto vanished = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.wait(40s)) << "not noticed within 40 s";
    EXPECT_LT(std::chrono::steady_clock::now() - vanished, 31s);
    EXPECT_EQ(exit_code(child), 3);
    EXPECT_EQ(child.err(), "corvane-client: the connection to " + endpoint +
                               " was lost after the request was sent; it may or may not have "
                               "been carried out\n");
}

TEST_F(NamespaceTest, ALiveServerThatTakesLongOverAReplyIsNeverDropped)
{
    // Longer than the client takes to notice a host that vanished.
    Peer peer;
    ASSERT_TRUE(peer.start([](std::size_t, const std::string&) -> std::optional<std::string> {
        std::this_thread::sleep_for(40s);
        return "late";
    }));
    Child child;
    run(child, client(at(peer, {"report"})), "", 48s);
    EXPECT_EQ(exit_code(child), 0) << child.err();
    EXPECT_EQ(child.out(), "late\n");
    EXPECT_EQ(child.err(), "");
}

TEST_F(NamespaceTest, ConnectionsGoToTheAddressTheNameHadAtStart)
{
    const std::string hosts = replace_file("/etc/hosts", "127.0.0.1 corvane-rebind.test\n");
    Peer first;
    ASSERT_TRUE(first.start(Peer::numbered_reply, "tcp://127.0.0.1:*"));
    const std::string port = first.endpoint().substr(first.endpoint().rfind(':') + 1);
    Peer elsewhere;  // where the name points later
    ASSERT_TRUE(elsewhere.start(Peer::numbered_reply, "tcp://127.0.0.2:" + port));
    const std::string name = "tcp://corvane-rebind.test:" + port;
    Child child;
    ASSERT_TRUE(child.start(CORVANE_CLIENT_PATH, client({"--server", name, "--timeout", "1"})));
    child.write_stdin("6\n");
    ASSERT_TRUE(first.wait_for_requests(1, 5s));
    // The name now means another host, and the connection ends: the client
    // connects again, to the address it checked at start.
    std::ofstream(hosts) << "127.0.0.2 corvane-rebind.test\n";
    first.stop();
    std::this_thread::sleep_for(300ms);
    child.write_stdin("6\n");
    child.close_stdin();
    ASSERT_TRUE(child.wait(kChildTimeout));
    EXPECT_TRUE(elsewhere.requests().empty()) << "a request went to the name's new address";
    EXPECT_EQ(exit_code(child), 3);
    EXPECT_EQ(child.out(), console_output({list(), list().unanswered()}));
    EXPECT_NE(child.err().find("no connection to " + name + " within 1 s"), std::string::npos)
        << child.err();
}

TEST_F(NamespaceTest, ALookUpThatGetsNoAnswerEndsWithinTheTimeLimit)
{
    replace_file("/etc/hosts", "127.0.0.1 localhost\n");
    replace_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    // A name server that takes every question and answers none.
    const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    const struct {
        const char* name;
        std::vector<std::string> commands;
        std::string notSent;
    } cases[] = {
        {"check", {"check"}, "nothing was sent"},
        {"a request", {"list"}, "the request was not sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--server", "tcp://corvane-silent.test:5559", "-t", "1"};
        args.insert(args.end(), c.commands.begin(), c.commands.end());
        const auto started = std::chrono::steady_clock::now();
        Child child;
        run(child, client(args));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
        EXPECT_EQ(exit_code(child), 3);
        EXPECT_EQ(child.err(),
                  "corvane-client: the server's host name 'corvane-silent.test' could not be "
                  "looked up within the time limit; " +
                      c.notSent + "\n");
    }
    close(silent);
}

}  // namespace
