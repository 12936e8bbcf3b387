/* QEMU's RISC-V virt machine: output through its NS16550 UART, the end of the
 * program through the test finisher (QEMU exits with main's status). */
#include <stdint.h>

#define UART0 ((volatile uint8_t*)0x10000000u)
#define UART_LSR_THRE 0x20u
#define TEST_FINISHER ((volatile uint32_t*)0x00100000u)
#define FINISHER_PASS 0x5555u
#define FINISHER_FAIL 0x3333u

void board_putchar(char c);
void board_putchar(char c)
{
    while ((UART0[5] & UART_LSR_THRE) == 0u) {
    }
    UART0[0] = (uint8_t)c;
}

int main(void);
void board_start(void);
void board_exit(int status) __attribute__((noreturn));

/* Called by _start with the stack set and .bss cleared: runs the static
 * constructors, main, and ends the run with its status. */
void board_start(void)
{
    extern void (*__init_array_start[])(void);
    extern void (*__init_array_end[])(void);
    for (void (**f)(void) = __init_array_start; f != __init_array_end; ++f) {
        (*f)();
    }
    board_exit(main());
}

void board_exit(int status)
{
    *TEST_FINISHER = status == 0 ? FINISHER_PASS : ((uint32_t)status << 16) | FINISHER_FAIL;
    for (;;) {
    }
}
