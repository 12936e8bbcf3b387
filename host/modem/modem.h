// The emulated modem: reads the host's AT commands from the serial line,
// answers them with the texts of mparse/modem_at.h, keeps one MQTT connection
// to a broker through libmosquitto, and writes each message on a subscribed
// topic to the line as the receive notification. Faults are drawn from one
// seeded generator, so that a run with the same seed and the same input
// injects the same faults.
#ifndef MPARSE_TOOLS_MODEM_MODEM_H
#define MPARSE_TOOLS_MODEM_MODEM_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "uart.h"

namespace modem {

// The longest command line the modem takes (without its CR); a longer one is
// read to its CR and answered ERROR.
constexpr std::size_t kMaxLine = 1024;
// The largest payload a publish may announce; a larger one is answered ERROR
// without a prompt.
constexpr long kMaxPublish = 1500;

struct Faults {
    double drop_byte = 0;     // each byte to the host lost with this probability
    double flip_byte = 0;     // each byte to the host has one bit flipped with this probability
    int prompt_delay_ms = 0;  // the prompt written this late ...
    double prompt_late = 1;   // ... with this probability (when a delay is set)
    double prompt_never = 0;  // the prompt not written (the payload is still awaited)
    double error = 0;         // a well-formed command answered ERROR instead
    double publish_fail = 0;  // a publish not made, its result 2
    double retransmit = 0;    // a QoS 1/2 publish made, its result told as 1 (retransmitted)
    double lose = 0;          // the broker connection lost after a message
    long lose_after = 0;      // ... or after this many messages on one connection (0: never)
};

struct Config {
    std::string broker_host;   // empty: the host named in AT+QMTOPEN
    int broker_port = 0;       // 0: the port named in AT+QMTOPEN
    bool length_form = false;  // the receive notification's form until AT+QMTCFG
    int payload_timeout_ms = 2000;
    int connect_timeout_ms = 10000;
    std::uint64_t seed = 1;
    Faults faults;
    std::FILE* log = nullptr;  // one line per AT transaction and per message
};

// Runs the modem on the open line until the line closes (0) or SIGTERM/SIGINT
// (0); SIGUSR1 loses the broker connection. Returns 1 on a failure of the
// line itself.
int run_modem(const Config& config, const Uart& uart);

}  // namespace modem

#endif  // MPARSE_TOOLS_MODEM_MODEM_H
