/* The AVR boards under simavr: standard output through USART0, and an end the
 * runner (targets/simavr_runner) can read. Start-up is avr-libc's. */
#include <avr/io.h>
#include <stdio.h>

static int board_putchar(char c, FILE* stream)
{
    (void)stream;
    while ((UCSR0A & (1 << UDRE0)) == 0) {
    }
    UDR0 = (uint8_t)c;
    return 0;
}

static FILE board_uart = FDEV_SETUP_STREAM(board_putchar, NULL, _FDEV_SETUP_WRITE);

/* Before main: USART0 at 115200 8N1, standard output on it. */
static void board_init(void) __attribute__((constructor, used));
static void board_init(void)
{
    UBRR0H = 0;
    UBRR0L = 8; /* 115200 baud at 16 MHz */
    UCSR0B = (uint8_t)((1 << TXEN0) | (1 << RXEN0));
    UCSR0C = (uint8_t)((1 << UCSZ01) | (1 << UCSZ00));
    stdout = &board_uart;
}

/* After main returns and exit() has run: main's status (r24) into GPIOR0 for
 * the runner, then `cli; sleep`, which stops the simulated core. */
__attribute__((naked, used, section(".fini1"))) static void board_stop(void)
{
    __asm__ volatile("out %[gpior0], r24\n\tcli\n\tsleep\n" ::[gpior0] "I"(_SFR_IO_ADDR(GPIOR0)));
}

/* Reading one byte of USART0, for programs that take input (blocking). */
int board_getchar(void);
int board_getchar(void)
{
    while ((UCSR0A & (1 << RXC0)) == 0) {
    }
    return UDR0;
}
