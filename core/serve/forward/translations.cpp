/*
 * Fills the two tables of callbacks that translate requests into chat form and answers back into
 * the client's. Request translators keep no state. A reply translator is made in two steps: the
 * outer callback binds what the request tells, and the factory it returns builds a new stream
 * object on each call, told whether the answer is SSE.
 */
#include "core/serve/forward/translations.hpp"

#include "core/serve/anthropic/reply.hpp"
#include "core/serve/anthropic/request.hpp"
#include "core/serve/responses/reply.hpp"
#include "core/serve/responses/request.hpp"
#include "core/serve/responses/tools.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve {

ApiTranslation api_translation() {
    ApiTranslation t;
    // The body must be a JSON object, here and in the two callbacks below: as_object throws on any
    // other kind.
    t.anthropic_to_chat = [](const boost::json::value& body, const routing::ProviderEntry& provider) {
        return boost::json::value(anthropic::anthropic_to_chat_request(body.as_object(), provider));
    };
    t.responses_to_chat = [](const boost::json::value& body, const routing::ProviderEntry& provider) {
        return boost::json::value(responses::responses_to_chat_request(body.as_object(), provider));
    };
    t.thinking_to_reasoning = [](const boost::json::value& body) -> std::optional<boost::json::value> {
        auto reasoned = anthropic::thinking_to_reasoning(body.as_object());
        if (!reasoned) return std::nullopt;
        return boost::json::value(std::move(*reasoned));
    };
    return t;
}

ReplyTranslation reply_translation(ReplySources sources) {
    // Set before the callbacks below copy the sources, so both get a working id maker.
    if (!sources.new_id) sources.new_id = text::new_uuid_hex;
    ReplyTranslation t;
    t.anthropic = [ids = sources.new_id](std::string client_model) -> ReplyTranslatorFactory {
        return [model = std::move(client_model), ids](bool sse) -> std::unique_ptr<ChunkTransform> {
            return std::make_unique<anthropic::AnthropicReplyStream>(model, sse, anthropic::kMaxPendingBytes, ids);
        };
    };
    t.responses = [sources](const boost::json::value* body) -> ReplyTranslatorFactory {
        // The tool summary is worked out while the factory is made, so the factory doesn't keep
        // the body pointer; each stream gets a new "resp_" id.
        return [summary = responses::request_tool_summary(body), sources](bool sse) -> std::unique_ptr<ChunkTransform> {
            return std::make_unique<responses::ResponsesReplyStream>(summary, sse, "resp_" + sources.new_id(),
                                                                     *sources.clock, sources.new_id);
        };
    };
    return t;
}

}  // namespace strell_core::serve
