/*
 * Turns a failed request into words and into the library's CoreError, and sorts such errors
 * afterwards. The text grows in steps: the kind's words, the address, the detail, then the
 * system's message. The kind itself travels inside the CoreError as one byte, which
 * reached_no_server casts back to the enum, so callers needn't parse the text.
 */
#include "core/http/error.hpp"

namespace strell_core::http {

std::string_view kind_words(ClientErrorKind kind) {
    switch (kind) {
        case ClientErrorKind::InvalidRequest: return "invalid request";
        case ClientErrorKind::Dns: return "dns error";
        case ClientErrorKind::ConnectRefused: return "connection refused";
        case ClientErrorKind::Unreachable: return "host unreachable";
        case ClientErrorKind::Connect: return "connect error";
        case ClientErrorKind::Tls: return "tls error";
        case ClientErrorKind::ProxyRefused: return "proxy refused the tunnel";
        case ClientErrorKind::Timeout: return "timed out";
        case ClientErrorKind::ResetBeforeStatus: return "connection closed before the reply";
        case ClientErrorKind::ResetAfterStatus: return "reply body cut short";
        case ClientErrorKind::BodyTooLarge: return "reply body too large";
        case ClientErrorKind::Protocol: return "invalid reply";
        case ClientErrorKind::RequestBody: return "request body failed";
        case ClientErrorKind::Cancelled: return "cancelled";
        case ClientErrorKind::Redirect: return "redirect not followed";
    }
    // Reached only by a value outside the enum, which a cast from a byte can produce. With no
    // default above, compilers can warn when a new kind has no words.
    return "http error";
}

bool reached_no_server(const CoreError& error) {
    const std::optional<std::uint8_t> number = error.http_client_kind();
    // An error of another kind, or one without a number, counts as false; past this line the
    // number can be dereferenced.
    if (error.kind() != CoreError::Kind::Http || !number) return false;
    switch (static_cast<ClientErrorKind>(*number)) {
        case ClientErrorKind::Dns:
        case ClientErrorKind::ConnectRefused:
        case ClientErrorKind::Unreachable:
        case ClientErrorKind::Connect:
        case ClientErrorKind::ProxyRefused: return true;
        case ClientErrorKind::InvalidRequest:
        case ClientErrorKind::Tls:
        case ClientErrorKind::Timeout:
        case ClientErrorKind::ResetBeforeStatus:
        case ClientErrorKind::ResetAfterStatus:
        case ClientErrorKind::BodyTooLarge:
        case ClientErrorKind::Protocol:
        case ClientErrorKind::RequestBody:
        case ClientErrorKind::Cancelled:
        case ClientErrorKind::Redirect: return false;
    }
    // A byte that matches no enumerator ends here and counts as having reached a server.
    return false;
}

std::string ClientError::text() const {
    std::string out(kind_words(kind));
    // With url and detail both empty, the text is the kind's words alone, such as "timed out".
    if (!url.empty()) out.append(" for ").append(url);
    // The system's words often repeat the kind's ("connection refused: Connection refused").
    if (!detail.empty()) out = join_error_chain(out, std::span<const std::string>(&detail, 1));
    return out;
}

CoreError ClientError::to_core_error() const {
    std::string causes[1];
    std::size_t n = 0;
    // A zero error code tests false, so n stays 0 and no "Success" message is appended.
    if (cause) causes[n++] = cause.message();
    return CoreError::http(join_error_chain(text(), std::span<const std::string>(causes, n)),
                           static_cast<std::uint8_t>(kind));
}

}  // namespace strell_core::http
