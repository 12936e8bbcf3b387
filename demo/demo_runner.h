// The demo's per-case runner and report: builds a frame, wraps it as the modem
// would, extracts it by quote and by LEN, verifies both and prints each step.
// Everything goes to standard output; nothing else is touched.
#ifndef MPARSE_DEMO_RUNNER_H
#define MPARSE_DEMO_RUNNER_H

#include <stdint.h>

// The topic every demo notification carries (35 characters).
constexpr char DEMO_TOPIC[] = "agri/valve/123456789012345/cmd/down";

// Cases started, and cases whose length-driven outcome did and did not match
// its expectation. Process-wide, zero at start-up, never reset.
extern int test_num;
extern int pass_count;
extern int fail_count;

// Prints the four lines that open the report.
void print_banner();

// Runs one case and prints its report. Counts it in pass_count when the
// length-driven outcome equals expect_new, else in fail_count; the
// quote-delimited outcome is printed beside it but never counted. A payload
// the frame builder refuses is reported on one line and counted as a failure.
void run_test(const char* name, const uint8_t* payload, int payload_len, uint8_t cmd, uint8_t flags,
              bool expect_old, bool expect_new);

// Prints the closing tally: the results line, then the failures line or
// "ALL PASSED".
void print_summary();

// The process exit status the tally calls for: 1 when any case mismatched, else 0.
int demo_exit_status();

#endif  // MPARSE_DEMO_RUNNER_H
