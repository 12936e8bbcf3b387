/*
 * Drives one libmosquitto client without a thread of its own: incoming packets are handled while
 * connect, disconnect or loop runs mosquitto_loop. The callbacks note the connection's state in
 * shared members and pass events on to the caller's hooks. connect tries MQTT 5 and then 3.1.1
 * with a new client for each, and loop later reopens a lost connection with the client it has.
 * connect has to come before publish, subscribe and loop, because the constructor makes no client.
 */
#include "mparse/fleet/mqtt.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <thread>

namespace mparse::fleet {

namespace {

// A steady clock, so that setting the system time neither stretches nor cuts a timeout.
std::int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void library_init()
{
    // A static's initializer runs once per process, even with several threads, however many Mqtt
    // objects are made.
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

// A CONNACK that refuses MQTT 5 itself: try 3.1.1.
bool refuses_protocol(int code)
{
    // The first code is a 3.1.1 broker's answer, the second an MQTT 5 broker's.
    return code == CONNACK_REFUSED_PROTOCOL_VERSION || code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
}

}  // namespace

// The library takes plain function pointers, hence static functions; self is the Mqtt object that
// make_client gave to mosquitto_new.
struct MqttCallbacks {
    static void connected(mosquitto* /*m*/, void* self, int rc, int /*flags*/,
                          const mosquitto_property* props)
    {
        auto* c = static_cast<Mqtt*>(self);
        std::uint8_t shared = 1;
        if (mosquitto_property_read_byte(props, MQTT_PROP_SHARED_SUB_AVAILABLE, &shared, false) ==
            nullptr) {
            shared = 1;  // not said: available
        }
        c->shared_ = shared != 0;
        c->answered_ = true;
        c->refusal_ = rc;
        c->connected_ = rc == 0;
        if (c->connected_) {
            c->failed_tries_ = 0;
        }
        // Called last, so that the hook finds the state already up to date and can subscribe or
        // publish at once.
        if (c->connected_ && c->on_connected) {
            c->on_connected();
        }
    }
    static void disconnected(mosquitto* /*m*/, void* self, int /*rc*/,
                             const mosquitto_property* /*props*/)
    {
        static_cast<Mqtt*>(self)->connected_ = false;
    }
    static void published(mosquitto* /*m*/, void* self, int mid, int /*rc*/,
                          const mosquitto_property* /*props*/)
    {
        auto* c = static_cast<Mqtt*>(self);
        if (c->on_published) {
            // mid is the number publish returned. At QoS 1 the library reports it once the broker
            // has acknowledged the message.
            c->on_published(mid);
        }
    }
    static void subscribed(mosquitto* /*m*/, void* self, int /*mid*/, int /*count*/,
                           const int* /*granted*/, const mosquitto_property* /*props*/)
    {
        auto* c = static_cast<Mqtt*>(self);
        if (c->on_subscribed) {
            c->on_subscribed();
        }
    }
    static void message(mosquitto* /*m*/, void* self, const mosquitto_message* msg,
                        const mosquitto_property* /*props*/)
    {
        auto* c = static_cast<Mqtt*>(self);
        if (c->on_message) {
            // Topic and payload belong to the library and last only for this call; a hook that
            // needs them later must copy them.
            c->on_message(msg->topic, static_cast<const std::uint8_t*>(msg->payload),
                          msg->payloadlen, msg->mid);
        }
    }
};

Mqtt::Mqtt(Options options) : options_(std::move(options)) { library_init(); }

Mqtt::~Mqtt()
{
    if (mosq_ != nullptr) {
        if (connected_) {
            mosquitto_disconnect(mosq_);
        }
        mosquitto_destroy(mosq_);
    }
}

// Replaces the client, so options and callbacks have to be set again each time. The protocol
// version must be set before connecting.
void Mqtt::make_client(int protocol, bool clean)
{
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
    mosq_ = mosquitto_new(options_.client_id.c_str(), clean, this);
    if (mosq_ == nullptr) {
        throw StoreError(std::string("cannot make an MQTT client: ") + std::strerror(errno));
    }
    v5_ = protocol == MQTT_PROTOCOL_V5;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
    mosquitto_int_option(mosq_, MOSQ_OPT_RECEIVE_MAXIMUM, options_.receive_maximum);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, MqttCallbacks::connected);
    mosquitto_disconnect_v5_callback_set(mosq_, MqttCallbacks::disconnected);
    mosquitto_publish_v5_callback_set(mosq_, MqttCallbacks::published);
    mosquitto_message_v5_callback_set(mosq_, MqttCallbacks::message);
    mosquitto_subscribe_v5_callback_set(mosq_, MqttCallbacks::subscribed);
}

void Mqtt::connect(int timeout_ms)
{
    const std::string where = options_.host + ":" + std::to_string(options_.port);
    for (const int protocol : {MQTT_PROTOCOL_V5, MQTT_PROTOCOL_V311}) {
        if (options_.fresh_session) {
            drop_session(protocol, timeout_ms);
        }
        // Not clean: the broker is asked to keep this session, and what it queued, across
        // connections.
        make_client(protocol, false);
        const int rc = start_connect();
        if (rc != MOSQ_ERR_SUCCESS) {
            throw BadInput("cannot reach the broker at " + where + ": " +
                           (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
        }
        const std::int64_t until = steady_ms() + timeout_ms;
        bool lost = false;
        // Waits for the broker's CONNACK; an open socket alone does not count as connected.
        while (!answered_ && !lost && steady_ms() < until) {
            lost = mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS;
        }
        if (connected_) {
            return;
        }
        // Some older brokers just close the connection on an unknown protocol version, so a loss
        // counts like a refusal of MQTT 5. Other refusals, such as bad credentials, and a plain
        // timeout end the attempt here.
        const bool try_older = protocol == MQTT_PROTOCOL_V5 && (lost || refuses_protocol(refusal_));
        if (try_older) {
            continue;
        }
        // Tested before the refusal is reported, because refusal_ is still 0 when no answer came.
        if (!answered_) {
            throw BadInput("the broker at " + where + " did not answer the connection");
        }
        throw BadInput(
            "the broker at " + where + " refused the connection: " +
            (v5_ ? mosquitto_reason_string(refusal_) : mosquitto_connack_string(refusal_)));
    }
    throw BadInput("the broker at " + where + " closed the connection at once (MQTT 5 and 3.1.1)");
}

void Mqtt::reconnect_fresh(int timeout_ms)
{
    disconnect(timeout_ms);
    // Stays set, so later calls of connect drop the session too; the reconnects in loop do not.
    options_.fresh_session = true;
    connect(timeout_ms);
}

void Mqtt::drop_session(int protocol, int timeout_ms)
{
    // A clean connect ends the broker's session of this client id; the
    // connect after it starts a new one the broker keeps. on_connected is not
    // told of this one.
    make_client(protocol, true);
    // Taken after make_client, which can throw, so that a failure there leaves the hook in place.
    auto told = std::move(on_connected);
    on_connected = nullptr;
    if (start_connect() == MOSQ_ERR_SUCCESS) {
        const std::int64_t until = steady_ms() + timeout_ms;
        // A failure here is not reported; the connect that follows meets the same broker and
        // reports its own.
        while (!answered_ && steady_ms() < until) {
            if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) {
                break;
            }
        }
        if (connected_) {
            disconnect(timeout_ms);
        }
    }
    on_connected = std::move(told);
}

void Mqtt::disconnect(int timeout_ms)
{
    if (mosq_ == nullptr || !connected_) {
        return;
    }
    mosquitto_disconnect(mosq_);
    const std::int64_t until = steady_ms() + timeout_ms;
    // Runs at least one turn even with a timeout of 0, to give the DISCONNECT a chance to go out.
    do {
        if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) {
            break;
        }
        // cppcheck-suppress knownConditionTrueFalse ; the disconnect callback clears it
    } while (connected_ && steady_ms() < until);
    connected_ = false;
}

// Sends at QoS 1, not retained. A returned mid means the library took the message, not that the
// broker has it; on_published tells that. -1 means it was not taken.
int Mqtt::publish(const std::string& topic, const Bytes& payload, std::uint32_t expiry_s)
{
    mosquitto_property* props = nullptr;
    // Message expiry exists only in MQTT 5; over 3.1.1 expiry_s has no effect, and 0 sets no
    // limit.
    if (v5_ && expiry_s > 0) {
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry_s);
    }
    int mid = 0;
    const int rc =
        mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

bool Mqtt::subscribe(const std::string& filter)
{
    // True means the request was accepted for sending; the broker's answer comes later through
    // on_subscribed.
    return mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), 1, 0, nullptr) ==
           MOSQ_ERR_SUCCESS;
}

bool Mqtt::unsubscribe(const std::string& filter)
{
    return mosquitto_unsubscribe_v5(mosq_, nullptr, filter.c_str(), nullptr) == MOSQ_ERR_SUCCESS;
}

int Mqtt::start_connect()
{
    mosquitto_property* props = nullptr;
    if (v5_) {
        // Without this property an MQTT 5 session ends together with its connection.
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     options_.session_expiry_s);
    }
    // Cleared before the attempt, so that the waiting loops cannot take an earlier connection's
    // answer for this one's.
    answered_ = false;
    connected_ = false;
    refusal_ = 0;
    const int rc =
        mosquitto_connect_bind_v5(mosq_, options_.host.c_str(), options_.port, 30, nullptr, props);
    mosquitto_property_free_all(&props);
    return rc;
}

void Mqtt::loop(int timeout_ms)
{
    if (!connected_) {
        // Reconnects as it connected, session expiry included.
        const std::int64_t now = steady_ms();
        // Between attempts the code falls through to mosquitto_loop, which also reads the CONNACK
        // of an attempt under way. The count goes up before the attempt and returns to 0 on a
        // successful connect, so the wait depends on failures in a row.
        if (now >= next_retry_ms_) {
            ++failed_tries_;
            next_retry_ms_ = now + reconnect_wait(failed_tries_, options_.policy);
            if (start_connect() != MOSQ_ERR_SUCCESS) {
                std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
                return;
            }
        }
    }
    if (mosquitto_loop(mosq_, timeout_ms, 1) != MOSQ_ERR_SUCCESS) {
        connected_ = false;
        // mosquitto_loop returns at once on a dead connection; the sleep keeps a caller that loops
        // on this from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    }
}

}  // namespace mparse::fleet
