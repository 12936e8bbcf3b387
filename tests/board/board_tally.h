// The board tests' tally: each check counted, a failure printed with its
// detail; the program's status says whether any failed. Plain C++ with
// printf, for the boards' semihosting output.
#ifndef MPARSE_TESTS_BOARD_TALLY_H
#define MPARSE_TESTS_BOARD_TALLY_H

#include <cstdio>

namespace board {

struct Tally {
    int passed = 0;
    int failed = 0;

    void expect(bool ok, const char* what, unsigned detail)
    {
        if (ok) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAILED: %s (%u)\n", what, detail);
        }
    }

    // Prints "<what>: N passed, N failed" and returns the exit status.
    int finish(const char* what) const
    {
        std::printf("%s: %d passed, %d failed\n", what, passed, failed);
        return failed == 0 ? 0 : 1;
    }
};

}  // namespace board

#endif  // MPARSE_TESTS_BOARD_TALLY_H
