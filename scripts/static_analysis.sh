#!/usr/bin/env bash
# clang-tidy (with the committed .clang-tidy) and cppcheck over the project's
# own sources; any finding fails. Uses the compile databases of the test-clang and bench-clang presets.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset test-clang >/dev/null
cmake --preset bench-clang >/dev/null
# The board tests build only for the Cortex-M targets, outside these compile databases.
sources=$(git ls-files 'lib/*.cpp' 'host/*.cpp' 'demo/*.cpp' 'tests/*.cpp' 'fuzz/*.cpp' 'examples/*.cpp' ':!tests/board/*')
bench_sources=$(git ls-files 'bench/*.cpp')

echo "clang-tidy:"
# shellcheck disable=SC2086
printf '%s\n' $sources | xargs -P "$(nproc)" -n 4 clang-tidy -p "$(scripts/preset_build_dir test-clang)" --quiet
# shellcheck disable=SC2086
printf '%s\n' $bench_sources | xargs -P "$(nproc)" -n 2 clang-tidy -p "$(scripts/preset_build_dir bench-clang)" --quiet
echo "clang-tidy: clean"

echo "cppcheck:"
cppcheck --enable=warning,style,performance,portability --std=c++17 --language=c++ \
    --inline-suppr --error-exitcode=1 --quiet \
    --suppress=missingIncludeSystem \
    -I lib/protocol/include -I lib/urc/include -I lib/stream/include -I lib/auth/include -I lib/uplink/include \
    -I lib/device/include -I demo -i bench/mcu -I host/fleet/include -I host/common/include \
    lib/protocol/src lib/urc/src lib/stream/src lib/auth/src lib/uplink/src lib/device/src demo fuzz bench host/common host/monitor host/fleet host/fleet_sim host/modem \
    examples/receive_loop.cpp
# The test suite with GoogleTest's macros known; cppcheck does not see the
# members that the parameterised tests read through those macros.
cppcheck --library=googletest --enable=warning,style,performance,portability --std=c++17 \
    --language=c++ --inline-suppr --error-exitcode=1 --quiet \
    --suppress=missingIncludeSystem --suppress=unusedStructMember \
    -I lib/protocol/include -I lib/urc/include -I lib/stream/include -I lib/auth/include -I lib/uplink/include \
    -I lib/device/include -I demo -I lib/protocol/src -I host/fleet/include -I host/common/include \
    -I host/fleet_sim \
    -i tests/board -i tests/targets -i tests/c_consumer tests
# The C programs (examples, firmware, cycle workloads, the C consumer) as C11.
cppcheck --enable=warning,style,performance,portability --std=c11 --language=c \
    --inline-suppr --error-exitcode=1 --quiet --suppress=missingIncludeSystem \
    -I lib/protocol/include -I lib/urc/include -I lib/stream/include -I lib/auth/include -I lib/uplink/include \
    -I lib/device/include examples/receive_loop.c firmware bench/mcu tests/targets tests/c_consumer targets/boards/riscv-virt \
    targets/simavr_runner
echo "cppcheck: clean"
