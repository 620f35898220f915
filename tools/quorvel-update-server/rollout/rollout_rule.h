/*
 * Who gets a release that is rolled out to part of its lane.
 *
 * The profile carries no install id, so the rule keys on what a machine
 * sends the same way on every run: its processor packages, logical
 * processors, clock, memory, processor vendor, system version, language and
 * the public address it found. A 64-bit hash of those fields and of the
 * release (so each release picks its own share, and the same machines are
 * not always first) gives a bucket from 0 to 9999; a hello is chosen when
 * its bucket is below the percentage in hundredths.
 *
 * Why not a dice roll per hello, as Balrog does: an updater starts once per
 * application start, so a machine would be rolled again on each start and
 * the share that has the release would creep past the percentage. Keyed on
 * the machine, the verdict is the same on every start and on every instance,
 * and raising the percentage only adds machines (1 % stays inside 10 %).
 * The price: identical machines behind one public address (a fleet of one
 * model at one site) share one bucket, all in or all out.
 */
#pragma once

#include <cstdint>

#include "records/release_state.h"

// The bucket of a hello for a release: 0 to FULL_ROLLOUT - 1. `profile`
// holds MACHINE_PROFILE_SIZE bytes; `releaseKey` tells releases apart.
uint32_t RolloutBucket(const uint8_t* profile, uint64_t releaseKey);

// Whether the hello gets the release at `percentHundredths`.
bool ChosenForRelease(const uint8_t* profile, uint64_t releaseKey, uint32_t percentHundredths);

// What tells releases apart in the rule: the version for a notice, the
// file's bytes for a push.
uint64_t ReleaseKey(const Release& release);
