// The device's half of the fleet's promises: a command runs at most once and
// is never silently lost. The library opens each authenticated command, keeps
// the replay window in non-volatile memory before the caller acts, answers
// with sealed acknowledgements, follows a rotation to the next key, and fails
// closed when its record is gone. Everything it touches goes through the
// caller's configuration (read, program and erase of flash or EEPROM, the
// time, publishing), in the manner of littlefs's lfs_config.
//
// Boot (device_boot):
//  1. Load the newest committed record slot. None: fail closed (every
//     command refused, nothing sent, for no uplink counter can be trusted).
//  2. Keys: the entry whose version is the record's is the current key (none:
//     fail closed); an entry below it (a retired key whose erasure a reboot
//     interrupted), or one neither blank nor a valid key (what a cut erasure
//     left of one), is erased again (programmed to zeros) at every boot while
//     it remains; the entry one above is the next key (a rotation).
//  3. The window: with a write per command, a pending counter (the device may
//     have been acting on it) restarts the window at its highest: every
//     counter up to it, the pending one included, is too old from now on,
//     answered unknown, never run again. With "store every N", the window
//     resumes at the stored highest + N (auth_replay_resume): what was in
//     flight comes back unknown.
//  4. The uplink counter resumes at stored + DEVICE_UPLINK_MARGIN, held at
//     0xFFFFFFFF: between two writes at most that many are used.
//  5. One record write (pending kept, so that a second boot reports it too).
//  6. The boot acknowledgement, then unknown for a pending counter.
//
// A command (device_receive, then device_done):
//  - opened under the current key, else under the next one (a rotation);
//  - a genuine fresh one is written with the record (window, pending counter,
//    the uplink counter of its acknowledgement) before device_receive returns
//    DEVICE_ACT. With "store every N" the record is written every N accepted
//    commands, at a key switch, whenever the counter lies above the stored
//    highest + N (a jump that a reboot would make fresh again), and when the
//    uplink margin runs out;
//  - the caller acts on it (or its application refuses it) and calls
//    device_done with its verdict: the acknowledgement (run or refused, with
//    the window's floor, accepted and refused bits) goes out;
//  - after a switch of key the old key's entry is erased in place and the
//    command names the retired version, for any copy the caller keeps.
// A record write or read-back that fails leaves the record in RAM as it was
// (the last durable one): the command is not acted on, not answered, and a
// later copy is judged as if this one had never arrived.
//
// Answers to copies (duplicate, too old, key spent) go at most once per
// counter and key per answer interval, from the caller's table of
// DEVICE_ANSWERS entries: a table full of recent answers means no answer.
// A bad tag, a frame that is no frame or another topic gets none.
//
// Storage. The record slot: the auth_record_encode image (AUTH_RECORD_SIZE
// bytes) padded with 0xFF to a multiple of prog_size, then the commit word
// (DEVICE_COMMIT_SIZE bytes, padded likewise), programmed only after the
// image read back intact and required at load: a torn write, even one whose
// CRC field is still erased, and an erased slot never count. Layouts:
//  - DEVICE_LAYOUT_TWO_SLOTS: slot 0 at record_addr, slot 1 at record_addr +
//    page_size, each its own erase unit; each write erases the slot that does
//    not hold the newest record and writes it.
//  - DEVICE_LAYOUT_PAGE_LOG: two pages of page_size bytes at record_addr and
//    record_addr + page_size, each holding page_size / stride slots; a write
//    takes the next unused slot after the newest, and a full page moves on to
//    the other page, which is erased first. The page holding the newest
//    record is never erased, so an erase never leaves no valid record.
// Keys: two entries of DEVICE_KEY_ENTRY_SIZE bytes (rounded up to prog_size)
// at key_addr and key_addr + that stride: version (u8, 0 none), 0xFF, the
// prepared auth_key_t (inner then outer, 16 u32 LE), CRC-16/MODBUS of the 66
// bytes before it (u16 LE). An entry programmed to zeros (its version first)
// is erased. The entry holds HMAC's prepared state, which signs as the secret
// does: keep the key unit where the secret may be. Provisioning
// (device_provision) erases the key unit and the record pages and writes the
// keys and the first record.
//
// Fault model: a program may stop after any byte (a power cut), an erase may
// stop part way; a read, program or erase that returns non-zero failed. The
// library never injects faults of its own; tests do, through the callbacks.
// The callbacks run inside the device's calls and must not call into the
// same device_t.
//
// Memory: the device_t (144 B on a Cortex-M0; no heap, no globals), the
// caller's configuration (56 B) and answer table (96 B). Stack on the M0:
// about 830 B at the deepest, device_receive's own frame (208 B) and
// auth_open_counted's SHA-256 chain (about 620 B); a callback is entered with
// at most about 460 B in use. Nothing is shared between two device_t, so two
// devices may run in two threads. The header is valid C11
// and C++17; the functions have C linkage.
#ifndef MPARSE_DEVICE_H
#define MPARSE_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#include "mparse/auth.h"

#define DEVICE_UPLINK_MARGIN 16u
#define DEVICE_ANSWERS 8
#define DEVICE_COMMIT_SIZE 4
#define DEVICE_KEY_ENTRY_SIZE 68

#ifdef __cplusplus
extern "C" {
#endif

typedef enum device_layout_t {
    DEVICE_LAYOUT_TWO_SLOTS = 0,
    DEVICE_LAYOUT_PAGE_LOG = 1
} device_layout_t;

// The caller's board, one per device (it must outlive the device_t). Every
// callback gets context as its first argument. Addresses are the caller's
// (offsets into its flash or EEPROM); the library keeps to record_addr ..
// record_addr + 2 * page_size - 1 and the two key entries.
typedef struct device_config_t {
    void* context;
    // Copies len bytes at addr into out. Non-zero: failed.
    int (*read)(void* context, uint32_t addr, uint8_t* out, uint16_t len);
    // Programs len bytes (a multiple of prog_size, addr aligned to it) over
    // erased bytes, or zeros over anything. Non-zero: failed.
    int (*program)(void* context, uint32_t addr, const uint8_t* data, uint16_t len);
    // Erases the erase unit that starts at addr (every byte 0xFF). Non-zero: failed.
    int (*erase)(void* context, uint32_t addr);
    // Milliseconds on a clock that wraps at 2^32 (compared wrap-safely).
    uint32_t (*now_ms)(void* context);
    // Hands a sealed acknowledgement (len bytes, valid during the call) to the
    // uplink for topic; kind is its auth_ack_result_t, for a queue that drops
    // answers to copies first. The device does not wait for it.
    void (*publish)(void* context, const char* topic, int32_t topic_len, const uint8_t* frame,
                    int32_t len, uint8_t kind);
    const char* cmd_topic;  // the topic commands arrive on (and are sealed for)
    const char* ack_topic;  // the topic acknowledgements go to
    uint8_t cmd_topic_len;
    uint8_t ack_topic_len;
    uint8_t layout;      // a device_layout_t
    uint8_t prog_size;   // the write unit: 1, 2, 4 or 8 bytes
    uint16_t every_n;    // 0: a write per command; else "store every N"
    uint32_t page_size;  // the record's erase unit (see the layouts)
    uint32_t record_addr;
    uint32_t key_addr;            // the key entries' erase unit
    uint32_t answer_interval_ms;  // at most one answer per counter in it (e.g. 60000)
} device_config_t;

// One entry of the answer table (the caller's). Fields are private.
typedef struct device_answer_t {
    uint32_t counter;
    uint32_t at_ms;
    uint8_t version;  // 0: unused
} device_answer_t;

// One device. Fields are private.
typedef struct device_t {
    auth_key_t key;        // the current key
    auth_record_t record;  // the last durable record (plus refused bits not yet written)
    const device_config_t* config;
    device_answer_t* answers;  // DEVICE_ANSWERS entries
    uint32_t uplink_used;      // the last uplink counter used
    uint32_t stored_highest;   // the window's highest in the last write
    uint32_t acting;           // the counter awaiting device_done; 0 none
    uint32_t acting_uplink;    // its acknowledgement's uplink counter; 0 none left
    uint16_t per_page;         // record slots in one erase unit
    uint16_t next_index;       // the slot the next write goes to, in next_page
    uint16_t since_store;      // commands accepted since the last write (every N)
    uint8_t next_page;
    uint8_t newest_page;  // the page holding the newest record
    uint8_t image;        // the record image rounded up to the write unit
    uint8_t stride;       // image and commit word
    uint8_t key_stride;   // a key entry rounded up to the write unit
    uint8_t state;        // a device_status_t: DEVICE_OK or why it fails closed
    uint8_t ack_seq;
} device_t;

typedef enum device_status_t {
    DEVICE_OK = 0,          // done
    DEVICE_ACT,             // a fresh command, persisted: act on it, then device_done
    DEVICE_COPY,            // a genuine copy (command->opened says which); maybe answered
    DEVICE_IGNORED,         // another topic, a bad tag, not a frame: no answer
    DEVICE_BUSY,            // a command awaits device_done: nothing judged
    DEVICE_NO_RECORD,       // fail closed: no committed record slot
    DEVICE_NO_KEY,          // fail closed: no valid key entry of the record's version
    DEVICE_STORAGE_FAILED,  // a read, write or read-back failed: nothing changed
    DEVICE_BAD_ARGUMENT     // a null pointer, a bad length or configuration, no command to finish
} device_status_t;

// What device_receive found (filled on DEVICE_ACT, DEVICE_COPY and DEVICE_IGNORED).
typedef struct device_command_t {
    const uint8_t* body;  // inside the caller's frame (DEVICE_ACT)
    int32_t body_len;
    uint32_t counter;      // the command's counter (genuine results only)
    auth_result_t opened;  // auth_open's result: AUTH_OK for DEVICE_ACT
    uint8_t cmd;           // the frame's CMD and FLAGS (DEVICE_ACT)
    uint8_t flags;
    uint8_t key_version;      // the key that opened it
    uint8_t retired_version;  // non-zero: this command switched keys; that version is
                              // retired (its entry erased): erase any copy of it
    uint8_t answered;         // DEVICE_COPY: 1 when an answer went out
} device_command_t;

// The application's verdict on a command it was handed.
typedef enum device_verdict_t { DEVICE_RUN = 0, DEVICE_REFUSED = 1 } device_verdict_t;

// Writes the factory state: erases the key unit and both record units, the
// key entries (current with its version 1..254; next, if not null, with
// current_version + 1) and the first record (window 0, uplink 0, that
// version) in slot 0. Returns DEVICE_OK, or
//   - DEVICE_BAD_ARGUMENT: config, its callbacks or current null, current_version 0 or 255,
//     a prog_size other than 1, 2, 4, 8, a page that holds no slot,
//   - DEVICE_STORAGE_FAILED: an erase, program or read-back failed (boot then fails closed).
MPARSE_NODISCARD device_status_t device_provision(const device_config_t* config,
                                                  const auth_key_t* current,
                                                  uint8_t current_version, const auth_key_t* next);

// The two halves of device_provision, for a factory that writes the keys
// into an image and a firmware that writes its first record itself (a record
// storage never written). device_provision_keys erases the key unit and
// writes the key entries as device_provision does; device_format erases the
// record units as needed and writes *first as the one committed record.
// Each returns DEVICE_OK, or
//   - DEVICE_BAD_ARGUMENT: as device_provision; for device_format also first
//     null, or a window no device writes (auth_record_decode refuses it),
//   - DEVICE_STORAGE_FAILED: an erase, program or read-back failed.
MPARSE_NODISCARD device_status_t device_provision_keys(const device_config_t* config,
                                                       const auth_key_t* current,
                                                       uint8_t current_version,
                                                       const auth_key_t* next);
MPARSE_NODISCARD device_status_t device_format(const device_config_t* config,
                                               const auth_record_t* first);

// Boots dev (the sequence above) over config, with answers (DEVICE_ANSWERS
// entries, cleared here) as its answer table; both must outlive dev. Returns
// DEVICE_OK (the boot acknowledgement sent), or, dev then failing closed:
//   - DEVICE_BAD_ARGUMENT: a null pointer or a configuration as device_provision refuses,
//   - DEVICE_NO_RECORD: no committed record slot,
//   - DEVICE_NO_KEY: no valid key entry of the record's version,
//   - DEVICE_STORAGE_FAILED: a read or the boot's record write failed (boot again to retry).
MPARSE_NODISCARD device_status_t device_boot(device_t* dev, const device_config_t* config,
                                             device_answer_t* answers);

// Judges the frame's len bytes received on topic (the frame is read, never
// kept past the call except *command's body for DEVICE_ACT). Returns
//   - DEVICE_ACT: fresh and persisted; *command describes it. Act on it (its body
//     stays in frame), then call device_done. A reboot before device_done
//     makes it answered unknown at the next boot, never run again;
//   - DEVICE_COPY: genuine but not fresh (duplicate, too old, key spent);
//     command->answered says whether an answer went out;
//   - DEVICE_IGNORED: another topic, a bad tag, not a frame;
//   - DEVICE_BUSY: a command still awaits device_done (the frame is not judged);
//   - DEVICE_NO_RECORD, DEVICE_NO_KEY: the device fails closed;
//   - DEVICE_STORAGE_FAILED: the record write failed; nothing acted on or answered;
//   - DEVICE_BAD_ARGUMENT: dev or command null, or frame/topic null with a length,
//     or a negative length.
MPARSE_NODISCARD device_status_t device_receive(device_t* dev, const char* topic, int32_t topic_len,
                                                const uint8_t* frame, int32_t len,
                                                device_command_t* command);

// The caller's verdict on the command DEVICE_ACT handed over: its refused bit
// is kept beside the window (written with the next record) and the
// acknowledgement (run or refused) goes out. Returns DEVICE_OK, or
//   - DEVICE_BAD_ARGUMENT: dev null, no command awaits, verdict not a device_verdict_t.
MPARSE_NODISCARD device_status_t device_done(device_t* dev, device_verdict_t verdict);

// DEVICE_OK while dev runs; else why it fails closed (as device_boot returned).
device_status_t device_state(const device_t* dev);

// The window's highest accepted counter, the current key version, and the
// counter pending in the record (after device_boot: the command a reboot
// interrupted, answered unknown; 0 none), for logs.
uint32_t device_highest(const device_t* dev);
uint8_t device_key_version(const device_t* dev);
uint32_t device_pending(const device_t* dev);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_DEVICE_H
