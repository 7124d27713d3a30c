// The channel's state machine in the test's own process, with no sockets:
// each row plays what the peer and libzmq do, as timed events, against the
// transition function, and checks how each task ended, how often the
// request was handed to the socket and what stderr was told.
#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/channel_machine.h"
#include "client/channel_texts.h"

namespace {

using namespace channel_machine;
using peer_look::Finding;
using peer_look::Speaks;

constexpr Time kStart{std::chrono::hours(1)};

Time at(std::int64_t ms)
{
    return kStart + std::chrono::milliseconds(ms);
}

// What a look at the peer finds.
Finding zmtp2_rep()
{
    Finding f;
    f.speaks = Speaks::kZmtp2;
    f.socketType = "REP";
    return f;
}
Finding zmtp3(const char* mechanism, const char* type = "")
{
    Finding f;
    f.speaks = Speaks::kZmtp3;
    f.mechanism = mechanism;
    f.socketType = type;
    return f;
}
Finding silent()
{
    return Finding{};
}
Finding refused()
{
    Finding f;
    f.connectErrno = ECONNREFUSED;
    return f;
}
// A finding with what the socket's own connection had heard by then.
Finding own_heard(Finding f, std::int64_t bytes, std::int64_t lastMs = 0)
{
    f.ownBytes = bytes;
    f.ownLastHeardMs = lastMs;
    return f;
}
Finding closed_at_once()
{
    Finding f;
    f.closedAtOnce = true;
    return f;
}
bool unanswered(const Finding& f)
{
    return f.connectErrno == 0 && f.speaks == Speaks::kUnknown && !f.closedAtOnce;
}
Finding foreign(const char* bytes)
{
    Finding f;
    f.speaks = Speaks::kForeign;
    f.firstBytes = bytes;
    return f;
}

// One thing that happens: a task the caller starts once the last one
// ended, or what the socket and its monitor tell at a time (ms from start).
struct Item {
    enum class Is { kTask, kWorld, kReplyArrives } is = Is::kWorld;
    std::int64_t atMs = 0;
    EventKind kind = EventKind::kWoke;
    std::uint64_t value = 0;
    Task task = Task::kNone;
    bool onlyReads = false;
};

Item task(Task t, bool onlyReads = false)
{
    Item item;
    item.is = Item::Is::kTask;
    item.task = t;
    item.onlyReads = onlyReads;
    return item;
}
Item world(std::int64_t atMs, EventKind kind, std::uint64_t value = 0)
{
    Item item;
    item.atMs = atMs;
    item.kind = kind;
    item.value = value;
    return item;
}
Item reply_at(std::int64_t atMs)
{
    Item item;
    item.is = Item::Is::kReplyArrives;
    item.atMs = atMs;
    return item;
}

// A ZMTP 3 connection that becomes ready at ms.
std::vector<Item> ready_at(std::int64_t ms)
{
    return {world(ms, EventKind::kConnected), world(ms, EventKind::kHandshakeSucceeded)};
}
// A ZMTP 2.0 connection: no handshake event.
std::vector<Item> greeted_at(std::int64_t ms)
{
    return {world(ms, EventKind::kConnected)};
}
// How libzmq tells of the close of a ZMTP 2.0 connection, and tries again.
std::vector<Item> zmtp2_close_at(std::int64_t ms)
{
    return {world(ms, EventKind::kHandshakeFailedNoDetail), world(ms, EventKind::kDisconnected),
            world(ms, EventKind::kConnectRetried, 100)};
}

std::vector<Item> join(std::initializer_list<std::vector<Item>> parts)
{
    std::vector<Item> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The result of playing a row: how each task ended ("blocked" when the
// machine waited for ever and nothing more was to come), and what it did.
struct Played {
    std::vector<std::string> ends;
    std::vector<std::int64_t> endMs;
    std::vector<std::string> said;
    std::vector<std::string> notes;
    std::vector<Action> looks;
    std::vector<std::string> texts;  // outcome_text of each end that has one
    int reopens = 0;
    State state;
};

const char* name_of(Outcome outcome)
{
    switch (outcome) {
    case Outcome::kDone: return "done";
    case Outcome::kTimedOut: return "timed out";
    case Outcome::kRefused: return "refused";
    case Outcome::kLost: return "lost";
    case Outcome::kTooLarge: return "too large";
    case Outcome::kInterrupted: return "interrupted";
    case Outcome::kFailed: return "failed";
    }
    return "?";
}

Config config_with(std::int64_t timeoutMs, bool keyGiven = false)
{
    Config c;
    c.timeoutMs = timeoutMs;
    c.keyGiven = keyGiven;
    c.verbose = true;
    c.serverName = "tcp://server:5559";
    return c;
}

// Plays items against a fresh state; looks find what findings hold, in
// turn, the last one for ever after (nothing when there are none).
Played play(Config config, std::vector<Item> items, std::vector<Finding> findings = {},
            std::int64_t roundTripMs = 0, bool looksTakeTime = false)
{
    Played p;
    p.state = initial(std::move(config), at(0));
    Lines lines;
    Time now = at(0);
    std::deque<Item> queue(items.begin(), items.end());
    std::deque<Finding> looks(findings.begin(), findings.end());
    Finding found;
    bool replyThere = false;
    const auto keep = [&] {
        p.said.insert(p.said.end(), lines.said.begin(), lines.said.end());
        p.notes.insert(p.notes.end(), lines.notes.begin(), lines.notes.end());
        lines.clear();
    };
    // A connect that took roundTripMs.
    if (roundTripMs > 0) {
        queue.push_front(world(roundTripMs, EventKind::kConnected));
    }
    for (int guard = 0; guard < 100000; ++guard) {
        // The next task starts once the last one ended; what the world
        // does before it is taken in by that task's waits, as the monitor's
        // queue holds it meanwhile.
        const auto next = std::find_if(queue.begin(), queue.end(),
                                       [](const Item& i) { return i.is == Item::Is::kTask; });
        if (next == queue.end()) {
            return p;
        }
        const Item t = *next;
        queue.erase(next);
        Event event;
        event.kind = EventKind::kStart;
        event.task = t.task;
        event.onlyReads = t.onlyReads;
        event.what = "list";
        for (;;) {
            const Action action = step(p.state, event, now, lines);
            keep();
            event = Event{};
            if (action.what == Do::kEnd) {
                p.ends.emplace_back(name_of(action.outcome));
                p.endMs.push_back((now - kStart) / std::chrono::milliseconds(1));
                const std::string text = channel_texts::outcome_text(
                    p.state, action.outcome, t.task == Task::kReady, 1024, "x failed");
                if (!text.empty()) {
                    p.texts.push_back(text);
                }
                break;
            }
            if (action.what == Do::kSend) {
                event.kind = EventKind::kSent;
                event.value = 27;
            } else if (action.what == Do::kReceive) {
                // A receive that may wait takes a reply that comes by its end.
                if (!replyThere && action.until > now) {
                    if (!queue.empty() && queue.front().is == Item::Is::kReplyArrives &&
                        at(queue.front().atMs) <= action.until) {
                        now = std::max(now, at(queue.front().atMs));
                        queue.pop_front();
                        replyThere = true;
                    } else {
                        now = action.until;
                    }
                }
                event.kind = replyThere ? EventKind::kReply : EventKind::kNoReply;
                replyThere = false;
            } else if (action.what == Do::kLook) {
                p.looks.push_back(action);
                // The last finding holds for every look after it.
                found = looks.empty() ? silent() : looks.front();
                if (looks.size() > 1) {
                    looks.pop_front();
                }
                event.kind = EventKind::kLooked;
                event.finding = &found;
                // A look that has no answer lasts as long as it may.
                if (looksTakeTime && action.look != LookFor::kOwnConnection && unanswered(found)) {
                    now = std::max(now, action.until);
                }
            } else if (action.what == Do::kReopen) {
                ++p.reopens;
                event.kind = EventKind::kReopened;
            } else if (!queue.empty() && queue.front().is != Item::Is::kTask &&
                       at(queue.front().atMs) <= action.until) {
                const Item next = queue.front();
                queue.pop_front();
                now = std::max(now, at(next.atMs));
                if (next.is == Item::Is::kReplyArrives) {
                    replyThere = true;
                    event.kind = EventKind::kWoke;
                    event.value = 1;
                } else {
                    event.kind = next.kind;
                    event.value = next.value;
                }
            } else if (action.until != Time::max()) {
                now = std::max(now, action.until);
                event.kind = EventKind::kWoke;
            } else {
                p.ends.emplace_back("blocked");
                p.endMs.push_back((now - kStart) / std::chrono::milliseconds(1));
                return p;
            }
        }
    }
    ADD_FAILURE() << "the row never ended";
    return p;
}

bool said(const Played& p, const std::string& part)
{
    return std::any_of(p.said.begin(), p.said.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    });
}

// The console waits for its next line while a ZMTP 2.0 server closes the
// connection and libzmq makes a new one.
std::vector<Item> served_then_closed(std::int64_t ms)
{
    return join({{task(Task::kInput)},
                 zmtp2_close_at(ms),
                 greeted_at(ms + 100),
                 {world(ms + 200, EventKind::kInput)}});
}

TEST(ChannelMachine, OlderServersAreServedAsLongAndAsOftenAsNewerOnes)
{
    const std::vector<Item> send = {task(Task::kSend, true)};
    const struct {
        const char* name;
        std::vector<Item> items;
        std::vector<Finding> findings;
        std::vector<std::string> ends;
        int handedOver;
        int reopens;
    } rows[] = {
        // libzmq's handshake timer once dropped every ZMTP 2.0 connection
        // at 30 s: the client's own stops once the greeting is done.
        {"a ZMTP 2.0 reply after 35 s",
         join({send, greeted_at(1), {task(Task::kReceive), reply_at(35000)}}),
         {zmtp2_rep()},
         {"done", "done"},
         1,
         0},
        {"a ZMTP 2.0 console idle for 90 s, then a list",
         join({{task(Task::kInput)},
               greeted_at(1),
               {world(90000, EventKind::kInput), task(Task::kSend, true), task(Task::kReceive),
                reply_at(90010)}}),
         {zmtp2_rep()},
         {"done", "done", "done"},
         1,
         0},
        // A server that answers one request a connection, as a restarting
        // one would: every close raises NO_DETAIL, which is no handshake
        // failure; four requests are served, not three.
        {"four requests to a ZMTP 2.0 server that closes after each reply",
         join({send,
               greeted_at(1),
               {task(Task::kReceive), reply_at(10)},
               served_then_closed(100),
               send,
               {task(Task::kReceive), reply_at(310)},
               served_then_closed(400),
               send,
               {task(Task::kReceive), reply_at(610)},
               served_then_closed(700),
               send,
               {task(Task::kReceive), reply_at(910)}}),
         {zmtp2_rep()},
         std::vector<std::string>(11, "done"),
         1,
         0},
        // A server that takes one connection at a time answers no look
        // while this client's connection is up: it is looked at again with the socket's own
        // connection closed.
        {"a ZMTP 2.0 server that takes one connection at a time",
         join({send, greeted_at(1), greeted_at(2100), {task(Task::kReceive), reply_at(2200)}}),
         {silent(), silent(), silent(), zmtp2_rep()},
         {"done", "done"},
         1,
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Played p = play(config_with(-1), row.items, row.findings);
        EXPECT_EQ(p.ends, row.ends);
        EXPECT_EQ(p.state.request.handedOver, row.handedOver);
        EXPECT_EQ(p.reopens, row.reopens);
        EXPECT_FALSE(said(p, "handshake failed"));
        EXPECT_EQ(p.state.request.stage, RequestState::kNone);
    }
}

TEST(ChannelMachine, LossesUnderARequestEndAsLossesWhateverTheServerSpeaks)
{
    const struct {
        const char* name;
        bool olderServer;
        bool onlyReads;
        std::vector<std::string> ends;
        int handedOver;
    } rows[] = {
        {"ZMTP 3, delete", false, false, {"done", "lost"}, 1},
        {"ZMTP 2.0, delete", true, false, {"done", "lost"}, 1},
        {"ZMTP 3, list, lost every time", false, true, {"done", "lost"}, 1 + kMaxResends},
        {"ZMTP 2.0, list, lost every time", true, true, {"done", "lost"}, 1 + kMaxResends},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Item> items = {task(Task::kSend, row.onlyReads)};
        const auto connection = [&](std::int64_t ms) {
            return row.olderServer ? greeted_at(ms) : ready_at(ms);
        };
        const auto drop = [&](std::int64_t ms) {
            std::vector<Item> d;
            if (row.olderServer) {
                d.push_back(world(ms, EventKind::kHandshakeFailedNoDetail));
            }
            d.push_back(world(ms, EventKind::kDisconnected));
            d.push_back(world(ms, EventKind::kConnectRetried, 100));
            return d;
        };
        // Each connection ends well after the request was handed over (the
        // first, once a look has found the older server).
        items = join({items, connection(1), {task(Task::kReceive)}, drop(600)});
        for (int i = 1; i <= kMaxResends; ++i) {
            items = join({items, connection(i * 1000), drop(i * 1000 + 200)});
        }
        const Played p = play(config_with(-1), items, {zmtp2_rep()});
        EXPECT_EQ(p.ends, row.ends);
        EXPECT_EQ(p.state.request.handedOver, row.handedOver);
        EXPECT_EQ(p.state.link == LinkState::kRefused, false);
    }
}

// A connection that ends just as a request is handed over may end before
// libzmq wrote it: libzmq then carries it on the next connection, as it does
// for a plain REQ socket, and the socket is kept for it. Its reply is then
// awaited as a plain socket awaits it, however long the server takes, up to
// the time limit: nothing tells the client whether libzmq still held it.
TEST(ChannelMachine, ARequestHandedOverAsItsConnectionEndsIsAwaitedOnTheNext)
{
    const struct {
        const char* name;
        bool olderServer;
        std::int64_t replyAtMs;  // -1: none
        std::vector<std::string> ends;
    } rows[] = {
        {"ZMTP 3, the reply on the next connection", false, 130, {"done", "done"}},
        {"ZMTP 2.0, the reply on the next connection", true, 130, {"done", "done"}},
        // A server that takes 4 s over it still gets to answer.
        {"ZMTP 3, a slow reply on the next connection", false, 4000, {"done", "done"}},
        {"ZMTP 3, no reply there", false, -1, {"done", "timed out"}},
        {"ZMTP 2.0, no reply there", true, -1, {"done", "timed out"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto connection = [&](std::int64_t ms) {
            return row.olderServer ? greeted_at(ms) : ready_at(ms);
        };
        std::vector<Item> drop;
        if (row.olderServer) {
            drop.push_back(world(12, EventKind::kHandshakeFailedNoDetail));
        }
        drop.push_back(world(12, EventKind::kDisconnected));
        drop.push_back(world(13, EventKind::kConnectRetried, 100));
        std::vector<Item> items = join({{task(Task::kSend, false)},
                                        connection(1),
                                        {task(Task::kReceive)},
                                        drop,
                                        connection(120)});
        if (row.replyAtMs >= 0) {
            items.push_back(reply_at(row.replyAtMs));
        }
        const Played p = play(config_with(6000), items, {zmtp2_rep()});
        EXPECT_EQ(p.ends, row.ends);
        EXPECT_EQ(p.state.request.handedOver, 1);
        EXPECT_EQ(p.reopens, 0);
        if (row.replyAtMs < 0) {
            ASSERT_EQ(p.texts.size(), 1U);
            EXPECT_EQ(p.texts[0],
                      "no reply from tcp://server:5559 within 6 s; the request may or "
                      "may not have been carried out");
        }
    }
}

// What the client adds to a plain REQ socket costs no service: relays that
// accept at once whatever the link behind them, servers that take one
// connection at a time, a look that reached another server than the
// socket's own connection, a server that closed the connection as its reply
// was printed.
TEST(ChannelMachine, TheLooksAndChecksServeWhatAPlainSocketServes)
{
    const Finding olderHeard = own_heard(zmtp2_rep(), 14, 0);
    const struct {
        const char* name;
        std::vector<Item> items;
        std::vector<Finding> findings;
        std::int64_t timeoutMs;
        std::vector<std::string> ends;
        int handedOver;
        std::int64_t endsByMs;  // the task's end comes by then
    } rows[] = {
        // A relay holding each chunk 0.3 s: the first look (500 ms) has no
        // answer, the next lasts twice as long and has one.
        {"an older server behind a slow relay",
         join({{task(Task::kSend, true)}, greeted_at(1), {task(Task::kReceive), reply_at(3000)}}),
         {silent(), olderHeard},
         -1,
         {"done", "done"},
         1,
         3000},
        // The socket's own connection heard the server's greeting at once,
        // and the look nothing: the connection is closed for a look at once,
        // not after 2 s.
        {"a server that takes one connection at a time, 2 s limit",
         join({{task(Task::kSend, true)},
               greeted_at(1),
               greeted_at(900),
               {task(Task::kReceive), reply_at(950)}}),
         {own_heard(silent(), 14, 500), zmtp2_rep(), olderHeard},
         2000,
         {"done", "done"},
         1,
         1000},
        // A look that reached an older server vouches for no connection that
        // has had no greeting of its own: nothing is handed over to it, and
        // the client's own 30 s timer connects again.
        {"a stalled backend behind a round-robin relay",
         join({{task(Task::kSend, false)},
               greeted_at(1),
               greeted_at(30100),
               {task(Task::kReceive), reply_at(30200)}}),
         {own_heard(zmtp2_rep(), 0)},
         40000,
         {"timed out", "timed out"},
         0,
         40000},
        // The same relay, whose backend greets the socket's own connection
        // a moment after the look: its kernel is asked again until it has.
        {"a slow backend behind a round-robin relay",
         join({{task(Task::kSend, false)}, greeted_at(1), {task(Task::kReceive), reply_at(500)}}),
         {own_heard(zmtp2_rep(), 0), own_heard(zmtp2_rep(), 0), own_heard(zmtp2_rep(), 14)},
         -1,
         {"done", "done"},
         1,
         500},
        // The server closed the connection as its reply was printed: the next
        // request waits for the next connection.
        {"a server that closed the connection after its reply",
         join({{task(Task::kSend, false)},
               ready_at(1),
               {task(Task::kReceive), reply_at(5)},
               {world(6, EventKind::kPeerClosed), task(Task::kSend, false)},
               {world(7, EventKind::kDisconnected), world(7, EventKind::kConnectRetried, 100)},
               ready_at(110),
               {task(Task::kReceive), reply_at(120)}}),
         {},
         -1,
         {"done", "done", "done", "done"},
         1,
         200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Played p = play(config_with(row.timeoutMs), row.items, row.findings, 0, true);
        EXPECT_EQ(p.ends, row.ends);
        EXPECT_EQ(p.state.request.handedOver, row.handedOver);
        ASSERT_FALSE(p.endMs.empty());
        EXPECT_LE(p.endMs.back(), row.endsByMs);
        EXPECT_FALSE(said(p, "handshake failed"));
    }
}

// A limit that ends while the socket's connection is closed for a look
// tells of the connection that was up, not of one that never came.
TEST(ChannelMachine, ALimitDuringAClosedLookTellsOfTheConnection)
{
    const Played p =
        play(config_with(2100), join({{task(Task::kSend, true)}, greeted_at(1)}), {silent()});
    ASSERT_EQ(p.ends, std::vector<std::string>{"timed out"});
    ASSERT_EQ(p.texts.size(), 1U);
    EXPECT_EQ(p.texts[0],
              "connected to tcp://server:5559, but no handshake within 2.1 s; the "
              "request was not sent");
    EXPECT_TRUE(std::any_of(p.looks.begin(), p.looks.end(), [](const Action& a) {
        return a.closeFirst;
    })) << "no look was made with the connection closed";
}

// A connection that has heard from the peer while a look had no answer is
// a server that takes one connection at a time: once the look has waited
// twice as long as the connection took to hear, and a moment more, the
// connection is closed for one look, and only one.
TEST(ChannelMachine, AConnectionThatHeardThePeerIsClosedForOneLookOnceTheLookWaitedLongEnough)
{
    const struct {
        const char* name;
        std::int64_t lastHeardMs;  // how long before the look's end the connection heard
        bool secondCloses;         // the second look closes the connection
    } rows[] = {
        // The connection is made at 1 and looked at from 255 to 755: it
        // heard 200 ms after it was made, and 2 * 200 + 100 ms is the 500
        // the look waited.
        {"the look waited just long enough", 554, true},
        {"a millisecond short of it", 553, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The connection made after the look heard the peer at once, and
        // no look has an answer.
        const Played p = play(
            config_with(10000), join({{task(Task::kSend, true)}, greeted_at(1), greeted_at(1000)}),
            {own_heard(silent(), 14, row.lastHeardMs), silent(), own_heard(silent(), 14, 2200)}, 0,
            true);
        ASSERT_GE(p.looks.size(), 2U);
        EXPECT_EQ(p.looks[0].until, at(755));
        EXPECT_FALSE(p.looks[0].closeFirst);
        EXPECT_EQ(p.looks[1].closeFirst, row.secondCloses);
        const auto closing = std::count_if(p.looks.begin(), p.looks.end(),
                                           [](const Action& a) { return a.closeFirst; });
        EXPECT_LE(closing, 1) << "the connection was closed for a look more than once";
        EXPECT_EQ(p.state.request.handedOver, 0);
    }
}

TEST(ChannelMachine, TheLookAtThePeerFitsTheLink)
{
    // Behind a link with 300 ms each way the connect takes 600 ms, and the
    // look's answer as long again after its own connect.
    const std::vector<Item> failing = {world(600, EventKind::kHandshakeFailedNoDetail),
                                       world(600, EventKind::kDisconnected),
                                       world(600, EventKind::kConnectRetried, 100)};
    const struct {
        const char* name;
        std::int64_t timeoutMs;
        std::int64_t lookMs;  // how long the look may last
    } rows[] = {
        {"no time limit: eight round trips", -1, 8 * 600},
        {"a 15 s limit: the same", 15000, 8 * 600},
        {"a 3 s limit: up to the limit", 3000, 3000 - 600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Played p = play(config_with(row.timeoutMs, true),
                              join({{task(Task::kSend)}, failing}), {zmtp3("CURVE")}, 600);
        ASSERT_EQ(p.looks.size(), 1U);
        EXPECT_EQ(p.looks[0].until - at(600), std::chrono::milliseconds(row.lookMs));
        EXPECT_EQ(p.ends, std::vector<std::string>{"refused"});
        ASSERT_EQ(p.texts.size(), 1U);
        EXPECT_EQ(p.texts[0],
                  "the handshake with tcp://server:5559 failed: the server did not prove the key "
                  "given (a wrong key, or another server at that address); the request was not "
                  "sent");
    }
}

// Once a look has shown an older server, each new connection is looked at
// again at once: a request that waits for it leaves as soon as on a newer
// server's, whose handshake event says the same.
TEST(ChannelMachine, ARequestGoesOnTheNextConnectionToAnOlderServerAtOnce)
{
    const struct {
        const char* name;
        bool olderServer;
    } rows[] = {
        {"an older server", true},
        {"a newer server", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto connection = [&](std::int64_t ms) {
            return row.olderServer ? greeted_at(ms) : ready_at(ms);
        };
        std::vector<Item> close = {world(400, EventKind::kDisconnected),
                                   world(400, EventKind::kConnectRetried, 100)};
        if (row.olderServer) {
            close.insert(close.begin(), world(400, EventKind::kHandshakeFailedNoDetail));
        }
        // The console's menu while the server closes the connection; the
        // next request is chosen before libzmq has connected again.
        const Played p = play(config_with(-1),
                              join({{task(Task::kSend, true)},
                                    connection(1),
                                    {task(Task::kReceive), reply_at(300)},
                                    {task(Task::kInput)},
                                    close,
                                    {world(450, EventKind::kInput)},
                                    {task(Task::kSend, true)},
                                    connection(500),
                                    {task(Task::kReceive), reply_at(600)}}),
                              {zmtp2_rep()});
        EXPECT_EQ(p.ends, std::vector<std::string>(5, "done"));
        ASSERT_EQ(p.endMs.size(), 5U);
        EXPECT_EQ(p.endMs[3], 500) << "the request was handed over late";
        EXPECT_EQ(p.state.request.handedOver, 1);
    }
}

TEST(ChannelMachine, APeerThatNeverGreetsIsGivenUpByTheClientsOwnTimer)
{
    // The first connection is closed after 2 s for a look (which has no
    // answer either); each of the next three is given 30 s.
    const Played p = play(config_with(-1), join({{task(Task::kReady)},
                                                 {world(1, EventKind::kConnected)},
                                                 {world(2100, EventKind::kConnected)},
                                                 {world(32101, EventKind::kConnected)},
                                                 {world(62102, EventKind::kConnected)}}));
    EXPECT_EQ(p.ends, std::vector<std::string>{"refused"});
    EXPECT_EQ(p.reopens, 2);
    EXPECT_EQ(p.endMs, std::vector<std::int64_t>{92102});
    ASSERT_EQ(p.texts.size(), 1U);
    EXPECT_NE(p.texts[0].find("takes connections but completes no handshake"), std::string::npos);
    EXPECT_NE(p.texts[0].find("; nothing was sent"), std::string::npos);
}

// libzmq says only that it tries again, not why: a look asks, and asks
// again once a second, so that what the user is told at the end is why the
// last attempts failed, not the first.
TEST(ChannelMachine, WhyConnectingFailsIsAskedAgainOnceASecond)
{
    Finding unreachable;
    unreachable.connectErrno = EHOSTUNREACH;
    const struct {
        const char* name;
        std::int64_t retryEveryMs;
        std::size_t looks;
    } rows[] = {
        {"retries every 100 ms", 100, 4},
        {"retries every 1.5 s", 1500, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Item> items = {task(Task::kSend)};
        for (std::int64_t ms = 0; ms < 4000; ms += row.retryEveryMs) {
            items.push_back(world(ms, EventKind::kConnectRetried, row.retryEveryMs));
        }
        const Played p = play(config_with(4000), items, {refused(), unreachable});
        EXPECT_EQ(p.ends, std::vector<std::string>{"timed out"});
        EXPECT_EQ(p.looks.size(), row.looks);
        for (const Action& look : p.looks) {
            EXPECT_EQ(look.look, LookFor::kConnectReason);
        }
        EXPECT_TRUE(said(p, "no connection (connection refused); trying again in"));
        EXPECT_EQ(p.texts, std::vector<std::string>{
                               "no connection to tcp://server:5559 within 4 s (no route to host); "
                               "the request was not sent"});
    }
}

TEST(ChannelMachine, EveryNoteOfAnExchangeIsWhereItHelps)
{
    // The server takes the list and goes away at 3 s; nothing answers after.
    const std::vector<Item> goneAt3s = join(
        {{task(Task::kSend, true)},
         ready_at(1),
         {task(Task::kReceive)},
         {world(3000, EventKind::kDisconnected), world(3000, EventKind::kConnectRetried, 100)}});
    const struct {
        const char* name;
        bool terminal;
        std::vector<std::string> notes;
    } rows[] = {
        {"off a terminal: one line, once the connection is gone",
         false,
         {"the connection to tcp://server:5559 was lost after the request was sent, and there "
          "has been no connection for 2 s (connection refused); still trying; --timeout bounds "
          "the wait"}},
        {"on a terminal: the wait, then the loss",
         true,
         {"waiting for the server at tcp://server:5559: connected; waiting for the reply; Ctrl-C "
          "quits",
          "waiting for the server at tcp://server:5559: the connection was lost after the "
          "request was sent, and there is no connection yet (connection refused); still "
          "trying; Ctrl-C quits"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Config c = config_with(-1);
        c.noteWaiting = row.terminal;
        c.noteSilence = true;
        std::vector<Item> items = goneAt3s;
        items.push_back(world(3200, EventKind::kConnectRetried, 100));
        const Played p = play(c, items, {refused()});
        EXPECT_EQ(p.notes, row.notes);
        EXPECT_EQ(p.ends, (std::vector<std::string>{"done", "blocked"}));
    }
}

TEST(ChannelMachine, VerboseLinesCallEachCloseWhatItWas)
{
    const struct {
        const char* name;
        std::vector<Item> items;
        std::vector<Finding> findings;
        const char* line;
        const char* notLine;
    } rows[] = {
        {"an older server's connection, closed",
         join({{task(Task::kReady)},
               greeted_at(1),
               {task(Task::kInput)},
               zmtp2_close_at(500),
               {world(1000, EventKind::kInput)}}),
         {zmtp2_rep()},
         "disconnected",
         "handshake failed"},
        {"a newer server, stopped",
         join({{task(Task::kReady)},
               ready_at(1),
               {task(Task::kInput)},
               {world(500, EventKind::kDisconnected), world(500, EventKind::kConnectRetried, 100),
                world(1000, EventKind::kInput)}}),
         {refused()},
         "disconnected",
         "handshake failed"},
        {"a peer that closes at once",
         join({{task(Task::kReady)},
               {world(1, EventKind::kConnected), world(1, EventKind::kHandshakeFailedNoDetail),
                world(1, EventKind::kDisconnected)}}),
         {zmtp3("NULL", "REP")},
         "handshake failed (the peer closed the connection)",
         "disconnected"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Played p = play(config_with(1000), row.items, row.findings);
        EXPECT_TRUE(said(p, row.line));
        EXPECT_FALSE(said(p, row.notLine));
    }
}

TEST(ChannelMachine, RefusalsNameTheServerAndWhatThePeerSent)
{
    const struct {
        const char* name;
        std::vector<Item> items;
        std::vector<Finding> findings;
        std::string text;
    } rows[] = {
        {"a ZAP refusal",
         {task(Task::kSend), world(1, EventKind::kConnected),
          world(2, EventKind::kHandshakeFailedAuth, 400)},
         {},
         "the handshake with tcp://server:5559 failed: the server refused this client (status "
         "400)"},
        {"another protocol, its bytes escaped",
         join({{task(Task::kSend)}, greeted_at(1)}),
         {foreign("SSH-2.0-x\r\n\x1b]0;t\x07")},
         "the handshake with tcp://server:5559 failed: the peer is not a compatible server: it "
         "does not speak ZMTP (another protocol, which began "
         "\"SSH-2.0-x\\x0d\\x0a\\x1b]0;t\\x07\")"},
        // libzmq never connects again after a protocol error that a look
        // leaves open, as after a handshake message over the size limit.
        {"a handshake broken off, and no new connection",
         {task(Task::kSend), world(1, EventKind::kConnected),
          world(2, EventKind::kHandshakeFailedProtocol, ZMQ_PROTOCOL_ERROR_ZMTP_UNEXPECTED_COMMAND),
          world(2, EventKind::kDisconnected)},
         {zmtp3("NULL", "REP")},
         "the handshake with tcp://server:5559 failed: the peer broke off the handshake with a "
         "protocol error (or a handshake message over the size limit); the request was not "
         "sent"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Played p = play(config_with(-1), row.items, row.findings);
        EXPECT_EQ(p.ends, std::vector<std::string>{"refused"});
        ASSERT_EQ(p.texts.size(), 1U);
        EXPECT_EQ(p.texts[0].substr(0, row.text.size()), row.text);
    }
}

// What the world does next, stepped by hand where play() has no way to say
// it: a reply that is in the socket while the monitor still holds a close.
Action step_at(State& s, EventKind kind, std::int64_t ms, Lines& lines, std::uint64_t value = 0)
{
    Event e;
    e.kind = kind;
    e.value = value;
    return step(s, e, at(ms), lines);
}

TEST(ChannelMachine, AReplyThatCameBeforeTheCloseWasSeenIsStillTaken)
{
    // The quiet receive found nothing; the reply came, and then the
    // connection closed: the driver reads the monitor first, so the close
    // is taken in before the receive that would find the reply.
    const struct {
        const char* name;
        bool onlyReads;
        std::int64_t timeoutMs;
        std::int64_t closeAtMs;
        bool quiet;
    } rows[] = {
        {"a delete", false, -1, 20, false},
        {"a list, which would be sent again", true, -1, 20, false},
        {"a delete whose close is seen as its 5 s run out", false, 5000, 5000, false},
        {"a list, quiet", true, -1, 20, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Config c = config_with(row.timeoutMs);
        c.verbose = !row.quiet;
        State s = initial(c, at(0));
        Lines lines;
        Event start;
        start.kind = EventKind::kStart;
        start.task = Task::kSend;
        start.onlyReads = row.onlyReads;
        start.what = "list";
        EXPECT_EQ(step(s, start, at(0), lines).what, Do::kWait);
        EXPECT_EQ(step_at(s, EventKind::kConnected, 1, lines).what, Do::kWait);
        ASSERT_EQ(step_at(s, EventKind::kHandshakeSucceeded, 1, lines).what, Do::kSend);
        ASSERT_EQ(step_at(s, EventKind::kSent, 1, lines, 27).what, Do::kEnd);
        start.task = Task::kReceive;
        ASSERT_EQ(step(s, start, at(2), lines).what, Do::kReceive);
        EXPECT_EQ(step_at(s, EventKind::kNoReply, 12, lines).what, Do::kWait);
        const Action afterClose = step_at(s, EventKind::kDisconnected, row.closeAtMs, lines);
        ASSERT_EQ(afterClose.what, Do::kReceive) << "the reply in the socket is not read";
        const Action ended = step_at(s, EventKind::kReply, row.closeAtMs, lines, 40);
        ASSERT_EQ(ended.what, Do::kEnd);
        EXPECT_EQ(ended.outcome, Outcome::kDone);
        EXPECT_EQ(s.request.handedOver, 1);
        EXPECT_EQ(s.request.stage, RequestState::kNone);
        EXPECT_FALSE(s.resendDue);
        EXPECT_EQ(s.afterReopen, AfterReopen::kNothing);
    }
}

// The driver found, just before a send, that the peer has closed the ready
// connection (a server that closes after each reply): the request is not
// handed to it, but waits for the next connection, which libzmq makes once
// it has read the close, or the client itself when libzmq never says so.
TEST(ChannelMachine, ARequestIsNotHandedToAConnectionThePeerHasClosed)
{
    const struct {
        const char* name;
        bool verbose;
        bool closeTold;  // libzmq tells of the close and connects again
    } rows[] = {
        {"libzmq tells of the close", true, true},
        {"libzmq tells of it, quiet", false, true},
        {"libzmq never tells of it", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Config c = config_with(-1);
        c.verbose = row.verbose;
        State s = initial(c, at(0));
        Lines lines;
        Event start;
        start.kind = EventKind::kStart;
        start.task = Task::kSend;
        start.what = "delete";
        EXPECT_EQ(step(s, start, at(0), lines).what, Do::kWait);
        EXPECT_EQ(step_at(s, EventKind::kConnected, 1, lines).what, Do::kWait);
        ASSERT_EQ(step_at(s, EventKind::kHandshakeSucceeded, 1, lines).what, Do::kSend);
        lines.clear();
        const Action held = step_at(s, EventKind::kPeerClosed, 2, lines);
        EXPECT_EQ(held.what, Do::kWait) << "the request went to the closed connection";
        EXPECT_EQ(s.link, LinkState::kClosing);
        EXPECT_EQ(s.request.handedOver, 0);
        EXPECT_EQ(lines.said.empty(), !row.verbose);
        if (row.verbose) {
            EXPECT_EQ(lines.said, std::vector<std::string>{"the server has closed the connection; "
                                                           "the request waits for the next"});
        }
        if (row.closeTold) {
            EXPECT_EQ(step_at(s, EventKind::kDisconnected, 3, lines).what, Do::kWait);
            EXPECT_EQ(step_at(s, EventKind::kConnectRetried, 3, lines, 100).what, Do::kWait);
        } else {
            // Once libzmq has let kVerdictMs pass in silence, the socket is replaced.
            ASSERT_EQ(step_at(s, EventKind::kWoke, 2 + kVerdictMs, lines).what, Do::kReopen);
            EXPECT_EQ(step_at(s, EventKind::kReopened, 2 + kVerdictMs, lines).what, Do::kWait);
        }
        EXPECT_EQ(step_at(s, EventKind::kConnected, 400, lines).what, Do::kWait);
        ASSERT_EQ(step_at(s, EventKind::kHandshakeSucceeded, 400, lines).what, Do::kSend);
        const Action sent = step_at(s, EventKind::kSent, 400, lines, 27);
        ASSERT_EQ(sent.what, Do::kEnd);
        EXPECT_EQ(sent.outcome, Outcome::kDone);
        EXPECT_EQ(s.request.handedOver, 1);
    }
}

TEST(ChannelMachine, OnlyHandshakeFailuresInARowAreCountedToARefusal)
{
    // A console against a server that restarts now and then: each failure
    // that a look leaves open is followed by a good handshake, and then by
    // a close. Only kUnexplainedFailures of them in a row name a failure.
    const auto failure = [](std::int64_t ms, EventKind kind, std::uint64_t value) {
        return std::vector<Item>{world(ms, EventKind::kConnected), world(ms, kind, value),
                                 world(ms, EventKind::kDisconnected),
                                 world(ms, EventKind::kConnectRetried, 100)};
    };
    const auto drop = [](std::int64_t ms) {
        return std::vector<Item>{world(ms, EventKind::kDisconnected),
                                 world(ms, EventKind::kConnectRetried, 100)};
    };
    const struct {
        const char* name;
        EventKind kind;
        std::uint64_t value;
        bool goodBetween;  // a good handshake follows each failure
        std::vector<std::string> ends;
    } rows[] = {
        {"closes before the handshake, between good ones",
         EventKind::kHandshakeFailedNoDetail,
         0,
         true,
         {"done", "done", "done", "done"}},
        {"protocol errors, between good ones",
         EventKind::kHandshakeFailedProtocol,
         ZMQ_PROTOCOL_ERROR_ZMTP_UNEXPECTED_COMMAND,
         true,
         {"done", "done", "done", "done"}},
        {"closes before the handshake, in a row",
         EventKind::kHandshakeFailedNoDetail,
         0,
         false,
         {"refused", "done", "refused", "refused"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Item> items = {task(Task::kReady)};
        for (int i = 0; i < kUnexplainedFailures + 1; ++i) {
            const std::int64_t ms = 1000 * i + 10;
            if (i > 0 && row.goodBetween) {
                items = join({items, drop(ms - 10)});
            }
            items = join({items, failure(ms, row.kind, row.value)});
            if (row.goodBetween) {
                items = join({items, ready_at(ms + 100)});
            }
            // The console's menu once the check has ended.
            if (i == 0 && row.goodBetween) {
                items.push_back(task(Task::kInput));
            }
        }
        if (!row.goodBetween) {
            items.push_back(task(Task::kInput));
        }
        items = join({items,
                      {world(9000, EventKind::kInput), task(Task::kSend, true),
                       task(Task::kReceive), reply_at(9010)}});
        // The looks find a server that may well be this client's: they
        // leave each failure open.
        const Played p = play(config_with(-1), items, {zmtp3("NULL", "REP")});
        EXPECT_EQ(p.ends, row.ends);
        EXPECT_EQ(p.state.link == LinkState::kRefused, !row.goodBetween);
        EXPECT_EQ(p.state.request.handedOver, row.goodBetween ? 1 : 0);
        EXPECT_EQ(said(p, "the peer closes every connection before the handshake is done"),
                  !row.goodBetween);
    }
}

TEST(ChannelMachine, AnOlderServerFoundByALookCannotProveAGivenKey)
{
    const std::string cannot =
        "the handshake with tcp://server:5559 failed: the server speaks an older protocol (ZMTP "
        "2.0), which has no encryption; it cannot prove the key given";
    const struct {
        const char* name;
        bool keyGiven;
        Task task;
        std::int64_t roundTripMs;
        std::vector<std::string> ends;
        std::vector<std::string> texts;
        int handedOver;
    } rows[] = {
        {"a request, a key given",
         true,
         Task::kSend,
         0,
         {"refused"},
         {cannot + "; the request was not sent"},
         0},
        {"a check, a key given",
         true,
         Task::kReady,
         0,
         {"refused"},
         {cannot + "; nothing was sent"},
         0},
        {"a request behind a slow link, a key given",
         true,
         Task::kSend,
         600,
         {"refused"},
         {cannot + "; the request was not sent"},
         0},
        {"a request, no key", false, Task::kSend, 0, {"done"}, {}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A connection with no handshake event, and a look that finds ZMTP 2.0.
        const std::int64_t connectedMs = std::max<std::int64_t>(1, row.roundTripMs);
        const Played p =
            play(config_with(5000, row.keyGiven), join({{task(row.task)}, greeted_at(connectedMs)}),
                 {zmtp2_rep()}, row.roundTripMs);
        EXPECT_EQ(p.ends, row.ends);
        EXPECT_EQ(p.texts, row.texts);
        EXPECT_EQ(p.state.request.handedOver, row.handedOver);
        EXPECT_EQ(p.state.olderServer, !row.keyGiven);
    }
}

TEST(ChannelMachine, OnlyDataAfterAGoodHandshakeIsSaidToFailItsCheck)
{
    const std::vector<Item> cryptographic = {
        world(5, EventKind::kHandshakeFailedProtocol, ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC),
        world(5, EventKind::kDisconnected), world(5, EventKind::kConnectRetried, 100)};
    const struct {
        const char* name;
        std::vector<Item> items;
        std::vector<std::string> ends;
        std::string text;
    } rows[] = {
        {"during the handshake: the key",
         join({{task(Task::kSend), world(1, EventKind::kConnected)}, cryptographic}),
         {"refused"},
         "the handshake with tcp://server:5559 failed: the server did not prove the key given (a "
         "wrong key, or another server at that address); the request was not sent"},
        {"during a check's handshake: the key",
         join({{task(Task::kReady), world(1, EventKind::kConnected)}, cryptographic}),
         {"refused"},
         "the handshake with tcp://server:5559 failed: the server did not prove the key given (a "
         "wrong key, or another server at that address); nothing was sent"},
        {"after a good handshake: the data",
         join({{task(Task::kSend)}, ready_at(1), {task(Task::kReceive)}, cryptographic}),
         {"done", "refused"},
         "the encrypted connection to tcp://server:5559 broke after a good handshake: data from "
         "the server failed its check (altered on the way, or a fault at the server); the request "
         "sent before may or may not have been carried out"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A look at the peer finds a CURVE server, which did not take the key.
        const Played p = play(config_with(-1, true), row.items, {zmtp3("CURVE")});
        EXPECT_EQ(p.ends, row.ends);
        EXPECT_EQ(p.texts, std::vector<std::string>{row.text});
    }
}

}  // namespace

namespace {

// Every sequence of what the world may do, up to a depth, for each kind of
// task and with and without a time limit; the invariants are checked after
// every step.
#ifdef CORVANE_SANITIZED
constexpr int kDepthLess = 1;
#else
constexpr int kDepthLess = 0;
#endif

// The sizes of the state's parts that key_of was written for (x86_64,
// libstdc++; other targets skip the check).
constexpr std::size_t kLookSize = 96;
constexpr std::size_t kStateSize = 440;

// Looks that follow each other with no wait between them, at most.
constexpr int kMostLooksInARow = 6;

class Exploration {
public:
    struct Kind {
        const char* name;
        std::vector<Task> tasks;
        bool onlyReads;
        std::int64_t timeoutMs;
        bool keyGiven;
        int depth;           // events a task, at most
        bool quiet = false;  // no verbose lines and no notes: the steady shortcut is taken
    };

    explicit Exploration(const Kind& kind) : kind_(kind), depth_(kind.depth - kDepthLess) {}

    void run()
    {
        Node start{initial(config(), at(0)), at(0), 0, false, {}};
        sequences_ = begin_task(start);
    }

    // One long run, where at every point one of the ways on is taken at
    // random: the tasks over and over, as a long console session, each
    // end that is no success followed by a new run. The seed is in every
    // fault it reports.
    void walk(std::uint64_t seed, int steps)
    {
        std::mt19937_64 rng(seed);
        const auto pick = [&rng](std::size_t count) {
            return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
        };
        const std::string tag = " (walk seed " + std::to_string(seed) + ")";
        Node n{initial(config(), at(0)), at(0), 0, false, {}};
        Event e = task_start(0);
        const char* what = " start";
        Finding found;
        for (int i = 0; i < steps && faults_.empty(); ++i) {
            n.trail += what;
            if (n.trail.size() > 1500) {  // the last events are what tell
                n.trail.erase(0, n.trail.size() - 1000);
            }
            Lines lines;
            State general = n.state;
            Lines generalLines;
            const Action a = step(n.state, e, n.now, lines);
            const Action g = step_general(general, e, n.now, generalLines);
            ++steps_;
            if (!same(a, g) || lines.said != generalLines.said ||
                lines.notes != generalLines.notes) {
                fault(n, "the steady shortcut and the general path part" + tag);
            }
            check(n, a, lines);
            if (!faults_.empty()) {
                faults_.back() += tag;
                return;
            }
            e = Event{};
            switch (a.what) {
            case Do::kEnd:
                if (a.outcome == Outcome::kDone) {
                    n.task = (n.task + 1) % kind_.tasks.size();
                } else {
                    n = Node{initial(config(), n.now), n.now, 0, false, n.trail + " |"};
                }
                e = task_start(n.task);
                what = " start";
                continue;
            case Do::kSend:
                e.kind = pick(5) == 0 ? EventKind::kSendBlocked : EventKind::kSent;
                e.value = 27;
                what = e.kind == EventKind::kSent ? " sent" : " send-blocked";
                continue;
            case Do::kReceive:
                if (!n.replyThere && a.until > n.now &&
                    n.state.request.stage == RequestState::kSent && pick(2) == 0) {
                    n.now += std::chrono::milliseconds(1);
                    e.kind = EventKind::kReply;
                    what = " reply-within";
                } else {
                    if (a.until > n.now) {
                        n.now = a.until;
                    }
                    e.kind = n.replyThere ? EventKind::kReply : EventKind::kNoReply;
                    what = n.replyThere ? " reply" : " no-reply";
                    n.replyThere = false;
                }
                continue;
            case Do::kLook: {
                const auto& [name, finding] = findings()[pick(findings().size())];
                found = finding;
                e.kind = EventKind::kLooked;
                e.finding = &found;
                // A look with no answer may last its whole length.
                n.now = unanswered(found) && pick(2) == 0
                            ? a.until
                            : std::min(a.until, n.now + std::chrono::milliseconds(5));
                what = name;
                continue;
            }
            case Do::kReopen:
                e.kind = EventKind::kReopened;
                what = " reopened";
                continue;
            case Do::kWait: break;
            }
            // A world event, or time passing; more often the first.
            if (pick(4) == 0) {
                n.now = a.until != Time::max() ? a.until : n.now + std::chrono::seconds(40);
                e.kind = EventKind::kWoke;
                what = " time-passes";
                continue;
            }
            for (;;) {
                const auto& [name, event] = world_events()[pick(world_events().size())];
                if (event.kind == EventKind::kInput && !a.input) {
                    continue;
                }
                if (event.kind == EventKind::kWoke) {  // a reply arrives
                    if (n.state.request.stage != RequestState::kSent || n.replyThere) {
                        continue;
                    }
                    n.replyThere = true;
                }
                // Some time passes before it, within the wait.
                const auto left =
                    a.until == Time::max()
                        ? std::chrono::milliseconds(3000)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(a.until - n.now);
                if (left.count() > 1) {
                    n.now += std::chrono::milliseconds(
                        static_cast<std::int64_t>(pick(static_cast<std::size_t>(left.count()))));
                }
                e = event;
                what = name;
                break;
            }
        }
    }

    long long sequences() const { return sequences_; }
    long long steps() const { return steps_; }
    std::size_t states() const { return seen_.size(); }
    const std::vector<std::string>& faults() const { return faults_; }

private:
    struct Node {
        State state;
        Time now;
        std::size_t task;  // index in kind_.tasks of the task under way
        bool replyThere;
        std::string trail;  // what happened, for a fault's report
    };

    void fault(const Node& n, const std::string& what)
    {
        if (faults_.size() < 10) {
            faults_.push_back(std::string(kind_.name) + ": " + what + " after" + n.trail);
        }
    }

    Config config() const
    {
        Config c = config_with(kind_.timeoutMs, kind_.keyGiven);
        c.verbose = !kind_.quiet;
        c.noteWaiting = !kind_.quiet;
        c.noteSilence = !kind_.quiet;
        return c;
    }

    Event task_start(std::size_t index) const
    {
        Event e;
        e.kind = EventKind::kStart;
        e.task = kind_.tasks[index];
        e.onlyReads = kind_.onlyReads;
        e.what = "list";
        return e;
    }

    // Each returns the number of sequences that go on from where it is.
    long long begin_task(Node n)
    {
        if (n.task >= kind_.tasks.size()) {
            return 1;
        }
        Event e;
        e.kind = EventKind::kStart;
        e.task = kind_.tasks[n.task];
        e.onlyReads = kind_.onlyReads;
        e.what = "list";
        return apply(std::move(n), e, " start", 0);
    }

    // Applies one event and follows the action it leads to.
    long long apply(Node n, const Event& e, const char* what, int depth)
    {
        n.trail += what;
        Lines lines;
        State general = n.state;
        Lines generalLines;
        const Action a = step(n.state, e, n.now, lines);
        const Action g = step_general(general, e, n.now, generalLines);
        ++steps_;
        if (!same(a, g) ||
            key_of(n, a) != key_of(Node{general, n.now, n.task, n.replyThere, {}}, g) ||
            lines.said != generalLines.said || lines.notes != generalLines.notes) {
            fault(n, "the steady shortcut and the general path part");
        }
        check(n, a, lines);
        if (faults_.size() >= 10) {
            return 1;
        }
        return follow(std::move(n), a, depth);
    }

    void check(const Node& n, const Action& a, const Lines& lines)
    {
        const State& s = n.state;
        const int most = kind_.onlyReads ? 1 + kMaxResends : 1;
        if (s.request.handedOver > most) {
            fault(n,
                  "the request was handed over " + std::to_string(s.request.handedOver) + " times");
        }
        for (const auto& line : lines.notes) {
            if (line.find('\n') != std::string::npos || line.empty()) {
                fault(n, "a note that is not one line");
            }
        }
        // A request goes only to a connection known to be a server's.
        if (a.what == Do::kSend && s.link != LinkState::kReady) {
            fault(n, "a request handed to a connection that is not ready");
        }
        const bool limited = kind_.timeoutMs >= 0 && s.task != Task::kInput;
        if (a.what == Do::kWait || a.what == Do::kLook || a.what == Do::kReceive) {
            if (limited && a.until > s.deadline && a.until != Time::max()) {
                fault(n, "a wait past the time limit");
            }
            if (a.what == Do::kWait && a.until <= n.now) {
                fault(n, "a wait that ends at once, again and again");
            }
            if (a.what == Do::kWait && s.link == LinkState::kRefused && s.task != Task::kInput) {
                fault(n, "a wait after the server was refused");
            }
        }
        if (a.what == Do::kEnd) {
            const std::string text =
                channel_texts::outcome_text(s, a.outcome, false, 1024, "zmq_send failed");
            const bool wanted = a.outcome != Outcome::kDone && a.outcome != Outcome::kInterrupted;
            if (wanted != !text.empty() || text.find('\n') != std::string::npos) {
                fault(n, std::string("an end (") + name_of(a.outcome) +
                             ") without its one line: \"" + text + "\"");
            }
            if (a.outcome == Outcome::kDone && kind_.tasks[n.task] == Task::kReceive &&
                (s.request.stage != RequestState::kNone || s.receiveDue || s.resendDue ||
                 s.afterReopen != AfterReopen::kNothing)) {
                fault(n, "a reply that leaves the state unready for the next request");
            }
            // "Not sent" is said only of a request that no connection got.
            if (text.find("the request was not sent") != std::string::npos &&
                s.request.handedOver > 0) {
                fault(n, "a request handed over, told as not sent");
            }
            if (a.outcome == Outcome::kTimedOut && !limited) {
                fault(n, "a time-out without a time limit");
            }
        }
    }

    long long follow(Node n, const Action& a, int depth)
    {
        switch (a.what) {
        case Do::kEnd:
            if (a.outcome == Outcome::kDone) {
                ++n.task;
                return begin_task(std::move(n));
            }
            return 1;
        case Do::kSend: {
            Event sent;
            sent.kind = EventKind::kSent;
            sent.value = 27;
            Event blocked;
            blocked.kind = EventKind::kSendBlocked;
            long long count = apply(n, sent, " sent", depth + 1);
            if (depth < depth_) {
                count += apply(std::move(n), blocked, " send-blocked", depth + 1);
            }
            return count;
        }
        case Do::kReceive: {
            Event e;
            if (!n.replyThere && a.until > n.now && n.state.request.stage == RequestState::kSent &&
                depth < depth_) {
                // A receive that waits: the reply comes within it, or not.
                Node replied = n;
                replied.now += std::chrono::milliseconds(1);
                e.kind = EventKind::kReply;
                long long count = apply(std::move(replied), e, " reply-within", depth + 1);
                n.now = a.until;
                e.kind = EventKind::kNoReply;
                return count + apply(std::move(n), e, " receive-waited", depth + 1);
            }
            e.kind = n.replyThere ? EventKind::kReply : EventKind::kNoReply;
            n.replyThere = false;
            return apply(std::move(n), e, e.kind == EventKind::kReply ? " reply" : " no-reply",
                         depth);
        }
        case Do::kLook: {
            if (depth > depth_ + kMostLooksInARow) {
                fault(n, "looks without end, with nothing between them");
                return 1;
            }
            long long count = 0;
            for (const auto& [name, finding] : findings()) {
                Event e;
                e.kind = EventKind::kLooked;
                e.finding = &finding;
                Node copy = n;
                copy.now = std::min(a.until, n.now + std::chrono::milliseconds(5));
                count += apply(std::move(copy), e, name, depth + 1);
            }
            return count;
        }
        case Do::kReopen: {
            Event e;
            e.kind = EventKind::kReopened;
            return apply(std::move(n), e, " reopened", depth);
        }
        case Do::kWait: break;
        }
        if (depth >= depth_) {
            return 1;
        }
        // What goes on from an equal state at an equal depth goes on alike:
        // it is followed once, and its sequences counted each time.
        const std::string key = key_of(n, a) + "@" + std::to_string(depth);
        if (const auto known = memo_.find(key); known != memo_.end()) {
            return known->second;
        }
        long long count = 0;
        for (const auto& [name, event] : world_events()) {
            // The monitor's news comes at the time the wait began, so that
            // equal states meet again.
            Node copy = n;
            if (event.kind == EventKind::kInput && !a.input) {
                continue;
            }
            Event e = event;
            if (e.kind == EventKind::kWoke) {  // a reply arrives
                if (n.state.request.stage != RequestState::kSent || n.replyThere) {
                    continue;
                }
                copy.replyThere = true;
            }
            count += apply(std::move(copy), e, name, depth + 1);
        }
        // Time passes: to the end of the wait, or a while when it has none.
        Node later = n;
        later.now = a.until != Time::max() ? a.until : n.now + std::chrono::seconds(40);
        Event woke;
        woke.kind = EventKind::kWoke;
        count += apply(std::move(later), woke, " time-passes", depth + 1);
        memo_.emplace(key, count);
        seen_.insert(key_of(n, a));
        return count;
    }

    static const std::vector<std::pair<const char*, Event>>& world_events()
    {
        static const std::vector<std::pair<const char*, Event>> events = [] {
            std::vector<std::pair<const char*, Event>> all;
            const auto add = [&](const char* name, EventKind kind, std::uint64_t value = 0) {
                Event e;
                e.kind = kind;
                e.value = value;
                if (kind == EventKind::kWoke) {
                    e.value = 1;
                }
                all.emplace_back(name, e);
            };
            add(" connected", EventKind::kConnected);
            add(" retried", EventKind::kConnectRetried, 100);
            add(" disconnected", EventKind::kDisconnected);
            add(" handshake-done", EventKind::kHandshakeSucceeded);
            add(" no-detail", EventKind::kHandshakeFailedNoDetail);
            add(" protocol-error", EventKind::kHandshakeFailedProtocol,
                ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC);
            add(" zap-400", EventKind::kHandshakeFailedAuth, 400);
            add(" writable", EventKind::kWritable);
            add(" reply-arrives", EventKind::kWoke);
            add(" input", EventKind::kInput);
            add(" signal", EventKind::kSignal);
            add(" peer-closed", EventKind::kPeerClosed);
            return all;
        }();
        return events;
    }

    static const std::vector<std::pair<const char*, Finding>>& findings()
    {
        static const std::vector<std::pair<const char*, Finding>> all = {
            {" look:zmtp2-rep", zmtp2_rep()},
            {" look:null-rep", zmtp3("NULL", "REP")},
            {" look:curve", zmtp3("CURVE")},
            {" look:silent", silent()},
            {" look:refused", refused()},
            {" look:foreign", foreign("HTTP/1.1")},
            {" look:closed-at-once", closed_at_once()},
            {" look:zmtp2-own-greeted", own_heard(zmtp2_rep(), 14)},
            {" look:zmtp2-own-silent", own_heard(zmtp2_rep(), 0)},
            {" look:silent-own-heard", own_heard(silent(), 14, 1)},
        };
        return all;
    }

    static bool same(const Action& a, const Action& b)
    {
        return a.what == b.what && a.until == b.until && a.writable == b.writable &&
               a.closeFirst == b.closeFirst && a.readable == b.readable && a.input == b.input &&
               a.look == b.look && a.outcome == b.outcome;
    }

    // What tells states apart: every field, the times as offsets from now.
    // Every field of the state but its constant Config is in the key: a
    // field added to State or Look changes their size, and this fails
    // until the key takes it in and the sizes here are set anew.
#if defined(__x86_64__) && defined(__GLIBCXX__)
    static_assert(sizeof(Look) == kLookSize, "a field of Look is missing from key_of");
    static_assert(sizeof(State) == kStateSize, "a field of State is missing from key_of");
#endif
    static std::string key_of(const Node& n, const Action& a)
    {
        const State& s = n.state;
        const auto rel = [&](Time t) {
            return t == Time{} ? std::string("-")
                               : std::to_string((t - n.now) / std::chrono::milliseconds(1));
        };
        std::string key;
        for (const int v : {static_cast<int>(s.link),
                            static_cast<int>(s.request.stage),
                            static_cast<int>(s.task),
                            s.request.resends,
                            s.request.handedOver,
                            static_cast<int>(s.sendBlocked),
                            static_cast<int>(s.receiveDue),
                            static_cast<int>(s.resendDue),
                            static_cast<int>(s.afterReopen),
                            static_cast<int>(s.noteDue),
                            s.unexplained,
                            static_cast<int>(s.olderServer),
                            static_cast<int>(s.look.phase),
                            static_cast<int>(s.lostUnderRequest),
                            static_cast<int>(a.what),
                            static_cast<int>(n.replyThere),
                            static_cast<int>(n.task),
                            static_cast<int>(s.request.onlyReads),
                            static_cast<int>(s.limited),
                            static_cast<int>(s.look.why),
                            static_cast<int>(s.look.closesFirst),
                            static_cast<int>(s.repliedHere),
                            static_cast<int>(s.closesAfterReply),
                            static_cast<int>(s.firstLimitTaken),
                            static_cast<int>(a.writable),
                            static_cast<int>(a.readable),
                            static_cast<int>(a.input)}) {
            key += std::to_string(v) + ",";
        }
        return key + rel(s.connectedAt) + rel(s.lookAt) + rel(s.droppedAt) + rel(s.noteAt) +
               rel(s.deadline) + rel(s.look.last) + rel(s.lastReplyAt) + rel(s.connectFrom) +
               rel(a.until) + std::to_string(static_cast<int>(s.receiveWaits)) +
               rel(s.request.sentAt) + rel(s.look.started) + std::to_string(s.look.leastMs) + "," +
               std::to_string(s.look.plannedMs) + "," +
               std::to_string(static_cast<int>(s.look.lastClosedAtOnce)) +
               std::to_string(static_cast<int>(s.look.confirm)) +
               std::to_string(static_cast<int>(s.look.closedTried)) + s.request.what + "|" +
               s.look.seen + "|" + std::to_string(s.roundTripMs) + "," + std::to_string(s.retryMs) +
               s.lastReason + "|" + s.failure;
    }

    Kind kind_;
    int depth_;
    long long sequences_ = 0;
    long long steps_ = 0;
    std::set<std::string> seen_;
    std::map<std::string, long long> memo_;
    std::vector<std::string> faults_;
};

// The tasks explored, each with its depth.
const std::vector<Exploration::Kind>& exploration_kinds()
{
    // Each task's sequences are followed to this many events of the world
    // (a look's finding and a send's result count as one); the console's
    // three tasks to fewer each.
    static const std::vector<Exploration::Kind> kinds = {
        {"delete, no limit", {Task::kSend, Task::kReceive}, false, -1, false, 5},
        {"delete, 5 s", {Task::kSend, Task::kReceive}, false, 5000, false, 5},
        {"list, no limit", {Task::kSend, Task::kReceive}, true, -1, false, 5},
        {"list, 5 s, CURVE", {Task::kSend, Task::kReceive}, true, 5000, true, 5},
        {"check, 5 s", {Task::kReady}, false, 5000, false, 6},
        {"check, no limit, CURVE", {Task::kReady}, false, -1, true, 6},
        {"console input, then a list",
         {Task::kInput, Task::kSend, Task::kReceive},
         true,
         -1,
         false,
         4},
        {"two lists, 5 s, quiet",
         {Task::kSend, Task::kReceive, Task::kSend, Task::kReceive},
         true,
         5000,
         false,
         3,
         true},
        {"delete, no limit, quiet", {Task::kSend, Task::kReceive}, false, -1, false, 5, true},
    };
    return kinds;
}

TEST(ChannelMachine, EverySequenceOfEventsKeepsTheInvariants)
{
    const auto& kinds = exploration_kinds();
    long long sequences = 0;
    long long steps = 0;
    std::size_t states = 0;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Exploration exploration(kind);
        exploration.run();
        for (const auto& f : exploration.faults()) {
            ADD_FAILURE() << f;
        }
        std::printf("%-28s depth %d: %14lld sequences, %9lld steps, %7zu distinct states\n",
                    kind.name, kind.depth, exploration.sequences(), exploration.steps(),
                    exploration.states());
        sequences += exploration.sequences();
        steps += exploration.steps();
        states += exploration.states();
        EXPECT_GT(exploration.sequences(), 1000) << "the exploration went nowhere";
    }
    std::printf("in all: %lld sequences, %lld steps, %zu states\n", sequences, steps, states);
}

// Beside the bounded search, long runs: thousands of events each, through
// many exchanges, where a fault that needs a long history can show. Set
// CORVANE_WALK_SEED to replay the walks of a seed a fault named.
TEST(ChannelMachine, LongRandomWalksKeepTheInvariants)
{
    const char* given = std::getenv("CORVANE_WALK_SEED");
    const std::uint64_t base = given != nullptr ? std::strtoull(given, nullptr, 10) : 20261219;
    constexpr int kWalks = 40;
    constexpr int kSteps = 5000;
    long long steps = 0;
    for (std::size_t k = 0; k < exploration_kinds().size(); ++k) {
        const Exploration::Kind& kind = exploration_kinds()[k];
        SCOPED_TRACE(kind.name);
        Exploration walker(kind);
        for (int w = 0; w < kWalks && walker.faults().empty(); ++w) {
            walker.walk(base + k * 1000 + static_cast<std::uint64_t>(w), kSteps);
        }
        for (const auto& f : walker.faults()) {
            ADD_FAILURE() << f;
        }
        steps += walker.steps();
    }
    std::printf("random walks from seed %llu: %lld steps\n", static_cast<unsigned long long>(base),
                steps);
    EXPECT_GT(steps, 100000) << "the walks went nowhere";
}

}  // namespace
