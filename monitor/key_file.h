// The device key for the host tools: a file holding the secret in hex.
#ifndef MPARSE_MONITOR_KEY_FILE_H
#define MPARSE_MONITOR_KEY_FILE_H

#include <string>

#include "mparse/auth.h"

// The value of a hex digit, or -1 for any other character.
int hex_value(char c);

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

#endif  // MPARSE_MONITOR_KEY_FILE_H
