// Any bytes as a request to the development server: exactly one reply comes
// back, a JSON object whose "status" is "ok" or "error" beside a "message".
// The store lives across inputs, so that sequences of requests are explored;
// hashing runs at the library's minimum cost to keep the runs fast.
#include "dev_server.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = dev_server::init();
    static dev_server::Store store = dev_server::make_store(dev_server::minimum_hash_cost());
    if (!ready) {
        std::abort();
    }
    if (store.accounts.size() > 1000) {
        store.accounts.clear();
        store.currentUser.reset();
    }
    dev_server::LogEntry log;
    const std::string reply = dev_server::handle_request(
        store, std::string_view(reinterpret_cast<const char*>(data), size), log);
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("status") ||
        !parsed.contains("message") || !parsed["message"].is_string()) {
        std::abort();
    }
    const auto& status = parsed["status"];
    if (!status.is_string() || (status != "ok" && status != "error") || status != log.status) {
        std::abort();
    }
    return 0;
}
