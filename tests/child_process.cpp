#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

Child::~Child()
{
    close_stdin();
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    for (std::thread& reader : readers_) {
        if (reader.joinable()) {
            reader.join();
        }
    }
}

bool Child::start(const std::string& path, const ChildOptions& options)
{
    // The child is bound to the life of the thread that forks it (below); one
    // started from another thread would be killed when that thread ends.
    if (gettid() != getpid()) {
        static const char kMessage[] =
            "test_support::Child::start: called off the main thread; children are started "
            "from the test's main thread\n";
        (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
        return false;
    }
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return false;
    }
    int outTarget = out[1];
    if (options.stdoutPath != nullptr) {
        outTarget = ::open(options.stdoutPath, O_WRONLY | O_CLOEXEC);
        if (outTarget < 0) {
            return false;
        }
    }

    // Everything the child needs is made before fork: the test has threads,
    // so the child may only make system calls until it execs.
    std::vector<std::string> args{path};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = options.environment;
    std::vector<char*> envp;
    for (std::string& var : env) {
        envp.push_back(var.data());
    }
    envp.push_back(nullptr);
    const rlimit limit{
        static_cast<rlim_t>(options.openFileLimit),
        static_cast<rlim_t>(options.openFileHardLimit >= 0 ? options.openFileHardLimit
                                                           : options.openFileLimit)};

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        return false;
    }
    if (pid_ == 0) {
        // The test ignores it; the child starts as from a shell, or as under
        // a supervisor that ignores it.
        std::signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
        if (options.newSession || options.controllingTerminal >= 0) {
            setsid();
        }
        if (options.controllingTerminal >= 0) {
            ioctl(options.controllingTerminal, TIOCSCTTY, 0);
        }
        dup2(options.stdinFd >= 0 ? options.stdinFd : in[0], STDIN_FILENO);
        dup2(options.stdoutFd >= 0 ? options.stdoutFd : outTarget, STDOUT_FILENO);
        dup2(options.stderrFd >= 0 ? options.stderrFd : err[1], STDERR_FILENO);
        if (options.closeStdin) {
            close(STDIN_FILENO);
        }
        if (options.closeStdout) {
            close(STDOUT_FILENO);
        }
        if (options.closeStderr) {
            close(STDERR_FILENO);
        }
        // Descriptors that the test runner left open would count against the limit.
        closefrom(STDERR_FILENO + 1);
        if (options.openFileLimit >= 0) {
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (options.fileSizeLimit >= 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit size{};
            getrlimit(RLIMIT_FSIZE, &size);
            size.rlim_cur = static_cast<rlim_t>(options.fileSizeLimit);
            setrlimit(RLIMIT_FSIZE, &size);
        }
        if (options.umask >= 0) {
            ::umask(static_cast<mode_t>(options.umask));
        }
        // The child ends with the test however the test ends: killed at
        // CTest's time limit, by its own watchdog's _exit or by a crash, when
        // no destructor runs. The signal follows the thread that forked, which
        // is the main thread (checked above). A test that ended before the
        // signal was asked for has already handed the child to another parent.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (outTarget != out[1]) {
        close(outTarget);
    }
    stdin_ = in[1];
    readers_.emplace_back(&Child::drain, this, out[0], &out_);
    readers_.emplace_back(&Child::drain, this, err[0], &err_);
    return true;
}

void Child::drain(int fd, std::string* into)
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        into->append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
}

void Child::write_stdin(std::string_view bytes)
{
    // A child that has ended already closed its end: the write fails with
    // EPIPE, which must not end the test by SIGPIPE.
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    while (!bytes.empty() && stdin_ >= 0) {
        const ssize_t n = write(stdin_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the child has stopped reading
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Child::close_stdin()
{
    if (stdin_ >= 0) {
        close(stdin_);
        stdin_ = -1;
    }
}

bool Child::running()
{
    if (reaped_) {
        return false;
    }
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
    }
    return !reaped_;
}

void Child::signal(int sig)
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, sig);
    }
}

bool Child::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool inTime = true;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            inTime = false;
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close_stdin();
    for (std::thread& reader : readers_) {
        reader.join();
    }
    readers_.clear();
    return inTime;
}

std::string Child::out() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Child::err() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

int exit_code(const Child& child)
{
    return WIFEXITED(child.status()) ? WEXITSTATUS(child.status()) : 1000 + child.status();
}

namespace {
extern "C" void watchdog_fired(int /*sig*/)
{
    static const char kMessage[] = "watchdog fired: a test hung and was stopped\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(1);
}
}  // namespace

void arm_watchdog(unsigned seconds)
{
    std::signal(SIGALRM, watchdog_fired);
    alarm(seconds);
}

bool open_pseudo_terminal(int& master, int& slave, bool raw)
{
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        return false;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (raw) {
        termios settings{};
        if (tcgetattr(slave, &settings) != 0) {
            return false;
        }
        cfmakeraw(&settings);
        return tcsetattr(slave, TCSANOW, &settings) == 0;
    }
    return true;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names)
{
    std::vector<std::string> env;
    for (char** var = environ; *var != nullptr; ++var) {
        const std::string_view entry = *var;
        bool dropped = false;
        for (const std::string& name : names) {
            dropped =
                dropped || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                            entry[name.size()] == '=');
        }
        if (!dropped) {
            env.emplace_back(entry);
        }
    }
    return env;
}

}  // namespace test_support
