// A libmosquitto client for the sender and the device simulator: QoS 1, a
// session the broker keeps across disconnects (clean start off), MQTT 5 when
// the broker speaks it (message expiry, session expiry) and MQTT 3.1.1 when it
// does not. One thread: every callback runs inside loop().
#ifndef MPARSE_FLEET_MQTT_H
#define MPARSE_FLEET_MQTT_H

#include <cstdint>
#include <functional>
#include <string>

#include "mparse/fleet/rules.h"
#include "mparse/fleet/store.h"

struct mosquitto;

namespace mparse::fleet {

class Mqtt {
  public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 1883;
        std::string client_id;
        std::uint32_t session_expiry_s = 7 * 24 * 3600;  // MQTT 5: how long the broker keeps it
        int receive_maximum = 1000;  // unacknowledged QoS 1 messages the broker may send us
        // The first connect drops whatever the broker kept of the session
        // (its subscriptions and queued messages), later reconnects resume it.
        bool fresh_session = false;
        Policy policy;  // reconnect_first_ms, reconnect_max_ms
    };

    explicit Mqtt(Options options);
    ~Mqtt();
    Mqtt(const Mqtt&) = delete;
    Mqtt& operator=(const Mqtt&) = delete;

    // Connects and waits up to timeout_ms for the broker's answer: MQTT 5
    // first, MQTT 3.1.1 when the broker refuses 5. Throws BadInput when the
    // broker cannot be reached, refuses the connection or does not answer.
    void connect(int timeout_ms);

    bool v5() const { return v5_; }
    // MQTT 5 and the broker did not say it lacks shared subscriptions
    // ($share/GROUP/FILTER: each message to one member of the group).
    bool shared_subscriptions() const { return v5_ && shared_; }

    // Connects again as connect does, dropping first what the broker kept of
    // the session (fresh_session from now on).
    void reconnect_fresh(int timeout_ms);
    bool connected() const { return connected_; }

    // Publishes at QoS 1 (expiry_s > 0: MQTT 5 message expiry, when v5) and
    // returns the message id; -1 when the client cannot take it now.
    int publish(const std::string& topic, const Bytes& payload, std::uint32_t expiry_s = 0);

    // Subscribes at QoS 1; false when the client cannot take it now.
    bool subscribe(const std::string& filter);

    // Ends a subscription; false when the client cannot take it now.
    bool unsubscribe(const std::string& filter);

    // Disconnects and waits up to timeout_ms until the broker has the
    // DISCONNECT (what was queued before it is sent first).
    void disconnect(int timeout_ms);

    // Runs the network for up to timeout_ms; after a lost connection, tries
    // to reconnect after the policy's reconnect wait (doubling with each
    // failed try, at most reconnect_max_ms).
    void loop(int timeout_ms);

    // Called for every message received.
    std::function<void(const std::string& topic, const std::uint8_t* payload, int len, int mid)>
        on_message;
    // Called when the broker has acknowledged a publish (QoS 1 PUBACK).
    std::function<void(int mid)> on_published;
    // Called after every connect and reconnect (renew the subscriptions).
    std::function<void()> on_connected;
    // Called when the broker has granted a subscription.
    std::function<void()> on_subscribed;

  private:
    friend struct MqttCallbacks;
    void make_client(int protocol, bool clean);
    void drop_session(int protocol, int timeout_ms);
    int start_connect();

    Options options_;
    mosquitto* mosq_ = nullptr;
    bool v5_ = true;
    bool shared_ = true;  // the broker's CONNACK did not refuse shared subscriptions
    bool connected_ = false;
    bool answered_ = false;  // the broker answered the last connect
    int refusal_ = 0;        // its CONNACK code when it refused
    std::int64_t next_retry_ms_ = 0;
    std::uint32_t failed_tries_ = 0;  // connects tried in a row since the connection was lost
};

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_MQTT_H
