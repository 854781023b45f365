// The Stream handed to the application for one QUIC stream. Dropping it
// before both directions have ended resets what is left.
#pragma once

#include <memory>

#include "transport/stream.h"

namespace vonra::transport::quic {

class Core;
struct StreamState;

std::shared_ptr<Stream> MakeStreamHandle(std::shared_ptr<Core> core,
                                         std::shared_ptr<StreamState> state);

}  // namespace vonra::transport::quic
