// The channel's state machine in a world that behaves as libzmq and TCP
// were measured to, kept apart from what the machine is told: which
// connection is up and whether its greeting came, where a request handed
// over really is (on the connection of the moment, or waiting in the socket
// for the next one, and gone when the socket is replaced), what the server
// carried out and answered. Monitor events are history: they wait in the
// monitor's queue until the driver reads them, in a wait or just before a
// send. The servers: newer and older, that close after each reply, that
// come up late (refusing, or behind a relay that takes each connection and
// closes it before a byte), that go away under a request. Seeded walks of
// many exchanges each; the invariants speak of what the server got.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/channel_machine.h"
#include "client/channel_texts.h"
#include "client/peer_look.h"

namespace {

using namespace channel_machine;
using peer_look::Finding;
using peer_look::Speaks;
using std::chrono::milliseconds;

constexpr Time kStart{std::chrono::hours(1)};
constexpr std::int64_t kReconnectMs = 100;  // libzmq's reconnect interval

std::int64_t ms_of(Time t)
{
    return std::chrono::duration_cast<milliseconds>(t - kStart).count();
}

// A server, as a walk draws it.
struct Server {
    bool older = false;             // ZMTP 2.0: no handshake event
    bool closesAfterReply = false;  // one request a connection
    std::int64_t upAtMs = 0;        // down until then
    bool relay = false;             // while down, a relay takes and closes each connection
    std::int64_t rttMs = 1;
    std::int64_t serviceMs = 1;
    std::int64_t crashAtMs = -1;  // it goes away once, for crashDownMs
    std::int64_t crashDownMs = 0;
    // A close that comes just after the client looked for one before a send
    // (a few microseconds later): whether libzmq had written the request to
    // the closing connection (lost, never read) or still held it.
    bool lateClose = false;
    bool lateCloseWrites = false;
};

std::string describe(const Server& s)
{
    return std::string(s.older ? "older" : "newer") + (s.closesAfterReply ? ", closes" : "") +
           ", up at " + std::to_string(s.upAtMs) + (s.relay ? " behind a relay" : "") + ", rtt " +
           std::to_string(s.rttMs) + ", service " + std::to_string(s.serviceMs) +
           (s.crashAtMs >= 0 ? ", crash at " + std::to_string(s.crashAtMs) + " for " +
                                   std::to_string(s.crashDownMs)
                             : "") +
           (s.lateClose ? (s.lateCloseWrites ? ", late close (written)" : ", late close (held)")
                        : "");
}

class World {
public:
    explicit World(Server server) : server_(server) {}

    // What happens at a time, that the world does by itself.
    enum class Happening {
        kTryConnect,
        kGreeted,       // the connection's greeting (and handshake) is done
        kServerGets,    // the request on the connection reaches the server
        kReplyArrives,  // its reply reaches the socket
        kCrash,         // the server goes away
        kMonitor,       // a monitor event is queued: value in monitorEvents_
    };

    bool up(Time t) const
    {
        const std::int64_t at = ms_of(t);
        if (at < server_.upAtMs) {
            return false;
        }
        return !(server_.crashAtMs >= 0 && at >= server_.crashAtMs &&
                 at < server_.crashAtMs + server_.crashDownMs);
    }

    void start(Time now)
    {
        now_ = now;
        schedule(now, Happening::kTryConnect);
        if (server_.crashAtMs >= 0 && kStart + milliseconds(server_.crashAtMs) > now) {
            schedule(kStart + milliseconds(server_.crashAtMs), Happening::kCrash);
        }
    }

    // The machine's actions, carried out; each returns the event that
    // follows, or nothing when the world has nothing more to happen.
    std::optional<Event> act(const Action& a)
    {
        switch (a.what) {
        case Do::kSend: return send(a);
        case Do::kReceive: return receive(a.until);
        case Do::kLook: return look(a);
        case Do::kReopen: replace_socket(); return event(EventKind::kReopened);
        case Do::kWait: return wait(a);
        case Do::kEnd: break;
        }
        return std::nullopt;
    }

    Time now() const { return now_; }
    int carriedOut() const { return carriedOut_; }
    bool reachedServer() const { return reachedServer_; }
    bool lostOnWire() const { return lostOnWire_; }
    bool replied() const { return replied_; }
    // A new request: what the server does with it is counted anew.
    void new_request()
    {
        carriedOut_ = 0;
        reachedServer_ = false;
        lostOnWire_ = false;
        replied_ = false;
    }
    // The latest time at which the world still acts on its own, other than
    // connection attempts to a server that is up.
    std::int64_t settledMs() const
    {
        std::int64_t at = server_.upAtMs;
        if (server_.crashAtMs >= 0) {
            at = std::max(at, server_.crashAtMs + server_.crashDownMs);
        }
        return at;
    }

private:
    enum class Conn { kNone, kConnecting, kGreeting, kGreeted, kClosing };
    enum class Where { kNowhere, kQueued, kOnWire, kAtServer };

    Event event(EventKind kind, std::uint64_t value = 0) const
    {
        Event e;
        e.kind = kind;
        e.value = value;
        return e;
    }

    void schedule(Time at, Happening what, std::uint64_t value = 0, int conn = -1)
    {
        plan_.emplace(at, Planned{what, value, conn < 0 ? connId_ : conn});
    }

    void monitor(Time at, EventKind kind, std::uint64_t value = 0)
    {
        schedule(at, Happening::kMonitor, static_cast<std::uint64_t>(kind) << 32U | value);
    }

    // The connection ends, as the client's libzmq sees it.
    void connection_ends(Time at, bool reconnect)
    {
        if (server_.older && conn_ == Conn::kGreeted) {
            monitor(at, EventKind::kHandshakeFailedNoDetail);
        }
        monitor(at, EventKind::kDisconnected);
        if (where_ == Where::kOnWire || where_ == Where::kAtServer) {
            where_ = Where::kNowhere;  // its reply never comes
        }
        conn_ = Conn::kNone;
        ++connId_;
        if (reconnect) {
            monitor(at, EventKind::kConnectRetried, kReconnectMs);
            schedule(at + milliseconds(kReconnectMs), Happening::kTryConnect);
        }
    }

    struct Planned {
        Happening what;
        std::uint64_t value;
        int conn;
    };

    void carry_out(Time at, const Planned& p)
    {
        switch (p.what) {
        case Happening::kTryConnect:
            if (conn_ != Conn::kNone || p.conn != connId_) {
                return;
            }
            if (up(at)) {
                conn_ = Conn::kGreeting;
                monitor(at + milliseconds(1), EventKind::kConnected, 99);
                schedule(at + milliseconds(1 + server_.rttMs), Happening::kGreeted);
            } else if (server_.relay) {
                // Taken and closed before a byte: libzmq connects again.
                monitor(at + milliseconds(1), EventKind::kConnected, 99);
                monitor(at + milliseconds(2), EventKind::kDisconnected);
                monitor(at + milliseconds(2), EventKind::kConnectRetried, kReconnectMs);
                schedule(at + milliseconds(2 + kReconnectMs), Happening::kTryConnect);
            } else {
                monitor(at + milliseconds(1), EventKind::kConnectRetried, kReconnectMs);
                schedule(at + milliseconds(1 + kReconnectMs), Happening::kTryConnect);
            }
            return;
        case Happening::kGreeted:
            if (conn_ != Conn::kGreeting || p.conn != connId_) {
                return;
            }
            conn_ = Conn::kGreeted;
            if (!server_.older) {
                monitor(at, EventKind::kHandshakeSucceeded);
            }
            if (where_ == Where::kQueued) {
                put_on_wire(at);
            }
            return;
        case Happening::kServerGets:
            if (where_ != Where::kOnWire || p.conn != connId_) {
                return;
            }
            where_ = Where::kAtServer;
            reachedServer_ = true;
            ++carriedOut_;
            schedule(at + milliseconds(server_.serviceMs), Happening::kReplyArrives);
            return;
        case Happening::kReplyArrives:
            if (where_ != Where::kAtServer || p.conn != connId_) {
                return;
            }
            where_ = Where::kNowhere;
            replyReadable_ = true;
            replied_ = true;
            if (server_.closesAfterReply) {
                // The close comes with the reply: the kernel has it at once,
                // libzmq's I/O thread tells of it a moment later.
                conn_ = Conn::kClosing;
                pendingCloseAt_ = at + milliseconds(1);
            }
            return;
        case Happening::kCrash:
            if (conn_ == Conn::kGreeted || conn_ == Conn::kGreeting || conn_ == Conn::kClosing) {
                connection_ends(at, true);
            }
            return;
        case Happening::kMonitor: return;  // delivered by the driver's reads, not here
        }
    }

    void put_on_wire(Time at)
    {
        where_ = Where::kOnWire;
        schedule(at + milliseconds(std::max<std::int64_t>(1, server_.rttMs / 2)),
                 Happening::kServerGets);
    }

    // The world runs up to at: every happening due by then is carried out,
    // in the order of their times.
    void run_until(Time at)
    {
        for (;;) {
            const Time next = next_happening();
            if (next == Time::max() || next > at) {
                return;
            }
            if (pendingCloseAt_ != Time{} && pendingCloseAt_ <= next) {
                const Time when = pendingCloseAt_;
                pendingCloseAt_ = Time{};
                connection_ends(when, true);
                continue;
            }
            for (auto it = plan_.begin(); it != plan_.end(); ++it) {
                if (it->second.what != Happening::kMonitor) {
                    const auto [when, planned] = *it;
                    plan_.erase(it);
                    carry_out(when, planned);
                    break;
                }
            }
        }
    }

    // The earliest monitor event due by at, taken off the queue.
    std::optional<Event> due_monitor_event(Time at)
    {
        for (auto it = plan_.begin(); it != plan_.end() && it->first <= at; ++it) {
            if (it->second.what == Happening::kMonitor) {
                const std::uint64_t v = it->second.value;
                plan_.erase(it);
                return event(static_cast<EventKind>(v >> 32U), v & 0xffffffffU);
            }
        }
        return std::nullopt;
    }

    std::optional<Event> send(const Action& a)
    {
        run_until(now_);
        // The driver reads the monitor, and asks the kernel whether the
        // peer has closed the connection, before it hands anything over.
        if (auto e = due_monitor_event(now_)) {
            return e;
        }
        // A close that comes a moment late is seen by a driver that waits
        // for it.
        if (conn_ == Conn::kClosing && (!server_.lateClose || a.until > now_)) {
            return event(EventKind::kPeerClosed);
        }
        if (conn_ == Conn::kClosing) {
            // The close came just after the look: the request was written
            // to the closing connection, never read; or libzmq held it.
            if (server_.lateCloseWrites) {
                lostOnWire_ = true;
                where_ = Where::kNowhere;
            } else {
                where_ = Where::kQueued;
            }
        } else if (conn_ == Conn::kGreeted) {
            put_on_wire(now_);
        } else {
            where_ = Where::kQueued;
        }
        return event(EventKind::kSent, 27);
    }

    std::optional<Event> receive(Time until)
    {
        if (!replyReadable_ && until > now_) {
            // Waits within libzmq for the reply, up to until.
            Time at = now_;
            while (!replyReadable_) {
                const Time next = next_happening();
                if (next == Time::max() || next > until) {
                    at = until;
                    break;
                }
                run_until(next);
                at = next;
            }
            now_ = std::max(now_, replyReadable_ ? at : until);
        }
        if (replyReadable_) {
            replyReadable_ = false;
            return event(EventKind::kReply, 7);
        }
        return event(EventKind::kNoReply);
    }

    Time next_happening() const
    {
        Time next = Time::max();
        for (const auto& [when, p] : plan_) {
            if (p.what != Happening::kMonitor) {
                next = when;
                break;
            }
        }
        if (pendingCloseAt_ != Time{}) {
            next = std::min(next, pendingCloseAt_);
        }
        return next;
    }

    Time next_monitor() const
    {
        for (const auto& [when, p] : plan_) {
            if (p.what == Happening::kMonitor) {
                return when;
            }
        }
        return Time::max();
    }

    std::optional<Event> wait(const Action& a)
    {
        for (;;) {
            run_until(now_);
            if (auto e = due_monitor_event(now_)) {
                return e;
            }
            if (a.readable && replyReadable_) {
                Event e = event(EventKind::kWoke, 1);
                return e;
            }
            const Time next = std::min(next_happening(), next_monitor());
            if (next == Time::max() && a.until == Time::max()) {
                return std::nullopt;  // nothing will ever happen
            }
            if (next > a.until) {
                now_ = std::max(now_, a.until);
                return event(EventKind::kWoke);
            }
            now_ = std::max(now_, next);
        }
    }

    std::optional<Event> look(const Action& a)
    {
        if (a.closeFirst) {
            replace_socket();
        }
        run_until(now_);
        finding_ = Finding{};
        if (!up(now_)) {
            if (server_.relay) {
                finding_.closedAtOnce = true;
            } else {
                finding_.connectErrno = 111;  // refused
            }
        } else if (server_.older) {
            finding_.speaks = Speaks::kZmtp2;
            finding_.socketType = "REP";
            finding_.answeredMs = server_.rttMs;
            finding_.ownBytes = conn_ == Conn::kGreeted || conn_ == Conn::kClosing ? 14 : 0;
            finding_.ownLastHeardMs = 0;
        } else {
            finding_.speaks = Speaks::kZmtp3;
            finding_.mechanism = "NULL";
            finding_.socketType = "REP";
            finding_.answeredMs = server_.rttMs;
        }
        if (a.look == LookFor::kOwnConnection) {
            finding_ = Finding{};
            finding_.ownBytes = conn_ == Conn::kGreeted || conn_ == Conn::kClosing ? 14 : 0;
        } else {
            now_ = std::min(a.until, now_ + milliseconds(std::max<std::int64_t>(1, server_.rttMs)));
        }
        if (a.closeFirst) {
            schedule(now_, Happening::kTryConnect);
        }
        Event e = event(EventKind::kLooked);
        e.finding = &finding_;
        return e;
    }

    // A new socket: the old one's connection, its queued request and its
    // unread reply go with it, and so do its monitor's events.
    void replace_socket()
    {
        run_until(now_);
        for (auto it = plan_.begin(); it != plan_.end();) {
            it = it->second.what == Happening::kMonitor ? plan_.erase(it) : std::next(it);
        }
        if (where_ != Where::kAtServer) {
            where_ = Where::kNowhere;
        }
        replyReadable_ = false;
        conn_ = Conn::kNone;
        pendingCloseAt_ = Time{};
        ++connId_;
        schedule(now_, Happening::kTryConnect);
    }

    Server server_;
    Time now_{};
    std::multimap<Time, Planned> plan_;
    Conn conn_ = Conn::kNone;
    int connId_ = 0;
    Where where_ = Where::kNowhere;
    bool replyReadable_ = false;
    Time pendingCloseAt_{};
    int carriedOut_ = 0;
    bool reachedServer_ = false;
    bool lostOnWire_ = false;
    bool replied_ = false;
    Finding finding_;
};

Server draw_server(std::mt19937_64& rng)
{
    const auto pick = [&rng](std::int64_t from, std::int64_t to) {
        return std::uniform_int_distribution<std::int64_t>(from, to)(rng);
    };
    Server s;
    s.older = pick(0, 1) == 1;
    s.closesAfterReply = pick(0, 2) == 0;
    s.upAtMs = pick(0, 2) == 0 ? pick(100, 3000) : 0;
    s.relay = s.upAtMs > 0 && pick(0, 1) == 1;
    s.rttMs = pick(0, 3) == 0 ? pick(20, 80) : 1;
    s.serviceMs = pick(0, 3) == 0 ? pick(50, 2000) : 1;
    if (pick(0, 3) == 0) {
        s.crashAtMs = pick(10, 4000);
        s.crashDownMs = pick(50, 1500);
    }
    s.lateClose = s.closesAfterReply && pick(0, 3) == 0;
    s.lateCloseWrites = s.lateClose && pick(0, 1) == 1;
    return s;
}

struct WalkResult {
    std::vector<std::string> faults;
    int exchanges = 0;
    int done = 0;
};

// Exchanges one after another in a world, as a console whose operator
// types at once; each with or without a time limit.
WalkResult walk(std::uint64_t seed, int exchanges)
{
    std::mt19937_64 rng(seed);
    const Server server = draw_server(rng);
    const bool onlyReads = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    const std::int64_t timeoutMs = std::uniform_int_distribution<int>(0, 1)(rng) == 1 ? 6000 : -1;
    WalkResult result;
    const std::string tag = "seed " + std::to_string(seed) + " (" + describe(server) + ", " +
                            (onlyReads ? "reads" : "changes") + ", limit " +
                            std::to_string(timeoutMs) + "): ";
    Config c;
    c.timeoutMs = timeoutMs;
    c.serverName = "tcp://server:5559";
    World world(server);
    State state = initial(c, kStart);
    world.start(kStart);
    Lines lines;
    std::string trail;
    const auto fault = [&](const std::string& what) {
        if (result.faults.size() < 3) {
            result.faults.push_back(tag + what + " after" +
                                    trail.substr(trail.size() > 600 ? trail.size() - 600 : 0));
        }
    };
    for (int x = 0; x < exchanges && result.faults.empty(); ++x) {
        world.new_request();
        const Time began = world.now();
        for (const Task task : {Task::kSend, Task::kReceive}) {
            Event e;
            e.kind = EventKind::kStart;
            e.task = task;
            e.onlyReads = onlyReads;
            e.what = onlyReads ? "list" : "delete";
            Action a;
            for (int guard = 0;; ++guard) {
                if (guard > 100000) {
                    fault("a task that never ends");
                    break;
                }
                a = step(state, e, world.now(), lines);
                lines.clear();
                trail += " " + std::to_string(static_cast<int>(e.kind));
                if (a.what == Do::kEnd) {
                    break;
                }
                const std::optional<Event> next = world.act(a);
                if (!next) {
                    break;  // blocked for ever: judged below
                }
                e = *next;
            }
            const bool ended = a.what == Do::kEnd;
            const std::int64_t tookMs = ms_of(world.now()) - ms_of(began);
            // What the server carried out.
            if (!onlyReads && world.carriedOut() > 1) {
                fault("a change carried out " + std::to_string(world.carriedOut()) + " times");
            }
            if (ended && a.outcome == Outcome::kDone && task == Task::kReceive &&
                !world.replied()) {
                fault("a reply taken that no server sent");
            }
            const std::string text =
                ended ? channel_texts::outcome_text(state, a.outcome, false, 1024, "x") : "";
            if (text.find("the request was not sent") != std::string::npos &&
                world.reachedServer()) {
                fault("a request the server got, told as not sent: " + text);
            }
            // Where a plain REQ socket gets its reply, the client gets it too:
            // once the world has settled, with nothing lost on the wire.
            const std::int64_t settled = std::max<std::int64_t>(world.settledMs(), ms_of(began));
            const std::int64_t bound =
                settled + 3 * (6 * server.rttMs + server.serviceMs) / 2 + 1000 + 500;
            const bool bareGetsIt = !world.lostOnWire() && server.crashAtMs < 0;
            if (bareGetsIt && timeoutMs < 0 && (!ended || a.outcome != Outcome::kDone) &&
                task == Task::kReceive) {
                fault(std::string("no reply where a plain socket gets one: ") +
                      (ended ? text : "blocked") + " at " + std::to_string(ms_of(world.now())));
            }
            if (bareGetsIt && timeoutMs < 0 && ended && a.outcome == Outcome::kDone &&
                task == Task::kReceive && ms_of(world.now()) > bound) {
                fault("a reply at " + std::to_string(ms_of(world.now())) +
                      " ms, after the bound of " + std::to_string(bound) + " (took " +
                      std::to_string(tookMs) + ")");
            }
            if (!ended || a.outcome != Outcome::kDone) {
                // The console would show the menu again: a new run.
                state = initial(c, world.now());
                world = World(server);
                world.start(state.connectFrom);
                break;
            }
            if (task == Task::kReceive) {
                ++result.done;
            }
        }
        ++result.exchanges;
    }
    return result;
}

TEST(ChannelWorld, EveryWorldIsServedAsAPlainSocketWouldBe)
{
    const char* given = std::getenv("CORVANE_WORLD_SEED");
    const std::uint64_t base = given != nullptr ? std::strtoull(given, nullptr, 10) : 1219;
    constexpr int kWalks = 3000;
    constexpr int kExchanges = 20;
    int exchanges = 0;
    int done = 0;
    std::vector<std::string> faults;
    for (int w = 0; w < kWalks && faults.size() < 5; ++w) {
        const WalkResult r = walk(base + static_cast<std::uint64_t>(w), kExchanges);
        exchanges += r.exchanges;
        done += r.done;
        faults.insert(faults.end(), r.faults.begin(), r.faults.end());
    }
    for (const auto& f : faults) {
        ADD_FAILURE() << f;
    }
    std::printf("%d walks from seed %llu: %d exchanges, %d replies\n", kWalks,
                static_cast<unsigned long long>(base), exchanges, done);
    EXPECT_GT(done, exchanges / 2) << "the worlds served almost nothing";
}

}  // namespace
