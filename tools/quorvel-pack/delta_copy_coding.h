/*
 * How a copy's differences are coded, written once for the encoder's bits
 * and the parser's prices and adaptation: the first run of zero
 * differences, then for each chunk its choice of predictions and the
 * difference after each one that falls inside it (the decoder's order,
 * package/delta_decoder.cpp).
 */
#pragma once

#include <algorithm>
#include <cstdint>

#include "delta_copy_predictor.h"
#include "package/delta_models.h"
#include "package/delta_references.h"

// What one copy's differences leave as the contexts of the next copy's.
struct CopyContext {
  uint8_t lastDifference = 0;
  uint8_t lastChoice = 0;
  uint32_t lastRunLength = 0;
};

template <class Coder>
void CodeDifferences(Coder& coder, CopyModels& models, CopyContext& context, const CopyDifferences& copy,
                     uint64_t length, bool predicts) {
  size_t next = 0;            // the next difference to code
  uint64_t current = length;  // where the difference coded last lies
  auto codeNext = [&](uint64_t from) {
    if (length - from == 0) {
      current = length;
      return;
    }
    if (next < copy.at.size()) {
      const uint64_t run = copy.at[next] - from;
      models.zeroRun[context.lastRunLength].Code(coder, run);
      context.lastRunLength = BitLength(run);
      models.difference[run == 0][context.lastDifference].Code(coder, copy.values[next]);
      context.lastDifference = copy.values[next];
      current = copy.at[next];
      ++next;
    } else {
      models.zeroRun[context.lastRunLength].Code(coder, length - from);
      context.lastRunLength = BitLength(length - from);
      current = length;
    }
  };
  codeNext(0);
  size_t chunk = 0;
  for (uint64_t done = 0; done < length; done += DELTA_PREDICTION_CHUNK, ++chunk) {
    const uint64_t chunkEnd = std::min<uint64_t>(length, done + DELTA_PREDICTION_CHUNK);
    if (predicts) {
      models.chunkChoice[context.lastChoice].Code(coder, copy.choices[chunk]);
      context.lastChoice = copy.choices[chunk];
    }
    while (current < chunkEnd) codeNext(current + 1);
  }
}
