// The modem's AT texts (see mparse/modem_at.h): those the uplink engine reads
// in program memory on AVR. The prompt and the receive tag, which the stream
// assembler recognises by its own texts, stay ordinary strings: kept in
// program memory, avr-gcc's link-time optimisation may fold them into the
// assembler's equal texts, which it reads from RAM.
#include "mparse/modem_at.h"

#include "mparse/flash_tables.h"

namespace {

constexpr char kRecvMode[] MPARSE_FLASH = "AT+QMTCFG=\"recv/mode\",";
constexpr char kRecvModeTail[] MPARSE_FLASH = ",0,1";
constexpr char kOpen[] MPARSE_FLASH = "AT+QMTOPEN=";
constexpr char kConnect[] MPARSE_FLASH = "AT+QMTCONN=";
constexpr char kSubscribe[] MPARSE_FLASH = "AT+QMTSUB=";
constexpr char kPublish[] MPARSE_FLASH = "AT+QMTPUBEX=";
constexpr char kOk[] MPARSE_FLASH = "OK";
constexpr char kError[] MPARSE_FLASH = "ERROR";
constexpr char kPrompt[] = "> ";
constexpr char kOpenDone[] MPARSE_FLASH = "+QMTOPEN:";
constexpr char kConnectDone[] MPARSE_FLASH = "+QMTCONN:";
constexpr char kSubscribeDone[] MPARSE_FLASH = "+QMTSUB:";
constexpr char kPublishDone[] MPARSE_FLASH = "+QMTPUBEX:";
constexpr char kLost[] MPARSE_FLASH = "+QMTSTAT:";
constexpr char kRecv[] = "+QMTRECV:";
constexpr char kClose[] MPARSE_FLASH = "AT+QMTCLOSE=";
constexpr char kCloseDone[] MPARSE_FLASH = "+QMTCLOSE:";

}  // namespace

extern "C" const modem_at_table_t modem_at_default = {
    kRecvMode,    kRecvModeTail, kOpen,   kConnect,  kSubscribe,   kPublish,
    kOk,          kError,        kPrompt, kOpenDone, kConnectDone, kSubscribeDone,
    kPublishDone, kLost,         kRecv,   kClose,    kCloseDone,
};
