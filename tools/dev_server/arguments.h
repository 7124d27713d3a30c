// The development server's command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dev_server.h"
#include "endpoint/endpoint.h"

namespace dev_server {

struct Arguments {
    std::optional<endpoint::Endpoint> bindPoint;
    std::size_t maxAccounts = kDefaultMaxAccounts;
    std::size_t maxMemory = 0;  // bytes
    std::optional<std::string> keyFile;
    std::vector<std::string> allowedKeys;  // Z85
    std::optional<std::string> allowedKeysDirectory;
};

// Reads the command line into arguments; returns the exit status when the
// server is not to run (help, version, a bad argument), or -1.
int parse_arguments(int argc, char** argv, Arguments& arguments);

}  // namespace dev_server
