#pragma once
// Checks shared by the state documents' tests: a document read from text and
// from an in-memory value must agree, and what is written must read back.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/json/node.hpp"
#include "core/json/write.hpp"

namespace strell_core::state::testing {

// `read` takes text, `from_value` a parsed value, `write` a writer and the
// document; each gives what the document's own functions give.
template <class Read, class FromValue, class Write>
struct RoundTrip {
    Read read;
    FromValue from_value;
    Write write;

    // The written text of `in` when it reads the same both ways and reads
    // back unchanged; otherwise what went wrong.
    std::string rewritten(std::string_view in) const {
        auto from_text = read(in);
        if (!from_text) return "text refused: " + from_text.error().text();
        auto value = json::parse_value(in);
        if (!value) return "not json: " + value.error().text();
        auto from_value_read = from_value(*value);
        if (!from_value_read) return "value refused: " + from_value_read.error().text();
        if (!(*from_value_read == *from_text)) return "text and value read differently";
        json::Writer w;
        write(w, *from_text);
        std::string out = w.take();
        auto again = read(out);
        if (!again || !(*again == *from_text)) return "does not read back: " + out;
        return out;
    }

    std::string text_error(std::string_view in) const {
        auto r = read(in);
        return r ? "(read fine)" : r.error().text();
    }

    std::string value_error(std::string_view in) const {
        auto v = json::parse_value(in);
        if (!v) return "not json: " + v.error().text();
        auto r = from_value(*v);
        return r ? "(read fine)" : r.error().text();
    }
};

template <class Read, class FromValue, class Write>
RoundTrip(Read, FromValue, Write) -> RoundTrip<Read, FromValue, Write>;

}  // namespace strell_core::state::testing
