// The modem's AT texts (see mparse/modem_at.h).
#include "mparse/modem_at.h"

// Holds the modem's default command and reply texts in one constant table, filled by position, so
// their order must follow modem_at_table_t's members.
extern "C" const modem_at_table_t modem_at_default = {
    "AT+QMTCFG=\"recv/mode\",",
    ",0,1",
    "AT+QMTOPEN=",
    "AT+QMTCONN=",
    "AT+QMTSUB=",
    "AT+QMTPUBEX=",
    "OK",
    "ERROR",
    "> ",
    "+QMTOPEN:",
    "+QMTCONN:",
    "+QMTSUB:",
    "+QMTPUBEX:",
    "+QMTSTAT:",
    "+QMTRECV:",
    "AT+QMTCLOSE=",
    "+QMTCLOSE:",
};
