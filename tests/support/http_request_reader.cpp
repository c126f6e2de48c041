/*
 * Turns the bytes of an HTTP request into a StandInRequest with Beast's incremental parser. put()
 * feeds the parser, whose callbacks fill the request piece by piece; header_done() and done() tell
 * how far it has come. One parser handles one message, so reset() must come before the next
 * request on a connection.
 */
#include "tests/support/http_request_reader.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <optional>

namespace strell_test_support {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

class Parser final : public bhttp::basic_parser<true> {
public:
    StandInRequest req;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int,
                         boost::system::error_code&) override {
        req.method.assign(method.data(), method.size());
        req.target.assign(target.data(), target.size());
        // Runs when the request line has been parsed, so path and query are set before the headers
        // arrive.
        split_target(req.target, req.path, req.query);
    }
    void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       boost::system::error_code&) override {
        req.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
        req.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code&) override {
        // Chunk data goes to the same body string as plain data, without the chunk framing.
        // Returning the full size tells the parser that it was all consumed.
        req.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

}  // namespace

struct RequestReader::Impl {
    std::optional<Parser> p;
    void start() {
        // Destroys the old parser along with its request, so a reference from request() is dead
        // after reset(); take what is needed first.
        p.emplace();
        p->body_limit(boost::none);
        p->header_limit(1 << 20);
    }
};

void split_target(const std::string& target, std::string& path, std::string& query) {
    std::string_view t = target;
    if (auto scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
        auto slash = t.find('/', scheme + 3);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto q = t.find('?');
    path = std::string(t.substr(0, q));
    query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
}

RequestReader::RequestReader() : impl_(std::make_unique<Impl>()) { impl_->start(); }
RequestReader::~RequestReader() = default;

std::size_t RequestReader::put(std::string_view bytes, boost::system::error_code& ec, bool head_only) {
    Parser& p = *impl_->p;
    // Set on each call, so a caller can stop after the head and read the body with a later call.
    p.eager(!head_only);
    std::size_t used = 0;
    while (used < bytes.size() && !p.is_done() && !(head_only && p.is_header_done())) {
        std::size_t n = p.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        // An incomplete piece isn't an error to the caller. The bytes beyond the returned count
        // weren't taken and must be passed again with more behind them.
        if (ec == bhttp::error::need_more) {
            ec = {};
            break;
        }
        if (ec || n == 0) break;
    }
    return used;
}

bool RequestReader::header_done() const { return impl_->p->is_header_done(); }
bool RequestReader::done() const { return impl_->p->is_done(); }
// Depends on the parsed version and headers, so it means something only once header_done() is
// true.
bool RequestReader::keep_alive() const { return impl_->p->keep_alive(); }
StandInRequest& RequestReader::request() { return impl_->p->req; }
void RequestReader::reset() { impl_->start(); }

}  // namespace strell_test_support
