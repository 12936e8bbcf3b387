// The emulated modem's serial line: file descriptors the modem reads the
// host's bytes from and writes its replies to.
#ifndef MPARSE_TOOLS_MODEM_UART_H
#define MPARSE_TOOLS_MODEM_UART_H

#include <string>

namespace modem {

struct Uart {
    int in = -1;   // the host's bytes arrive here
    int out = -1;  // the modem's bytes go here (non-blocking)
    // A pty's own end of the slave, kept open so that the line stays up (and
    // keeps its raw settings) while no program has it open.
    int keep = -1;
    bool is_stdio = false;
    int out_flags = -1;  // stdout's file status flags before the modem made it non-blocking
};

// Opens the line that `line` names:
//   tcp:HOST:PORT   connects (retrying for wait_ms) to a listening socket,
//                   such as QEMU's -serial tcp::PORT,server=on,wait=off
//   listen:PORT     accepts one connection on 127.0.0.1:PORT (0: any free
//                   port); prints "listening 127.0.0.1:PORT" on stdout first
//   pty             a new pseudo-terminal in raw mode; prints its path on
//                   stdout's first line
//   stdio           stdin and stdout
// Returns false with *why set when the line cannot be opened.
bool open_uart(const std::string& line, int wait_ms, Uart* uart, std::string* why);

// Gives stdout back as it was (a terminal left non-blocking upsets its shell).
void restore_uart(const Uart& uart);

}  // namespace modem

#endif  // MPARSE_TOOLS_MODEM_UART_H
