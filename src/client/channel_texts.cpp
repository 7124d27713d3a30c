/*
 * Turns the state of a connection, and what a look at the peer found, into the sentences a user
 * reads. The functions keep nothing between calls: each builds a string from its arguments, and
 * the longer ones lean on the small helpers for escaping, seconds and sizes. What the peer itself
 * sent (socket type, mechanism, first bytes) goes through harmless() before it joins a sentence.
 * Where a function can return an empty string, that means there is nothing to say, so a caller has
 * to test for it before printing.
 */
#include "client/channel_texts.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "client/reply_text.h"

namespace channel_texts {
namespace {

using channel_machine::LinkState;
using channel_machine::Outcome;
using channel_machine::RequestState;
using peer_look::Speaks;

// Lets a system message stand in the middle of a sentence: "Connection refused" becomes
// "connection refused".
std::string lower_first(std::string text)
{
    if (!text.empty()) {
        // tolower is undefined for a negative value other than EOF, which a plain char above 0x7f
        // can be; hence the cast to unsigned char first.
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// An exact, case-sensitive match. An empty type counts as incompatible here, so callers first
// check that the type is known.
bool compatible_socket_type(const std::string& type)
{
    return type == "REP" || type == "ROUTER";
}

std::string incompatible_type_text(const std::string& type)
{
    return "the peer is not a compatible server: its socket type is " + harmless(type) +
           ", and a REQ client needs REP or ROUTER";
}

// The parenthesis opened in the first literal is closed only at the return, so the quoted bytes
// can be left out: with none, the text ends "(another protocol)".
std::string foreign_text(const peer_look::Finding& finding)
{
    std::string text =
        "the peer is not a compatible server: it does not speak ZMTP (another "
        "protocol";
    if (!finding.firstBytes.empty()) {
        text += ", which began \"" + harmless(finding.firstBytes) + "\"";
    }
    return text + ")";
}

// The connection is up but its handshake is not done. slow_note and outcome_text both use this to
// tell "connected, no handshake" from "no connection".
bool greeting(const channel_machine::State& state)
{
    return state.link == LinkState::kGreeting;
}

}  // namespace

std::string harmless(std::string_view peerText)
{
    std::string shown;
    reply_text::append_for_terminal(shown, peerText);
    // A reply keeps its tabs and line feeds; a line of stderr keeps none.
    std::string text;
    // A second pass over text already made fit for a terminal; it only has to deal with the two
    // control characters the first pass leaves in.
    for (const char c : shown) {
        if (c == '\n' || c == '\t') {
            // Four characters and the terminating null: a line feed becomes \x0a, a tab \x09.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
            text += escape;
        } else {
            text += c;
        }
    }
    return text;
}

std::string connect_reason(const peer_look::Finding& finding)
{
    if (finding.connectErrno != 0) {
        // strerror may reuse its buffer at the next call; lower_first takes a std::string by
        // value, so the message is copied at once.
        return lower_first(std::strerror(finding.connectErrno));
    }
    return finding.closedAtOnce ? "the peer closed the connection at once"
                                : "the peer closed the connection";
}

// Works from the outside in: first whether there was a connection, then which protocol the peer
// speaks, then its mechanism, and only then its socket type. The first finding that explains the
// failure is the one told.
std::string explain_failure(const peer_look::Finding& finding, bool keyGiven)
{
    if (finding.connectErrno != 0) {
        // With no connection there was no greeting to explain; connect_reason words this case.
        return {};
    }
    switch (finding.speaks) {
    case Speaks::kUnknown: return {};
    case Speaks::kForeign: return foreign_text(finding);
    case Speaks::kZmtp2:
        // The key comes before the socket type: with a key given, even a REP server of this
        // protocol could not do what was asked.
        if (keyGiven) {
            return "the server speaks an older protocol (ZMTP 2.0), which has no encryption; "
                   "it cannot prove the key given";
        }
        // An unknown type is no evidence against the peer, so only a type that was seen can be
        // blamed.
        if (!finding.socketType.empty() && !compatible_socket_type(finding.socketType)) {
            return incompatible_type_text(finding.socketType);
        }
        return {};
    // Only this case goes on to the checks below, which read the mechanism named in a ZMTP 3
    // greeting.
    case Speaks::kZmtp3: break;
    }
    if (finding.mechanism == "CURVE") {
        return keyGiven ? "the server did not prove the key given (a wrong key, or another "
                          "server at that address)"
                        : "the server requires encryption and no key was given (--server-key or "
                          "--server-key-file)";
    }
    if (finding.mechanism == "NULL") {
        // As with ZMTP 2.0, a key that cannot be honoured is told before a wrong socket type.
        if (keyGiven) {
            return "the server does not use encryption, though a key was given";
        }
        if (!finding.socketType.empty() && !compatible_socket_type(finding.socketType)) {
            return incompatible_type_text(finding.socketType);
        }
        return {};
    }
    if (finding.mechanism == "PLAIN") {
        return "the server uses the PLAIN mechanism (a user name and password, sent in the "
               "clear), which this client does not speak";
    }
    // Any other mechanism is named as the peer sent it, escaped.
    if (!finding.mechanism.empty()) {
        return "the server uses the " + harmless(finding.mechanism) +
               " mechanism, which this client does not speak";
    }
    return {};
}

// Only two findings rule an older server out: a foreign protocol, or ZMTP 2.0 with a known,
// unsuitable socket type. All else, kUnknown and kZmtp3 included, gives an empty string.
std::string not_an_older_server(const peer_look::Finding& finding)
{
    if (finding.speaks == Speaks::kForeign) {
        return foreign_text(finding);
    }
    if (finding.speaks == Speaks::kZmtp2 && !finding.socketType.empty() &&
        !compatible_socket_type(finding.socketType)) {
        return incompatible_type_text(finding.socketType);
    }
    return {};
}

// 400 says only that the client may not come in, not whether its key or its
// address is the reason.
std::string zap_refusal(const channel_machine::Config& config, std::uint64_t status)
{
    const std::string code = std::to_string(status);
    if (status == 300) {
        return "the server could not check this client for now (status 300, a temporary "
               "error); try again later";
    }
    if (status == 500) {
        return "the server failed to check this client (status 500, an error at the server)";
    }
    // A status other than 300, 400 and 500 is told by its number alone.
    if (status != 400) {
        return "the server refused this client (status " + code + ")";
    }
    // The public key is shown only when it came from a file, since only then will the next run
    // have the same one to be allowed. A key made for one run changes each time, so the advice is
    // to make a lasting pair.
    return "the server refused this client (status 400): its key or its address is not "
           "allowed; " +
           (config.clientKeyFromFile
                ? "this client's key is " + config.clientPublicKey + ": ask for it to be allowed"
                : std::string("a key made for one run is never known to a server: give "
                              "--client-key the secret certificate of a pair whose public "
                              "certificate the server allows (corvane-client --genkey FILE "
                              "makes one)"));
}

namespace said {

std::string connected()
{
    return "connected";
}

std::string disconnected()
{
    return "disconnected";
}

std::string reconnecting(std::uint64_t retryMs)
{
    return "reconnecting in " + std::to_string(retryMs) + " ms";
}

std::string no_connection(const std::string& reason, std::uint64_t retryMs)
{
    return "no connection (" + reason + "); trying again in " + std::to_string(retryMs) + " ms";
}

std::string no_server_yet(const std::string& reason)
{
    return "no server yet (" + reason + "); trying again";
}

std::string handshake_done(bool keyGiven)
{
    return "handshake done (" + security_text(keyGiven) + ")";
}

std::string older_server_greeted()
{
    return "greeting done (an older server: ZMTP 2.0, which has no handshake)";
}

// seen is a phrase with its own parentheses, such as kPeerClosed. With an empty why the colon goes
// too: "handshake failed (a protocol error)".
std::string handshake_failed(const std::string& seen, const std::string& why)
{
    return "handshake failed " + seen + (why.empty() ? "" : ": ") + why;
}

std::string heard_here_not_there()
{
    return "this connection has heard from the peer and a look has not: looking again with this "
           "socket's connection closed";
}

std::string looks_unanswered()
{
    return "no handshake event, and looks at the peer have no answer: looking again with this "
           "socket's connection closed";
}

std::string no_handshake_within(std::int64_t millis)
{
    return "no handshake within " + seconds_text(millis) + " s; connecting again";
}

std::string sent(const std::string& what, std::uint64_t bytes, bool again)
{
    return "sent " + what + " (" + std::to_string(bytes) + " bytes)" + (again ? " again" : "");
}

std::string lost_after_sending()
{
    return "the connection was lost after the request was sent";
}

// The text states that the request only reads, and nothing here checks it: call this only for a
// request that is harmless to repeat.
std::string lost_and_sent_again(const std::string& what)
{
    return "the connection was lost after " + what +
           " was sent; it only reads, so it is sent again on the next connection";
}

std::string server_closed()
{
    return "the server has closed the connection; the request waits for the next";
}

std::string reply(std::uint64_t bytes, long long afterMs)
{
    return "reply (" + std::to_string(bytes) + " bytes) " + std::to_string(afterMs) +
           " ms after its request";
}

}  // namespace said

std::string closes_every_connection()
{
    return "the peer closes every connection before the handshake is done (it is no ZeroMQ "
           "server, or one that is not ready)";
}

std::string completes_no_handshake()
{
    return "the peer takes connections but completes no handshake (it is no ZeroMQ server, or "
           "one that is not ready)";
}

std::string broke_off_handshake()
{
    return "the peer broke off the handshake with a protocol error (or a handshake message over "
           "the size limit)";
}

std::string broken_after_handshake(const channel_machine::Config& config)
{
    return "the encrypted connection to " + config.serverName +
           " broke after a good handshake: data from the server failed its check (altered on "
           "the way, or a fault at the server)";
}

// Unlike its namesake in said, this one always writes the colon, so why must not be empty.
std::string handshake_failed(const channel_machine::Config& config, const std::string& why)
{
    return "the handshake with " + config.serverName + " failed: " + why;
}

// On a terminal: whom the client waits for and why. Elsewhere: only that no
// connection comes, where a script could otherwise wait in silence.
std::string slow_note(const channel_machine::State& state)
{
    const std::string& name = state.config.serverName;
    // No attempt may have left a reason yet; the fallback keeps the parentheses below from being
    // empty.
    const std::string reason = state.lastReason.empty() ? "no answer" : state.lastReason;
    const bool ready = state.link == LinkState::kReady;
    const bool awaiting = state.request.stage != RequestState::kNone;
    const std::string seconds = std::to_string(channel_machine::kWaitingNoteMs / 1000);
    if (state.config.noteWaiting) {
        // The first condition that holds decides, so a request under way is told before the state
        // of the link. Only the last branch opens a parenthesis, which reason then closes.
        const std::string what =
            awaiting ? "connected; waiting for the reply"
            : ready  ? "connected"
            : greeting(state)
                ? "connected; the handshake is not done yet"
                : (state.lostUnderRequest ? "the connection was lost after the request was "
                                            "sent, and there is no connection yet ("
                                          : "no connection yet (") +
                      reason + "); still trying";
        return "waiting for the server at " + name + ": " + what + "; Ctrl-C quits";
    }
    if (greeting(state)) {
        return "connected to " + name + ", but no handshake for " + seconds +
               " s; still trying; --timeout bounds the wait";
    }
    // The connection is there, so the note about a missing one does not apply; the empty string
    // tells the caller to print nothing.
    if (ready || awaiting) {
        return {};
    }
    // The outer parentheses matter: + binds tighter than ?:, and without them reason and the
    // ending would join only the second text.
    return (state.lostUnderRequest
                ? "the connection to " + name +
                      " was lost after the request was sent, and there has been no connection "
                      "for " +
                      seconds + " s ("
                : "no connection to " + name + " for " + seconds + " s (") +
           reason + "); still trying; --timeout bounds the wait";
}

std::string outcome_text(const channel_machine::State& state, Outcome outcome, bool checking,
                         std::int64_t maxReplyBytes, const std::string& failure)
{
    const std::string& name = state.config.serverName;
    // A request that only reads, sent again after its connection was lost,
    // did leave once.
    const std::string notSent = checking ? "; nothing was sent"
                                : state.request.resends > 0
                                    ? "; the request, sent on a connection since "
                                      "lost, was not sent again"
                                    : "; the request was not sent";
    // Any stage but kNone means that a request may have reached the server, so the texts must not
    // claim that it was not carried out.
    const bool sent = state.request.stage != RequestState::kNone;
    switch (outcome) {
    case Outcome::kRefused:
        // The reason for a refusal is kept in the state; the failure argument serves kFailed
        // alone.
        return state.failure +
               (sent ? "; the request sent before may or may not have been carried out" : notSent);
    // resends counts the repeats, and the first sending was lost too: with resends at 2 the text
    // says "lost 3 times". With none, the count is left out.
    case Outcome::kLost:
        return "the connection to " + name +
               " was lost after the request was sent; it may or may not have been carried out" +
               (state.request.resends > 0
                    ? " (lost " + std::to_string(state.request.resends + 1) + " times)"
                    : std::string());
    case Outcome::kTooLarge:
        return "the reply from " + name + " was refused: it is over the limit of " +
               size_text(maxReplyBytes) +
               " (--max-reply-size raises it), or no valid ZeroMQ message; nothing of it was "
               "printed";
    case Outcome::kFailed: return failure;
    case Outcome::kDone:
    case Outcome::kInterrupted: return {};
    // Only a time-out leaves the switch; everything below words that one outcome.
    case Outcome::kTimedOut: break;
    }
    const std::string within = seconds_text(state.config.timeoutMs) + " s";
    // Tested before the link: once a request is out, its unknown fate matters more to the user
    // than where the connection stands.
    if (sent) {
        return "no reply from " + name + " within " + within +
               "; the request may or may not have been carried out";
    }
    // A connection closed for a look at the peer was up all the same.
    if (greeting(state) || state.link == LinkState::kFailedHere ||
        (state.link == LinkState::kConnecting && state.look.closedTried)) {
        return "connected to " + name + ", but no handshake within " + within + notSent;
    }
    return "no connection to " + name + " within " + within + " (" +
           (state.lastReason.empty() ? std::string("no answer") : state.lastReason) + ")" + notSent;
}

std::string security_text(bool keyGiven)
{
    return keyGiven ? "CURVE, the server's key verified" : "not encrypted";
}

// Expects zero or more: a negative remainder would put a minus sign after the point.
std::string seconds_text(std::int64_t millis)
{
    std::string text = std::to_string(millis / 1000);
    if (millis % 1000 != 0) {
        char fraction[8];
        // The padding to three digits keeps the place value: 1050 gives ".050", cut to ".05", so
        // "1.05" and not "1.5".
        std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis % 1000));
        std::string digits = fraction;
        // Needs no check for an empty string: the remainder is not zero, so a non-zero digit stops
        // the loop.
        while (digits.back() == '0') {
            digits.pop_back();
        }
        text += digits;
    }
    return text;
}

// Takes the largest unit that divides the size exactly, so the figure is never rounded: 1610612736
// is no whole number of GiB and reads "1536 MiB".
std::string size_text(std::int64_t bytes)
{
    static constexpr std::pair<int, const char*> kUnits[] = {{30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
    for (const auto& [shift, unit] : kUnits) {
        // The first test is for zero, which every unit divides: it keeps 0 from reading "0 GiB"
        // and lets it fall through to "0 bytes".
        if (bytes >= (std::int64_t{1} << shift) && bytes % (std::int64_t{1} << shift) == 0) {
            return std::to_string(bytes >> shift) + " " + unit;
        }
    }
    return std::to_string(bytes) + " bytes";
}

}  // namespace channel_texts
