// Constant tables out of RAM where the compiler lets them be: on AVR a const
// table is copied into RAM at start-up unless it is placed in flash and read
// with the program-memory loads. The libraries' tables (the header grammar's
// transitions, SHA-256's constants) go through these macros; elsewhere they
// are plain const data and plain reads. For the libraries' own sources.
#ifndef MPARSE_FLASH_TABLES_H
#define MPARSE_FLASH_TABLES_H

#ifdef __AVR__
#include <avr/pgmspace.h>
#define MPARSE_FLASH PROGMEM
#define MPARSE_FLASH_U8(p) pgm_read_byte(p)
#define MPARSE_FLASH_U32(p) pgm_read_dword(p)
#else
#define MPARSE_FLASH
#define MPARSE_FLASH_U8(p) (*(p))
#define MPARSE_FLASH_U32(p) (*(p))
#endif

#endif  // MPARSE_FLASH_TABLES_H
