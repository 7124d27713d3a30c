#include "server_log.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace dev_server {

void log_line(const std::string& what)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::fprintf(stderr, "%s %s\n", stamp, what.c_str());
}

void log_request(const LogEntry& entry)
{
    // The name comes from the request: shown quoted, cut short, and with
    // every byte outside printable ASCII escaped, so that it can neither
    // forge a line nor reorder what a terminal shows.
    const std::string name =
        entry.username.empty()
            ? "-"
            : nlohmann::json(entry.username.substr(0, kLoggedNameMax))
                  .dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
    log_line(entry.command + " " + name + " " + entry.status);
}

std::string printable(const std::string& text, std::size_t limit)
{
    std::string shown = text.substr(0, limit);
    for (char& c : shown) {
        if (c < 0x20 || c > 0x7E) {
            c = '?';
        }
    }
    return shown.empty() ? "-" : shown;
}

}  // namespace dev_server
