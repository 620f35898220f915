/*
 * The injected file faults of FailFileOperationsAfter, shared by both
 * backends' File: every operation that can fail asks first. Included by
 * the backends only.
 */
#pragma once

namespace platform::portable {

// True when this file operation must fail: the count set by
// FailFileOperationsAfter has run out. Counts one operation otherwise.
bool FileFaultInjected();

}  // namespace platform::portable
