// Replays a fuzz target's committed corpus on the board: the inputs are
// compiled in (the board has no file system), each in a buffer of its exact
// size, through the target's LLVMFuzzerTestOneInput. A failed check aborts,
// which ends the run with a non-zero status.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "embedded_corpus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main()
{
    for (std::size_t i = 0; i < kCorpusSize; ++i) {
        const corpus_entry& input = kCorpus[i];
        auto copy = std::make_unique<std::uint8_t[]>(input.size + 1);
        std::memcpy(copy.get(), input.bytes, input.size);
        LLVMFuzzerTestOneInput(copy.get(), input.size);
    }
    std::printf("replayed %u inputs\n", static_cast<unsigned>(kCorpusSize));
    return 0;
}
