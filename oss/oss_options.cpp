/*
 * The build's object-store settings (see oss_options.h).
 */
#include "oss/oss_options.h"

#include "build_settings.h"
#include "core/texts.h"
#include "oss_credentials.h"

// Picks the bucket and fills a request's options from the build's constants. Both functions make
// the same LANGUAGE_CHINESE test, and any other language value takes the other region, so a caller
// must pass both the same language for bucket and endpoint to match.
const char* OssBucketForLanguage(uint32_t language) {
  return language == LANGUAGE_CHINESE ? OSS_BUCKET_CHINESE : OSS_BUCKET_OTHER;
}

bool SetUpOssOptions(oss_request_options_t* options, uint32_t language) {
  aos_pool_t* pool = options->pool;
  options->config = oss_config_create(pool);
  options->ctl = aos_http_controller_create(pool);
  // One of the two may already be set on failure; it belongs to the pool, so nothing is freed
  // here.
  if (options->config == nullptr || options->ctl == nullptr) return false;
  options->config->endpoint = language == LANGUAGE_CHINESE ? build_settings::kOssEndpointChinese
                                                           : build_settings::kOssEndpointOther;
  options->config->accessKeyId = oss_credentials::kAccessKeyId;
  options->config->accessKeySecret = oss_credentials::kAccessKeySecret;
  options->config->securityToken = "";
  options->config->isCname = false;
  options->config->caFile = build_settings::kOssCaFile;
  return true;
}
