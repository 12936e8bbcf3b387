// The device key for the host tools: a file holding the secret in hex.
#ifndef MPARSE_HOST_KEY_FILE_H
#define MPARSE_HOST_KEY_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "mparse/auth.h"

namespace mparse::host {

// Prepares *key from the file at path: 32 to 128 hex digits (16 to 64 bytes),
// white space around them ignored. The file is opened without blocking and
// examined before it is read. Returns "" on success, else the reason (never a
// byte of the key):
//   - the file cannot be opened or read,
//   - it is not a regular file (a FIFO, a device, a directory),
//   - it belongs to another user than the one running the tool (root included),
//   - group or others may read or write it (as ssh refuses a private key),
//   - its text is no key.
std::string load_key_file(const char* path, auth_key_t* key);

// The same file's secret itself, for a caller that derives keys from it: its
// 16 to 64 bytes into secret and their count into *len, through the same
// checks and with the same reasons as load_key_file. On a refusal *len is 0
// and secret holds no byte of the key. The caller wipes secret when done.
std::string read_key_file(const char* path, std::uint8_t secret[AUTH_KEY_MAX], std::size_t* len);

}  // namespace mparse::host

#endif  // MPARSE_HOST_KEY_FILE_H
