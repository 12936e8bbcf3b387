#!/usr/bin/env bash
# clang-tidy (with the committed .clang-tidy) and cppcheck over the project's
# own sources; any finding fails. Uses the compile databases of the test-clang and bench-clang presets.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset test-clang >/dev/null
cmake --preset bench-clang >/dev/null
# The board tests build only for the Cortex-M targets, outside these compile databases.
sources=$(git ls-files 'protocol/*.cpp' 'urc/*.cpp' 'stream/*.cpp' 'auth/*.cpp' 'uplink/*.cpp' 'device/*.cpp' 'demo/*.cpp' 'tests/*.cpp' 'fuzz/*.cpp' 'examples/*.cpp' 'host/*.cpp' 'monitor/*.cpp' 'tools/*.cpp' 'fleet/*.cpp' ':!tests/board/*')
bench_sources=$(git ls-files 'bench/*.cpp')

echo "clang-tidy:"
# shellcheck disable=SC2086
printf '%s\n' $sources | xargs -P "$(nproc)" -n 4 clang-tidy -p "$(tools/preset_build_dir test-clang)" --quiet
# shellcheck disable=SC2086
printf '%s\n' $bench_sources | xargs -P "$(nproc)" -n 2 clang-tidy -p "$(tools/preset_build_dir bench-clang)" --quiet
echo "clang-tidy: clean"

echo "cppcheck:"
cppcheck --enable=warning,style,performance,portability --std=c++17 --language=c++ \
    --inline-suppr --error-exitcode=1 --quiet \
    --suppress=missingIncludeSystem \
    -I protocol/include -I urc/include -I stream/include -I auth/include -I uplink/include \
    -I device/include -I demo -i bench/mcu -I fleet/include -I host/common/include \
    protocol/src urc/src stream/src auth/src uplink/src device/src demo fuzz bench host monitor \
    examples/receive_loop.cpp fleet tools/fleet_sim tools/modem
# The test suite with GoogleTest's macros known; cppcheck does not see the
# members that the parameterised tests read through those macros.
cppcheck --library=googletest --enable=warning,style,performance,portability --std=c++17 \
    --language=c++ --inline-suppr --error-exitcode=1 --quiet \
    --suppress=missingIncludeSystem --suppress=unusedStructMember \
    -I protocol/include -I urc/include -I stream/include -I auth/include -I uplink/include \
    -I device/include -I demo -I protocol/src -I fleet/include -I host/common/include \
    -I tools/fleet_sim \
    -i tests/board -i tests/targets -i tests/c_consumer tests
# The C programs (examples, firmware, cycle workloads, the C consumer) as C11.
cppcheck --enable=warning,style,performance,portability --std=c11 --language=c \
    --inline-suppr --error-exitcode=1 --quiet --suppress=missingIncludeSystem \
    -I protocol/include -I urc/include -I stream/include -I auth/include -I uplink/include \
    -I device/include examples/receive_loop.c firmware bench/mcu tests/targets tests/c_consumer boards/riscv-virt \
    tools/simavr_runner
echo "cppcheck: clean"
