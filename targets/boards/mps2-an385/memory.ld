/* ARM MPS2 with the AN385 image (Cortex-M3) as QEMU's `mps2-an385` models it:
   4 MiB of SSRAM at 0 for code, 4 MiB at 0x20000000 for data. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}
