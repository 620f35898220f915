/*
 * MakeDelta: align, learn the shifts, keep the copies that pay, parse the
 * rest, code the body, prefix the header.
 */
#include "delta_generator.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "delta_encoder.h"
#include "delta_match_finder.h"
#include "delta_matcher.h"
#include "delta_parser.h"
#include "delta_shifts.h"
#include "package/delta_format.h"
#include "package/delta_references.h"
#include "platform/crypto.h"

namespace {

// Hashes in pieces of 1 MiB; an empty input skips the loop and gives the digest of no bytes.
bool Digest(const uint8_t* bytes, uint64_t size, uint8_t (&digest)[platform::SHA256_DIGEST_SIZE]) {
  platform::Sha256 sha;
  constexpr uint64_t PIECE = 1u << 20;
  for (uint64_t done = 0; done < size; done += PIECE) {
    sha.Update(bytes + done, static_cast<size_t>(std::min(PIECE, size - done)));
  }
  return sha.Finish(digest);
}

// Built from single bytes, so the little-endian fields read the same on any host and at any
// alignment.
uint16_t Load16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

}  // namespace

namespace {

uint64_t Load64(const uint8_t* at) { return uint64_t{Load32(at)} | uint64_t{Load32(at + 4)} << 32; }

// The file position of an ELF64 section, or -1.
int64_t ElfSectionOffset(const uint8_t* file, uint64_t size, const char* wanted) {
  if (size < 64 || std::memcmp(file, "\x7f" "ELF", 4) != 0) return -1;
  const uint64_t table = Load64(file + 0x28);
  const uint64_t entry = Load16(file + 0x3A);
  const uint64_t count = Load16(file + 0x3C);
  const uint64_t names = Load16(file + 0x3E);
  // The table is checked against the size first, so `size - table` cannot wrap. Entries of at
  // least 64 bytes keep the header fields read below inside the checked table.
  if (entry < 64 || names >= count || table > size || count * entry > size - table) return -1;
  const uint64_t namesAt = Load64(file + table + names * entry + 24);
  // The terminating zero is compared too, so a longer name that merely begins with the wanted one
  // does not match.
  const size_t wantedSize = std::strlen(wanted) + 1;
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t* header = file + table + k * entry;
    const uint64_t name = namesAt + Load32(header);
    if (name < size && size - name >= wantedSize && std::memcmp(file + name, wanted, wantedSize) == 0) {
      const uint64_t offset = Load64(header + 24);
      return offset <= DELTA_MAX_FILE_SIZE ? static_cast<int64_t>(offset) : -1;
    }
  }
  return -1;
}

// For a PE: the file position minus the image-relative address of its code
// section, which turns an image-relative address of code into a file
// position; false when it has none.
bool PeCodeBase(const uint8_t* file, uint64_t size, int64_t& base) {
  if (size < 64 || file[0] != 'M' || file[1] != 'Z') return false;
  // Held in 64 bits, so adding header sizes to a large 32-bit offset cannot wrap past the bounds
  // checks.
  const uint64_t pe = Load32(file + 60);
  if (pe + 24 > size || std::memcmp(file + pe, "PE\0\0", 4) != 0) return false;
  const uint64_t count = Load16(file + pe + 6);
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header, whose size is read from the file.
  const uint64_t sections = pe + 24 + Load16(file + pe + 20);
  for (uint64_t k = 0; k < count && sections + 40 * (k + 1) <= size; ++k) {
    const uint8_t* header = file + sections + 40 * k;
    // Six bytes take in the zero after the name, so .textbss is not mistaken for it.
    if (std::memcmp(header, ".text", 6) == 0) {
      // Often negative: a section at file offset 0x400 and address 0x1000 gives -0xC00, which
      // turns address 0x1234 into position 0x634.
      base = int64_t{Load32(header + 20)} - int64_t{Load32(header + 12)};
      return true;
    }
  }
  return false;
}

}  // namespace

// Both files must give a base in the same way: if either lacks the ELF section, both are tried as
// PE, so a mixed pair fails. The outputs are written on success alone.
bool OffsetBasesOf(const uint8_t* old, uint64_t oldSize, const uint8_t* neu, uint64_t newSize,
                   int32_t& oldBase, int32_t& newBase) {
  int64_t oldAt = ElfSectionOffset(old, oldSize, ".eh_frame_hdr");
  int64_t newAt = ElfSectionOffset(neu, newSize, ".eh_frame_hdr");
  if ((oldAt < 0 || newAt < 0) && (!PeCodeBase(old, oldSize, oldAt) || !PeCodeBase(neu, newSize, newAt))) {
    return false;
  }
  // The body carries each base as 32 bits.
  if (oldAt < INT32_MIN || oldAt > INT32_MAX || newAt < INT32_MIN || newAt > INT32_MAX) return false;
  oldBase = static_cast<int32_t>(oldAt);
  newBase = static_cast<int32_t>(newAt);
  return true;
}

// Returns 0 for whatever is not a PE32+ image, so addresses are then taken as they stand.
uint64_t ImageBaseOf(const uint8_t* executable, uint64_t size) {
  constexpr uint16_t PE32_PLUS = 0x20B;
  if (size < 64 || executable[0] != 'M' || executable[1] != 'Z') return 0;  // ELF: addresses from 0
  const uint64_t optional = uint64_t{Load32(executable + 60)} + 24;
  if (optional + 32 > size || Load16(executable + optional) != PE32_PLUS) return 0;
  return uint64_t{Load32(executable + optional + 24)} | uint64_t{Load32(executable + optional + 28)} << 32;
}

uint8_t ReferenceKindsFor(const uint8_t* executable, uint64_t size) {
  constexpr uint16_t ELF_X86_64 = 62;
  constexpr uint16_t PE_AMD64 = 0x8664;
  constexpr uint16_t PE_I386 = 0x014C;
  constexpr uint8_t ELF_64_BIT = 2;
  if (size >= 20 && std::memcmp(executable, "\x7f" "ELF", 4) == 0) {
    // The size check above covers this read of the machine field, bytes 18 and 19.
    return executable[4] == ELF_64_BIT && Load16(executable + 18) == ELF_X86_64 ? REFERENCE_ALL : 0;
  }
  if (size >= 64 && executable[0] == 'M' && executable[1] == 'Z') {
    const uint32_t pe = Load32(executable + 60);
    if (uint64_t{pe} + 6 > size || std::memcmp(executable + pe, "PE\0\0", 4) != 0) return 0;
    const uint16_t machine = Load16(executable + pe + 4);
    if (machine == PE_AMD64) return REFERENCE_ALL;
    // In 32-bit code ModRM 00 xxx 101 holds an absolute address, no
    // displacement, and addresses are 4 bytes: calls and jumps only.
    if (machine == PE_I386) return REFERENCE_BRANCHES | REFERENCE_CONDITIONAL | REFERENCE_BASE_RELATIVE;
  }
  return 0;
}

namespace {

// The new file is parsed in stretches of about this many bytes, side by
// side: each starts with fresh statistics, which costs a little at its
// start, and a stretch's items are kept only until they are coded.
constexpr uint64_t STRETCH_SIZE = uint64_t{4} << 20;

// With ByFormat the old file alone decides the kinds. The commands must be those that align these
// two files, as the shift tables are learned from them.
ReferencePlan PlanReferences(const DeltaSource& old, const DeltaSource& neu, ReferenceChoice references,
                             const std::vector<DeltaCommand>& commands) {
  ReferencePlan plan;
  plan.kinds = references == ReferenceChoice::All    ? REFERENCE_ALL
               : references == ReferenceChoice::None ? 0
                                                     : ReferenceKindsFor(old.bytes, old.size);
  if (plan.kinds & (REFERENCE_CODE | REFERENCE_SELF_RELATIVE | REFERENCE_BASE_RELATIVE)) {
    plan.codeShifts = BuildCodeShiftTable(old.bytes, old.size, neu.bytes, neu.size, commands,
                                          plan.kinds & REFERENCE_CODE);
  }
  if ((plan.kinds & REFERENCE_BASE_RELATIVE) &&
      !OffsetBasesOf(old.bytes, old.size, neu.bytes, neu.size, plan.oldOffsetBase, plan.newOffsetBase)) {
    // Without both bases the kind is dropped here, before the predictor and the encoder read the
    // kinds, so neither uses the bases.
    plan.kinds &= static_cast<uint8_t>(~REFERENCE_BASE_RELATIVE);
  }
  if (plan.kinds & REFERENCE_ADDRESSES) {
    plan.addressBase = ImageBaseOf(old.bytes, old.size);
    plan.addressShifts = BuildAddressShiftTable(old.bytes, old.size, neu.bytes, commands, plan.addressBase);
  }
  return plan;
}

// Copies shorter than this are left to the parser's matches.
constexpr uint64_t LEAST_COPY = 64;

// Each command covers its copy and then its extra bytes in the new file, so newAt advances for
// short copies too. Copies of 100, 30 and 200 bytes with 20, 5 and 0 extra bytes give offers at 0
// and 155; the 30-byte one is left out.
std::vector<CopyChoice> CopiesOffered(const std::vector<DeltaCommand>& commands) {
  std::vector<CopyChoice> copies;
  uint64_t newAt = 0;
  for (const DeltaCommand& command : commands) {
    if (command.copyLength >= LEAST_COPY) copies.push_back({newAt, command.copyLength, command.oldStart});
    newAt += command.copyLength + command.extraLength;
  }
  return copies;
}

struct Stretch {
  uint64_t begin;
  uint64_t end;
  std::vector<CopyChoice> copies;  // those inside it
};

// Stretches of about STRETCH_SIZE, each ending where no copy runs on.
std::vector<Stretch> StretchesOf(uint64_t newSize, const std::vector<CopyChoice>& copies) {
  std::vector<Stretch> stretches;
  size_t copy = 0;
  // The index `copy` runs on across stretches, so each copy lands in one stretch. This relies on
  // copies sorted by newStart; an empty new file gives no stretches.
  for (uint64_t begin = 0; begin < newSize;) {
    uint64_t end = std::min(newSize, begin + STRETCH_SIZE);
    Stretch stretch{begin, end, {}};
    for (; copy < copies.size() && copies[copy].newStart < end; ++copy) {
      stretch.copies.push_back(copies[copy]);
      // Moving the end lets the loop also take copies that begin in the added part. A copy from 3
      // MiB to 5 MiB stretches the first stretch from 4 to 5 MiB, and the next begins there.
      end = std::max(end, copies[copy].newStart + copies[copy].length);
    }
    stretch.end = end;
    stretches.push_back(std::move(stretch));
    begin = end;
  }
  return stretches;
}

// Parses the stretches on every thread and codes each, in order, as soon
// as it and those before it are parsed.
void ParseAndCode(const MatchSources& sources, const ReferencePlan& plan, std::vector<Stretch>& stretches,
                  BodyEncoder& encoder) {
  std::vector<std::vector<ParsedItem>> parsed(stretches.size());
  // Written only under the lock: vector<bool> packs its flags into shared words, so unlocked
  // writes to different flags would race.
  std::vector<bool> ready(stretches.size(), false);
  std::mutex lock;
  std::condition_variable done;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  // hardware_concurrency may return 0, and with no worker the wait below would never end.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // The atomic increment hands each stretch to one worker, and the parse itself runs outside
      // the lock.
      for (size_t k = next++; k < stretches.size(); k = next++) {
        std::vector<ParsedItem> items = ParseStretch(sources, plan, stretches[k].begin, stretches[k].end, stretches[k].copies);
        std::lock_guard<std::mutex> guard(lock);
        parsed[k] = std::move(items);
        ready[k] = true;
        done.notify_all();
      }
    });
  }
  for (size_t k = 0; k < stretches.size(); ++k) {
    std::unique_lock<std::mutex> guard(lock);
    // Stretches may be parsed in any order but are coded by index, since the encoder's state
    // carries over from one to the next.
    done.wait(guard, [&] { return ready[k]; });
    // Moved out so that the items are freed at the end of this round.
    std::vector<ParsedItem> items = std::move(parsed[k]);
    // Released before the coding, so workers can hand in stretches meanwhile.
    guard.unlock();
    encoder.Code(items);
  }
  // The workers use this function's locals by reference, so they must end before it returns.
  for (std::thread& worker : workers) worker.join();
}

}  // namespace

// The two sources' bytes are used in place and must stay unchanged until it returns. Each failure
// returns before the header is stored, so `delta` is then empty.
bool MakeDelta(const DeltaSource& old, const DeltaSource& neu, ReferenceChoice references,
               std::vector<uint8_t>& delta) {
  delta.clear();
  if (old.size > DELTA_MAX_FILE_SIZE || neu.size > DELTA_MAX_FILE_SIZE) return false;
  DeltaHeader header;
  header.fromVersion = old.version;
  header.toVersion = neu.version;
  header.oldSize = old.size;
  header.newSize = neu.size;
  if (!Digest(old.bytes, old.size, header.oldSha256) || !Digest(neu.bytes, neu.size, header.newSha256)) {
    return false;
  }
  const SuffixSearch search(old.bytes, static_cast<int64_t>(old.size));
  std::vector<CopyChoice> copies;
  ReferencePlan plan;
  {
    // The inner scope frees the commands before the parse; the plan and the copies are all that is
    // kept of them.
    const std::vector<DeltaCommand> commands = AlignFiles(search, old.bytes, old.size, neu.bytes, neu.size);
    plan = PlanReferences(old, neu, references, commands);
    copies = CopiesOffered(commands);
  }
  const NewChains chains(neu.bytes, neu.size);
  const MatchSources sources{old.bytes, old.size, neu.bytes, neu.size, &search, &chains};
  std::vector<Stretch> stretches = StretchesOf(neu.size, copies);
  // The stretches hold their own copies of these entries, so the list can give up its memory
  // before the parse.
  copies.clear();
  copies.shrink_to_fit();

  uint8_t headerBytes[DELTA_HEADER_SIZE];
  SerializeDeltaHeader(header, headerBytes);
  // The header must be in place before the encoder is built, because its constructor already
  // writes to `delta`; assigning later would wipe out the predictions.
  delta.assign(headerBytes, headerBytes + DELTA_HEADER_SIZE);
  BodyEncoder encoder(old.bytes, old.size, neu.bytes, plan, delta);
  ParseAndCode(sources, plan, stretches, encoder);
  encoder.Finish();
  return true;
}
