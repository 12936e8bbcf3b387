/* Programs the simavr runner must report as failed, each built for the AVR
 * boards: RUNNER_FAILS_BY_STATUS returns 3 from main; otherwise the program
 * reads far outside the RAM, which simavr reports and the runner turns into a
 * failure (the program itself would end with status 0). */
#include <stdint.h>
#include <stdio.h>

int main(void)
{
#ifdef RUNNER_FAILS_BY_STATUS
    printf("reporting failure\n");
    return 3;
#else
    const volatile uint8_t* far = (const volatile uint8_t*)0xF000u;
    printf("read %u\n", (unsigned)*far);
    return 0;
#endif
}
