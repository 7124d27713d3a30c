// What the channel tells the user: why a handshake failed, what a note on
// a slow exchange says, and the one line that ends a task that did not end
// well. Built from the state alone, so that a test can read each of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/channel_machine.h"
#include "client/peer_look.h"

namespace channel_texts {

// What a peer sent, as a diagnostic line may hold it: never a byte that a
// terminal acts on, whatever stderr is, and no line feed or tab.
std::string harmless(std::string_view peerText);

// Why a connect failed, from a look's errno.
std::string connect_reason(const peer_look::Finding& finding);

// What a failed handshake was, from the peer's own greeting; empty when
// the look leaves it open.
std::string explain_failure(const peer_look::Finding& finding, bool keyGiven);

// Why a connection the socket can send on, with no handshake event, is not
// an older server's; empty when it may be one.
std::string not_an_older_server(const peer_look::Finding& finding);

// What a ZAP handler's refusal says, by its status.
std::string zap_refusal(const channel_machine::Config& config, std::uint64_t status);

// The verbose lines of the machine's steps, one function a line.
namespace said {
inline constexpr const char* kPeerClosed = "(the peer closed the connection)";
inline constexpr const char* kProtocolError = "(a protocol error)";
std::string connected();
std::string disconnected();
std::string reconnecting(std::uint64_t retryMs);
std::string no_connection(const std::string& reason, std::uint64_t retryMs);
std::string no_server_yet(const std::string& reason);
std::string handshake_done(bool keyGiven);
std::string older_server_greeted();
std::string handshake_failed(const std::string& seen, const std::string& why);
std::string heard_here_not_there();
std::string looks_unanswered();
std::string no_handshake_within(std::int64_t millis);
std::string sent(const std::string& what, std::uint64_t bytes, bool again);
std::string lost_after_sending();
std::string lost_and_sent_again(const std::string& what);
std::string server_closed();
std::string reply(std::uint64_t bytes, long long afterMs);
}  // namespace said

// Why a server is refused where no look explains it.
std::string closes_every_connection();
std::string completes_no_handshake();
std::string broke_off_handshake();
// An encrypted connection whose handshake was good and whose data then
// failed its check.
std::string broken_after_handshake(const channel_machine::Config& config);

// "the handshake with NAME failed: WHY".
std::string handshake_failed(const channel_machine::Config& config, const std::string& why);

// The note for stderr once a task has waited a while; empty when this
// stderr is told nothing of the state the task is in.
std::string slow_note(const channel_machine::State& state);

// The line, without the program's name, that says how a task ended other
// than with kDone or kInterrupted, and what became of the request (of none,
// for a check). failure: with kFailed, the call that failed and why.
std::string outcome_text(const channel_machine::State& state, channel_machine::Outcome outcome,
                         bool checking, std::int64_t maxReplyBytes, const std::string& failure);

// "CURVE, the server's key verified" or "not encrypted".
std::string security_text(bool keyGiven);

// 1500 -> "1.5", 2000 -> "2".
std::string seconds_text(std::int64_t millis);

// 1048576 -> "1 MiB", 1000 -> "1000 bytes".
std::string size_text(std::int64_t bytes);

}  // namespace channel_texts
