// CURVE key files as both programs read and write them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <thread>

#include "keys/key_file.h"

// link(2) as key files are put in place, with a signal raised on the way
// when a test asks for one.
std::atomic<int> signalOnLink{0};

extern "C" int link(const char* from, const char* to)
{
    using LinkFn = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<LinkFn>(dlsym(RTLD_NEXT, "link"));
    if (const int sig = signalOnLink.exchange(0); sig != 0) {
        raise(sig);
    }
    return real(from, to);
}

namespace {

class KeyFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "corvane-keys-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        for (const std::string& name : made_) {
            unlink((dir_ + "/" + name).c_str());
            rmdir((dir_ + "/" + name).c_str());
        }
        rmdir(dir_.c_str());
    }
    std::string path(const std::string& name)
    {
        made_.push_back(name);
        return dir_ + "/" + name;
    }
    std::string write(const std::string& name, const std::string& text, mode_t mode)
    {
        const std::string file = path(name);
        std::ofstream(file) << text;
        chmod(file.c_str(), mode);
        return file;
    }

    std::string dir_;
    std::vector<std::string> made_;
};

std::string public_of(const std::string& secret)
{
    std::array<char, 41> text{};
    EXPECT_EQ(zmq_curve_public(text.data(), secret.c_str()), 0);
    return text.data();
}

bool exists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

TEST_F(KeyFileTest, ANewPairIsTwoCertificatesAndTheSecretOneIsTheOwnersAlone)
{
    const std::string file = path("client.key");
    const std::string secret = path("client.key_secret");
    // The umask takes nothing from 0600, nor adds to it.
    const mode_t umaskBefore = umask(0);
    const key_file::Result made = key_file::create_pair(file);
    umask(umaskBefore);
    ASSERT_TRUE(made.keys) << made.error;
    EXPECT_EQ(made.keys->publicKey, public_of(made.keys->secretKey));
    struct stat info {};
    ASSERT_EQ(stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777U, 0600U);
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777U, 0644U);

    std::ifstream in(file);
    const std::string publicText((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(publicText.find(made.keys->secretKey), std::string::npos)
        << "the public certificate holds the secret key";
    EXPECT_NE(publicText.find("    public-key = \"" + made.keys->publicKey + "\"\n"),
              std::string::npos)
        << publicText;

    const key_file::Result read = key_file::read(secret);
    ASSERT_TRUE(read.keys) << read.error;
    EXPECT_EQ(read.keys->secretKey, made.keys->secretKey);
    EXPECT_EQ(read.keys->publicKey, made.keys->publicKey);
    const key_file::Result readPublic = key_file::read_public(file);
    ASSERT_TRUE(readPublic.keys) << readPublic.error;
    EXPECT_EQ(readPublic.keys->publicKey, made.keys->publicKey);

    // Where a secret key is wanted, the public certificate names the secret one.
    const key_file::Result wrongOne = key_file::read(file);
    EXPECT_FALSE(wrongOne.keys);
    EXPECT_NE(wrongOne.error.find("is a public certificate, with no secret key; the secret one "
                                  "is '" +
                                  secret + "'"),
              std::string::npos)
        << wrongOne.error;

    // A name of a secret certificate is no name for a pair's public one.
    const key_file::Result misnamed = key_file::create_pair(secret);
    EXPECT_FALSE(misnamed.keys);
    EXPECT_NE(misnamed.error.find("is named as a secret certificate"), std::string::npos)
        << misnamed.error;

    // Never over an existing file, and the pair is as it was.
    const key_file::Result again = key_file::create_pair(file);
    EXPECT_FALSE(again.keys);
    EXPECT_NE(again.error.find("exists already"), std::string::npos) << again.error;
    const key_file::Result still = key_file::read(secret);
    ASSERT_TRUE(still.keys) << still.error;
    EXPECT_EQ(still.keys->secretKey, made.keys->secretKey);
}

// What the files of a pair were when a stop signal's handler ran.
std::string pairAtSignal;
std::string pairPath;

extern "C" void note_pair(int /*sig*/)
{
    const std::string dir = pairPath.substr(0, pairPath.rfind('/'));
    std::string names;
    if (DIR* listing = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            if (entry->d_name[0] != '.') {
                names += std::string(entry->d_name) + " ";
            }
        }
        closedir(listing);
    }
    pairAtSignal = names;
}

// A stop signal that comes while the pair is written is held back until
// both files are in place, with nothing else beside them.
TEST_F(KeyFileTest, AStopSignalWaitsUntilThePairIsWhole)
{
    pairPath = path("signalled.key");
    path("signalled.key_secret");
    struct sigaction noting {};
    struct sigaction before {};
    noting.sa_handler = note_pair;
    sigemptyset(&noting.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &noting, &before), 0);
    signalOnLink = SIGTERM;
    const key_file::Result made = key_file::create_pair(pairPath);
    sigaction(SIGTERM, &before, nullptr);
    ASSERT_TRUE(made.keys) << made.error;
    EXPECT_EQ(signalOnLink.load(), 0) << "no link was made";
    // readdir's order is the directory's own.
    EXPECT_TRUE(pairAtSignal == "signalled.key signalled.key_secret " ||
                pairAtSignal == "signalled.key_secret signalled.key ")
        << "at the signal: " << pairAtSignal;
}

TEST_F(KeyFileTest, APairIsWrittenWholeOrNotAtAll)
{
    const std::string publicTaken = write("public-taken", "someone's\n", 0644);
    const std::string secretTaken = write("secret-taken_secret", "someone's\n", 0600);
    path("secret-taken");  // removed at the end, should it be made
    path("public-taken_secret");
    const struct {
        std::string file;
        std::string blocker;  // the one that exists, and is left as it was
        std::string other;    // the one that must not be made
    } cases[] = {
        {publicTaken, publicTaken, publicTaken + "_secret"},
        {dir_ + "/secret-taken", secretTaken, dir_ + "/secret-taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const key_file::Result result = key_file::create_pair(c.file);
        EXPECT_FALSE(result.keys);
        EXPECT_NE(result.error.find("'" + c.blocker + "': exists already"), std::string::npos)
            << result.error;
        EXPECT_FALSE(exists(c.other));
        std::ifstream in(c.blocker);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "someone's\n");
    }
    // A file size limit: the write fails, in a child of the test's with the
    // limit, and the child lives to say so and to remove what it began.
    const std::string limited = path("limited.key");
    path("limited.key_secret");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
        const key_file::Result result = key_file::create_pair(limited);
        _exit(!result.keys && result.error.find("File too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_FALSE(exists(limited));
    EXPECT_FALSE(exists(limited + "_secret"));
    // Where nothing can be written, nothing is left either.
    const key_file::Result nowhere = key_file::create_pair(dir_ + "/missing/client.key");
    EXPECT_FALSE(nowhere.keys);
    EXPECT_NE(nowhere.error.find("cannot be written"), std::string::npos) << nowhere.error;
    // Nothing but the files the test made is in its directory.
    std::size_t entries = 0;
    if (DIR* listing = opendir(dir_.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            entries += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(listing);
    }
    EXPECT_EQ(entries, 2U) << "a file was left beside the pair";
}

TEST_F(KeyFileTest, WhatIsNotOneKeyOfItsOwnersAloneIsRefused)
{
    const auto pair = key_file::fresh_pair();
    ASSERT_TRUE(pair);
    const std::string key = pair->secretKey;
    const auto other = key_file::fresh_pair();
    ASSERT_TRUE(other);
    // As ZeroMQ's tools write a secret certificate, with metadata.
    const std::string certificate =
        "#   ZeroMQ CURVE **Secret** Certificate\n"
        "\n"
        "metadata\n"
        "    name = \"build host\"\n"
        "curve\n"
        "    public-key = \"" +
        pair->publicKey + "\"\n    secret-key = \"" + key + "\"\n";
    symlink(write("good", key + "\n", 0600).c_str(), path("link").c_str());
    mkdir(path("directory").c_str(), 0700);
    const struct {
        std::string file;
        std::optional<std::string> why;  // none: taken
    } cases[] = {
        {write("plain", key, 0600), std::nullopt},
        {write("with-line-feed", key + "\n", 0400), std::nullopt},
        {write("group-reads", key, 0640), "chmod 600"},
        // A key alone may be public: it is said how it is taken.
        {write("alone-for-all", key + "\n", 0644),
         "a key alone is taken as a secret key: if it is one, make it yours alone with: chmod "
         "600"},
        {write("others-read", key, 0604), "chmod 600"},
        {write("group-executes", key, 0610), "chmod 600"},
        {write("certificate", certificate, 0600), std::nullopt},
        {write("secret-key-alone", "curve\n    secret-key = '" + key + "'\n", 0600), std::nullopt},
        {write("certificate-others-read", certificate, 0644), "chmod 600"},
        {write("another-public-key",
               "curve\n    public-key = \"" + other->publicKey + "\"\n    secret-key = \"" + key +
                   "\"\n",
               0600),
         "is not the public key of its secret-key"},
        {write("public-only", "curve\n    public-key = \"" + pair->publicKey + "\"\n", 0600),
         "the secret one is '" + dir_ + "/public-only_secret'"},
        {write("other-section", "metadata\n    secret-key = \"" + key + "\"\n", 0600),
         "does not hold a secret key"},
        // Blanks and line ends after a key alone, as editors leave them.
        {write("two-line-feeds", key + "\r\n\n", 0600), std::nullopt},
        {write("key-twice",
               "curve\n    secret-key = \"" + key + "\"\n    secret-key = \"" + other->secretKey +
                   "\"\n",
               0600),
         "its curve section holds secret-key more than once"},
        {write("text-after-quote", "curve\n    secret-key = \"" + key + "\"x\n", 0600),
         "its secret-key has text after the closing quote"},
        {write("no-closing-quote", "curve\n    secret-key = \"" + key + "\n", 0600),
         "its secret-key has no closing quote"},
        {write("too-large", std::string(70000, '#') + "\ncurve\n    secret-key = \"" + key + "\"\n",
               0600),
         "is larger than 64 KiB"},
        {write("short", key.substr(1), 0600), "does not hold a secret key"},
        {write("not-z85", std::string(40, '"'), 0600), "does not hold a secret key"},
        {write("spaces", " " + key, 0600), "does not hold a secret key"},
        {write("empty", "", 0600), "does not hold a secret key"},
        {dir_ + "/link", "symbolic link"},
        {dir_ + "/directory", "not a regular file"},
        {dir_ + "/missing", "No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const key_file::Result result = key_file::read(c.file);
        ASSERT_EQ(result.keys.has_value(), !c.why) << result.error;
        if (c.why) {
            EXPECT_NE(result.error.find(*c.why), std::string::npos) << result.error;
            EXPECT_NE(result.error.find("'" + c.file + "'"), std::string::npos) << result.error;
            EXPECT_EQ(result.error.find(key), std::string::npos) << "the secret is shown";
        } else {
            EXPECT_EQ(result.keys->publicKey, pair->publicKey);
        }
    }
}

TEST_F(KeyFileTest, AFileOfAnotherUsersIsRefusedWhateverItsMode)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const auto pair = key_file::fresh_pair();
    ASSERT_TRUE(pair);
    const std::string file = write("nobodys", pair->secretKey + "\n", 0600);
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0) << std::strerror(errno);
    const key_file::Result result = key_file::read(file);
    EXPECT_FALSE(result.keys);
    EXPECT_NE(result.error.find("belongs to another user (uid 65534)"), std::string::npos)
        << result.error;
}

TEST_F(KeyFileTest, AServersPublicKeyIsReadAloneOrFromItsCertificate)
{
    const auto pair = key_file::fresh_pair();
    ASSERT_TRUE(pair);
    const std::string key = pair->publicKey;
    // A key that holds '#', which a reading that took it for a comment cuts.
    std::string hashKey;
    for (int i = 0; i < 1000 && hashKey.empty(); ++i) {
        const auto candidate = key_file::fresh_pair();
        if (candidate && candidate->publicKey.find('#') != std::string::npos) {
            hashKey = candidate->publicKey;
        }
    }
    ASSERT_FALSE(hashKey.empty());
    // As ZeroMQ's tools write a public certificate, comments and an empty
    // metadata section first.
    const std::string certificate =
        "#   ****  Generated on 2026-12-19 00:00:00  ****\n"
        "#   ZeroMQ CURVE Public Certificate\n"
        "#   Exchange securely, or use a secure mechanism to verify the contents\n"
        "\n"
        "metadata\n"
        "curve\n"
        "    public-key = \"" +
        key + "\"\n";
    const std::string noKey = "holds no public key";
    const struct {
        std::string file;
        std::string why;  // empty: taken
    } cases[] = {
        {write("bare", key, 0644), ""},
        {write("bare-line", key + "\n", 0644), ""},
        {write("certificate", certificate, 0644), ""},
        {write("crlf", "curve\r\n    public-key = \"" + key + "\"\r\n", 0644), ""},
        {write("single-quotes", "curve\n    public-key = '" + key + "'\n", 0644), ""},
        // Z85 holds '#', so a key is no comment; one after the value is.
        {write("hash-key", "curve\n    public-key = \"" + hashKey + "\"  # the server's\n", 0644),
         ""},
        // A secret one, wherever it is, is not to be handed round as a public one.
        {write("server.key_secret", certificate + "    secret-key = \"" + pair->secretKey + "\"\n",
               0600),
         "is a secret certificate, which is its owner's alone; give the public one ('" + dir_ +
             "/server.key') instead"},
        {write("named-as-public", certificate + "    secret-key = \"" + pair->secretKey + "\"\n",
               0600),
         "is a secret certificate"},
        {write("other-section", "metadata\n    public-key = \"" + key + "\"\n", 0644), noKey},
        {write("twice",
               "curve\n    public-key = \"" + key + "\"\ncurve\n    public-key = \"" + hashKey +
                   "\"\n",
               0644),
         "its curve section holds public-key more than once"},
        {write("too-large", certificate + std::string(70000, '#'), 0644), "is larger than 64 KiB"},
        {write("empty-then-key", "curve\n    public-key = \"\"\n    public-key = \"" + key + "\"\n",
               0644),
         "its curve section holds public-key more than once"},
        // Only the curve section's own values: not one of a section within
        // it, nor one of the root that follows it.
        {write("nested", "curve\n    metadata\n        public-key = \"" + key + "\"\n", 0644),
         noKey},
        {write("root-value", "curve\npublic-key = \"" + key + "\"\n", 0644), noKey},
        {write("commented", "curve\n#    public-key = \"" + key + "\"\n", 0644), noKey},
        {write("short", key.substr(1), 0644), noKey},
        {write("empty", "", 0644), noKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const key_file::Result result = key_file::read_public(c.file);
        ASSERT_EQ(result.keys.has_value(), c.why.empty()) << result.error;
        if (c.why.empty()) {
            EXPECT_EQ(result.keys->publicKey,
                      c.file.find("hash-key") != std::string::npos ? hashKey : key);
            EXPECT_TRUE(result.keys->secretKey.empty());
        } else {
            EXPECT_NE(result.error.find(c.why), std::string::npos) << result.error;
            EXPECT_EQ(result.error.find(pair->secretKey), std::string::npos)
                << "the secret is shown";
        }
    }
}

// A public key through a pipe, as a shell's process substitution gives one:
// taken where pipes are, read to its end however slowly it comes.
TEST_F(KeyFileTest, APublicKeyComesThroughAPipeWherePipesAreTaken)
{
    const auto pair = key_file::fresh_pair();
    ASSERT_TRUE(pair);
    const std::string text = "curve\n    public-key = \"" + pair->publicKey + "\"\n";
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    // In two pieces, the second after a while.
    std::thread writer([&] {
        ASSERT_EQ(::write(ends[1], text.data(), 10), 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(::write(ends[1], text.data() + 10, text.size() - 10),
                  static_cast<ssize_t>(text.size() - 10));
        close(ends[1]);
    });
    const key_file::Result fromPipe = key_file::read_public(path, /*pipeTaken=*/true);
    writer.join();
    ASSERT_TRUE(fromPipe.keys) << fromPipe.error;
    EXPECT_EQ(fromPipe.keys->publicKey, pair->publicKey);
    const key_file::Result elsewhere = key_file::read_public(path);
    EXPECT_FALSE(elsewhere.keys);
    EXPECT_NE(elsewhere.error.find("not a regular file"), std::string::npos) << elsewhere.error;
    close(ends[0]);
}

TEST(KeyText, IsFortyCharactersOfZ85)
{
    const auto pair = key_file::fresh_pair();
    ASSERT_TRUE(pair);
    EXPECT_TRUE(key_file::is_key_text(pair->publicKey));
    EXPECT_FALSE(key_file::is_key_text(pair->publicKey.substr(1)));
    EXPECT_FALSE(key_file::is_key_text(pair->publicKey + "x"));
    EXPECT_FALSE(key_file::is_key_text(std::string(40, ' ')));
    EXPECT_FALSE(key_file::is_key_text(std::string(39, 'a') + "\""));
    EXPECT_FALSE(key_file::is_key_text(""));
}

}  // namespace
