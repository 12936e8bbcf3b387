/* The C library functions the programs on this board use, written small:
 * byte loops, and a formatter for the conversions stdio.h lists. */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Memory and string routines built from byte loops, plus a small formatter that writes to a
   caller's buffer or the UART. printf and vsnprintf each set up a sink on their own stack and hand
   it to format, which sends its characters through emit; snprintf goes through vsnprintf. putchar
   and puts skip the sink and call board_putchar directly. Nothing is buffered or kept between
   calls, so mixed output appears in call order. */
void board_putchar(char c);

void* memchr(const void* s, int c, size_t n)
{
    const unsigned char* p = s;
    for (; n > 0; --n, ++p) {
        if (*p == (unsigned char)c) {
            return (void*)(uintptr_t)p;
        }
    }
    return NULL;
}

/* Compares as unsigned bytes, so 0x80 sorts above 0x7F, and reads nothing past the first
   difference; strstr relies on that. */
int memcmp(const void* a, const void* b, size_t n)
{
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (; n > 0; --n, ++x, ++y) {
        if (*x != *y) {
            return *x < *y ? -1 : 1;
        }
    }
    return 0;
}

void* memcpy(void* dst, const void* src, size_t n)
{
    unsigned char* d = dst;
    const unsigned char* s = src;
    while (n-- > 0) {
        *d++ = *s++;
    }
    return dst;
}

void* memmove(void* dst, const void* src, size_t n)
{
    unsigned char* d = dst;
    const unsigned char* s = src;
    if (d < s) {
        while (n-- > 0) {
            *d++ = *s++;
        }
    } else {
        /* With dst above src the copy runs from the last byte down, so overlapping source bytes
           are read before they are overwritten. */
        while (n-- > 0) {
            d[n] = s[n];
        }
    }
    return dst;
}

void* memset(void* s, int c, size_t n)
{
    unsigned char* p = s;
    while (n-- > 0) {
        *p++ = (unsigned char)c;
    }
    return s;
}

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

char* strchr(const char* s, int c)
{
    for (;; ++s) {
        /* The match is tested before the end, so searching for '\0' finds the terminator. */
        if (*s == (char)c) {
            return (char*)(uintptr_t)s;
        }
        if (*s == '\0') {
            return NULL;
        }
    }
}

size_t strcspn(const char* s, const char* reject)
{
    size_t n = 0;
    while (s[n] != '\0' && strchr(reject, s[n]) == NULL) {
        ++n;
    }
    return n;
}

char* strstr(const char* haystack, const char* needle)
{
    const size_t n = strlen(needle);
    for (; *haystack != '\0'; ++haystack) {
        /* Near the end of haystack its terminator differs from the needle's byte there, which
           stops memcmp before it reads beyond the string. */
        if (memcmp(haystack, needle, n) == 0) {
            return (char*)(uintptr_t)haystack;
        }
    }
    /* Reached with an empty needle only when haystack is empty too; the match is then its
       terminator. */
    return n == 0 ? (char*)(uintptr_t)haystack : NULL;
}

/* Where formatted bytes go: a buffer (at most size - 1 kept) or the UART. */
struct sink {
    char* buf;
    size_t size;
    /* Counts every character produced, including those that did not fit. */
    size_t len;
};

static void emit(struct sink* s, char c)
{
    if (s->buf == NULL) {
        board_putchar(c);
    } else if (s->len + 1 < s->size) {
        s->buf[s->len] = c;
    }
    ++s->len;
}

static void emit_padded(struct sink* s, const char* text, size_t n, int width, int left, char pad)
{
    int fill = width > (int)n ? width - (int)n : 0;
    while (!left && fill-- > 0) {
        emit(s, pad);
    }
    for (size_t i = 0; i < n; ++i) {
        emit(s, text[i]);
    }
    /* Right-hand fill is always spaces, since zeros after a number would change its value. */
    while (left && fill-- > 0) {
        emit(s, ' ');
    }
}

static void format(struct sink* s, const char* f, va_list ap)
{
    for (; *f != '\0'; ++f) {
        if (*f != '%') {
            emit(s, *f);
            continue;
        }
        ++f;
        int left = 0;
        char pad = ' ';
        for (; *f == '-' || *f == '0'; ++f) {
            left |= *f == '-';
            pad = *f == '0' ? '0' : pad;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9') {
            width = width * 10 + (*f++ - '0');
        }
        /* -1 means no limit, and a negative '*' argument acts the same; a bare '.' gives 0. */
        int precision = -1;
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                precision = va_arg(ap, int);
                ++f;
            } else {
                for (precision = 0; *f >= '0' && *f <= '9'; ++f) {
                    precision = precision * 10 + (*f - '0');
                }
            }
        }
        int longs = 0;
        /* z counts as one l because size_t is as wide as unsigned long on RISC-V. */
        for (; *f == 'l' || *f == 'z'; ++f) {
            ++longs;
        }
        char digits[24];
        size_t n = 0;
        if (*f == 's') {
            const char* text = va_arg(ap, const char*);
            size_t len = 0;
            /* The limit is tested before the byte is read, so text cut by a precision needs no
               terminator: "%.*s" with 3 and "abcdef" gives "abc". */
            while ((precision < 0 || (int)len < precision) && text[len] != '\0') {
                ++len;
            }
            emit_padded(s, text, len, width, left, ' ');
        } else if (*f == 'c') {
            digits[0] = (char)va_arg(ap, int);
            emit_padded(s, digits, 1, width, left, ' ');
        } else if (*f == 'd' || *f == 'i' || *f == 'u' || *f == 'x' || *f == 'X') {
            const int is_signed = *f == 'd' || *f == 'i';
            const unsigned base = (*f == 'x' || *f == 'X') ? 16u : 10u;
            const char* set = *f == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
            unsigned long long v;
            int negative = 0;
            if (is_signed) {
                long long x = longs >= 2   ? va_arg(ap, long long)
                              : longs == 1 ? va_arg(ap, long)
                                           : va_arg(ap, int);
                negative = x < 0;
                /* Negating in unsigned arithmetic also handles the most negative value, which has
                   no positive signed counterpart. */
                v = negative ? 0ull - (unsigned long long)x : (unsigned long long)x;
            } else {
                v = longs >= 2   ? va_arg(ap, unsigned long long)
                    : longs == 1 ? va_arg(ap, unsigned long)
                                 : va_arg(ap, unsigned);
            }
            char rev[24];
            size_t k = 0;
            /* Digits come out lowest first and are reversed below; the loop runs at least once, so
               0 prints as "0". A 64-bit value needs at most 20 digits, plus a sign. */
            do {
                rev[k++] = set[v % base];
                v /= base;
            } while (v != 0);
            if (negative) {
                digits[n++] = '-';
            }
            while (k > 0) {
                digits[n++] = rev[--k];
            }
            /* The sign must precede the zeros: "%05d" with -42 emits '-', then "42" padded to 4,
               giving "-0042". */
            if (negative && pad == '0') {
                emit(s, '-');
                emit_padded(s, digits + 1, n - 1, width - 1, left, pad);
            } else {
                emit_padded(s, digits, n, width, left, pad);
            }
        } else if (*f == '%') {
            emit(s, '%');
        } else if (*f == '\0') {
            /* A format ending inside a conversion stops here, before the loop's ++f could step
               past the terminator. */
            break;
        }
    }
}

int vsnprintf(char* buf, size_t size, const char* f, va_list ap)
{
    struct sink s = {buf, size, 0};
    format(&s, f, ap);
    if (buf != NULL && size > 0) {
        /* With size 4 and "abcdef", "abc" is kept, the terminator goes to index 3 and 6 is
           returned, so a result of size or more means truncation. */
        buf[s.len < size ? s.len : size - 1] = '\0';
    }
    return (int)s.len;
}

int snprintf(char* buf, size_t size, const char* f, ...)
{
    va_list ap;
    va_start(ap, f);
    const int n = vsnprintf(buf, size, f, ap);
    va_end(ap);
    return n;
}

int printf(const char* f, ...)
{
    struct sink s = {NULL, 0, 0};
    va_list ap;
    va_start(ap, f);
    format(&s, f, ap);
    va_end(ap);
    return (int)s.len;
}

int putchar(int c)
{
    board_putchar((char)c);
    return c;
}

int puts(const char* text)
{
    while (*text != '\0') {
        board_putchar(*text++);
    }
    board_putchar('\n');
    return 0;
}
