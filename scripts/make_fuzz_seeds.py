#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/.

Seeds: the demo's six frames (raw, and wrapped as modem notifications) and the
malformed notifications the unit tests use. Run from the repository root; the
output is committed, so this only needs rerunning when the seeds change. Each
corpus folder is rewritten whole; inputs kept by hand (reproducers of fixed
findings) belong in fuzz/regressions/<target>/, which this never touches.
"""
import hashlib
import pathlib

TOPIC = b"agri/valve/123456789012345/cmd/down"


def crc16_modbus(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(cmd, flags, seq, payload, ver=0x01, lenfield=None):
    total = len(payload) + 10 if lenfield is None else lenfield
    body = bytes([0x55, 0xAA, ver, total & 0xFF, total >> 8, cmd, flags, seq]) + payload
    crc = crc16_modbus(body)
    return body + bytes([crc & 0xFF, crc >> 8])


def urc(payload, topic=TOPIC, prefix=b"+QMTRECV: 1,0,"):
    return prefix + b'"' + topic + b'","' + payload + b'"'


DEMO_CASES = [
    (0x03, 0x80, bytes([0x11, 0x33, 0x44, 0x55, 0x66])),
    (0x03, 0x80, bytes([0x22] * 4)),
    (0x01, 0x80, bytes([0x01, 0x00, 0x22, 0x64, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x3C])),
    (0x42, 0x80, bytes(32)),
    (0x25, 0x00, b""),
    (0x41, 0x80, bytes(i ^ 0x22 for i in range(64))),
]
DEMO_FRAMES = [frame(cmd, flags, seq, p) for seq, (cmd, flags, p) in enumerate(DEMO_CASES)]


def extractor_input(notification, mode=0, k=0, topic_size=128, out_size=300):
    """[mode][k lo][k hi][topic_size - 1][out_size lo][out_size hi] notification"""
    return bytes([mode, k & 0xFF, k >> 8, topic_size - 1, out_size & 0xFF, out_size >> 8]) + notification


def extractor_seeds():
    seeds = []
    for f in DEMO_FRAMES:
        seeds.append(extractor_input(urc(f)))
        seeds.append(extractor_input(urc(f), mode=1))
    clean = DEMO_FRAMES[0]
    quoted = DEMO_FRAMES[1]
    prefix_len = len(urc(b"")) - 1
    bad_marker = bytes([0xAA, 0x55]) + clean[2:]
    seeds += [
        extractor_input(urc(clean, prefix=b"+QMTRECX: 1,0,")),
        extractor_input(b"\0" + urc(clean)),
        extractor_input(b"\r\nOK\r\n" + urc(clean)),
        extractor_input(urc(clean, prefix=b"+QMTRECV: , ,1,0,")),
        extractor_input(urc(clean, prefix=b"+QMTRECV: 1, 0,")),
        extractor_input(urc(clean, prefix=b"+QMTRECV: 1,0, ")),
        extractor_input(b'+QMTRECV: 1,0,"t" , ,"' + clean + b'"'),
        extractor_input(b'+QMTRECV: 1,0,"agri/valve'),
        extractor_input(b'+QMTRECV: 1,0,"t",' + clean),
        extractor_input(urc(clean), mode=2, k=prefix_len - 1),
        extractor_input(urc(quoted), mode=2, k=prefix_len + 14),
        extractor_input(urc(frame(0x01, 0x80, 7, bytes([1, 2, 3, 4]), lenfield=9))),
        extractor_input(urc(frame(0x10, 0x80, 7, bytes(range(0x30, 0x30 + 200)) + bytes(90)))),
        extractor_input(urc(frame(0x10, 0x80, 7, bytes(291)))),
        extractor_input(urc(frame(0x10, 0x80, 7, bytes(4), lenfield=15)), mode=2, k=prefix_len + 14),
        extractor_input(urc(bad_marker)),
        extractor_input(urc(frame(0x03, 0x80, 7, bytes([0x11, 0x33]), ver=0x02))),
        extractor_input(urc(clean)[:-1]),
        extractor_input(urc(clean), out_size=14),
        extractor_input(urc(clean, topic=b"x" * 200), topic_size=128),
        extractor_input(urc(clean, topic=b"x" * 127), topic_size=1),
        extractor_input(b"+QMTRECV: 1"),                      # the text ends inside a field
        extractor_input(b'+QMTRECV: 1"t","' + clean + b'"'),  # a quote ends the first field
    ]
    # Each argument outside the contract, by the high nibble of the mode byte.
    seeds += [extractor_input(urc(clean), mode=bad << 4) for bad in range(1, 9)]
    return seeds


def builder_input(switches, payload_len, out_size, buf_size, topic, payload):
    """[switches][payload_len][out_size][buf_size] (16-bit each) [topic length] topic payload"""
    head = bytes([switches, payload_len & 0xFF, payload_len >> 8, out_size & 0xFF, out_size >> 8,
                  buf_size & 0xFF, buf_size >> 8, len(topic)])
    return head + topic + payload


def builder_seeds():
    seeds = []
    for cmd, flags, payload in DEMO_CASES:
        seeds.append(builder_input(0, len(payload), 300, 512, TOPIC, payload))
    payload = DEMO_CASES[0][2]
    seeds += [
        builder_input(0, 5, 15, 512, b"t", payload),    # exact capacity
        builder_input(0, 5, 14, 512, b"t", payload),    # one byte short
        builder_input(1, 5, 300, 512, b"t", payload),   # null payload with a length
        builder_input(2, 5, 300, 512, b"t", payload),   # null out
        builder_input(0x80, 25, 35, 512, b"t", payload),  # LEN just fits 65535
        builder_input(0x80, 26, 419, 512, b"t", payload),  # LEN would wrap
        builder_input(0, 5, 300, 19 + 15 + 2, b"t", payload),  # notification exactly fits
        builder_input(0, 5, 300, 19 + 15 + 1, b"t", payload),  # one byte short
        builder_input(0x40, 5, 300, 3, b"t", payload),  # negative buf_size
        builder_input(4, 5, 300, 512, b"t", payload),   # null topic
        builder_input(8, 5, 300, 512, b"t", payload),   # null buf
        builder_input(16 | 2, 5, 300, 512, b"t", payload),  # null data with a length
        builder_input(0x20 | 2, 5, 300, 512, b"t", payload),  # negative data_len
        builder_input(2, 0, 300, 512, b"t", b""),       # empty data
        builder_input(16 | 2, 0, 300, 512, b"t", b""),  # null data, length 0
    ]
    return seeds


def round_trip_seeds():
    seeds = []
    for cmd, flags, payload in DEMO_CASES:
        seeds.append(bytes([cmd, flags, len(TOPIC)]) + TOPIC + payload)
    seeds.append(bytes([0x22, 0x22, 0]) + bytes([0x22, 0x00] * 145))
    return seeds


def verifier_seeds():
    seeds = list(DEMO_FRAMES)
    clean = DEMO_FRAMES[0]
    seeds += [
        clean[:-1],
        clean + b"\0",
        bytes([0x54]) + clean[1:],
        clean[:2] + b"\x02" + clean[3:],
        clean[:10] + b"\x34" + clean[11:],
        frame(0, 0, 0, b"")[:9],
        frame(0x10, 0x80, 7, bytes(290)),
    ]
    return seeds


def stream_input(stream, buf_units=170, seed=7):
    """[0][buffer size / 3][chunking seed] stream bytes: urc_stream_init, buffer 2 + 3 * buf_units"""
    return bytes([0, buf_units, seed]) + stream


PLAIN, LENGTH, EITHER = 1, 2, 3


def stream_form_input(stream, form, max_topic, spare=0, seed=7):
    """[form + 4 * spare][max topic][chunking seed] stream bytes: urc_stream_init_form with a
    buffer of URC_STREAM_BUF_SIZE(max topic) + spare bytes"""
    return bytes([form + 4 * spare, max_topic, seed]) + stream


def stream_seeds():
    crlf = b"\r\n"
    demo = b"".join(urc(f) + crlf for f in DEMO_FRAMES)
    tricky = frame(0x01, 0x80, 9, bytes([0x22, 0x0D, 0x0A, 0x0A, 0x00, 0x22]))
    text = b"This is the payload related to topic"
    with_length = b'+QMTRECV: 0,0,"topic/example",%d,"%s"' % (len(text), text) + crlf
    long_len = bytearray(frame(0x05, 0x80, 1, b"0123456789"))
    long_len[3] = 40
    mixed = (b'AT+QMTSUB=0,1,"cmd/#",1\r\r\nOK\r\n\r\n' + urc(tricky, b"dev/cmd") + crlf +
             b"+QMTRECV: 0,1\r\n" + with_length + b"garbage\n\n\x01\x02\n" +
             urc(bytes(long_len), b"t") + crlf + b"OK\r\n" + b'+QMTRECV: 0,0,"t",3,"abcdef"\r\n')
    seeds = [
        stream_input(demo),
        stream_input(demo, buf_units=10),
        stream_input(mixed),
        stream_input(mixed, buf_units=5, seed=200),
        stream_input(urc(b"x" * 300) + crlf + urc(DEMO_FRAMES[5]) + crlf, buf_units=40),
        stream_input(b'+QMTRECV: 0,0,"t",000005,"a"\r\nbcdef"\r\n'),
        # Counts that miss: lying LEN and length fields, a lost LF, a long field.
        stream_input(urc(bytes(long_len), b"t") + crlf + b"OK\r\n" + urc(DEMO_FRAMES[1]) + crlf),
        stream_input(b'+QMTRECV: 0,0,"t",10,"abc"\r\nOK\r\nnext"\r\nERROR\r\n'),
        stream_input(urc(DEMO_FRAMES[0]) + b"\r" + urc(DEMO_FRAMES[1]) + crlf),
        stream_input(b'+QMTRECV: 0,0,"t",00000000000000000150,"' + b"x" * 150 + b'"\r\n'),
    ]
    # The settings: the demo's notifications, a forged huge count in a status
    # payload, the longest headers each form writes and one byte more, a count
    # that misses in the length-field form, a lost LF.
    forged = b'x"\r\n+QMTRECV: 0,1,"agri/valve/7/status",2147483647,"'
    status_plain = b'+QMTRECV: 0,1,"status","' + forged + b'"' + crlf
    status_counted = b'+QMTRECV: 0,1,"status",%d,"%s"' % (len(forged), forged) + crlf
    counted_demo = b"".join(b'+QMTRECV: 0,0,"%s",%d,"%s"' % (TOPIC, len(f), f) + crlf
                            for f in DEMO_FRAMES)
    longest_plain = b'+QMTRECV: 12345,12345,"' + b"x" * 16 + b'","' + DEMO_FRAMES[0] + b'"' + crlf
    longest_counted = (b'+QMTRECV: 12345,12345,"' + b"x" * 16 + b'",%d,"' % len(DEMO_FRAMES[0]) +
                       DEMO_FRAMES[0] + b'"' + crlf)
    one_more = b"+QMTRECV: 123456" + longest_plain[len(b"+QMTRECV: 12345"):]
    seeds += [
        stream_form_input(demo, PLAIN, len(TOPIC)),
        stream_form_input(counted_demo, LENGTH, len(TOPIC)),
        stream_form_input(demo + counted_demo, EITHER, len(TOPIC), spare=3),
        stream_form_input(status_plain + demo, PLAIN, 16),
        stream_form_input(status_counted + counted_demo, LENGTH, 16),
        stream_form_input(status_plain + demo, EITHER, 16),
        stream_form_input(longest_plain + one_more + longest_counted, PLAIN, 16),
        stream_form_input(longest_counted + longest_plain + one_more, LENGTH, 16),
        stream_form_input(b'+QMTRECV: 0,0,"t",5,"ab"\r\n' + counted_demo, LENGTH, 0, spare=1),
        stream_form_input(b'+QMTRECV: 0,0,"t",3,"abc"\r' + counted_demo, LENGTH, 0),
    ]
    # Rule 3e (a count that missed in the length-field setting: a lost payload
    # byte, a lost closing quote), rule 4's tag after an LF in a stray line
    # (also in VER and LEN), the payload bound (forged counts over and within
    # it, through a topic holding a quote) and the prompt.
    lost_byte = counted_demo[:40] + counted_demo[41:]
    lost_quote = b'+QMTRECV: 0,0,"t",7,"ab"\r\ncd\r\n' + counted_demo
    stray = b'+QMTRECV: 0,0,"t","abc\r\n' + demo + b'+QMTRECV: 0,0,"t","\x55\xaa\r\n' + demo
    forged_max = b'+QMTRECV: 0,5,"agri/x",2147483647,"",1,"X"' + crlf
    forged_60 = b'+QMTRECV: 0,5,"q",60,"",1,"X"' + crlf
    prompts = b"OK\r\n\r\n> " + counted_demo + b"> " + b">x\r\na> b\r\n"
    bounded = 128  # setting 128 or more: urc_stream_init_bounded, the seed its max_payload
    seeds += [
        stream_form_input(lost_byte, LENGTH, 16),
        stream_form_input(lost_quote, LENGTH, 16),
        stream_form_input(stray, PLAIN, 16),
        stream_form_input(stray, EITHER, 16),
        stream_form_input(forged_max + counted_demo, LENGTH, 16, spare=bounded // 4, seed=250),
        stream_form_input(forged_60 + counted_demo, LENGTH, 16, spare=bounded // 4, seed=200),
        stream_form_input(forged_max + demo, EITHER, 16, spare=bounded // 4 + 1, seed=100),
        stream_form_input(prompts, LENGTH, 16),
        stream_input(prompts + demo),
    ]
    return seeds


def auth_seeds():
    """[mode] ...: even, a frame as received; odd, a body to seal (see fuzz_auth.cpp)"""
    def sealed(counter, flip, topic, body):
        return bytes([1]) + counter.to_bytes(4, "little") + bytes([flip, len(topic)]) + topic + body
    return [
        bytes([0]) + DEMO_FRAMES[0],
        bytes([0]) + frame(0x21, 0x80, 0, bytes(12)),
        sealed(1, 0, b"agri/valve/7/cmd", b"\x01\x22\x0d\x0a\x00"),
        sealed(0, 0, b"", b""),
        sealed(7, 9, b"a/b", bytes(40)),
        sealed(0xFFFFFFFF, 0, b"t" * 255, bytes(range(200))),
    ]


def write(folder, seeds):
    out = pathlib.Path("fuzz/corpus") / folder
    out.mkdir(parents=True, exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    for seed in seeds:
        (out / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


if __name__ == "__main__":
    assert crc16_modbus(b"123456789") == 0x4B37
    assert DEMO_FRAMES[0][-2:] == bytes([0xAD, 0x5E])
    write("extractors", extractor_seeds())
    write("round_trip", round_trip_seeds())
    write("verifier", verifier_seeds())
    write("builders", builder_seeds())
    write("stream", stream_seeds())
    write("auth", auth_seeds())
