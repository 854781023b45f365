// Finding the device the user means: the control plane's device list of this
// machine's organization, matched by ID, slug or name.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"

namespace vonra::sshclient {

// The device ID for what the user typed. The first device of the list whose
// "id", "slug" or "name" equals `argument` decides: online gives its ID, any
// other status the error "device \"x\" is <status> — run: vonra up on that
// machine". No match, or a list that cannot be had (unreachable, refused,
// unreadable), gives `argument` itself: the relay then judges it.
//
// The request carries the bearer token `auth_token` and the organization
// header only when the token is not empty; it is given 5 s in all.
[[nodiscard]] Result<std::string> resolveDevice(const config::Config& cfg,
                                                std::string_view argument,
                                                std::string_view auth_token);

}  // namespace vonra::sshclient
