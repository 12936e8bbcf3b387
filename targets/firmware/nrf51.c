/* The nRF51's UART, TIMER0 and NVMC for the device firmware (see nrf51.h).
 * Registers from the nRF51 reference manual: UART0 (chapter 29), TIMER0
 * (chapter 18), NVMC (chapter 6). */
#include "nrf51.h"

#include <stdatomic.h>
#include <string.h>

#define UART0_BASE 0x40002000u
#define UART_REG(offset) (*(volatile uint32_t*)(UART0_BASE + (offset)))
#define UART_STARTRX UART_REG(0x000u)
#define UART_STARTTX UART_REG(0x008u)
#define UART_EVENTS_RXDRDY UART_REG(0x108u)
#define UART_EVENTS_TXDRDY UART_REG(0x11Cu)
#define UART_EVENTS_ERROR UART_REG(0x124u)
#define UART_INTENSET UART_REG(0x304u)
#define UART_INTENCLR UART_REG(0x308u)
#define UART_ERRORSRC UART_REG(0x480u)
#define UART_ENABLE UART_REG(0x500u)
#define UART_RXD UART_REG(0x518u)
#define UART_TXD UART_REG(0x51Cu)
#define UART_BAUDRATE UART_REG(0x524u)
#define UART_INTEN_RXDRDY (1u << 2)
#define UART_INTEN_ERROR (1u << 9)
#define UART_ENABLE_ON 4u
#define UART_BAUDRATE_115200 0x01D7E000u
#define UART0_IRQ 2u
#define NVIC_ISER (*(volatile uint32_t*)0xE000E100u)

#define TIMER0_BASE 0x40008000u
#define TIMER_REG(offset) (*(volatile uint32_t*)(TIMER0_BASE + (offset)))
#define TIMER_START TIMER_REG(0x000u)
#define TIMER_CAPTURE1 TIMER_REG(0x044u)
#define TIMER_EVENTS_COMPARE0 TIMER_REG(0x140u)
#define TIMER_INTENSET TIMER_REG(0x304u)
#define TIMER_INTENCLR TIMER_REG(0x308u)
#define TIMER_MODE TIMER_REG(0x504u)
#define TIMER_BITMODE TIMER_REG(0x508u)
#define TIMER_PRESCALER TIMER_REG(0x510u)
#define TIMER_CC0 TIMER_REG(0x540u)
#define TIMER_CC1 TIMER_REG(0x544u)
#define TIMER_INTEN_COMPARE0 (1u << 16)
#define TIMER_BITMODE_32 3u
#define TIMER_PRESCALER_1MHZ 4u
#define TIMER0_IRQ 8u

#define NVMC_READY (*(volatile uint32_t*)0x4001E400u)
#define NVMC_CONFIG (*(volatile uint32_t*)0x4001E504u)
#define NVMC_ERASEPAGE (*(volatile uint32_t*)0x4001E508u)
#define NVMC_CONFIG_READ 0u
#define NVMC_CONFIG_WRITE 1u
#define NVMC_CONFIG_ERASE 2u

/* Plain loads and stores with acquire/release order (a dmb on the M0) are
 * enough; nothing here needs a read-modify-write. */
static uint8_t ring[NRF51_RING_SIZE];
/* Both indices count bytes and are not reduced to the ring's size, so head - tail is the fill
   level even across the 32-bit wrap: head 3 and tail 0xFFFFFFFF give 4 bytes waiting. Empty (0)
   and full (1024) stay distinct without a spare slot. */
static atomic_uint ring_head;
static atomic_uint ring_tail;
static unsigned ring_high_water; /* written by the handler only */
static atomic_uint rx_paused;
static unsigned rx_pauses;
static atomic_uint uart_errors;

void board_irq_2(void);
void board_irq_2(void)
{
    if (UART_EVENTS_ERROR != 0u) {
        UART_EVENTS_ERROR = 0u;
        UART_ERRORSRC = UART_ERRORSRC; /* write-one-to-clear */
        /* The handler is the counter's sole writer, so a separate load and store cannot lose an
           increment. */
        atomic_store_explicit(&uart_errors,
                              atomic_load_explicit(&uart_errors, memory_order_relaxed) + 1u,
                              memory_order_release);
    }
    while (UART_EVENTS_RXDRDY != 0u) {
        const unsigned head = atomic_load_explicit(&ring_head, memory_order_relaxed);
        const unsigned tail = atomic_load_explicit(&ring_tail, memory_order_acquire);
        /* The event stays set on this path, so the interrupt has to be masked before returning or
           the handler would be entered again without end. The byte waits in RXD until
           nrf51_rx_release unmasks. */
        if (head - tail == NRF51_RING_SIZE) {
            UART_INTENCLR = UART_INTEN_RXDRDY;
            ++rx_pauses;
            atomic_store_explicit(&rx_paused, 1u, memory_order_release);
            return;
        }
        /* Cleared before RXD is read: reading it raises the event again while
         * the UART holds more. */
        UART_EVENTS_RXDRDY = 0u;
        ring[head & (NRF51_RING_SIZE - 1u)] = (uint8_t)UART_RXD;
        /* The release store comes after the byte is in place; it pairs with the acquire load in
           nrf51_rx_peek, which therefore never counts a byte not yet written. */
        atomic_store_explicit(&ring_head, head + 1u, memory_order_release);
        if (head + 1u - tail > ring_high_water) {
            ring_high_water = head + 1u - tail;
        }
    }
}

/* TIMER0's compare interrupt only ends the main loop's wfi. */
void board_irq_8(void);
void board_irq_8(void)
{
    TIMER_EVENTS_COMPARE0 = 0u;
    /* One shot: nrf51_wait sets the enable again for each deadline, so later matches of the
       free-running count interrupt nobody. */
    TIMER_INTENCLR = TIMER_INTEN_COMPARE0;
}

void nrf51_timer_start(void)
{
    TIMER_MODE = 0u;
    TIMER_BITMODE = TIMER_BITMODE_32;
    TIMER_PRESCALER = TIMER_PRESCALER_1MHZ;
    NVIC_ISER = 1u << TIMER0_IRQ;
    TIMER_START = 1u;
}

uint32_t nrf51_now_us(void)
{
    /* Capture copies the running count into CC1, leaving CC0 to the deadline in nrf51_wait. The
       count wraps after 2^32 us (about 71 minutes), so compare times by unsigned subtraction, not
       by order. */
    TIMER_CAPTURE1 = 1u;
    return TIMER_CC1;
}

void nrf51_uart_start(void)
{
    UART_BAUDRATE = UART_BAUDRATE_115200;
    UART_ENABLE = UART_ENABLE_ON;
    UART_INTENSET = UART_INTEN_RXDRDY | UART_INTEN_ERROR;
    NVIC_ISER = 1u << UART0_IRQ;
    UART_STARTRX = 1u;
    UART_STARTTX = 1u;
}

void nrf51_uart_write(const uint8_t* data, int32_t len)
{
    for (int32_t i = 0; i < len; ++i) {
        /* Cleared before the byte is handed over; an event left from the previous byte would end
           the wait at once. */
        UART_EVENTS_TXDRDY = 0u;
        UART_TXD = data[i];
        while (UART_EVENTS_TXDRDY == 0u) {
        }
    }
}

uint32_t nrf51_rx_peek(const uint8_t** data)
{
    const unsigned head = atomic_load_explicit(&ring_head, memory_order_acquire);
    const unsigned tail = atomic_load_explicit(&ring_tail, memory_order_relaxed);
    const unsigned at = tail & (NRF51_RING_SIZE - 1u);
    const unsigned waiting = head - tail;
    *data = ring + at;
    /* A run that wraps takes two calls: with tail 1000 and head 1030 the first returns 24, and
       after releasing those the next returns 6 from the ring's start. */
    return waiting < NRF51_RING_SIZE - at ? waiting : NRF51_RING_SIZE - at;
}

void nrf51_rx_release(uint32_t n)
{
    /* n must not exceed what nrf51_rx_peek returned, or the tail would pass the head and the fill
       level would underflow. Once the new tail is stored the handler may overwrite those bytes, so
       the caller must be finished with them. */
    const unsigned tail = atomic_load_explicit(&ring_tail, memory_order_relaxed) + n;
    atomic_store_explicit(&ring_tail, tail, memory_order_release);
    const unsigned head = atomic_load_explicit(&ring_head, memory_order_acquire);
    if (atomic_load_explicit(&rx_paused, memory_order_acquire) != 0u &&
        head - tail <= NRF51_RING_SIZE / 2u) {
        /* The flag is cleared before unmasking because the handler can run right after the next
           store and pause again; clearing afterwards would erase that new pause. */
        atomic_store_explicit(&rx_paused, 0u, memory_order_relaxed);
        UART_INTENSET = UART_INTEN_RXDRDY; /* the bytes waiting in the UART raise it at once */
    }
}

unsigned nrf51_uart_errors(void)
{
    return atomic_load_explicit(&uart_errors, memory_order_acquire);
}

int nrf51_rx_paused(void) { return atomic_load_explicit(&rx_paused, memory_order_acquire) != 0u; }

unsigned nrf51_rx_high_water(void) { return ring_high_water; }

unsigned nrf51_rx_pauses(void) { return rx_pauses; }

/* Interrupts are masked around the checks so that a byte arriving between the
 * check and the wfi still wakes it (a pending interrupt ends wfi even while
 * masked). The compare fires only when the count passes CC[0], so a deadline
 * already reached is checked after arming. */
void nrf51_wait(int has_deadline, uint32_t since, uint32_t timeout_us)
{
    __asm__ volatile("cpsid i" ::: "memory");
    if (atomic_load_explicit(&ring_head, memory_order_acquire) ==
        atomic_load_explicit(&ring_tail, memory_order_relaxed)) {
        if (has_deadline) {
            /* The sum may wrap, as the timer's count does, and still names the right moment. */
            TIMER_CC0 = since + timeout_us;
            /* A match left over from an earlier count would otherwise interrupt as soon as it is
               enabled. */
            TIMER_EVENTS_COMPARE0 = 0u;
            TIMER_INTENSET = TIMER_INTEN_COMPARE0;
        }
        /* With since 100 and timeout_us 20000, a count of 20100 gives 20000 < 20000, false, and
           the sleep is skipped. */
        if (!has_deadline || nrf51_now_us() - since < timeout_us) {
            __asm__ volatile("wfi" ::: "memory");
        }
    }
    /* The handler of the interrupt that ended the sleep runs only from here on, so its bytes show
       up in the caller's next nrf51_rx_peek. */
    __asm__ volatile("cpsie i" ::: "memory");
}

static int in_flash(uint32_t addr, uint32_t len)
{
    /* Subtracting avoids addr + len, which could wrap past zero and pass. At 0x3FFFC only 4 bytes
       remain, so a len of 8 is refused. */
    return addr < NRF51_FLASH_SIZE && len <= NRF51_FLASH_SIZE - addr;
}

static void nvmc_wait(void)
{
    while (NVMC_READY == 0u) {
    }
}

int nrf51_flash_program(uint32_t addr, const uint8_t* data, uint32_t len)
{
    if (!in_flash(addr, len) || addr % 4u != 0u || len % 4u != 0u) {
        return -1;
    }
    NVMC_CONFIG = NVMC_CONFIG_WRITE;
    nvmc_wait();
    for (uint32_t i = 0; i < len; i += 4u) {
        uint32_t word;
        /* Copied bytewise because data may be unaligned, and the M0 faults on an unaligned word
           load. */
        memcpy(&word, data + i, 4u);
        *(volatile uint32_t*)(addr + i) = word;
        nvmc_wait();
    }
    /* Back to read-only, so that a stray store cannot alter the flash. */
    NVMC_CONFIG = NVMC_CONFIG_READ;
    nvmc_wait();
    return 0;
}

int nrf51_flash_erase(uint32_t addr)
{
    if (!in_flash(addr, NRF51_PAGE_SIZE) || addr % NRF51_PAGE_SIZE != 0u) {
        return -1;
    }
    NVMC_CONFIG = NVMC_CONFIG_ERASE;
    nvmc_wait();
    /* Writing the page's address starts the erase; the wait after it must finish before the mode
       changes. */
    NVMC_ERASEPAGE = addr;
    nvmc_wait();
    NVMC_CONFIG = NVMC_CONFIG_READ;
    nvmc_wait();
    return 0;
}

void nrf51_flash_read(uint32_t addr, uint8_t* out, uint32_t len)
{
    /* Flash is mapped into the address space, so reading needs no NVMC mode and no alignment. */
    memcpy(out, (const void*)(uintptr_t)addr, len);
}
