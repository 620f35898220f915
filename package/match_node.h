/*
 * MatchNode: one entry of the encoder's chain of earlier positions of a byte
 * pair, shared by the encoder (lz77.cpp) and its fast match finder
 * (match_search.cpp).
 */
#pragma once

#include <cstdint>

struct MatchNode {
  uint16_t pos;    // block position of the pair's first byte
  uint16_t runEnd; // pairs of two equal bytes: last pair of the run this node stands for
  uint16_t next;   // next older node of the same pair, 0 at the end
};
