// mparse as an Arduino library: the receive path's public headers in one.
#ifndef MPARSE_ARDUINO_H
#define MPARSE_ARDUINO_H

#include "mparse/auth.h"
#include "mparse/protocol.h"
#include "mparse/stream.h"
#include "mparse/urc.h"
#include "mparse/version.h"

#endif  // MPARSE_ARDUINO_H
