/* Minimal start-up for the Cortex-M demo boards under QEMU: the vector table,
   a reset handler that prepares RAM and runs main, and one handler for every
   fault that reports it and ends the run with a non-zero status. Output and
   the exit status go through Arm semihosting (newlib's librdimon). Written in
   C, where calling main is allowed. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Symbols of the linker script. */
extern uint32_t __data_load__;
extern uint32_t __data_start__;
extern uint32_t __data_end__;
extern uint32_t __bss_start__;
extern uint32_t __bss_end__;
/* The top of RAM; declared as a function only so that it fits the vector
   table's type without a cast between object and function pointers. */
extern void __stack_top__(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

int main(void);
void initialise_monitor_handles(void); /* librdimon: opens stdin, stdout and stderr */

void Reset_Handler(void);
void Fault_Handler(void);
void report_fault(const uint32_t* frame);

/* Semihosting operations: SYS_WRITE0 prints a NUL-terminated string, SYS_EXIT
   ends the session; ADP_Stopped_RunTimeError makes QEMU exit with status 1. */
#define SYS_WRITE0 0x04u
#define SYS_EXIT 0x18u
#define ADP_STOPPED_RUN_TIME_ERROR 0x20023u

static uint32_t semihost(uint32_t op, uintptr_t arg)
{
    register uint32_t r0 __asm__("r0") = op;
    register uintptr_t r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static void write_hex(char* out, uint32_t value)
{
    for (int i = 7; i >= 0; --i) {
        out[i] = "0123456789ABCDEF"[value & 0xFu];
        value >>= 4;
    }
}

void Reset_Handler(void)
{
    memcpy(&__data_start__, &__data_load__,
           (size_t)((char*)&__data_end__ - (char*)&__data_start__));
    memset(&__bss_start__, 0, (size_t)((char*)&__bss_end__ - (char*)&__bss_start__));
    for (void (**ctor)(void) = __init_array_start; ctor != __init_array_end; ++ctor) {
        (*ctor)();
    }
    initialise_monitor_handles();
    exit(main());
}

/* Reports the fault and stops: which exception, and the PC stacked for the
   faulting instruction. frame is the exception frame (r0-r3, r12, lr, pc, xpsr). */
__attribute__((used, noreturn)) void report_fault(const uint32_t* frame)
{
    static char message[] = "FAULT: exception ######## at pc ########\n";
    uint32_t ipsr = 0;
    __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
    write_hex(message + 17, ipsr);
    write_hex(message + 32, frame[6]);
    semihost(SYS_WRITE0, (uintptr_t)message);
    semihost(SYS_EXIT, ADP_STOPPED_RUN_TIME_ERROR);
    for (;;) {
    }
}

/* Every fault (HardFault on the Cortex-M0; also MemManage, BusFault and
   UsageFault on the M3) lands here. Naked, so that MSP still points at the
   exception frame when it is handed on. */
__attribute__((naked)) void Fault_Handler(void)
{
    __asm__ volatile(
        "mrs r0, msp\n"
        "b report_fault\n");
}

typedef void (*vector_t)(void);

/* The 32 external interrupts: a program that uses one defines board_irq_N
   (for example board_irq_2, the nRF51's UART0); the others count as faults. */
#define BOARD_IRQ(n) void board_irq_##n(void) __attribute__((weak, alias("Fault_Handler")))
BOARD_IRQ(0);
BOARD_IRQ(1);
BOARD_IRQ(2);
BOARD_IRQ(3);
BOARD_IRQ(4);
BOARD_IRQ(5);
BOARD_IRQ(6);
BOARD_IRQ(7);
BOARD_IRQ(8);
BOARD_IRQ(9);
BOARD_IRQ(10);
BOARD_IRQ(11);
BOARD_IRQ(12);
BOARD_IRQ(13);
BOARD_IRQ(14);
BOARD_IRQ(15);
BOARD_IRQ(16);
BOARD_IRQ(17);
BOARD_IRQ(18);
BOARD_IRQ(19);
BOARD_IRQ(20);
BOARD_IRQ(21);
BOARD_IRQ(22);
BOARD_IRQ(23);
BOARD_IRQ(24);
BOARD_IRQ(25);
BOARD_IRQ(26);
BOARD_IRQ(27);
BOARD_IRQ(28);
BOARD_IRQ(29);
BOARD_IRQ(30);
BOARD_IRQ(31);

/* Initial stack pointer, the handlers of exceptions 1 to 15, then those of
       the external interrupts. */
__attribute__((section(".isr_vector"), used)) const vector_t vector_table[16 + 32] = {
    __stack_top__,
    Reset_Handler,
    Fault_Handler, /* NMI */
    Fault_Handler, /* HardFault */
    Fault_Handler, /* MemManage (M3) */
    Fault_Handler, /* BusFault (M3) */
    Fault_Handler, /* UsageFault (M3) */
    0,
    0,
    0,
    0,
    Fault_Handler, /* SVCall */
    Fault_Handler, /* DebugMonitor (M3) */
    0,
    Fault_Handler, /* PendSV */
    Fault_Handler, /* SysTick */
    board_irq_0,
    board_irq_1,
    board_irq_2,
    board_irq_3,
    board_irq_4,
    board_irq_5,
    board_irq_6,
    board_irq_7,
    board_irq_8,
    board_irq_9,
    board_irq_10,
    board_irq_11,
    board_irq_12,
    board_irq_13,
    board_irq_14,
    board_irq_15,
    board_irq_16,
    board_irq_17,
    board_irq_18,
    board_irq_19,
    board_irq_20,
    board_irq_21,
    board_irq_22,
    board_irq_23,
    board_irq_24,
    board_irq_25,
    board_irq_26,
    board_irq_27,
    board_irq_28,
    board_irq_29,
    board_irq_30,
    board_irq_31,
};
