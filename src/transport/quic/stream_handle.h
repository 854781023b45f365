// The Stream handed to the application for one QUIC stream. Dropping it
// before both directions have ended resets what is left.
#pragma once

#include <memory>

#include "transport/stream.h"

namespace vonra::transport::quic {

class QUICConnectionCore;
struct StreamState;

std::shared_ptr<Stream> MakeStreamHandle(std::shared_ptr<QUICConnectionCore> core,
                                         std::shared_ptr<StreamState> state);

}  // namespace vonra::transport::quic
