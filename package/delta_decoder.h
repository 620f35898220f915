/*
 * The delta body's decoder, on neutral interfaces: the coded body arrives
 * in pieces (DeltaInput), the old executable is read by positioned reads
 * (DeltaBase), the new one leaves in pieces (DeltaOutput). ApplyDelta puts
 * files behind them; the fuzz target puts memory.
 *
 * Bounds: every length, distance, position and count read from the body is
 * checked against what the header and the format allow before anything is
 * read or written with it, so no body, however made, reads or writes out of
 * bounds. The memory used is the decoder's own object (the models and a
 * chunk of old bytes, under 1 MiB; the input's buffer), the window
 * (delta_window.h: 6 MiB) and two shift tables of at most
 * DELTA_MAX_SHIFT_ENTRIES entries (1 MiB each, and their indexes), whatever
 * the sizes.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/delta_format.h"
#include "package/delta_range_decoder.h"
#include "package/delta_result.h"
#include "package/delta_window.h"

// Decodes the body that follows `header` (already parsed and checked against
// the old file's size) from `body`, reading the old executable from `base`
// and writing the new one to `output`. Applied only when the body is whole
// and well-formed and what it made has the header's size and SHA-256; the
// output may hold part of a result in every other case.
DeltaApplyResult DecodeDeltaBody(const DeltaHeader& header, DeltaInput& body, DeltaBase& base,
                                 DeltaOutput& output);
