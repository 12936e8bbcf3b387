// The broker's own limits, for the scale run to compare with: a plain
// libmosquitto publisher sends every payload of a file at QoS 1, at most
// MAX_INFLIGHT unacknowledged, and a plain QoS 1 subscriber in the same
// process counts what comes back; prints the time from the first publish to
// the last message counted.
//
//     mparse_plain_publisher [--round-trip] HOST PORT MAX_INFLIGHT FILE
//
// One way (the default): the subscriber takes the payloads themselves
// (bench/+/cmd). --round-trip: it takes the answers of mparse_plain_responder
// (bench/+/ack), one per payload, as a command that is acknowledged crosses
// the broker twice.
//
// FILE: records of topic, NUL, payload length (u16 little-endian), payload.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mosquitto.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads all messages into memory, then runs two libmosquitto clients, each with its own network
// thread, that share one State with main. Their callbacks change the State under its mutex and
// notify; main waits on it until both clients are ready, before each publish until there is room,
// and at the end for the last message. The clock covers publishing and the final wait, not reading
// the file or connecting. The exit code is 0 when enough messages came back, 1 when too few did or
// a connection failed, and 2 for a wrong argument count.
struct Message {
    std::string topic;
    std::vector<std::uint8_t> payload;
};

// Handed to both clients as their user pointer, so it has to outlive their network threads; main
// stops both loops before it returns.
struct State {
    std::mutex m;
    std::condition_variable changed;
    // Raised by main before a publish and lowered by the publish callback, which at QoS 1 runs
    // once the broker has acknowledged.
    long inflight = 0;
    // Atomic because main also reads it without the lock, for the printed result and the exit
    // code.
    std::atomic<long> received{0};
    bool subscribed = false;
    bool connected = false;
    // Read by the connect callback without the lock, so it has to be set before the network
    // threads start.
    const char* counted = "bench/+/cmd";
};

// Walks the records with one index: topic "t" with a payload of 3 bytes moves it by 1 + 1 + 2 + 3
// = 7.
std::vector<Message> read_messages(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> all((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    std::vector<Message> out;
    std::size_t at = 0;
    while (at < all.size()) {
        Message m;
        while (at < all.size() && all[at] != '\0') {
            m.topic += all[at++];
        }
        ++at;
        // Fewer than two bytes left cannot hold a length, so the unfinished record is dropped and
        // the reading ends.
        if (at + 2 > all.size()) {
            break;
        }
        // The casts to uint8_t keep a char of 0x80 or more from being sign-extended. Bytes 2C 01
        // give 0x012C = 300.
        const auto len = static_cast<std::size_t>(static_cast<std::uint8_t>(all[at]) |
                                                  (static_cast<std::uint8_t>(all[at + 1]) << 8));
        at += 2;
        m.payload.assign(all.begin() + static_cast<long>(at),
                         all.begin() + static_cast<long>(at + len));
        at += len;
        out.push_back(std::move(m));
    }
    return out;
}

// The options are set before any connect, since protocol version and receive maximum are part of
// the MQTT handshake. TCP_NODELAY keeps small packets from being held back, which would distort
// the measured time.
mosquitto* client(const char* id, State* s)
{
    mosquitto* m = mosquitto_new(id, true, s);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, 1000);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    return m;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool round_trip = argc > 1 && std::strcmp(argv[1], "--round-trip") == 0;
    // Index of HOST: 2 after the flag, otherwise 1. The four arguments from there on make argc
    // equal to at + 4.
    const int at = round_trip ? 2 : 1;
    if (argc != at + 4) {
        (void)std::fprintf(
            stderr, "usage: mparse_plain_publisher [--round-trip] HOST PORT MAX_INFLIGHT FILE\n");
        return 2;
    }
    const char* host = argv[at];
    const auto port = static_cast<int>(std::strtol(argv[at + 1], nullptr, 10));
    // Has to be 1 or more, since the first publish waits until inflight, then 0, is below it.
    const long max_inflight = std::strtol(argv[at + 2], nullptr, 10);
    const std::vector<Message> messages = read_messages(argv[at + 3]);
    mosquitto_lib_init();
    State s;
    if (round_trip) {
        s.counted = "bench/+/ack";
    }
    mosquitto* sub = client("mparse-plain-sub", &s);
    mosquitto* pub = client("mparse-plain-pub", &s);
    // Subscribes from the connect callback, so the subscription is made again if the client
    // reconnects.
    mosquitto_connect_callback_set(sub, [](mosquitto* m, void* p, int) {
        mosquitto_subscribe(m, nullptr, static_cast<State*>(p)->counted, 1);
    });
    mosquitto_subscribe_callback_set(sub, [](mosquitto*, void* p, int, int, const int*) {
        auto* st = static_cast<State*>(p);
        const std::lock_guard<std::mutex> lock(st->m);
        // Set when the broker answers the subscription, not when it is asked for: messages
        // published before that would not reach this subscriber.
        st->subscribed = true;
        st->changed.notify_all();
    });
    mosquitto_message_callback_set(sub, [](mosquitto*, void* p, const mosquitto_message*) {
        auto* st = static_cast<State*>(p);
        const std::lock_guard<std::mutex> lock(st->m);
        // Counted under the lock although it is atomic; otherwise the last message could arrive
        // between main's check and its sleep, and the wake-up would be lost.
        ++st->received;
        st->changed.notify_all();
    });
    mosquitto_connect_callback_set(pub, [](mosquitto*, void* p, int) {
        auto* st = static_cast<State*>(p);
        const std::lock_guard<std::mutex> lock(st->m);
        st->connected = true;
        st->changed.notify_all();
    });
    mosquitto_publish_callback_set(pub, [](mosquitto*, void* p, int) {
        auto* st = static_cast<State*>(p);
        const std::lock_guard<std::mutex> lock(st->m);
        --st->inflight;
        st->changed.notify_all();
    });
    if (mosquitto_connect(sub, host, port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_connect(pub, host, port, 60) != MOSQ_ERR_SUCCESS) {
        (void)std::fprintf(stderr, "mparse_plain_publisher: cannot reach the broker\n");
        return 1;
    }
    // From here on the callbacks run on the clients' own threads; the broker's answers to connect
    // and subscribe are handled there.
    mosquitto_loop_start(sub);
    mosquitto_loop_start(pub);
    {
        std::unique_lock<std::mutex> lock(s.m);
        s.changed.wait_for(lock, std::chrono::seconds(10),
                           [&] { return s.subscribed && s.connected; });
    }
    const auto start = std::chrono::steady_clock::now();
    for (const Message& m : messages) {
        {
            std::unique_lock<std::mutex> lock(s.m);
            s.changed.wait(lock, [&] { return s.inflight < max_inflight; });
            // The slot is taken before the publish, because the acknowledgement can be handled on
            // the other thread before mosquitto_publish returns. The lock ends first, as that
            // callback needs the same mutex.
            ++s.inflight;
        }
        mosquitto_publish(pub, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                          m.payload.data(), 1, false);
    }
    {
        std::unique_lock<std::mutex> lock(s.m);
        // Ends after 120 s at the latest, counted from the last publish. The test is >= and not
        // ==, since QoS 1 may deliver a message more than once.
        s.changed.wait_for(lock, std::chrono::seconds(120),
                           [&] { return s.received.load() >= static_cast<long>(messages.size()); });
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu %ld %.3f\n", messages.size(), s.received.load(), secs);
    // Disconnect comes first: loop_stop without force waits for the network thread to end, and the
    // disconnect is what ends it. The clients are destroyed only after that.
    mosquitto_disconnect(pub);
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(pub, false);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(pub);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    return s.received.load() >= static_cast<long>(messages.size()) ? 0 : 1;
}
