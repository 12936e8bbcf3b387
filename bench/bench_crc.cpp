// protocol_crc16 against Boost.CRC's table-driven and bitwise CRC-16/MODBUS and
// against other bitwise formulations, over 10, 74, 300 and 4096 bytes.
#include <benchmark/benchmark.h>
#include <boost/crc.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "bench_inputs.h"
#include "crc_forms.h"

#include "mparse/protocol.h"

namespace {

using Blocks = std::vector<std::vector<std::uint8_t>>;

// One input set per length, shared by all CRC variants of that length.
const Blocks& blocks_of(std::size_t len)
{
    // Lives until the program ends. Inserting into a std::map does not move its existing elements,
    // so references returned earlier stay valid when another length is added.
    static std::map<std::size_t, Blocks> cache;
    auto found = cache.find(len);
    if (found == cache.end()) {
        // Generated only on the first request for a length, from the generator all inputs share,
        // so the bytes also depend on what was drawn before.
        found = cache.emplace(len, bench::random_blocks(len)).first;
    }
    return found->second;
}

// Times crc, any callable taking a pointer and a length, on a different block each iteration. The
// blocks are fetched before the loop, so generating them is not timed.
template <typename Crc>
void run_crc(benchmark::State& state, Crc crc)
{
    const auto len = static_cast<std::size_t>(state.range(0));
    const Blocks& blocks = blocks_of(len);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc(blocks[i].data(), len));
        // Wraps without a division: after index 511, 512 & 511 gives 0.
        i = (i + 1) & bench::kIndexMask;
    }
    bench::count_bytes(state, len);
}

void BM_crc16(benchmark::State& state)
{
    run_crc(state, [](const std::uint8_t* d, std::size_t n) {
        // The cast loses nothing at the registered lengths, the largest being 4096.
        return protocol_crc16(d, static_cast<std::uint16_t>(n));
    });
}

void BM_crc16_boost_table(benchmark::State& state)
{
    run_crc(state, [](const std::uint8_t* d, std::size_t n) {
        // Polynomial, initial value, final XOR, then reflection of input and output. The object is
        // built per call because it accumulates state and each block must start from 0xFFFF.
        boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
        crc.process_bytes(d, n);
        return crc.checksum();
    });
}

void BM_crc16_boost_basic(benchmark::State& state)
{
    run_crc(state, [](const std::uint8_t* d, std::size_t n) {
        // The same parameters, passed at run time to Boost's bit-by-bit implementation.
        boost::crc_basic<16> crc(0x8005, 0xFFFF, 0, true, true);
        crc.process_bytes(d, n);
        return crc.checksum();
    });
}

void BM_crc16_form_if_else(benchmark::State& state) { run_crc(state, bench::crc_if_else); }

void BM_crc16_form_negate_mask(benchmark::State& state) { run_crc(state, bench::crc_negate_mask); }

void BM_crc16_form_multiply(benchmark::State& state) { run_crc(state, bench::crc_multiply); }

void BM_crc16_form_select_constant(benchmark::State& state)
{
    run_crc(state, bench::crc_select_constant);
}

// Gives the variants identical lengths, so their results compare directly and they reuse the same
// cached blocks.
void crc_sizes(benchmark::internal::Benchmark* b) { b->Arg(10)->Arg(74)->Arg(300)->Arg(4096); }

}  // namespace

BENCHMARK(BM_crc16)->Apply(crc_sizes);
BENCHMARK(BM_crc16_boost_table)->Apply(crc_sizes);
BENCHMARK(BM_crc16_boost_basic)->Apply(crc_sizes);
BENCHMARK(BM_crc16_form_if_else)->Apply(crc_sizes);
BENCHMARK(BM_crc16_form_negate_mask)->Apply(crc_sizes);
BENCHMARK(BM_crc16_form_multiply)->Apply(crc_sizes);
BENCHMARK(BM_crc16_form_select_constant)->Apply(crc_sizes);
// The 298 bytes protocol_verify hashes in a 300-byte frame, for the receive path.
BENCHMARK(BM_crc16)->Arg(298);
