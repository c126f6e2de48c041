#pragma once
// The request side of HTTP/1.1 for the stand-ins: a parser fed with bytes as
// they arrive that fills a StandInRequest (body whole, chunked or not).

#include <boost/system/error_code.hpp>

#include <memory>
#include <string_view>

#include "tests/support/http_stand_in.hpp"

namespace strell_test_support {

class RequestReader {
public:
    RequestReader();
    ~RequestReader();

    // Takes bytes and returns how many it used; `head_only` stops after the
    // header (a proxy reads no further). Not enough bytes is no error.
    std::size_t put(std::string_view bytes, boost::system::error_code& ec, bool head_only = false);
    bool header_done() const;
    bool done() const;
    bool keep_alive() const;
    StandInRequest& request();
    // Ready for the next request on the connection.
    void reset();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The path and query of a target in origin or absolute form.
void split_target(const std::string& target, std::string& path, std::string& query);

}  // namespace strell_test_support
