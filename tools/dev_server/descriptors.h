// The development server's file descriptors: its standard ones, its limit,
// and a few held in reserve for the moments when libzmq must have one.
#pragma once

#include <array>
#include <cstddef>

namespace dev_server {

// A standard descriptor closed at start would be taken by the next one the
// server opens, libzmq's among them, and the endpoint line or the log would
// go into it. Input and the log are put on /dev/null; without standard
// output, where the bound endpoint is told, the server does not start
// (false, with the reason on stderr).
bool check_standard_descriptors();

// Each client connection takes a descriptor; the soft limit (often 1024)
// would otherwise end up spinning libzmq's accept loop.
void raise_open_file_limit();

// Descriptors held in reserve and given up just before the socket binds
// again: at the descriptor limit libzmq aborts inside a bind instead of
// failing it.
class SpareDescriptors {
public:
    static constexpr std::size_t kCount = 8;

    SpareDescriptors() { take(); }
    ~SpareDescriptors() { release(); }
    SpareDescriptors(const SpareDescriptors&) = delete;
    SpareDescriptors& operator=(const SpareDescriptors&) = delete;

    // Takes those that are not held; true when every one is.
    bool take();
    bool complete() const;
    void release();

private:
    std::array<int, kCount> fds_ = [] {
        std::array<int, kCount> none{};
        none.fill(-1);
        return none;
    }();
};

// Takes the spare descriptors again after the first bind (libzmq aborts
// inside a bind that finds no descriptor free, so the spares are given up
// for it, as for every bind), and checks that as many again are free for
// the first connections: false when the limit leaves too few to serve.
bool room_to_serve(SpareDescriptors& spare);

// Whether the descriptors that the server takes as it starts (the context's
// threads, the socket and its monitor) are free; libzmq aborts where it
// finds none for its own, so the server looks before it starts anything.
// false, said on standard error, when they are not.
bool enough_descriptors_to_start();

// The soft open-file limit, for a message.
unsigned long long open_file_limit();

}  // namespace dev_server
