/*
 * The generator's body encoder: the exact mirror of package/
 * delta_decoder.cpp, field for field and model for model. It takes the
 * parse stretch by stretch, in new-file order, so that a stretch's items
 * can go as soon as they are coded.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "delta_copy_predictor.h"
#include "delta_parser.h"

class BodyEncoder {
public:
  // Codes the plan's predictions and shift tables into `out` first.
  BodyEncoder(const uint8_t* old, uint64_t oldSize, const uint8_t* neu, const ReferencePlan& plan,
              std::vector<uint8_t>& out);
  ~BodyEncoder();

  // The items of the next stretch of the new file.
  void Code(const std::vector<ParsedItem>& items);
  // Writes the coder's last bytes; nothing may be coded after.
  void Finish();

private:
  class Coding;
  std::unique_ptr<Coding> coding_;
};
