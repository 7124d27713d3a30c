// Plays a test that starts a program through test_support::Child and is then
// killed outright, as CTest kills a test at its time limit: it starts the
// program, prints the child's process id on a line, and waits to be killed.
//   child_process_standin [--new-session] PROGRAM [ARGS...]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "child_process.h"

extern char** environ;

namespace {
// Ends the stand-in itself if nobody kills it.
constexpr unsigned kLifeSeconds = 60;
}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    test_support::ChildOptions options;
    if (first < argc && std::strcmp(argv[first], "--new-session") == 0) {
        options.newSession = true;
        ++first;
    }
    if (first >= argc) {
        std::fputs("usage: child_process_standin [--new-session] PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    options.args.assign(argv + first + 1, argv + argc);
    for (char** var = environ; *var != nullptr; ++var) {
        options.environment.emplace_back(*var);
    }
    test_support::Child child;
    if (!child.start(argv[first], options)) {
        std::fprintf(stderr, "child_process_standin: cannot start %s\n", argv[first]);
        return 1;
    }
    std::printf("%d\n", static_cast<int>(child.pid()));
    std::fflush(stdout);
    alarm(kLifeSeconds);
    for (;;) {
        pause();
    }
}
