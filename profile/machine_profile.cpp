/*
 * The process-wide MachineProfile.
 */
#include "profile/machine_profile.h"

MachineProfile machineProfile = {};
