// mparse as an Arduino library: the public headers in one (the receive path,
// the device's half of the fleet and the modem's uplink).
#ifndef MPARSE_ARDUINO_H
#define MPARSE_ARDUINO_H

#include "mparse/auth.h"
#include "mparse/device.h"
#include "mparse/modem_at.h"
#include "mparse/protocol.h"
#include "mparse/provision.h"
#include "mparse/stream.h"
#include "mparse/uplink.h"
#include "mparse/urc.h"
#include "mparse/version.h"

#endif  // MPARSE_ARDUINO_H
