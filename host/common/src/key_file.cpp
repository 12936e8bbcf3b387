#include "mparse/host/key_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mparse/host/text.h"

namespace mparse::host {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Clears the secret's copies before they go out of scope.
void wipe(void* p, std::size_t n)
{
    volatile auto* b = static_cast<volatile std::uint8_t*>(p);
    while (n-- > 0) {
        *b++ = 0;
    }
}

// Why the opened file at path may not hold a key, or "" when it may: a FIFO or
// a device would block or never end, and a key another user owns or others may
// read is not this user's secret (root too gets no exception).
std::string unsafe_key_file(int fd, const char* path)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return std::string("cannot examine the key file ") + path + ": " + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return std::string("the key file ") + path + " is not a regular file";
    }
    if (st.st_uid != geteuid()) {
        return std::string("the key file ") + path + " belongs to user " +
               std::to_string(st.st_uid) + ", not to the user running this tool (" +
               std::to_string(geteuid()) + "): chown it first";
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return std::string("the key file ") + path +
               " may be read or written by others: chmod 600 it first";
    }
    return "";
}

}  // namespace

std::string read_key_file(const char* path, std::uint8_t secret[AUTH_KEY_MAX], std::size_t* len)
{
    *len = 0;
    // Without blocking: opening a FIFO would wait for a writer.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::string("cannot open the key file ") + path + ": " + std::strerror(errno);
    }
    std::string unsafe = unsafe_key_file(fd, path);
    if (!unsafe.empty()) {
        close(fd);
        return unsafe;
    }
    char text[2 * AUTH_KEY_MAX + 64];
    ssize_t got = 0;
    ssize_t n = 0;
    while (got < static_cast<ssize_t>(sizeof text) &&
           (n = read(fd, text + got, sizeof text - static_cast<std::size_t>(got))) > 0) {
        got += n;
    }
    close(fd);
    bool ok = n >= 0 && got > 0 && static_cast<std::size_t>(got) < sizeof text;
    ssize_t i = 0;
    while (ok && i < got && is_space(text[i])) {
        ++i;
    }
    while (ok && i + 1 < got && !is_space(text[i])) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        ok = hi >= 0 && lo >= 0 && *len < AUTH_KEY_MAX;
        if (ok) {
            secret[(*len)++] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        i += 2;
    }
    while (ok && i < got) {
        ok = is_space(text[i++]);
    }
    ok = ok && *len >= AUTH_KEY_MIN;
    wipe(text, sizeof text);
    if (!ok) {
        wipe(secret, AUTH_KEY_MAX);
        *len = 0;
        return std::string("the key file ") + path +
               " does not hold a key: 32 to 128 hex digits (16 to 64 bytes)";
    }
    return "";
}

std::string load_key_file(const char* path, auth_key_t* key)
{
    std::uint8_t secret[AUTH_KEY_MAX];
    std::size_t len = 0;
    std::string problem = read_key_file(path, secret, &len);
    if (problem.empty() && auth_key_init(key, secret, len) != 0) {
        problem = std::string("the key file ") + path + " does not hold a key";
    }
    wipe(secret, sizeof secret);
    return problem;
}

}  // namespace mparse::host
