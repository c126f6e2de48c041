/*
 * Parses HTTP/1 replies with Beast's basic_parser, gathering the status and fields in a ReplyHead
 * and the body as pieces without chunk framing. The caller owns the input buffer: put says how
 * many bytes it used, and the rest must be handed in again. Header and body come from separate put
 * calls, so a caller can look at head() before it takes any body. For a reply that ends with the
 * connection, put_eof marks the end.
 */
#include "core/http/wire.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <tuple>
#include <utility>

#include "core/runtime/recycled_room.hpp"

namespace strell_core::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kUsualFields = 8;

class Parser final : public bhttp::basic_parser<false> {
public:
    ReplyHead head;
    ReplyPieces* pieces = nullptr;

private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                         boost::system::error_code&) override {}
    void on_response_impl(int code, beast::string_view reason, int, boost::system::error_code&) override {
        head.status = static_cast<unsigned>(code);
        head.reason.assign(reason.data(), reason.size());
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       boost::system::error_code&) override {
        // Room for a usual reply's fields at the first, so that the list
        // isn't moved as it grows; each pair is made where it stays.
        if (head.headers.empty()) head.headers.reserve(kUsualFields);
        // A repeated field gets an entry each time, in the order received.
        head.headers.emplace_back(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
                                  std::forward_as_tuple(value.data(), value.size()));
    }
    void on_header_impl(boost::system::error_code&) override {
        // content_length keeps its initial value when the reply has no such field.
        if (auto n = content_length()) head.content_length = *n;
        head.chunked = chunked();
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
        // pieces is set only while ReplyParser::put runs, which is the one place that feeds body
        // bytes in.
        if (!body.empty()) pieces->emplace_back(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code&) override {
        if (!body.empty()) pieces->emplace_back(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

}  // namespace

// Made and let go of once for each request: its room comes from the loop's
// shelves.
struct ReplyParser::Impl : runtime::RecycledRoom<ReplyParser::Impl> {
    explicit Impl(std::uint32_t limit) : header_limit(limit) { start(); }
    void start() {
        // A new parser in place of the old one also clears head and any skip setting, and it
        // starts with Beast's own limits, so both limits are set again.
        p.emplace();
        p->header_limit(header_limit);
        // No limit of its own: callers that collect a body set their cap.
        p->body_limit(boost::none);
    }
    std::uint32_t header_limit;
    std::optional<Parser> p;
};

ReplyParser::ReplyParser(std::uint32_t header_limit) : impl_(std::make_unique<Impl>(header_limit)) {}
// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
ReplyParser::~ReplyParser() = default;
// A moved-from parser has no Impl, and the other methods use it without a check; it may only be
// destroyed or assigned to.
ReplyParser::ReplyParser(ReplyParser&&) noexcept = default;
ReplyParser& ReplyParser::operator=(ReplyParser&&) noexcept = default;

void ReplyParser::reset() { impl_->start(); }
// Has to come before the first put, and again after each reset().
void ReplyParser::skip_body() { impl_->p->skip(true); }

// With 300 bytes of which 180 are header, the first call returns 180 and no pieces; the caller
// passes the other 120 in a second call, which yields the body.
std::size_t ReplyParser::put(std::string_view bytes, ReplyPieces& pieces, boost::system::error_code& ec) {
    Parser& p = *impl_->p;
    if (p.is_done()) return 0;
    // Header first, on its own; then every body byte at hand in one go.
    p.eager(p.is_header_done());
    p.pieces = &pieces;
    std::size_t used = 0;
    while (used < bytes.size() && !p.is_done()) {
        std::size_t n = p.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        if (ec == bhttp::error::need_more) {
            // Running out of input in mid-element is normal, so the error is cleared; the unused
            // bytes stay with the caller.
            ec = {};
            break;
        }
        if (ec) break;
        // Without eager, Beast may return after only a part of the header, so the loop goes on
        // until the header is whole.
        if (!p.is_header_done()) continue;
        if (!p.eager()) break;
        // No progress without an error would otherwise loop for ever.
        if (n == 0) break;
    }
    p.pieces = nullptr;
    return used;
}

void ReplyParser::put_eof(boost::system::error_code& ec) { impl_->p->put_eof(ec); }

bool ReplyParser::header_done() const { return impl_->p->is_header_done(); }
bool ReplyParser::done() const { return impl_->p->is_done(); }
// True for a reply with a body but neither a length nor chunked coding; put_eof then ends it
// properly. This and keep_alive() mean something only once header_done() is true.
bool ReplyParser::needs_eof() const { return impl_->p->need_eof(); }
bool ReplyParser::keep_alive() const { return impl_->p->keep_alive(); }
// The reference points into the current parser, so reset() makes it dangle; move out what must
// last longer.
ReplyHead& ReplyParser::head() { return impl_->p->head; }

}  // namespace strell_core::http::detail
