#!/usr/bin/env bash
# Line and branch coverage of protocol/, urc/, stream/ and auth/ reached by
# replaying the committed fuzz corpus (clang source-based coverage).
#   scripts/coverage.sh            prints the summary table
#   scripts/coverage.sh --show     also prints the annotated source of uncovered regions
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset coverage >/dev/null
cmake --build --preset coverage >/dev/null
dir=$(scripts/preset_build_dir coverage)
rm -f "$dir"/*.profraw
objects=()
for t in $(ls fuzz/corpus); do  # one corpus folder a fuzz target
    LLVM_PROFILE_FILE="$dir/$t.profraw" "$dir/fuzz/fuzz_$t" "fuzz/corpus/$t" >/dev/null
    # llvm-cov takes the first binary bare and the others behind -object.
    [ "${#objects[@]}" -eq 0 ] && objects+=("$dir/fuzz/fuzz_$t") || objects+=(-object "$dir/fuzz/fuzz_$t")
done
llvm-profdata merge -sparse "$dir"/*.profraw -o "$dir/corpus.profdata"
sources=(lib/protocol/src/protocol.cpp lib/protocol/include/mparse/protocol.h
         lib/urc/src/urc.cpp lib/urc/src/header.cpp lib/stream/src/stream.cpp lib/auth/src/auth.cpp
         lib/auth/src/sha256.cpp lib/auth/src/sha256_compress.h)
llvm-cov report -instr-profile="$dir/corpus.profdata" -show-branch-summary "${objects[@]}" "${sources[@]}"
if [ "${1:-}" = "--show" ]; then
    llvm-cov show -instr-profile="$dir/corpus.profdata" -show-branches=count \
        -show-line-counts-or-regions "${objects[@]}" "${sources[@]}"
fi
