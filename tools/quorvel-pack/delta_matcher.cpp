/*
 * The alignment: longest matches from the old file's suffix array, and
 * bsdiff's scan that turns them into approximate copies.
 */
#include "delta_matcher.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

// A new exact match replaces the current alignment only when it is longer
// than what the alignment already gets right by more than this.
constexpr int64_t BETTER_BY = 8;
// The least new bytes aligned by a thread of their own.
constexpr uint64_t LEAST_STRETCH = 8u << 20;

// Aligns the new bytes from `newStart` to `newEnd` on their own.
class Aligner {
public:
  Aligner(const SuffixSearch& search, const uint8_t* old, int64_t oldSize, const uint8_t* neu,
          int64_t newStart, int64_t newEnd)
      : old_(old), oldSize_(oldSize), new_(neu), newSize_(newEnd), search_(search),
        lastScan_(newStart) {}

  std::vector<DeltaCommand> Run();

private:
  bool Agree(int64_t newAt, int64_t oldAt) const {
    return oldAt >= 0 && oldAt < oldSize_ && old_[oldAt] == new_[newAt];
  }
  int64_t ForwardExtension(int64_t until) const;
  int64_t BackwardExtension(int64_t scan, int64_t position) const;
  void Emit(int64_t scan, int64_t position);

  const uint8_t* old_;
  int64_t oldSize_;
  const uint8_t* new_;
  int64_t newSize_;  // the end of the stretch aligned
  const SuffixSearch& search_;
  std::vector<DeltaCommand> commands_;
  int64_t lastScan_;        // where the current copy starts in the new file
  int64_t lastPosition_ = 0;// ... and in the old file
  int64_t lastOffset_ = 0;  // old - new position of the current alignment
};

// How far the current copy reaches past lastScan_: the length with the most
// agreeing bytes beyond half of it.
int64_t Aligner::ForwardExtension(int64_t until) const {
  int64_t agreeing = 0;
  int64_t best = 0;
  int64_t bestLength = 0;
  for (int64_t k = 0; lastScan_ + k < until && lastPosition_ + k < oldSize_;) {
    if (old_[lastPosition_ + k] == new_[lastScan_ + k]) ++agreeing;
    ++k;
    if (agreeing * 2 - k > best * 2 - bestLength) {
      best = agreeing;
      bestLength = k;
    }
  }
  return bestLength;
}

// How far the next copy reaches back from `scan` (old `position`).
int64_t Aligner::BackwardExtension(int64_t scan, int64_t position) const {
  if (scan >= newSize_) return 0;
  int64_t agreeing = 0;
  int64_t best = 0;
  int64_t bestLength = 0;
  for (int64_t k = 1; scan >= lastScan_ + k && position >= k; ++k) {
    if (old_[position - k] == new_[scan - k]) ++agreeing;
    if (agreeing * 2 - k > best * 2 - bestLength) {
      best = agreeing;
      bestLength = k;
    }
  }
  return bestLength;
}

// Closes the current copy before the match at new `scan` (old `position`):
// the copy, then new bytes up to where the next copy's backward extension
// starts; where the two extensions overlap, the split that agrees best.
void Aligner::Emit(int64_t scan, int64_t position) {
  int64_t forward = ForwardExtension(scan);
  int64_t backward = BackwardExtension(scan, position);
  if (lastScan_ + forward > scan - backward) {
    const int64_t overlap = (lastScan_ + forward) - (scan - backward);
    int64_t score = 0;
    int64_t best = 0;
    int64_t split = 0;
    for (int64_t k = 0; k < overlap; ++k) {
      if (new_[lastScan_ + forward - overlap + k] == old_[lastPosition_ + forward - overlap + k]) ++score;
      if (new_[scan - backward + k] == old_[position - backward + k]) --score;
      if (score > best) {
        best = score;
        split = k + 1;
      }
    }
    forward += split - overlap;
    backward -= split;
  }
  DeltaCommand command;
  command.copyLength = static_cast<uint64_t>(forward);
  command.oldStart = static_cast<uint64_t>(forward > 0 ? lastPosition_ : 0);
  command.extraLength = static_cast<uint64_t>((scan - backward) - (lastScan_ + forward));
  commands_.push_back(command);
  lastScan_ = scan - backward;
  lastPosition_ = position - backward;
  lastOffset_ = position - scan;
}

std::vector<DeltaCommand> Aligner::Run() {
  int64_t scan = lastScan_;
  int64_t length = 0;
  int64_t position = 0;
  while (scan < newSize_) {
    int64_t oldScore = 0;  // bytes the current alignment gets right over the match
    scan += length;
    int64_t scored = scan;
    for (; scan < newSize_; ++scan) {
      length = search_.Longest(new_ + scan, newSize_ - scan, position);
      for (; scored < scan + length; ++scored) {
        if (Agree(scored, scored + lastOffset_)) ++oldScore;
      }
      if ((length == oldScore && length != 0) || length > oldScore + BETTER_BY) break;
      if (Agree(scan, scan + lastOffset_)) --oldScore;
    }
    if (length != oldScore || scan == newSize_) Emit(scan, position);
  }
  return commands_;
}

}  // namespace

std::vector<DeltaCommand> AlignFiles(const SuffixSearch& search, const uint8_t* old, uint64_t oldSize,
                                     const uint8_t* neu, uint64_t newSize) {
  // Stretches of the new file are aligned side by side, each from a fresh
  // alignment: what a stretch's start costs is a command or two.
  const uint64_t stretches = std::clamp<uint64_t>(newSize / LEAST_STRETCH, 1, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::vector<DeltaCommand>> parts(stretches);
  std::vector<std::thread> workers;
  for (uint64_t k = 0; k < stretches; ++k) {
    workers.emplace_back([&, k] {
      const int64_t start = static_cast<int64_t>(newSize * k / stretches);
      const int64_t end = static_cast<int64_t>(newSize * (k + 1) / stretches);
      Aligner aligner(search, old, static_cast<int64_t>(oldSize), neu, start, end);
      parts[k] = aligner.Run();
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::vector<DeltaCommand> commands;
  for (const std::vector<DeltaCommand>& part : parts) commands.insert(commands.end(), part.begin(), part.end());
  return commands;
}
