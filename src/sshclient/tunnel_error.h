// What the user reads when the relay refuses a tunnel: the relay's reason,
// recognised by the words it contains, turned into advice.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vonra::sshclient {

// The error for a refused "ssh_dial": `argument` is the device as typed,
// `text` the relay's reason (possibly empty).
Error sshTunnelError(std::string_view argument, std::string_view text);

}  // namespace vonra::sshclient
