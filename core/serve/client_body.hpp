#pragma once
// An outbound reply's body handed on as a reply's stream: each piece as it
// arrives, nothing held beyond it. A body that breaks ends the stream with
// the client's error text, so a relayed reply is cut off where it broke.

#include <memory>

#include "core/http/client.hpp"
#include "core/serve/message.hpp"

namespace strell_core::serve {

std::unique_ptr<ReplyStream> client_body_stream(http::Reply reply);

}  // namespace strell_core::serve
