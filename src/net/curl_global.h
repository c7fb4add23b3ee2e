#pragma once

namespace vorn::net {

// curl_global_init, once per process, before the first curl handle is made.
void EnsureCurlGlobalInit();

}  // namespace vorn::net
