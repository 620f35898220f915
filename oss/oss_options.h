/*
 * The request options of this build's object store: the only code that sees
 * the access key secret.
 */
#pragma once

#include <cstdint>

#include "oss/oss_client.h"

// Buckets of the two regions, chosen by the settings' language.
inline constexpr char OSS_BUCKET_CHINESE[] = "tandrel-update-1";
inline constexpr char OSS_BUCKET_OTHER[] = "update-en-1";

// The bucket for a settings language (LANGUAGE_CHINESE selects the Chinese one).
const char* OssBucketForLanguage(uint32_t language);

// Gives `options` its configuration (the language's endpoint, the build's
// access key, no security token, virtual-host buckets, the build's CA bundle)
// and an HTTP controller with the default limits, both in the options' pool.
// False when the pool cannot hold them.
bool SetUpOssOptions(oss_request_options_t* options, uint32_t language);
