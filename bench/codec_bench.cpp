/*
 * Speed of the package codec against zlib, on the same 64 KiB blocks in the
 * same run: executables from /usr/bin, and blocks made to be hard for an
 * LZ77 match search (two-letter random data, short-period repeats, runs).
 *
 *   build/bin/codec_bench                       every benchmark
 *   build/bin/codec_bench --benchmark_filter=Ratios   the goals as ratios
 *
 * Goals: Compress at least half as fast as zlib level 6 on executables; no
 * block more than 10 times the median executable block's Compress time;
 * Decompress at least as fast as inflate on executables and at least 1 GB/s
 * on highly repetitive blocks.
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "package/lz77.h"

namespace {

using Block = std::vector<uint8_t>;
// Must stay a power of two: ExecutableBlocks rounds offsets with the mask BLOCK - 1.
constexpr size_t BLOCK = 65536;
// Upper bound on the sample: 96 blocks of 64 KiB make 6 MiB of input for one pass.
constexpr size_t EXECUTABLE_BLOCKS = 96;

// Up to two blocks from each ELF file of /usr/bin, in name order.
std::vector<Block> ExecutableBlocks() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/bin")) {
    // Symlinks are left out so that a program reachable under several names is not sampled once
    // for each of them.
    if (entry.is_regular_file() && !entry.is_symlink() && entry.file_size() >= 3 * BLOCK) {
      names.push_back(entry.path().string());
    }
  }
  // Directory iteration has no defined order; sorting makes the cap pick the same files on each
  // run over an unchanged folder.
  std::sort(names.begin(), names.end());
  std::vector<Block> blocks;
  for (const std::string& name : names) {
    std::ifstream in(name, std::ios::binary);
    Block bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length is tested first, so a file that could not be opened, and so read as empty, is
    // never indexed. The two bytes are the start of the ELF magic and drop scripts.
    if (bytes.size() < 3 * BLOCK || bytes[0] != 0x7f || bytes[1] != 'E') {
      continue;
    }
    // One block from just past the file's first 64 KiB and one from its middle, rounded down to a
    // block boundary. For 1,000,000 bytes the middle is 500,000, which rounds down to 7 * 65536 =
    // 458,752.
    for (size_t at : {BLOCK, (bytes.size() / 2) & ~(BLOCK - 1)}) {
      if (blocks.size() < EXECUTABLE_BLOCKS && at + BLOCK <= bytes.size()) {
        blocks.emplace_back(bytes.begin() + static_cast<long>(at),
                            bytes.begin() + static_cast<long>(at + BLOCK));
      }
    }
    if (blocks.size() >= EXECUTABLE_BLOCKS) break;
  }
  return blocks;
}

// The name is a bare pointer, so it has to be a string literal or something else that outlives the
// block.
struct HardBlock {
  const char* name;
  Block bytes;
};

// The position in this list is the argument of the two hard-block benchmarks, so a block added or
// removed here means changing their DenseRange too. The seed is fixed and the generator is shared:
// the data repeats from run to run, but a new block that draws numbers changes the random ones
// after it.
std::vector<HardBlock> HardBlocks() {
  std::mt19937 random(7);
  std::vector<HardBlock> blocks;
  // Calls byteAt once for each position in rising order, which the run-length generator below
  // needs because it keeps state between calls.
  auto make = [&](const char* name, auto byteAt) {
    Block bytes(BLOCK);
    for (size_t k = 0; k < BLOCK; ++k) bytes[k] = static_cast<uint8_t>(byteAt(k));
    blocks.push_back({name, bytes});
  };
  make("two-letter-random", [&](size_t) { return "ab"[random() % 2]; });
  make("four-letter-random", [&](size_t) { return "acgt"[random() % 4]; });
  make("abc-repeated", [](size_t k) { return "abc"[k % 3]; });
  make("ab-repeated", [](size_t k) { return "ab"[k % 2]; });
  // The comparison yields 0 or 1, so about one byte in 500 (some 131 in a block) has its lowest
  // bit flipped, which breaks off a long match.
  make("period-7-rare-changes", [&](size_t k) { return "abcdefg"[k % 7] ^ (random() % 500 == 0); });
  make("one-run", [](size_t) { return 'a'; });
  // A draw of n gives a run of n + 1 bytes: the drawing call returns the first, and n more calls
  // count left down to 0 before the next draw. Runs are thus 1 to 300 bytes, longer where
  // neighbours draw the same value.
  make("runs-of-random-length", [&, value = 0, left = 0](size_t) mutable {
    if (left-- == 0) { value = static_cast<int>(random() % 4); left = static_cast<int>(random() % 300); }
    return value;
  });
  // Records of 42 bytes: 40 that are the same in each record, then the record's number, low byte
  // first. The highest number is 65535 / 42 = 1560, so two bytes hold it and no two full records
  // are equal. Many earlier places therefore match for a long stretch, yet none for a whole
  // record.
  make("numbered-copies", [](size_t k) {
    size_t copy = k / 42, at = k % 42;
    return at < 40 ? static_cast<int>("0123456789abcdefghijklmnopqrstuvwxyzABCD"[at])
                   : static_cast<int>(at == 40 ? copy & 0xFF : copy >> 8);
  });
  // The parity of the one bits in k: positions 0 to 3 give a, b, b, a. The sequence is full of
  // repeated pieces but never has the same piece three times in a row.
  make("thue-morse", [](size_t k) { return 'a' + std::popcount(static_cast<uint64_t>(k)) % 2; });
  make("random", [&](size_t) { return random(); });
  return blocks;
}

// The first call reads the files and later ones return the same blocks, so a benchmark calls this
// ahead of its timed loop.
const std::vector<Block>& Executables() {
  static const std::vector<Block> blocks = ExecutableBlocks();
  return blocks;
}

CCompressLZ77 codec;

// The buffer is not trimmed to the coded length, so decoding must pass size. A size of 0 or less
// means there is no coded form to decode.
struct Coded {
  Block bytes;
  int32_t size;
};

std::vector<Coded> CodeAll(const std::vector<Block>& blocks) {
  std::vector<Coded> coded;
  for (const Block& block : blocks) {
    Coded c{Block(BLOCK + LZ77_OUTPUT_SLACK), 0};
    c.size = codec.Compress(block.data(), static_cast<int32_t>(block.size()), c.bytes.data());
    coded.push_back(std::move(c));
  }
  return coded;
}

std::vector<Block> DeflateAll(const std::vector<Block>& blocks) {
  std::vector<Block> coded;
  for (const Block& block : blocks) {
    // Holds the room available going in and the coded length coming out, hence the resize
    // afterwards.
    uLongf size = compressBound(BLOCK);
    Block out(size);
    compress2(out.data(), &size, block.data(), block.size(), 6);
    out.resize(size);
    coded.push_back(std::move(out));
  }
  return coded;
}

// Uses the steady clock, so a change of the system time cannot distort a measurement.
double SecondsOf(auto work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void CompressExecutables(benchmark::State& state) {
  const std::vector<Block>& exes = Executables(); // read the files before timing
  Block out(BLOCK + LZ77_OUTPUT_SLACK);
  codec.Compress(exes[0].data(), BLOCK, out.data()); // and make the search tables
  for (auto _ : state) {
    for (const Block& block : exes) {
      benchmark::DoNotOptimize(codec.Compress(block.data(), BLOCK, out.data()));
    }
  }
  // Counts unpacked bytes, as the zlib benchmark does, so the two rates compare directly whatever
  // each one's output size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Executables().size() * BLOCK));
}

void DeflateExecutables(benchmark::State& state) {
  const std::vector<Block>& exes = Executables();
  Block out(compressBound(BLOCK));
  for (auto _ : state) {
    for (const Block& block : exes) {
      // Set again for each block, because compress2 overwrites it with the coded length and the
      // next call would see too little room.
      uLongf size = out.size();
      benchmark::DoNotOptimize(compress2(out.data(), &size, block.data(), BLOCK, 6));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Executables().size() * BLOCK));
}

void DecompressExecutables(benchmark::State& state) {
  std::vector<Coded> coded = CodeAll(Executables());
  Block out(BLOCK);
  for (auto _ : state) {
    for (const Coded& c : coded) {
      if (c.size > 0) benchmark::DoNotOptimize(codec.Decompress(out.data(), BLOCK, c.bytes.data(), c.size));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * coded.size() * BLOCK));
}

void InflateExecutables(benchmark::State& state) {
  std::vector<Block> coded = DeflateAll(Executables());
  Block out(BLOCK);
  for (auto _ : state) {
    for (const Block& c : coded) {
      uLongf size = BLOCK;
      benchmark::DoNotOptimize(uncompress(out.data(), &size, c.data(), c.size()));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * coded.size() * BLOCK));
}

void CompressHardBlock(benchmark::State& state) {
  // Copied by value: the vector is a temporary, and a reference to its element would dangle after
  // this line.
  const HardBlock hard = HardBlocks()[static_cast<size_t>(state.range(0))];
  state.SetLabel(hard.name);
  Block out(BLOCK + LZ77_OUTPUT_SLACK);
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec.Compress(hard.bytes.data(), BLOCK, out.data()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOCK));
}

void DecompressHardBlock(benchmark::State& state) {
  const HardBlock hard = HardBlocks()[static_cast<size_t>(state.range(0))];
  state.SetLabel(hard.name);
  Block coded(BLOCK + LZ77_OUTPUT_SLACK);
  int32_t size = codec.Compress(hard.bytes.data(), BLOCK, coded.data());
  if (size <= 0) {
    state.SkipWithError("stored raw: nothing to decode");
    return;
  }
  Block out(BLOCK);
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec.Decompress(out.data(), BLOCK, coded.data(), size));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOCK));
}

// The goals as ratios measured together: each iteration times everything
// once, and the ratios are taken between the sums over the iterations, so a
// single preempted measurement does not decide a figure.
void Ratios(benchmark::State& state) {
  const std::vector<Block>& exes = Executables();
  const std::vector<HardBlock> hard = HardBlocks();
  std::vector<Coded> coded = CodeAll(exes);
  std::vector<Block> deflated = DeflateAll(exes);
  std::vector<Coded> hardCoded;
  // Kept in the order of hard, so index k means the same block in both lists and in the sums
  // below.
  for (const HardBlock& h : hard) hardCoded.push_back(CodeAll({h.bytes})[0]);
  // One block decodes too quickly to time well; 256 rounds make 16 MiB for each reading of the
  // clock.
  constexpr int REPETITIVE_ROUNDS = 256;
  Block out(compressBound(BLOCK) + BLOCK);
  double compress = 0, deflate = 0, decompress = 0, inflate = 0, medians = 0;
  std::vector<double> hardCompress(hard.size(), 0.0), hardDecompress(hard.size(), 0.0);
  for (auto _ : state) {
    std::vector<double> perBlock;
    for (const Block& block : exes) {
      perBlock.push_back(SecondsOf([&] { codec.Compress(block.data(), BLOCK, out.data()); }));
    }
    for (double s : perBlock) compress += s;
    // Puts the median in the middle place without a full sort. With 96 blocks that is index 48,
    // the upper of the two middle values.
    std::nth_element(perBlock.begin(), perBlock.begin() + static_cast<long>(perBlock.size() / 2), perBlock.end());
    medians += perBlock[perBlock.size() / 2];
    deflate += SecondsOf([&] {
      for (const Block& block : exes) {
        uLongf size = out.size();
        compress2(out.data(), &size, block.data(), BLOCK, 6);
      }
    });
    decompress += SecondsOf([&] {
      for (const Coded& c : coded) {
        if (c.size > 0) codec.Decompress(out.data(), BLOCK, c.bytes.data(), c.size);
      }
    });
    inflate += SecondsOf([&] {
      for (const Block& c : deflated) {
        uLongf size = BLOCK;
        uncompress(out.data(), &size, c.data(), c.size());
      }
    });
    for (size_t k = 0; k < hard.size(); ++k) {
      hardCompress[k] += SecondsOf([&] { codec.Compress(hard[k].bytes.data(), BLOCK, out.data()); });
      const Coded& c = hardCoded[k];
      hardDecompress[k] += SecondsOf([&] {
        for (int round = 0; round < REPETITIVE_ROUNDS; ++round) {
          if (c.size > 0) codec.Decompress(out.data(), BLOCK, c.bytes.data(), c.size);
        }
      });
    }
  }
  // Start values that a real measurement replaces. If no hard block counts as highly repetitive,
  // the rate stays at 1e18 and its name stays empty.
  double worstRatio = 0, repetitive = 1e18;
  std::string worstName, slowestRepetitive;
  for (size_t k = 0; k < hard.size(); ++k) {
    // Both sums cover the same iterations, so their quotient is the ratio of the averages.
    if (hardCompress[k] / medians > worstRatio) {
      worstRatio = hardCompress[k] / medians;
      worstName = hard[k].name;
    }
    // Highly repetitive: coded to under a sixteenth of the block.
    if (hardCoded[k].size > 0 && hardCoded[k].size < static_cast<int32_t>(BLOCK / 16)) {
      // Ten iterations decode 10 * 256 * 65536 = 167,772,160 bytes; if they took 0.1 s, the rate
      // is about 1.68 GB/s.
      double rate = static_cast<double>(state.iterations()) * REPETITIVE_ROUNDS * BLOCK / hardDecompress[k] / 1e9;
      if (rate < repetitive) {
        repetitive = rate;
        slowestRepetitive = hard[k].name;
      }
    }
  }
  // Time of zlib over time of the codec gives relative speed: 2 s against 4 s is 0.5, half as fast
  // and just on the goal.
  state.counters["compress_vs_deflate6"] = deflate / compress;
  state.counters["decompress_vs_inflate"] = inflate / decompress;
  state.counters["worst_block_vs_median_exe"] = worstRatio;
  state.counters["repetitive_decompress_GBps"] = repetitive;
  state.SetLabel("worst Compress: " + worstName + ", slowest repetitive Decompress: " + slowestRepetitive);
}

}  // namespace

BENCHMARK(CompressExecutables)->Unit(benchmark::kMillisecond);
BENCHMARK(DeflateExecutables)->Unit(benchmark::kMillisecond);
BENCHMARK(DecompressExecutables)->Unit(benchmark::kMillisecond);
BENCHMARK(InflateExecutables)->Unit(benchmark::kMillisecond);
// Both ends are included, so 0 to 9 covers the ten entries of HardBlocks; a larger argument would
// index past its end.
BENCHMARK(CompressHardBlock)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK(DecompressHardBlock)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);
// A fixed count, so the sums always cover ten rounds instead of a number the library picks from
// the running time.
BENCHMARK(Ratios)->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
