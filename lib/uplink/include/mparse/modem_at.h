// The modem's AT interface, in one table: every command text the uplink engine
// writes and every reply and notification it reads, so that a modem with other
// spellings is this table away. The emulated modem (host/modem) reads and
// writes the same texts.
//
// Each command is its prefix followed by fields, then CR:
//   close      AT+QMTCLOSE=<client>
//              -> OK, later +QMTCLOSE: <client>,<result>
//   recv_mode  AT+QMTCFG="recv/mode",<client>,0,1
//              -> OK
//   open       AT+QMTOPEN=<client>,"<host>",<port>
//              -> OK, later +QMTOPEN: <client>,<result>
//   connect    AT+QMTCONN=<client>,"<clientid>"
//              -> OK, later +QMTCONN: <client>,<result>,<code>
//   subscribe  AT+QMTSUB=<client>,<msgid>,"<topic>",<qos>
//              -> OK, later +QMTSUB: <client>,<msgid>,<result>,<value>
//   publish    AT+QMTPUBEX=<client>,<msgid>,<qos>,<retain>,"<topic>",<length>
//              -> the prompt "> " (no line end after it); the host writes exactly
//                 <length> raw bytes; -> OK, later +QMTPUBEX: <client>,<msgid>,<result>
//                 (0 sent, 1 retransmitted, 2 failed)
// A lost connection is told as +QMTSTAT: <client>,<error>; a received message
// as +QMTRECV: (the stream assembler's notification). Any command may be
// answered ERROR instead of OK.
//
// On AVR the texts the uplink engine reads live in program memory (the table
// of pointers in RAM): read their bytes with pgm_read_byte, as the engine
// does. prompt and recv, which the engine does not read, are ordinary
// strings there too; elsewhere every text is an ordinary constant string.
//
// The header is valid C11 and C++17.
#ifndef MPARSE_MODEM_AT_H
#define MPARSE_MODEM_AT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct modem_at_table_t {
    // Command prefixes, each followed by its fields and CR.
    const char* recv_mode;       // "AT+QMTCFG=\"recv/mode\","; then <client>,0,1
    const char* recv_mode_tail;  // ",0,1": the form with the length field
    const char* open;            // "AT+QMTOPEN="
    const char* connect;         // "AT+QMTCONN="
    const char* subscribe;       // "AT+QMTSUB="
    const char* publish;         // "AT+QMTPUBEX="
    // Replies and notifications, each at a line start.
    const char* ok;              // "OK"
    const char* error;           // "ERROR"
    const char* prompt;          // "> "
    const char* open_done;       // "+QMTOPEN:"
    const char* connect_done;    // "+QMTCONN:"
    const char* subscribe_done;  // "+QMTSUB:"
    const char* publish_done;    // "+QMTPUBEX:"
    const char* lost;            // "+QMTSTAT:"
    const char* recv;            // "+QMTRECV:"
    // Closing the client: AT+QMTCLOSE=<client> -> OK, later +QMTCLOSE: <client>,<result>
    // (the uplink engine's first step, so that it starts from a closed client).
    const char* close;       // "AT+QMTCLOSE="; then <client>
    const char* close_done;  // "+QMTCLOSE:"
} modem_at_table_t;

// The texts above.
extern const modem_at_table_t modem_at_default;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_MODEM_AT_H
