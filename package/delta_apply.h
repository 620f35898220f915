/*
 * Applying a delta: the new executable rebuilt from the installed one and
 * a delta file, into a work file of its own.
 *
 * The old file is read by positioned reads, never mapped or read whole; the
 * delta is read in pieces; the memory used is bounded by a constant of the
 * format (delta_decoder.h: about 3 MiB), whatever the sizes. The new file's
 * size and SHA-256 are computed while it is written and must be the
 * header's; it is flushed to the device before Applied is reported.
 */
#pragma once

#include <string>

#include "package/delta_result.h"

// Rebuilds the new executable from the old one at `oldPath` and the delta at
// `deltaPath` into a file created fresh and exclusively at `outPath`. The
// caller has already compared the old file's SHA-256 with the header's; the
// result's size and SHA-256 are computed while it is written and must be the
// header's. On anything but Applied, outPath is removed. Never reads or
// writes out of bounds, whatever the delta holds.
DeltaApplyResult ApplyDelta(const std::string& oldPath, const std::string& deltaPath,
                            const std::string& outPath);
