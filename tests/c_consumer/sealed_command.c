/* An authenticated command from C: sealed for a topic, opened once, then
 * refused as a duplicate. Exits 0 when the body comes back whole and the second
 * opening is refused. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "mparse/auth.h"

int main(void)
{
    static const uint8_t secret[] = "TEST KEY ONLY, never on a device";
    static const char topic[] = "dev/cmd";
    static const uint8_t body[] = {0x01, 0x22, 0x0D, 0x0A, 0x00};
    auth_key_t key;
    if (auth_key_init(&key, secret, sizeof secret - 1) != 0) {
        return 1;
    }
    uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
    const int32_t topic_len = (int32_t)strlen(topic);
    const int len = auth_seal(&key, topic, topic_len, 0x10, 0x80, 1, body, (int32_t)sizeof body,
                              frame, sizeof frame);
    if (len < 0) {
        return 1;
    }
    auth_replay_t replay;
    auth_replay_init(&replay, 0);
    const uint8_t* got = NULL;
    int32_t got_len = 0;
    const auth_result_t first =
        auth_open(&key, topic, topic_len, frame, len, &replay, &got, &got_len);
    const int whole =
        first == AUTH_OK && got_len == (int32_t)sizeof body && memcmp(got, body, sizeof body) == 0;
    const auth_result_t again =
        auth_open(&key, topic, topic_len, frame, len, &replay, &got, &got_len);
    auth_key_wipe(&key);
    printf("sealed %d bytes; opened: %s, then %s\n", len, auth_result_name(first),
           auth_result_name(again));
    return whole && again == AUTH_DUPLICATE ? 0 : 1;
}
