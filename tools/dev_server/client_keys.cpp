#include "client_keys.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "keys/key_file.h"
#include "server_log.h"

namespace dev_server {
namespace {

constexpr std::size_t kLoggedPathMax = 4096;  // bytes of a path shown in a log line

std::string stamp(const timespec& time)
{
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

struct DirectoryCloser {
    void operator()(DIR* listing) const { closedir(listing); }
};
using Listing = std::unique_ptr<DIR, DirectoryCloser>;

// The names in a directory, in order, hidden ones (editors' and tools'
// scratch files) left out.
std::optional<std::vector<std::string>> names_in(const std::string& directory)
{
    const Listing listing(opendir(directory.c_str()));
    if (!listing) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = readdir(listing.get())) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    if (errno != 0) {
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

AllowedClientKeys::AllowedClientKeys(std::vector<std::string> given,
                                     std::optional<std::string> directory)
    : given_(given.begin(), given.end()), directory_(std::move(directory))
{
}

bool AllowedClientKeys::allows(const std::string& key) const
{
    return given_.count(key) != 0 || fromDirectory_.count(key) != 0;
}

std::size_t AllowedClientKeys::size() const
{
    std::size_t count = given_.size();
    for (const std::string& key : fromDirectory_) {
        count += given_.count(key) == 0 ? 1 : 0;
    }
    return count;
}

std::string AllowedClientKeys::look() const
{
    struct stat info {};
    if (!directory_ || stat(directory_->c_str(), &info) != 0) {
        return {};
    }
    std::string seen = std::to_string(info.st_ino) + " " + stamp(info.st_mtim) + "\n";
    for (const std::string& name : names_in(*directory_).value_or(std::vector<std::string>{})) {
        const std::string path = *directory_ + "/" + name;
        if (stat(path.c_str(), &info) == 0) {
            // The time of a change of mode too: a file made readable is new.
            seen += name + " " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) +
                    " " + stamp(info.st_mtim) + " " + stamp(info.st_ctim) + "\n";
        } else {
            seen += name + " ?\n";
        }
    }
    return seen;
}

std::optional<std::string> AllowedClientKeys::read_directory()
{
    fromDirectory_.clear();
    const std::optional<std::vector<std::string>> names = names_in(*directory_);
    if (!names) {
        return std::string(std::strerror(errno));
    }
    for (const std::string& name : *names) {
        const std::string path = *directory_ + "/" + name;
        const std::string shown = printable(path, kLoggedPathMax);
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            log_line("client keys: skipped " + shown + ": " + std::strerror(errno));
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            continue;
        }
        if (key_file::public_path_for(path)) {
            // A secret certificate is its owner's, and no business of a
            // directory of public ones.
            log_line("client keys: skipped " + shown +
                     ": a secret certificate; only public ones belong here");
            continue;
        }
        const key_file::Result result = key_file::read_public(path);
        if (!result.keys) {
            log_line("client keys: skipped " + printable(result.error, kLoggedPathMax));
            continue;
        }
        fromDirectory_.insert(result.keys->publicKey);
    }
    return std::nullopt;
}

bool AllowedClientKeys::load()
{
    if (!directory_) {
        return true;
    }
    lastLook_ = look();
    if (const std::optional<std::string> why = read_directory()) {
        std::fprintf(stderr, "corvane-dev-server: --allow-client-keys: cannot read %s: %s\n",
                     directory_->c_str(), why->c_str());
        return false;
    }
    return true;
}

void AllowedClientKeys::refresh()
{
    if (!directory_) {
        return;
    }
    std::string seen = look();
    if (seen == lastLook_) {
        return;
    }
    lastLook_ = std::move(seen);
    const std::string shown = printable(*directory_, kLoggedPathMax);
    if (const std::optional<std::string> why = read_directory()) {
        // Keys taken away by removing the directory are taken away.
        log_line("client keys: cannot read " + shown + ": " + *why +
                 "; none of its keys gets in until it can be read");
    }
    log_line("client keys allowed now: " + std::to_string(size()) + " (" +
             std::to_string(fromDirectory_.size()) + " from " + shown + ")");
}

}  // namespace dev_server
