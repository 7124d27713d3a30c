// Runs a program as a child process with its standard streams on pipes, for
// tests that drive the real binaries.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace test_support {

struct ChildOptions {
    std::vector<std::string> args;         // after the program's own name
    std::vector<std::string> environment;  // the child's whole environment, "NAME=value"
    bool newSession = false;               // setsid(): the child has no controlling terminal
    int controllingTerminal = -1;          // a terminal to become the child's controlling one
    const char* stdoutPath = nullptr;      // a file for standard output instead of a pipe
    bool ignoreSigpipe = false;            // the child starts with SIGPIPE ignored
    long openFileLimit = -1;               // RLIMIT_NOFILE for the child, when not negative
    long openFileHardLimit = -1;           // its hard limit, when not the same
    int umask = -1;                        // the child's umask, when not negative
    // RLIMIT_FSIZE for the child (its soft limit), when not negative; the
    // child then ignores SIGXFSZ, so that writes past it fail with EFBIG.
    long fileSizeLimit = -1;
    // Descriptors to give the child as its standard input, output and error
    // instead of the pipes (a pseudo-terminal, say); its output there is not
    // collected.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // Standard descriptors the child starts with closed.
    bool closeStdin = false;
    bool closeStdout = false;
    bool closeStderr = false;
};

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Starts path; false when it cannot be started. Called from the test's
    // main thread only (false elsewhere): the child is killed when that
    // thread ends, so that it never outlives a test killed outright.
    bool start(const std::string& path, const ChildOptions& options);
    void write_stdin(std::string_view bytes);
    void close_stdin();
    // Waits until the child has exited and its output is read; kills it and
    // returns false when that takes longer than timeout.
    bool wait(std::chrono::milliseconds timeout);
    // True while the child has not exited.
    bool running();
    void signal(int sig);

    int status() const { return status_; }  // as waitpid() gives it
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

private:
    void drain(int fd, std::string* into);

    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    int stdin_ = -1;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::vector<std::thread> readers_;
};

// The exit code of an exited child; 1000 + the raw status otherwise, so that
// a death by a signal never looks like an exit code.
int exit_code(const Child& child);

// Ends the whole test binary with a message if it is still running after
// seconds, so that a hang fails instead of blocking; seconds = 0 disarms it.
void arm_watchdog(unsigned seconds);

// Opens a pseudo-terminal pair, both ends closed on exec; raw puts the
// terminal in raw mode, so that the bytes written to it are read unchanged.
bool open_pseudo_terminal(int& master, int& slave, bool raw);

// The environment of the test process less the variables named.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

}  // namespace test_support
