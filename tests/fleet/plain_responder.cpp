// The other half of the scale run's plain QoS 1 round trip: one libmosquitto
// client subscribed to bench/+/cmd at QoS 1 that answers every message on
// bench/ID/cmd with a short QoS 1 message on bench/ID/ack, as a device answers
// a command. Prints "ready" once subscribed; ends when its standard input
// closes, printing how many it answered.
//
//     mparse_plain_responder HOST PORT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <string>

namespace {

struct State {
    long answered = 0;
};

const char kCmd[] = "/cmd";
const char kAck[] = "/ack";
const unsigned char kReply[8] = {0x7E, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

void on_message(mosquitto* m, void* p, const mosquitto_message* msg)
{
    const std::string topic = msg->topic;
    const std::size_t tail = sizeof kCmd - 1;
    if (topic.size() <= tail || topic.compare(topic.size() - tail, tail, kCmd) != 0) {
        return;
    }
    const std::string reply = topic.substr(0, topic.size() - tail) + kAck;
    if (mosquitto_publish(m, nullptr, reply.c_str(), sizeof kReply, kReply, 1, false) ==
        MOSQ_ERR_SUCCESS) {
        ++static_cast<State*>(p)->answered;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: mparse_plain_responder HOST PORT\n");
        return 2;
    }
    const auto port = static_cast<int>(std::strtol(argv[2], nullptr, 10));
    mosquitto_lib_init();
    State s;
    mosquitto* m = mosquitto_new("mparse-plain-responder", true, &s);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, 1000);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(
        m, [](mosquitto* c, void*, int) { mosquitto_subscribe(c, nullptr, "bench/+/cmd", 1); });
    mosquitto_subscribe_callback_set(m, [](mosquitto*, void*, int, int, const int*) {
        std::printf("ready\n");
        (void)std::fflush(stdout);
    });
    mosquitto_message_callback_set(m, on_message);
    if (mosquitto_connect(m, argv[1], port, 60) != MOSQ_ERR_SUCCESS) {
        (void)std::fprintf(stderr, "mparse_plain_responder: cannot reach the broker\n");
        return 1;
    }
    mosquitto_loop_start(m);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    std::printf("%ld\n", s.answered);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return 0;
}
