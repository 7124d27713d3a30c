// The client's exit statuses, as --help, the manual and scripts know them.
#pragma once

namespace exit_status {

inline constexpr int kDone = 0;       // every request got its reply, or the console was left
inline constexpr int kFailed = 1;     // a messaging call, the input or the output failed
inline constexpr int kUsage = 2;      // a usage error, or no usable preset password
inline constexpr int kNoReply = 3;    // a connection or reply did not come within the time limit
inline constexpr int kHandshake = 4;  // a handshake failed: the request never left

}  // namespace exit_status
