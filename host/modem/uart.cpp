// The emulated modem's serial line (see uart.h).
#include "uart.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace modem {

namespace {

// The new flag is added to the ones already set, so the others survive. File status flags belong
// to the open file description, which other descriptors and processes may share; that is why
// restore_uart exists for stdout.
bool set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Accepts decimal digits only, without sign or spaces, and writes *port only on success. The
// five-character cap keeps value at 99999 or less, so the multiplication below cannot overflow an
// int.
bool parse_port(const std::string& text, bool zero_ok, int* port)
{
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    // "65536" passes the digit loop and is refused here. Zero suits only the listening side, where
    // bind then picks a free port.
    if (value > 65535 || (value == 0 && !zero_ok)) {
        return false;
    }
    *port = value;
    return true;
}

// Turns off Nagle's algorithm, so that short replies leave at once instead of waiting for earlier
// data to be acknowledged. The result is ignored because the connection works without it.
void no_delay(int fd)
{
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool open_tcp(const std::string& where, int wait_ms, Uart* uart, std::string* why)
{
    // The last colon separates the port, so a host may itself hold colons: "::1:5000" gives host
    // "::1" and port 5000.
    const std::size_t colon = where.rfind(':');
    int port = 0;
    if (colon == std::string::npos || !parse_port(where.substr(colon + 1), false, &port)) {
        *why = "--uart tcp:HOST:PORT needs a host and a port";
        return false;
    }
    const std::string host = where.substr(0, colon);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        *why = "cannot resolve " + host;
        return false;
    }
    // The deadline is tested after each round, so a wait_ms of 0 still tries every address once.
    // With 120 and immediate refusals, rounds start at about 0, 50, 100 and 150 ms, and the last
    // one gives up. The steady clock keeps changes to the system time out of this.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int fd = -1;
    for (;;) {
        for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
            // Each attempt gets a new socket, and a failed one is closed, so retrying leaks no
            // descriptors.
            fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                close(fd);
                fd = -1;
            }
        }
        if (fd >= 0 || std::chrono::steady_clock::now() >= end) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *why = "nothing accepted a connection on " + where;
        return false;
    }
    // Non-blocking mode has to wait until here: a non-blocking connect returns EINPROGRESS at
    // first, which the loop above would take for a failure.
    no_delay(fd);
    set_nonblocking(fd);
    uart->in = fd;
    uart->out = fd;
    return true;
}

// Blocks in accept until a peer connects; wait_ms plays no part here.
bool open_listen(const std::string& port_text, Uart* uart, std::string* why)
{
    int port = 0;
    if (!parse_port(port_text, true, &port)) {
        *why = "--uart listen:PORT needs a port (0 for any free one)";
        return false;
    }
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    (void)setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // After a successful bind and listen, getsockname overwrites addr with the bound address, so a
    // requested port 0 becomes the port the kernel chose.
    if (bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(server, 1) != 0 ||
        getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        *why = "cannot listen on 127.0.0.1:" + port_text + ": " + std::strerror(errno);
        close(server);
        return false;
    }
    // Printed once the socket listens, so a program that waits for this line can connect at once.
    // The flush matters because accept blocks next, and a piped stdout would hold the line back.
    std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
    (void)std::fflush(stdout);
    int fd = -1;
    do {
        fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // One connection is all the modem serves. The accepted descriptor does not depend on the
    // listening one.
    close(server);
    if (fd < 0) {
        *why = std::string("accept: ") + std::strerror(errno);
        return false;
    }
    no_delay(fd);
    set_nonblocking(fd);
    uart->in = fd;
    uart->out = fd;
    return true;
}

bool open_pty(Uart* uart, std::string* why)
{
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        *why = std::string("no pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) {
            close(master);
        }
        return false;
    }
    const char* name = ptsname(master);
    const int slave = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
        *why = std::string("cannot open the pseudo-terminal's line: ") + std::strerror(errno);
        close(master);
        if (slave >= 0) {
            close(slave);
        }
        return false;
    }
    // A serial line carries bytes as they are: no echo, no line editing, no
    // CR/LF translation.
    cfmakeraw(&raw);
    (void)tcsetattr(slave, TCSANOW, &raw);
    // The path is announced after raw mode is set, so a program that opens it on reading this line
    // finds the settings in place.
    std::printf("%s\n", name);
    (void)std::fflush(stdout);
    set_nonblocking(master);
    uart->in = master;
    uart->out = master;
    // On Linux, reading the master fails with EIO once the last slave descriptor is closed;
    // holding this one prevents that.
    uart->keep = slave;
    return true;
}

}  // namespace

bool open_uart(const std::string& line, int wait_ms, Uart* uart, std::string* why)
{
    if (line == "stdio") {
        uart->in = STDIN_FILENO;
        uart->out = STDOUT_FILENO;
        uart->is_stdio = true;
        // The flags must be read before the next call changes them, or restore_uart would put back
        // the non-blocking state.
        uart->out_flags = fcntl(STDOUT_FILENO, F_GETFL);
        if (!set_nonblocking(STDOUT_FILENO)) {
            *why = std::string("cannot make stdout non-blocking: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (line == "pty") {
        return open_pty(uart, why);
    }
    if (line.rfind("tcp:", 0) == 0) {
        return open_tcp(line.substr(4), wait_ms, uart, why);
    }
    if (line.rfind("listen:", 0) == 0) {
        return open_listen(line.substr(7), uart, why);
    }
    *why = "--uart takes tcp:HOST:PORT, listen:PORT, pty or stdio";
    return false;
}

// Does nothing for sockets and pseudo-terminals, or when the flags could not be read and out_flags
// stayed negative.
void restore_uart(const Uart& uart)
{
    if (uart.is_stdio && uart.out_flags >= 0) {
        (void)fcntl(STDOUT_FILENO, F_SETFL, uart.out_flags);
    }
}

}  // namespace modem
