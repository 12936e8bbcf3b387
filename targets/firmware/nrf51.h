/* The nRF51's parts the device firmware uses (QEMU microbit models them): the
 * UART with a receive ring that its interrupt fills and the main loop drains,
 * writes to the modem by polling, TIMER0 as a free-running microsecond clock,
 * and the NVMC for the flash that keeps the record and the keys.
 *
 * The ring: the interrupt handler alone writes its head and bytes, the main
 * loop alone its tail. When the ring is full the handler masks its own
 * interrupt and leaves the bytes in the UART (which holds the line, like
 * RTS); nrf51_rx_release unmasks it once half the ring is free. No byte is
 * dropped by the ring; UART errors (overrun, framing) are counted. */
#ifndef MPARSE_FIRMWARE_NRF51_H
#define MPARSE_FIRMWARE_NRF51_H

#include <stdint.h>

#define NRF51_RING_SIZE 1024u /* a power of two: indices run free and wrap with a mask */
#define NRF51_PAGE_SIZE 1024u /* the flash's erase unit */
#define NRF51_FLASH_SIZE 0x40000u

/* The line to the modem: 115200 baud, 8N1. */
#define NRF51_UART_BAUD 115200u

void nrf51_timer_start(void);
uint32_t nrf51_now_us(void);

/* Starts reception into the ring, and transmission. */
void nrf51_uart_start(void);

/* Writes len bytes to the modem, waiting for each to leave. */
void nrf51_uart_write(const uint8_t* data, int32_t len);

/* The bytes waiting in the ring from its tail up to the ring's end or the
 * head, whichever comes first (*data set, the count returned; 0 when empty). */
uint32_t nrf51_rx_peek(const uint8_t** data);

/* Hands n bytes of nrf51_rx_peek's run back to the ring. */
void nrf51_rx_release(uint32_t n);

/* UART errors counted so far (the line lost bytes). */
unsigned nrf51_uart_errors(void);

/* Whether reception is paused with the ring full; the most bytes the ring
 * has held; how many times it paused. */
int nrf51_rx_paused(void);
unsigned nrf51_rx_high_water(void);
unsigned nrf51_rx_pauses(void);

/* Sleeps until an interrupt unless bytes wait; with a deadline, TIMER0 wakes
 * it timeout_us after since (a nrf51_now_us value) at the latest. */
void nrf51_wait(int has_deadline, uint32_t since, uint32_t timeout_us);

/* Flash through the NVMC, word-aligned. program writes whole 32-bit words
 * (len a multiple of 4), each ANDed into what the flash holds, as NOR flash
 * does; erase sets the 1 KiB page at addr to 0xFF. Both return 0, or -1 for
 * an address or length outside the flash or not aligned. */
int nrf51_flash_program(uint32_t addr, const uint8_t* data, uint32_t len);
int nrf51_flash_erase(uint32_t addr);
void nrf51_flash_read(uint32_t addr, uint8_t* out, uint32_t len);

#endif /* MPARSE_FIRMWARE_NRF51_H */
