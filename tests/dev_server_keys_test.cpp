// The built corvane-dev-server over CURVE: its key file, made or read, and
// the client keys that it lets in.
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

#include "client_keys.h"
#include "dev_server_fixture.h"
#include "test_support.h"

using namespace dev_server_test;

namespace {

// A public certificate as ZeroMQ's tools write one.
std::string public_certificate(const std::string& publicKey)
{
    return "#   ZeroMQ CURVE Public Certificate\n\nmetadata\ncurve\n    public-key = \"" +
           publicKey + "\"\n";
}

constexpr int kRefusedWaitMs = 1500;  // how long a client that is not let in waits for a reply

// A missing key file is made as a pair of certificates, the server speaks
// CURVE with it, and a plain client gets nothing; the secret key never
// leaves its file.
TEST_F(DevServerTest, WithAKeyFileOnlyCurveClientsAreServed)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const std::string keyFile = dir / "server.key_secret";
    const std::string certificate = dir / "server.key";
    ChildOptions loose;
    loose.umask = 0;  // the secret one is 0600 all the same
    start_server("tcp://127.0.0.1:*", {"--key-file", keyFile}, loose);
    const std::string publicKey = printed_public_key(server_);
    EXPECT_EQ(printed_after(server_, "public certificate: "), certificate);

    struct stat info {};
    ASSERT_EQ(stat(keyFile.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777U, 0600U);
    const std::string text = file_text(keyFile);
    const std::string secret = test_support::certificate_value(text, "secret-key");
    ASSERT_EQ(secret.size(), 40U) << text;
    std::array<char, 41> derived{};
    ASSERT_EQ(zmq_curve_public(derived.data(), secret.c_str()), 0);
    EXPECT_EQ(publicKey, derived.data());
    EXPECT_EQ(test_support::certificate_value(text, "public-key"), publicKey);
    const std::string publicText = file_text(certificate);
    EXPECT_EQ(test_support::certificate_value(publicText, "public-key"), publicKey) << publicText;
    EXPECT_EQ(publicText.find(secret), std::string::npos) << "the public certificate holds it";

    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, publicKey, fresh_pair()), kEmptyList);
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, "", {}), "<none>")
        << "a plain client was answered";
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, fresh_pair().publicKey, fresh_pair()),
              "<none>")
        << "a client with another server's key was answered";
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
    EXPECT_NE(server_.err().find("made a new key pair: the secret certificate " + keyFile +
                                 " (mode 0600) and the public one " + certificate),
              std::string::npos)
        << server_.err();
    EXPECT_NE(server_.err().find("public key: " + publicKey), std::string::npos) << server_.err();

    // Started again, the server reads the same key, and names the same
    // certificate.
    Child again;
    ASSERT_TRUE(
        again.start(CORVANE_DEV_SERVER_PATH,
                    server_options({"--endpoint", "tcp://127.0.0.1:*", "--key-file", keyFile})));
    const std::optional<std::string> bound = bound_endpoint(again);
    ASSERT_TRUE(bound) << again.err();
    EXPECT_EQ(printed_public_key(again), publicKey);
    EXPECT_EQ(printed_after(again, "public certificate: "), certificate);
    EXPECT_EQ(list_on(context_, *bound, kReplyTimeoutMs, publicKey, fresh_pair()), kEmptyList);
    again.signal(SIGTERM);
    ASSERT_TRUE(again.wait(kTimeout));
    EXPECT_EQ(exit_code(again), 0);
    for (const Child* run : {&server_, &again}) {
        EXPECT_EQ(run->out().find(secret), std::string::npos) << "the secret key was printed";
        EXPECT_EQ(run->err().find(secret), std::string::npos) << "the secret key was logged";
    }
    EXPECT_EQ(file_text(keyFile), text) << "the key file changed";
}

// A key file of before, the 40 characters alone, is read as it was; no
// certificate is named, since none is beside it.
TEST_F(DevServerTest, AKeyFileOfTheKeyAloneIsRead)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const CurvePair server = fresh_pair();
    const std::string keyFile = dir / "server.secret";
    std::ofstream(keyFile) << server.secretKey << "\n";
    ASSERT_EQ(chmod(keyFile.c_str(), 0600), 0);
    start_server("tcp://127.0.0.1:*", {"--key-file", keyFile});
    EXPECT_EQ(printed_public_key(server_), server.publicKey);
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, server.publicKey, fresh_pair()),
              kEmptyList);
    EXPECT_EQ(server_.out().find("public certificate"), std::string::npos) << server_.out();
}

// A copy of the secret certificate where the public one goes is never named
// as the certificate to give to clients; the log says why.
TEST_F(DevServerTest, ASecretFileBesideTheKeyFileIsNotNamedAsItsCertificate)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const CurvePair server = fresh_pair();
    const std::string secretText =
        public_certificate(server.publicKey) + "    secret-key = \"" + server.secretKey + "\"\n";
    std::ofstream(dir / "server.key_secret") << secretText;
    ASSERT_EQ(chmod((dir / "server.key_secret").c_str(), 0600), 0);
    std::ofstream(dir / "server.key") << secretText;
    start_server("tcp://127.0.0.1:*", {"--key-file", dir / "server.key_secret"});
    EXPECT_EQ(printed_public_key(server_), server.publicKey);
    EXPECT_TRUE(logged_within(server_,
                              "the file beside the key file is not its public certificate: key "
                              "file '" +
                                  dir / "server.key" + "': is a secret certificate",
                              1000ms))
        << server_.err();
    EXPECT_EQ(server_.out().find("public certificate"), std::string::npos) << server_.out();
    EXPECT_EQ(server_.err().find(server.secretKey), std::string::npos);
}

// With allowed client keys, only those clients get in, also after the
// server has dropped every connection and bound again; each refusal is
// logged with the refused key.
TEST_F(DevServerTest, OnlyAllowedClientKeysGetInBeforeAndAfterADrop)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const CurvePair allowed = fresh_pair();
    const CurvePair alsoAllowed = fresh_pair();
    const CurvePair unlisted = fresh_pair();
    const CurvePair unlistedLater = fresh_pair();
    ChildOptions limited;
    limited.openFileLimit = 64;  // so that idle connections can make it drop them all
    start_server("tcp://127.0.0.1:*",
                 {"--key-file", dir / "server.key_secret", "--allow-client-key", allowed.publicKey,
                  "--allow-client-key", alsoAllowed.publicKey},
                 limited);
    const std::string serverKey = printed_public_key(server_);

    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, allowed), kEmptyList);
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, alsoAllowed), kEmptyList);
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, serverKey, unlisted), "<none>");

    // Connections that never greet hold descriptors until the server has none.
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        if (const int fd = connect_loopback(port()); fd >= 0) {
            idle.push_back(fd);
        }
    }
    const std::string dropped = "no descriptor left to accept a connection";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server_.err().find(dropped) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    for (int fd : idle) {
        close(fd);
    }
    EXPECT_NE(server_.err().find(dropped), std::string::npos) << server_.err();
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, allowed), kEmptyList);
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, serverKey, unlistedLater), "<none>");
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, "", {}), "<none>");

    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(kTimeout));
    EXPECT_EQ(exit_code(server_), 0);
    const std::string log = server_.err();
    for (const CurvePair* refused : {&unlisted, &unlistedLater}) {
        EXPECT_NE(log.find("refused client key " + refused->publicKey + " from 127.0.0.1"),
                  std::string::npos)
            << log;
    }
    for (const CurvePair* let : {&allowed, &alsoAllowed}) {
        EXPECT_EQ(log.find("refused client key " + let->publicKey), std::string::npos) << log;
    }
    EXPECT_EQ(log.find(test_support::certificate_value(file_text(dir / "server.key_secret"),
                                                       "secret-key")),
              std::string::npos);
}

// A directory of public certificates, as zauth and pyzmq's authenticator
// take one, beside keys given one by one: read again within 2 s of a
// change, with each file that cannot be used logged and passed over; as
// the kernel tells of changes, and where it gives no watch.
class ClientKeysDirectoryTest : public DevServerTest, public ::testing::WithParamInterface<bool> {
protected:
    // The server's options: where the kernel gives no inotify watch (the
    // fault shim fails inotify_init1) when withoutInotify.
    static ChildOptions watched_or_not(bool withoutInotify)
    {
        ChildOptions options = server_options({});
        if (withoutInotify) {
            options.environment.insert(options.environment.end(),
                                       {"LD_PRELOAD=" ZMQ_FAULT_SHIM_PATH,
                                        "ZMQ_FAULT_CALL=inotify_init1", "ZMQ_FAULT_ERRNO=24"});
        }
        return options;
    }
};

INSTANTIATE_TEST_SUITE_P(DevServerKeys, ClientKeysDirectoryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithoutInotify" : "WithInotify";
                         });

TEST_P(ClientKeysDirectoryTest, IsReadAgainWhenItChanges)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const std::string clients = dir / "clients";
    ASSERT_EQ(mkdir(clients.c_str(), 0755), 0);
    const CurvePair a = fresh_pair();
    const CurvePair b = fresh_pair();
    const CurvePair c = fresh_pair();
    std::ofstream(clients + "/a.key") << public_certificate(a.publicKey);
    std::ofstream(clients + "/garbage.key") << "not a certificate\n";
    std::ofstream(clients + "/c.key_secret") << public_certificate(c.publicKey);
    // A secret certificate under a public name is told by what it holds.
    const CurvePair d = fresh_pair();
    std::ofstream(clients + "/d.key")
        << public_certificate(d.publicKey) << "    secret-key = \"" << d.secretKey << "\"\n";
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (clients + "/dangling.key").c_str()), 0);
    ASSERT_EQ(mkfifo((clients + "/fifo.key").c_str(), 0644), 0);
    const ChildOptions options = watched_or_not(GetParam());
    start_server("tcp://127.0.0.1:*",
                 {"--key-file", dir / "server.key_secret", "--allow-client-keys", clients,
                  "--allow-client-key", b.publicKey},
                 options);
    const std::string serverKey = printed_public_key(server_);
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, a), kEmptyList);
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, b), kEmptyList);
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, serverKey, c), "<none>")
        << "a key from a secret certificate's name got in";
    const std::string log = server_.err();
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, serverKey, d), "<none>")
        << "a key from a secret certificate got in";
    const std::string garbage =
        "client keys: skipped " + clients + "/garbage.key: holds no public key";
    for (const std::string& skipped :
         {garbage, "client keys: skipped " + clients + "/dangling.key: No such file or directory",
          "client keys: skipped " + clients + "/fifo.key: not a regular file",
          "client keys: skipped " + clients +
              "/c.key_secret: a secret certificate; only public ones belong here",
          "client keys: skipped " + clients + "/d.key: is a secret certificate"}) {
        EXPECT_NE(log.find(skipped), std::string::npos) << skipped << "\n" << log;
    }
    EXPECT_EQ(log.find(d.secretKey), std::string::npos) << "a secret key was logged";
    EXPECT_NE(log.find("client keys allowed: 2"), std::string::npos) << log;
    // A client that stays connected, as the console does.
    void* connected = new_requester(context_, kReplyTimeoutMs, serverKey, a);
    ASSERT_EQ(zmq_connect(connected, endpoint_.c_str()), 0);
    const auto ask = [connected](int waitMs) {
        zmq_setsockopt(connected, ZMQ_RCVTIMEO, &waitMs, sizeof waitMs);
        return ask_list(connected);
    };
    EXPECT_EQ(ask(kReplyTimeoutMs), kEmptyList);

    // A certificate put in lets its client in, without a restart.
    std::ofstream(clients + "/c.key") << public_certificate(c.publicKey);
    EXPECT_TRUE(logged_within(server_, "client keys allowed now: 3", 2500ms)) << server_.err();
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, c), kEmptyList);
    // One taken out shuts its client out, a connected one too; the key
    // given by itself stays.
    ASSERT_EQ(unlink((clients + "/a.key").c_str()), 0);
    EXPECT_TRUE(logged_within(server_, "client keys allowed now: 2", 2500ms)) << server_.err();
    for (int request = 0; request < 2; ++request) {
        EXPECT_EQ(ask(kReplyTimeoutMs),
                  R"({"status":"error","message":"this client's key is no longer allowed"})");
    }
    EXPECT_TRUE(logged_within(
        server_, "refused a request from client key " + a.publicKey + ": no longer allowed",
        1000ms))
        << server_.err();
    zmq_close(connected);
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, serverKey, a), "<none>");
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, b), kEmptyList);
    // A directory that goes away takes its keys with it.
    const std::string logSoFar = server_.err();
    std::size_t garbageLines = 0;
    for (std::size_t at = logSoFar.find(garbage); at != std::string::npos;
         at = logSoFar.find(garbage, at + 1)) {
        ++garbageLines;
    }
    EXPECT_EQ(garbageLines, 1U) << "a file passed over is logged again at each reading";
    for (const char* name :
         {"c.key", "d.key", "garbage.key", "c.key_secret", "dangling.key", "fifo.key"}) {
        ASSERT_EQ(unlink((clients + "/" + name).c_str()), 0) << name;
    }
    ASSERT_EQ(rmdir(clients.c_str()), 0);
    EXPECT_TRUE(logged_within(server_, "client keys: cannot read " + clients, 2500ms))
        << server_.err();
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, serverKey, c), "<none>");
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, b), kEmptyList);
}

// A key file rewritten in place through a hard link in another directory,
// which the directory's watch never hears of, is read again all the same;
// a hidden file (an editor's scratch file) is no change to read.
TEST_P(ClientKeysDirectoryTest, AKeyRewrittenThroughAHardLinkElsewhereIsReadAgain)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const std::string clients = dir / "clients";
    ASSERT_EQ(mkdir(clients.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
    const CurvePair a = fresh_pair();
    const CurvePair b = fresh_pair();
    std::ofstream(clients + "/alice.key") << public_certificate(a.publicKey);
    const ChildOptions options = watched_or_not(GetParam());
    start_server("tcp://127.0.0.1:*",
                 {"--key-file", dir / "server.key_secret", "--allow-client-keys", clients},
                 options);
    const std::string serverKey = printed_public_key(server_);
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, a), kEmptyList);
    std::ofstream(clients + "/.alice.key.swp") << "an editor's scratch file\n";
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(server_.err().find("client keys allowed now"), std::string::npos)
        << "a hidden file made the directory be read again: " << server_.err();

    ASSERT_EQ(link((clients + "/alice.key").c_str(), (dir / "elsewhere/alice.key").c_str()), 0);
    std::ofstream(dir / "elsewhere/alice.key") << public_certificate(b.publicKey);
    EXPECT_TRUE(logged_within(server_, "client keys allowed now: 1", 2500ms)) << server_.err();
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, serverKey, a), "<none>");
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, b), kEmptyList);
}

// A flood of connections that takes every descriptor is no change of the
// client keys: a look that cannot open the directory or a file keeps the
// keys it knows, and reads them again at the next look.
TEST_F(DevServerTest, AConnectionFloodAtTheDescriptorLimitTakesNoKeyAway)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const std::string clients = dir / "clients";
    ASSERT_EQ(mkdir(clients.c_str(), 0755), 0);
    const CurvePair a = fresh_pair();
    std::ofstream(clients + "/a.key") << public_certificate(a.publicKey);
    ChildOptions limited;
    limited.openFileLimit = 64;
    start_server("tcp://127.0.0.1:*",
                 {"--key-file", dir / "server.key_secret", "--allow-client-keys", clients},
                 limited);
    const std::string serverKey = printed_public_key(server_);
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, a), kEmptyList);
    // Connections that never greet, made again as the server drops them,
    // over three looks at the directory.
    std::vector<int> idle;
    const auto deadline = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto it = idle.begin(); it != idle.end();) {
            char byte = 0;
            if (recv(*it, &byte, 1, MSG_DONTWAIT) == 0) {
                close(*it);  // dropped by the server
                it = idle.erase(it);
            } else {
                ++it;
            }
        }
        for (std::size_t i = idle.size(); i < 100; ++i) {
            if (const int fd = connect_loopback(port()); fd >= 0) {
                idle.push_back(fd);
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    for (const int fd : idle) {
        close(fd);
    }
    const std::string log = server_.err();
    EXPECT_EQ(log.find("client keys allowed now"), std::string::npos) << log;
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, a), kEmptyList);
}

// A client nobody here wrote: pyzmq (Debian's python3-zmq), with
// certificates that its zmq.auth made, the public one in the server's
// directory; a pyzmq client with a key made for the run is refused.
TEST_F(DevServerTest, APyzmqClientWithItsOwnCertificatesGetsIn)
{
    if (access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import zmq.auth' 2>/dev/null") != 0) {
        GTEST_SKIP() << "/usr/bin/python3 with zmq (Debian package python3-zmq) is not there";
    }
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const std::string clients = dir / "clients";
    ASSERT_EQ(mkdir(clients.c_str(), 0755), 0);
    start_server("tcp://127.0.0.1:*",
                 {"--key-file", dir / "server.key_secret", "--allow-client-keys", clients});
    // The pair is made beside the directory and its public certificate put
    // in; what pyzmq prints is each reply, or <none>.
    const std::string script =
        "import os, sys, time, zmq, zmq.auth\n"
        "d, endpoint = sys.argv[1], sys.argv[2]\n"
        "zmq.auth.create_certificates(d + '/..', 'py')\n"
        "os.rename(d + '/../py.key', d + '/py.key')\n"
        "time.sleep(2.5)  # the server reads its directory again within 2 s\n"
        "server, _ = zmq.auth.load_certificate(d + '/../server.key')\n"
        "mine = zmq.auth.load_certificate(d + '/../py.key_secret')\n"
        "ctx = zmq.Context()\n"
        "for pub, sec in (mine, zmq.curve_keypair()):\n"
        "    s = ctx.socket(zmq.REQ); s.linger = 0; s.rcvtimeo = 3000\n"
        "    s.curve_serverkey = server; s.curve_publickey = pub; s.curve_secretkey = sec\n"
        "    s.connect(endpoint); s.send(b'{\"command\": \"listAllUsers\"}')\n"
        "    try: print(s.recv().decode())\n"
        "    except zmq.Again: print('<none>')\n"
        "    s.close()\n"
        "ctx.term()\n";
    ChildOptions python = server_options({"-c", script, clients, endpoint_});
    Child client;
    ASSERT_TRUE(client.start("/usr/bin/python3", python));
    ASSERT_TRUE(client.wait(kTimeout));
    EXPECT_EQ(exit_code(client), 0) << client.err();
    EXPECT_EQ(client.out(), kEmptyList + "\n<none>\n") << client.err();
    EXPECT_NE(server_.err().find("refused client key"), std::string::npos) << server_.err();
}

// Changes that the directory's own watch does not see: the path's link to
// the directory pointed elsewhere, and a linked entry's file changed where
// it is.
TEST_F(DevServerTest, ChangesThroughLinksAreSeen)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const CurvePair a = fresh_pair();
    const CurvePair b = fresh_pair();
    const CurvePair c = fresh_pair();
    const CurvePair d = fresh_pair();
    ASSERT_EQ(mkdir((dir / "v1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "v2").c_str(), 0755), 0);
    std::ofstream(dir / "v1/a.key") << public_certificate(a.publicKey);
    std::ofstream(dir / "v2/b.key") << public_certificate(b.publicKey);
    std::ofstream(dir / "outside.key") << public_certificate(c.publicKey);
    ASSERT_EQ(symlink((dir / "outside.key").c_str(), (dir / "v2/c.key").c_str()), 0);
    ASSERT_EQ(symlink("v1", (dir / "clients").c_str()), 0);
    start_server("tcp://127.0.0.1:*",
                 {"--key-file", dir / "server.key_secret", "--allow-client-keys", dir / "clients"});
    const std::string serverKey = printed_public_key(server_);
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, a), kEmptyList);
    const auto readings = [this] {
        const std::string log = server_.err();
        std::size_t count = 0;
        for (std::size_t at = log.find("client keys allowed now"); at != std::string::npos;
             at = log.find("client keys allowed now", at + 1)) {
            ++count;
        }
        return count;
    };
    const auto read_again_within = [&](std::size_t before) {
        const auto deadline = std::chrono::steady_clock::now() + 2500ms;
        while (readings() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return readings() > before;
    };
    // The link to the directory now names another.
    std::size_t before = readings();
    ASSERT_EQ(symlink("v2", (dir / "clients.new").c_str()), 0);
    ASSERT_EQ(rename((dir / "clients.new").c_str(), (dir / "clients").c_str()), 0);
    ASSERT_TRUE(read_again_within(before)) << server_.err();
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, serverKey, a), "<none>");
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, b), kEmptyList);
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, c), kEmptyList);
    // The file that a linked entry names gets another key.
    before = readings();
    std::ofstream(dir / "outside.key") << public_certificate(d.publicKey);
    ASSERT_TRUE(read_again_within(before)) << server_.err();
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, serverKey, c), "<none>");
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, d), kEmptyList);
}

// Ten thousand certificates, every one touched, one rewritten with another
// key and one taken out: the server reads them all again in slices, and the
// connected client whose certificate comes near the end of the look is
// answered all along, never refused; once the server says it has read them,
// the key taken out and the key replaced are refused, the new one let in.
TEST_P(ClientKeysDirectoryTest, ALargeDirectoryReadAgainKeepsItsKeysAllowedMeanwhile)
{
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const std::string clients = dir / "clients";
    ASSERT_EQ(mkdir(clients.c_str(), 0755), 0);
    constexpr std::size_t kEntries = dev_server::AllowedClientKeys::kMaxEntries;
    const auto name_of = [&clients](std::size_t i) {
        std::array<char, 32> name{};
        std::snprintf(name.data(), name.size(), "/client%05zu.key", i);
        return clients + name.data();
    };
    std::vector<CurvePair> pairs(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
        pairs[i] = fresh_pair();
        std::ofstream(name_of(i)) << public_certificate(pairs[i].publicKey);
    }
    const CurvePair& mine = pairs[kEntries - 2];
    const CurvePair& replaced = pairs[kEntries - 1];
    const CurvePair& takenOut = pairs[kEntries / 2];
    const CurvePair replacement = fresh_pair();
    // A sanitizer build holds more than the default memory limit for
    // 10,000 keys, and its guard would drop the client again and again.
    start_server("tcp://127.0.0.1:*",
                 {"--key-file", dir / "server.key_secret", "--allow-client-keys", clients,
                  "--max-memory", "4096"},
                 watched_or_not(GetParam()));
    const std::string serverKey = printed_public_key(server_);
    void* connected = new_requester(context_, kReplyTimeoutMs, serverKey, mine);
    ASSERT_EQ(zmq_connect(connected, endpoint_.c_str()), 0);
    EXPECT_EQ(ask_list(connected), kEmptyList);

    for (std::size_t i = 0; i < kEntries; ++i) {
        ASSERT_EQ(utimensat(AT_FDCWD, name_of(i).c_str(), nullptr, 0), 0);
    }
    std::ofstream(name_of(kEntries - 1)) << public_certificate(replacement.publicKey);
    ASSERT_EQ(unlink(name_of(kEntries / 2).c_str()), 0);
    const std::string readAll = "client keys allowed now: " + std::to_string(kEntries - 1);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t replies = 0;
    while (server_.err().find(readAll) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(ask_list(connected), kEmptyList) << "reply " << replies << "\n" << server_.err();
        ++replies;
    }
    EXPECT_NE(server_.err().find(readAll), std::string::npos) << server_.err();
    EXPECT_EQ(ask_list(connected), kEmptyList);
    zmq_close(connected);
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, serverKey, takenOut), "<none>");
    EXPECT_EQ(list_on(context_, endpoint_, kRefusedWaitMs, serverKey, replaced), "<none>");
    EXPECT_EQ(list_on(context_, endpoint_, kReplyTimeoutMs, serverKey, replacement), kEmptyList);
}

// The file system as a test makes it: the real entries, with the times
// that the test sets in place of theirs, and the clock that it sets; each
// file read is counted.
class SetTimes : public dev_server::KeyFileSystem {
public:
    timespec modified{};
    timespec changed{};
    timespec clock{};
    std::size_t reads = 0;

    int stat_entry(int directory, const char* name, struct stat& info) override
    {
        const int got = KeyFileSystem::stat_entry(directory, name, info);
        info.st_mtim = modified;
        info.st_ctim = changed;
        return got;
    }
    timespec file_clock() override { return clock; }
    key_file::Result read_key(const std::string& path) override
    {
        ++reads;
        return KeyFileSystem::read_key(path);
    }
};

// Takes every slice of a look; false when the look does not end.
bool look_whole(dev_server::AllowedClientKeys& keys)
{
    for (int slice = 0; slice < 1000; ++slice) {
        if (!keys.refresh()) {
            return true;
        }
    }
    return false;
}

constexpr std::time_t kEvenSecond = 1'700'000'000;

// A file rewritten in place with a key of the same length keeps its inode,
// size and mode; where the file system stamps both of its times with what
// they were when it was last read, nothing of stat() tells the rewrite. A
// file whose times fall in the same step of the file system's clock as the
// reading (or after it) is read again at the next look; one stamped before
// is taken as unchanged.
struct RewriteCase {
    const char* what;
    timespec modified;
    timespec changed;
    timespec readAt;  // the clock when the file was read
    bool readAgain;
};

const RewriteCase kRewriteCases[] = {
    {"written in the tick of the reading",
     {kEvenSecond, 4'000'000},
     {kEvenSecond, 4'000'000},
     {kEvenSecond, 4'000'000},
     true},
    {"its mode changed in the tick of the reading",
     {kEvenSecond - 60, 123'456'789},
     {kEvenSecond, 4'000'000},
     {kEvenSecond, 4'000'000},
     true},
    {"stamped after the reading",
     {kEvenSecond, 9'000'001},
     {kEvenSecond, 9'000'001},
     {kEvenSecond, 4'000'000},
     true},
    {"written just before the reading",
     {kEvenSecond, 3'999'999},
     {kEvenSecond, 3'999'999},
     {kEvenSecond, 4'000'000},
     false},
    {"two-second steps (FAT), in the step of the reading",
     {kEvenSecond, 0},
     {kEvenSecond, 0},
     {kEvenSecond + 1, 500'000'000},
     true},
    {"two-second steps, a step before the reading",
     {kEvenSecond, 0},
     {kEvenSecond, 0},
     {kEvenSecond + 2, 500'000'000},
     false},
    {"10 ms steps, in the step of the reading",
     {kEvenSecond, 490'000'000},
     {kEvenSecond, 490'000'000},
     {kEvenSecond, 495'000'000},
     true},
    {"10 ms steps, a step before the reading",
     {kEvenSecond, 480'000'000},
     {kEvenSecond, 480'000'000},
     {kEvenSecond, 495'000'000},
     false},
};

TEST(DevServerClientKeys, AFileRewrittenInTheTickOfItsReadingIsReadAgain)
{
    for (const RewriteCase& row : kRewriteCases) {
        SCOPED_TRACE(row.what);
        const ScratchDirectory dir;
        ASSERT_TRUE(dir.made());
        const CurvePair before = fresh_pair();
        const CurvePair after = fresh_pair();
        const std::string file = dir / "alice.key";
        std::ofstream(file) << public_certificate(before.publicKey);
        struct stat first {};
        ASSERT_EQ(stat(file.c_str(), &first), 0);
        auto system = std::make_shared<SetTimes>();
        system->modified = row.modified;
        system->changed = row.changed;
        system->clock = row.readAt;
        dev_server::AllowedClientKeys keys({}, dir.path(), system);
        ASSERT_TRUE(keys.load());
        EXPECT_TRUE(keys.allows(before.publicKey));

        std::ofstream(file) << public_certificate(after.publicKey);
        struct stat second {};
        ASSERT_EQ(stat(file.c_str(), &second), 0);
        ASSERT_EQ(second.st_ino, first.st_ino);
        ASSERT_EQ(second.st_size, first.st_size);
        ASSERT_EQ(second.st_mode, first.st_mode);
        system->clock.tv_sec += 10;
        ASSERT_TRUE(look_whole(keys));
        EXPECT_EQ(keys.allows(after.publicKey), row.readAgain);
        EXPECT_EQ(keys.allows(before.publicKey), !row.readAgain);
        EXPECT_EQ(system->reads, row.readAgain ? 2U : 1U);
        // Read after its times, it is not read again.
        ASSERT_TRUE(look_whole(keys));
        EXPECT_EQ(system->reads, row.readAgain ? 2U : 1U);
    }
}

// A look at hundreds of changed entries comes in slices of at most
// kSliceReads files read: a name taken out takes its key away at the first
// slice, each other key stays allowed until its own file is read again,
// and a key replaced goes when its file is read; each file is read once.
TEST(DevServerClientKeys, ALookAtManyChangedEntriesComesInSlices)
{
    using dev_server::AllowedClientKeys;
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    constexpr std::size_t kEntries = 3 * AllowedClientKeys::kSliceReads + 7;
    std::vector<CurvePair> pairs(kEntries);
    const auto name_of = [&dir](std::size_t i) {
        std::array<char, 32> name{};
        std::snprintf(name.data(), name.size(), "c%04zu.key", i);
        return dir / name.data();
    };
    for (std::size_t i = 0; i < kEntries; ++i) {
        pairs[i] = fresh_pair();
        std::ofstream(name_of(i)) << public_certificate(pairs[i].publicKey);
    }
    auto system = std::make_shared<SetTimes>();
    system->modified = system->changed = {kEvenSecond, 0};
    system->clock = {kEvenSecond + 10, 0};
    AllowedClientKeys keys({}, dir.path(), system);
    ASSERT_TRUE(keys.load());
    ASSERT_EQ(keys.size(), kEntries);
    ASSERT_EQ(system->reads, kEntries);

    // Every entry changed (touched, as far as stat() tells), the first one
    // taken out and the last one given another key.
    system->changed = {kEvenSecond + 20, 0};
    system->clock = {kEvenSecond + 30, 0};
    const std::size_t last = kEntries - 1;
    const CurvePair replacement = fresh_pair();
    std::ofstream(name_of(last)) << public_certificate(replacement.publicKey);
    ASSERT_EQ(unlink(name_of(0).c_str()), 0);
    system->reads = 0;
    std::size_t slices = 0;
    bool more = true;
    while (more && slices < kEntries) {
        const std::size_t readBefore = system->reads;
        more = keys.refresh();
        ++slices;
        EXPECT_LE(system->reads - readBefore, AllowedClientKeys::kSliceReads);
        EXPECT_FALSE(keys.allows(pairs[0].publicKey)) << "slice " << slices;
        for (std::size_t i = 1; i < last; ++i) {
            ASSERT_TRUE(keys.allows(pairs[i].publicKey)) << "entry " << i << ", slice " << slices;
        }
        if (more) {
            EXPECT_TRUE(keys.allows(pairs[last].publicKey)) << "slice " << slices;
        }
    }
    EXPECT_FALSE(more);
    EXPECT_GE(slices, 4U);
    EXPECT_EQ(system->reads, kEntries - 1);
    EXPECT_FALSE(keys.allows(pairs[last].publicKey));
    EXPECT_TRUE(keys.allows(replacement.publicKey));
    EXPECT_EQ(keys.size(), kEntries - 1);
}

// A directory of client keys that cannot be read at the start, or that is
// given without a key file, stops the server before it binds.
TEST(DevServerKeyFile, ADirectoryOfClientKeysThatCannotBeReadStopsTheServer)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--key-file", dir / "server.key_secret", "--allow-client-keys", dir / "missing"},
         1,
         "corvane-dev-server: --allow-client-keys: cannot read " + dir / "missing" +
             ": No such file or directory\n"},
        {{"--allow-client-keys", dir.path()},
         2,
         "corvane-dev-server: --allow-client-keys needs --key-file. Try 'corvane-dev-server "
         "--help' for more information.\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--endpoint", "tcp://127.0.0.1:*"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child server;
        ASSERT_TRUE(server.start(CORVANE_DEV_SERVER_PATH, server_options(args)));
        ASSERT_TRUE(server.wait(kTimeout));
        EXPECT_EQ(exit_code(server), c.status);
        EXPECT_EQ(server.err(), c.err);
        EXPECT_EQ(server.out(), "");
    }
    EXPECT_TRUE(nothing_at(dir / "server.key_secret"));
    test_support::arm_watchdog(0);
}

// A pair is made only once the server has bound, only under a name that
// ends in _secret, and never beside a certificate that is there already.
TEST(DevServerKeyFile, AServerThatCannotStartMakesNoKey)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    // The port is taken by a server that is running.
    Child first;
    ASSERT_TRUE(
        first.start(CORVANE_DEV_SERVER_PATH, server_options({"--endpoint", "tcp://127.0.0.1:*"})));
    const std::optional<std::string> taken = bound_endpoint(first);
    ASSERT_TRUE(taken) << first.err();
    std::ofstream(dir / "someone.key") << "a certificate of someone's\n";
    const struct {
        const char* name;
        std::string endpoint;
        std::string keyFile;
        std::string why;
    } cases[] = {
        {"endpoint taken", *taken, dir / "new_secret", "cannot bind " + *taken},
        {"no _secret in the name", "tcp://127.0.0.1:*", dir / "new.key",
         "key file '" + dir / "new.key" +
             "' does not exist; a new pair is made only for a name that ends in _secret"},
        {"a certificate beside it", "tcp://127.0.0.1:*", dir / "someone.key_secret",
         "key file '" + dir / "someone.key_secret" + "' does not exist, but '" +
             dir / "someone.key" + "' does"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child second;
        ASSERT_TRUE(
            second.start(CORVANE_DEV_SERVER_PATH,
                         server_options({"--endpoint", c.endpoint, "--key-file", c.keyFile})));
        ASSERT_TRUE(second.wait(kTimeout));
        EXPECT_EQ(exit_code(second), 1);
        EXPECT_NE(second.err().find(c.why), std::string::npos) << second.err();
        EXPECT_EQ(second.out(), "");
    }
    for (const char* name :
         {"new_secret", "new", "new.key", "new.key_secret", "someone.key_secret"}) {
        EXPECT_TRUE(nothing_at(dir / name)) << name << " was made for a server that never ran";
    }
    EXPECT_EQ(file_text(dir / "someone.key"), "a certificate of someone's\n");
    // Where it can start, it makes the pair, once bound.
    Child third;
    ASSERT_TRUE(third.start(
        CORVANE_DEV_SERVER_PATH,
        server_options({"--endpoint", "tcp://127.0.0.1:*", "--key-file", dir / "new_secret"})));
    ASSERT_TRUE(bound_endpoint(third)) << third.err();
    struct stat info {};
    ASSERT_EQ(stat((dir / "new_secret").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(stat((dir / "new").c_str(), &info), 0);
    third.signal(SIGTERM);
    first.signal(SIGTERM);
    EXPECT_TRUE(third.wait(kTimeout));
    EXPECT_TRUE(first.wait(kTimeout));
    test_support::arm_watchdog(0);
}

// Servers started together with one missing key file take turns: one makes
// the pair once it has bound, and the others read it whole, so each runs
// with the key in the file, and nothing is left beside the pair.
TEST(DevServerKeyFile, ServersStartedTogetherShareOnePairWrittenWhole)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const ScratchDirectory dir;
        ASSERT_TRUE(dir.made());
        std::array<Child, 4> servers;
        for (Child& server : servers) {
            ASSERT_TRUE(server.start(CORVANE_DEV_SERVER_PATH,
                                     server_options({"--endpoint", "tcp://127.0.0.1:*",
                                                     "--key-file", dir / "server.key_secret"})));
        }
        std::vector<std::string> printed;
        for (Child& server : servers) {
            EXPECT_TRUE(bound_endpoint(server)) << server.err();
            printed.push_back(printed_public_key(server));
        }
        for (Child& server : servers) {
            server.signal(SIGTERM);
            ASSERT_TRUE(server.wait(kTimeout));
            EXPECT_EQ(exit_code(server), 0) << server.err();
        }
        const std::string secret =
            test_support::certificate_value(file_text(dir / "server.key_secret"), "secret-key");
        ASSERT_EQ(secret.size(), 40U);
        std::array<char, 41> derived{};
        ASSERT_EQ(zmq_curve_public(derived.data(), secret.c_str()), 0);
        EXPECT_EQ(test_support::certificate_value(file_text(dir / "server.key"), "public-key"),
                  derived.data());
        for (const std::string& key : printed) {
            EXPECT_EQ(key, derived.data()) << "a server spoke with a key that is not in the file";
        }
        std::size_t entries = 0;
        if (DIR* listing = opendir(dir.path().c_str())) {
            while (const dirent* entry = readdir(listing)) {
                entries += entry->d_name[0] != '.' ? 1 : 0;
            }
            closedir(listing);
        }
        EXPECT_EQ(entries, 2U) << "something besides the pair was left";
    }
    test_support::arm_watchdog(0);
}

TEST(DevServerKeyFile, OneThatCannotBeUsedEndsWithStatus1)
{
    test_support::arm_watchdog(kWatchdogSeconds);
    const ScratchDirectory dir;
    ASSERT_TRUE(dir.made());
    const std::string key = fresh_pair().secretKey + "\n";
    const struct {
        const char* name;
        std::string text;  // empty: a directory
        mode_t mode;
        std::string why;
    } cases[] = {
        {"readable", key, 0644, "its group or others may use it (mode 0644)"},
        {"group", key, 0660, "its group or others may use it (mode 0660)"},
        {"directory", "", 0700, "not a regular file"},
        {"garbage", "not a key\n", 0600, "does not hold a secret key"},
        {"public.key", public_certificate(fresh_pair().publicKey), 0644,
         "is a public certificate, with no secret key; the secret one is '" +
             dir / "public.key_secret" + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        if (c.text.empty()) {
            ASSERT_EQ(mkdir(path.c_str(), c.mode), 0);
        } else {
            std::ofstream(path) << c.text;
        }
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        Child server;
        ASSERT_TRUE(
            server.start(CORVANE_DEV_SERVER_PATH,
                         server_options({"--endpoint", "tcp://127.0.0.1:*", "--key-file", path})));
        ASSERT_TRUE(server.wait(kTimeout));
        EXPECT_EQ(exit_code(server), 1);
        EXPECT_EQ(server.out(), "");
        const std::string err = server.err();
        EXPECT_EQ(err.rfind("corvane-dev-server: key file '" + path + "': ", 0), 0U) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        if (!c.text.empty()) {
            EXPECT_EQ(file_text(path), c.text);
            EXPECT_EQ(err.find(key.substr(0, 40)), std::string::npos) << "the secret key was shown";
        }
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777U, c.mode) << "the mode was changed";
    }
    test_support::arm_watchdog(0);
}

}  // namespace
