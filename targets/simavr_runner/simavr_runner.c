/* Runs an AVR program under simavr and turns its end into an exit status, for
 * ctest: USART0's output goes to standard output byte for byte (no colours, no
 * line buffering), bytes from --input FILE are fed to USART0 as the UART takes
 * them, and the program ends when it stops the core with `cli; sleep` (the
 * board's exit does, leaving main's status in GPIOR0).
 *
 *   simavr_runner [--mcu NAME] [--input FILE] [--gap OFFSET:MS]... [--quiet-exit N]
 *                 [--max-cycles N] PROGRAM.elf
 *
 * --gap OFFSET:MS keeps the line quiet for MS milliseconds of simulated time
 * before the input byte at OFFSET (up to 8 gaps), as a modem pausing would.
 * A program that never ends (an Arduino sketch's loop) is ended with status 0
 * by --quiet-exit N: once all input was fed and N cycles passed without a byte
 * of output.
 * --eeprom FILE loads the EEPROM with FILE's bytes (from address 0, at most
 * the EEPROM's size) before the program starts; --eeprom-out FILE writes the
 * whole EEPROM to FILE when the run ends (for a next run after a "reset").
 *
 * --interactive puts a script in charge of the UART, in simulated time that
 * stands still while the script thinks: standard output carries records
 * (type byte, length u16 LE, data): 'U' bytes the program wrote to USART0,
 * 'L' bytes it wrote to GPIOR1 (a register without effect on the chip: the
 * program's log, apart from the UART), 'I' the program is idle (data: the
 * cycle count, u64 LE): every byte fed, the time asked for passed, and
 * --quiet-exit N cycles (default 32000, 2 ms at 16 MHz) without a byte out.
 * After 'I' the runner reads one record from standard input: 'F' bytes to
 * feed to USART0 (as the UART takes them), 'W' a u32 LE of milliseconds to
 * let pass (simulated), 'Q' (length 0) to end with status 0 (or a fault's).
 *
 * Exit status: the program's (0..255); 124 when it ran past --max-cycles
 * (default 4e9, about 4 minutes at 16 MHz); 125 when the core crashed; 126 when
 * simavr reported an invalid memory access or an unknown instruction; 127 for
 * a program that cannot be loaded. simavr's own program exits 0 whatever the
 * firmware did and waits for a debugger on a crash; this one never waits. */
#include <simavr/avr_eeprom.h>
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_elf.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* GPIOR0 in the data space (I/O address 0x1E + 0x20) on the ATmega328P and
 * ATmega2560 alike. */
#define GPIOR0_DATA_ADDRESS 0x3E
/* GPIOR1 (I/O address 0x2A + 0x20): the program's log in --interactive. */
#define GPIOR1_DATA_ADDRESS 0x4A

static int interactive;

static int access_faults;
static avr_cycle_count_t last_output; /* the cycle of the last output byte */
static avr_t* the_avr;
static int uart_room = 1; /* USART0's input FIFO has room (XON) */

static void on_uart_byte(struct avr_irq_t* irq, uint32_t value, void* param)
{
    (void)irq;
    (void)param;
    last_output = the_avr->cycle;
    if (interactive) {
        const unsigned char b = (unsigned char)(value & 0xFFu);
        const unsigned char record[4] = {'U', 1, 0, b};
        fwrite(record, 1, sizeof record, stdout);
        return;
    }
    putchar((int)(value & 0xFFu));
}

static void on_log_byte(struct avr_t* avr, avr_io_addr_t addr, uint8_t value, void* param)
{
    (void)param;
    avr->data[addr] = value;
    last_output = avr->cycle;
    const unsigned char record[4] = {'L', 1, 0, value};
    fwrite(record, 1, sizeof record, stdout);
}

/* Reads exactly n bytes of standard input; -1 at its end. */
static int read_exact(unsigned char* out, size_t n)
{
    return fread(out, 1, n, stdin) == n ? 0 : -1;
}

static int write_eeprom(avr_t* avr, const char* path)
{
    avr_eeprom_desc_t d;
    memset(&d, 0, sizeof d);
    d.size = avr->e2end + 1u;
    avr_ioctl(avr, AVR_IOCTL_EEPROM_GET, &d); /* its status says nothing (see above) */
    if (d.ee == NULL) {
        return -1;
    }
    FILE* f = fopen(path, "wb");
    if (f == NULL) {
        return -1;
    }
    const int ok = fwrite(d.ee, 1, d.size, f) == d.size;
    return fclose(f) == 0 && ok ? 0 : -1;
}

static void on_xon(struct avr_irq_t* irq, uint32_t value, void* param)
{
    (void)irq;
    (void)value;
    (void)param;
    uart_room = 1;
}

static void on_xoff(struct avr_irq_t* irq, uint32_t value, void* param)
{
    (void)irq;
    (void)value;
    (void)param;
    uart_room = 0;
}

/* simavr reports bad accesses through its logger and goes on: count them. */
static void on_log(struct avr_t* avr, const int level, const char* format, va_list ap)
{
    (void)avr;
    char message[512];
    vsnprintf(message, sizeof message, format, ap);
    if (level <= LOG_WARNING) {
        fprintf(stderr, "simavr: %s", message);
        if (strstr(message, "nvalid") != NULL || strstr(message, "Bad") != NULL) {
            ++access_faults;
        }
    }
}

#define MAX_GAPS 8

struct gap {
    long offset;
    double ms;
};

static int parse_gap(const char* text, struct gap* g)
{
    char* end = NULL;
    g->offset = strtol(text, &end, 10);
    if (end == text || *end != ':' || g->offset < 0) {
        return -1;
    }
    const char* ms = end + 1;
    g->ms = strtod(ms, &end);
    return end == ms || *end != '\0' || g->ms < 0 ? -1 : 0;
}

static unsigned char* read_input(const char* path, long* size)
{
    FILE* f = fopen(path, "rb");
    if (f == NULL || fseek(f, 0, SEEK_END) != 0) {
        return NULL;
    }
    *size = ftell(f);
    rewind(f);
    unsigned char* bytes = malloc((size_t)*size + 1);
    if (bytes == NULL || fread(bytes, 1, (size_t)*size, f) != (size_t)*size) {
        fclose(f);
        free(bytes);
        return NULL;
    }
    fclose(f);
    return bytes;
}

int main(int argc, char** argv)
{
    const char* mcu = NULL;
    const char* input_path = NULL;
    const char* elf_path = NULL;
    const char* eeprom_path = NULL;
    const char* eeprom_out = NULL;
    double max_cycles = 4e9;
    double quiet_exit = 0;
    struct gap gaps[MAX_GAPS];
    int gap_count = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--mcu") == 0 && i + 1 < argc) {
            mcu = argv[++i];
        } else if (strcmp(argv[i], "--input") == 0 && i + 1 < argc) {
            input_path = argv[++i];
        } else if (strcmp(argv[i], "--gap") == 0 && i + 1 < argc) {
            if (gap_count == MAX_GAPS || parse_gap(argv[++i], &gaps[gap_count]) != 0) {
                fprintf(stderr, "simavr_runner: --gap takes OFFSET:MS, at most %d times\n",
                        MAX_GAPS);
                return 127;
            }
            ++gap_count;
        } else if (strcmp(argv[i], "--quiet-exit") == 0 && i + 1 < argc) {
            quiet_exit = atof(argv[++i]);
        } else if (strcmp(argv[i], "--eeprom") == 0 && i + 1 < argc) {
            eeprom_path = argv[++i];
        } else if (strcmp(argv[i], "--eeprom-out") == 0 && i + 1 < argc) {
            eeprom_out = argv[++i];
        } else if (strcmp(argv[i], "--interactive") == 0) {
            interactive = 1;
        } else if (strcmp(argv[i], "--max-cycles") == 0 && i + 1 < argc) {
            max_cycles = atof(argv[++i]);
        } else {
            elf_path = argv[i];
        }
    }
    if (elf_path == NULL) {
        fprintf(stderr,
                "usage: simavr_runner [--mcu NAME] [--input FILE] [--gap OFFSET:MS]... "
                "[--quiet-exit N] [--max-cycles N] [--eeprom FILE] [--eeprom-out FILE] "
                "[--interactive] ELF\n");
        return 127;
    }
    avr_global_logger_set(on_log);
    elf_firmware_t firmware;
    memset(&firmware, 0, sizeof firmware);
    if (elf_read_firmware(elf_path, &firmware) != 0) {
        fprintf(stderr, "simavr_runner: cannot read %s\n", elf_path);
        return 127;
    }
    if (mcu == NULL) {
        mcu = firmware.mmcu;
    }
    avr_t* avr = avr_make_mcu_by_name(mcu);
    if (avr == NULL) {
        fprintf(stderr, "simavr_runner: unknown MCU '%s'\n", mcu);
        return 127;
    }
    avr_init(avr);
    the_avr = avr;
    avr->frequency = firmware.frequency != 0 ? firmware.frequency : 16000000u;
    avr_load_firmware(avr, &firmware);
    avr->gdb_port = 0;
    if (eeprom_path != NULL) {
        long size = 0;
        unsigned char* bytes = read_input(eeprom_path, &size);
        avr_eeprom_desc_t d;
        memset(&d, 0, sizeof d);
        d.ee = bytes;
        d.size = (uint32_t)size;
        /* simavr's ioctl returns -1 even when it loaded the bytes: read them
         * back to know. */
        avr_eeprom_desc_t back;
        memset(&back, 0, sizeof back);
        back.size = (uint32_t)size;
        int loaded = bytes != NULL && size > 0 && (uint32_t)size <= avr->e2end + 1u;
        if (loaded) {
            (void)avr_ioctl(avr, AVR_IOCTL_EEPROM_SET, &d);
            (void)avr_ioctl(avr, AVR_IOCTL_EEPROM_GET, &back);
            loaded = back.ee != NULL && memcmp(back.ee, bytes, (size_t)size) == 0;
        }
        if (!loaded) {
            fprintf(stderr, "simavr_runner: cannot load %s into the EEPROM\n", eeprom_path);
            return 127;
        }
        free(bytes);
    }
    if (interactive) {
        avr_register_io_write(avr, GPIOR1_DATA_ADDRESS, on_log_byte, NULL);
        if (quiet_exit <= 0) {
            quiet_exit = 32000;
        }
    }

    uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~(uint32_t)AVR_UART_FLAG_STDIO;
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            on_uart_byte, NULL);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON),
                            on_xon, NULL);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF),
                            on_xoff, NULL);
    avr_irq_t* uart_in = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);

    long input_size = 0;
    long input_at = 0;
    unsigned char* input = NULL;
    avr_cycle_count_t run_until = 0; /* --interactive: 'W' lets time pass */
    if (input_path != NULL && (input = read_input(input_path, &input_size)) == NULL) {
        fprintf(stderr, "simavr_runner: cannot read %s\n", input_path);
        return 127;
    }
    /* About one character time at 115200 baud between input bytes. */
    const avr_cycle_count_t byte_cycles = avr->frequency / 11520u;
    avr_cycle_count_t next_byte = avr->cycle + 20 * byte_cycles;
    avr_cycle_count_t last_input = 0;
    int state = cpu_Running;
    while (state != cpu_Done && state != cpu_Crashed) {
        state = avr_run(avr);
        for (int g = 0; g < gap_count; ++g) {
            if (gaps[g].offset == input_at && gaps[g].ms > 0) {
                next_byte += (avr_cycle_count_t)(gaps[g].ms * (double)avr->frequency / 1000.0);
                gaps[g].ms = 0; /* once */
            }
        }
        if (input != NULL && input_at < input_size && uart_room && avr->cycle >= next_byte) {
            avr_raise_irq(uart_in, input[input_at++]);
            last_input = avr->cycle;
            next_byte = avr->cycle + byte_cycles;
        }
        const int fed = input == NULL || input_at == input_size;
        if (interactive && fed && avr->cycle >= run_until &&
            (double)(avr->cycle - last_output) > quiet_exit &&
            (double)(avr->cycle - last_input) > quiet_exit) {
            unsigned char idle[11] = {'I', 8, 0};
            for (int b = 0; b < 8; ++b) {
                idle[3 + b] = (unsigned char)(avr->cycle >> (8 * b));
            }
            fwrite(idle, 1, sizeof idle, stdout);
            fflush(stdout);
            unsigned char head[3];
            if (read_exact(head, sizeof head) != 0) {
                break;
            }
            const size_t len = (size_t)head[1] | (size_t)head[2] << 8;
            unsigned char* data = malloc(len + 1);
            if (data == NULL || read_exact(data, len) != 0) {
                free(data);
                break;
            }
            if (head[0] == 'F') {
                unsigned char* grown = realloc(input, (size_t)input_size + len + 1);
                if (grown == NULL) {
                    free(data);
                    break;
                }
                input = grown;
                memcpy(input + input_size, data, len);
                input_size += (long)len;
                next_byte = avr->cycle + byte_cycles;
            } else if (head[0] == 'W' && len == 4) {
                const uint32_t ms = (uint32_t)data[0] | (uint32_t)data[1] << 8 |
                                    (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
                run_until = avr->cycle + (avr_cycle_count_t)ms * (avr->frequency / 1000u);
            } else {
                free(data);
                break; /* 'Q', or a record it does not know */
            }
            free(data);
            continue;
        }
        if (!interactive && quiet_exit > 0 && fed &&
            (double)(avr->cycle - last_output) > quiet_exit &&
            (double)(avr->cycle - last_input) > quiet_exit) {
            break; /* input used up, output quiet: the program is idle */
        }
        if ((double)avr->cycle > max_cycles) {
            fflush(stdout);
            fprintf(stderr, "simavr_runner: still running after %.0f cycles\n", max_cycles);
            return 124;
        }
    }
    fflush(stdout);
    free(input);
    if (eeprom_out != NULL && write_eeprom(avr, eeprom_out) != 0) {
        fprintf(stderr, "simavr_runner: cannot write the EEPROM to %s\n", eeprom_out);
        return 127;
    }
    if (state != cpu_Done && state != cpu_Crashed && access_faults == 0) {
        return 0; /* ended by --quiet-exit */
    }
    if (state == cpu_Crashed) {
        fprintf(stderr, "simavr_runner: the core crashed at PC 0x%04x\n", (unsigned)avr->pc);
        return 125;
    }
    if (access_faults != 0) {
        fprintf(stderr, "simavr_runner: %d invalid accesses or instructions\n", access_faults);
        return 126;
    }
    return avr->data[GPIOR0_DATA_ADDRESS];
}
