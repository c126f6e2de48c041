#include "core/serve/peer_user.hpp"

#include "core/log/log.hpp"
#include "core/platform/socket_owner.hpp"
#include "core/runtime/ready.hpp"
#include "core/serve/connection.hpp"
#include "core/serve/errors.hpp"
#include "core/serve/router.hpp"

namespace strell_core::serve {

using tcp = boost::asio::ip::tcp;

bool from_own_user(tcp::socket& socket) {
    const platform::LocalPeer peer = platform::look_up_local_peer(socket.native_handle());
    if (peer.found == platform::LocalPeer::Found::yes && peer.owner == platform::own_user()) return true;
    boost::system::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    LOG_DEBUG(kServeTarget, "refused a connection from another user's program",
              {"peer", ec ? std::string("unknown") : peer_address_of(remote).to_string()},
              {"user", peer.found == platform::LocalPeer::Found::yes ? std::to_string(peer.owner)
                                                                     : std::string("unknown")});
    return false;
}

void spawn_other_user_refusal(tcp::socket socket, ServerSettings settings, ConnectionSlot slot, bool anthropic,
                              std::string_view log_target) {
    ConnectionRole role;
    role.answer = [anthropic](Request request) {
        const bool shape = anthropic || is_anthropic_path(request.path());
        return runtime::ready(error_reply(shape, 403, kOtherUserRefusal, OriginContext{}));
    };
    role.task_name = "refused connection";
    role.log_target = log_target;
    role.error_message = "refused connection error";
    role.anthropic = anthropic;
    spawn_http_connection(std::move(socket), std::move(role), std::move(settings), std::move(slot));
}

}  // namespace strell_core::serve
