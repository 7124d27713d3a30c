// Key files as the ZeroMQ world's own tools make and read them: pyzmq's
// zmq.auth (run in Debian's python3) and czmq's zcert, each both ways.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "keys/key_file.h"

#ifdef CORVANE_HAVE_CZMQ
#include <czmq.h>
#endif

namespace {

// Debian's own interpreter, whose python3-zmq the tests install; another
// python3 earlier on PATH may have no zmq.
constexpr const char* kPython = "/usr/bin/python3";

// Passes certificates both ways between key_file and another library. Each test first has the
// library make a pair and reads it through key_file, then makes a pair with create_pair and loads
// that with the library. Every test works in a fresh directory, which TearDown empties and
// removes. A test whose library is absent is skipped, with the reason.
class CertificateToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X's in place, so it needs a writable string, and pattern
        // holds the real name afterwards.
        std::string pattern = ::testing::TempDir() + "corvane-certificates-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // Names the files of both tests; unlink simply fails for those that this one did not make.
        // rmdir removes only an empty directory, so a new file name must be added here, and a
        // temporary file left behind by key_file fails the test.
        for (const char* name : {"server.key", "server.key_secret", "client.key",
                                 "client.key_secret", "czmq.cert", "czmq.cert_secret"}) {
            unlink((dir_ + "/" + name).c_str());
        }
        EXPECT_EQ(rmdir(dir_.c_str()), 0) << "a file was left in " << dir_;
    }

    // Runs a python3 script with the test's directory as its argument;
    // what it printed, and whether it ended well.
    static bool python(const std::string& script, const std::string& argument, std::string& out)
    {
        // The shell takes script and argument in single quotes, so neither may contain one; the
        // scripts use double quotes for that reason. Python's error output joins out, so a
        // traceback reaches the failure message.
        const std::string command =
            std::string(kPython) + " -c '" + script + "' '" + argument + "' 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return false;
        }
        std::array<char, 512> chunk{};
        std::size_t got = 0;
        out.clear();
        while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
            out.append(chunk.data(), got);
        }
        const int status = pclose(pipe);
        // The exit code means something only if the process ended by itself; one killed by a
        // signal counts as a failure.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Tells a missing interpreter from one without zmq, so that the skip message says which it
    // was; why is set only when the result is false.
    static bool have_pyzmq(std::string& why)
    {
        if (access(kPython, X_OK) != 0) {
            why = std::string(kPython) + " is not there (Debian package python3-zmq)";
            return false;
        }
        std::string out;
        if (!python("import zmq.auth", "", out)) {
            why = std::string(kPython) + " has no zmq (Debian package python3-zmq): " + out;
            return false;
        }
        return true;
    }

    // Has no slash at its end; paths are formed by adding "/" and a name.
    std::string dir_;
};

TEST_F(CertificateToolsTest, PyzmqCertificatesAreReadAndOursArePyzmqs)
{
    std::string why;
    if (!have_pyzmq(why)) {
        GTEST_SKIP() << why;
    }
    // zmq.auth.create_certificates writes NAME.key and NAME.key_secret.
    std::string printed;
    ASSERT_TRUE(
        python("import sys, zmq.auth\n"
               "p, s = zmq.auth.create_certificates(sys.argv[1], \"server\")\n"
               "print(zmq.auth.load_certificate(s)[0].decode())\n"
               "print(zmq.auth.load_certificate(s)[1].decode())",
               dir_, printed))
        << printed;
    // Two keys of 40 characters, each with a line feed, make 82. The public key is at 0 to 39, its
    // line feed at 40, and the secret key starts at 41. A warning from Python would change the
    // size and stop the test here.
    ASSERT_EQ(printed.size(), 82U) << printed;
    const std::string publicKey = printed.substr(0, 40);
    const std::string secretKey = printed.substr(41, 40);
    const std::string secretFile = dir_ + "/server.key_secret";

    const key_file::Result publicRead = key_file::read_public(dir_ + "/server.key");
    ASSERT_TRUE(publicRead.keys) << publicRead.error;
    EXPECT_EQ(publicRead.keys->publicKey, publicKey);
    // pyzmq leaves its secret file to the umask; as it is here, others may
    // read it, and it is refused until it is its owner's alone.
    struct stat info {};
    ASSERT_EQ(stat(secretFile.c_str(), &info), 0);
    // The mask keeps the bits of group and others: 0644 leaves 044, so the refusal is checked
    // first, while 0600 leaves 0 and goes straight to the read.
    if ((info.st_mode & 077U) != 0) {
        const key_file::Result open = key_file::read(secretFile);
        EXPECT_FALSE(open.keys);
        EXPECT_NE(open.error.find("chmod 600"), std::string::npos) << open.error;
        ASSERT_EQ(chmod(secretFile.c_str(), 0600), 0);
    }
    const key_file::Result secretRead = key_file::read(secretFile);
    ASSERT_TRUE(secretRead.keys) << secretRead.error;
    EXPECT_EQ(secretRead.keys->publicKey, publicKey);
    EXPECT_EQ(secretRead.keys->secretKey, secretKey);

    // And a pair of ours, as pyzmq loads certificates.
    const key_file::Result made = key_file::create_pair(dir_ + "/client.key");
    ASSERT_TRUE(made.keys) << made.error;
    // The first certificate must load without a secret and the second with the same public key.
    // The count covers the .key files in the directory, server.key from above and client.key,
    // hence the 2 expected below; the _secret files do not match.
    ASSERT_TRUE(
        python("import sys, zmq.auth\n"
               "p, s = zmq.auth.load_certificate(sys.argv[1] + \"/client.key\")\n"
               "assert s is None, s\n"
               "p2, s2 = zmq.auth.load_certificate(sys.argv[1] + \"/client.key_secret\")\n"
               "assert p == p2, (p, p2)\n"
               "print(p.decode() + \" \" + s2.decode())\n"
               "print(len(zmq.auth.load_certificates(sys.argv[1])))",
               dir_, printed))
        << printed;
    EXPECT_EQ(printed, made.keys->publicKey + " " + made.keys->secretKey + "\n2\n");
}

// Without CORVANE_HAVE_CZMQ the body is only the skip, so the test builds without czmq's header.
TEST_F(CertificateToolsTest, CzmqCertificatesAreReadAndOursAreCzmqs)
{
#ifndef CORVANE_HAVE_CZMQ
    GTEST_SKIP() << "built without czmq (Debian package libczmq-dev)";
#else
    zcert_t* theirs = zcert_new();
    ASSERT_NE(theirs, nullptr);
    // Gives the file metadata beside its keys, which read_public has to pass over.
    zcert_set_meta(theirs, "name", "%s", "a czmq certificate");
    const std::string file = dir_ + "/czmq.cert";
    ASSERT_EQ(zcert_save(theirs, file.c_str()), 0);
    // The texts belong to the certificate, so they are copied before zcert_destroy frees it.
    const std::string publicKey = zcert_public_txt(theirs);
    const std::string secretKey = zcert_secret_txt(theirs);
    zcert_destroy(&theirs);

    const key_file::Result publicRead = key_file::read_public(file);
    ASSERT_TRUE(publicRead.keys) << publicRead.error;
    EXPECT_EQ(publicRead.keys->publicKey, publicKey);
    // zcert_save wrote this file along with the public one. No chmod comes first, so the read
    // succeeds only if czmq already kept the file to its owner.
    const key_file::Result secretRead = key_file::read(file + "_secret");
    ASSERT_TRUE(secretRead.keys) << secretRead.error;
    EXPECT_EQ(secretRead.keys->publicKey, publicKey);
    EXPECT_EQ(secretRead.keys->secretKey, secretKey);

    const key_file::Result made = key_file::create_pair(dir_ + "/client.key");
    ASSERT_TRUE(made.keys) << made.error;
    zcert_t* loadedPublic = zcert_load((dir_ + "/client.key").c_str());
    zcert_t* loadedSecret = zcert_load((dir_ + "/client.key_secret").c_str());
    // Both pointers are checked before their key texts are read, as zcert_load returns null when
    // it cannot load a file.
    ASSERT_NE(loadedPublic, nullptr);
    ASSERT_NE(loadedSecret, nullptr);
    EXPECT_EQ(std::string(zcert_public_txt(loadedPublic)), made.keys->publicKey);
    EXPECT_EQ(std::string(zcert_public_txt(loadedSecret)), made.keys->publicKey);
    EXPECT_EQ(std::string(zcert_secret_txt(loadedSecret)), made.keys->secretKey);
    zcert_destroy(&loadedPublic);
    zcert_destroy(&loadedSecret);
#endif
}

}  // namespace
