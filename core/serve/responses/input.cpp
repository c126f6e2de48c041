/*
 * Turns the instructions and input of a request body into an array of chat messages. One
 * Conversation lives for one call: the instructions go in first, then the items in their order,
 * and finish hands the array over, so the calls must keep that order. On the way it holds back two
 * things: system texts, which are joined and put in front at the end, and images from tool
 * outputs, which wait until the run of outputs is over. The free functions at the end read texts
 * and images out of content, and the class relies on them.
 */
#include "core/serve/responses/input.hpp"

#include <string_view>
#include <vector>

#include "core/json/write.hpp"
#include "core/serve/responses/read.hpp"

namespace strell_core::serve::responses {

namespace {

boost::json::object chat_message(std::string_view role, boost::json::value content) {
    boost::json::object message;
    message["role"] = role;
    message["content"] = std::move(content);
    return message;
}

// Asked twice for an item: to decide whether held images must wait, and to pick the handler. A
// kind missing here would be dropped by item() and would also end a run of outputs.
bool is_tool_output(std::string_view kind) {
    return kind == "function_call_output" || kind == "custom_tool_call_output";
}

// One translation's working state.
class Conversation {
public:
    // Keeps a reference, so the map must outlive this object.
    explicit Conversation(const ToolNameMap& names) : names_(names) {}

    void instructions(const boost::json::value* instructions) {
        if (auto text = filled_text_member_of(instructions)) system_.emplace_back(*text);
    }

    // An item without a type is read as a message. Held images are flushed before the item is
    // handled, so they land ahead of whatever it adds; an item that adds nothing still ends the
    // run of tool outputs.
    void item(const boost::json::value& item) {
        std::string_view kind = text_member(item, "type").value_or("message");
        if (!is_tool_output(kind)) flush_images();
        if (kind == "message") message(item);
        else if (kind == "function_call" || kind == "custom_tool_call") tool_call(item, kind == "custom_tool_call");
        else if (is_tool_output(kind)) tool_output(item);
        // Reasoning items and kinds this side doesn't know have no chat form.
    }

    // Call it once and last, as the messages are moved out. The system message goes in only now
    // because message() takes an empty messages_ as the sign that the conversation hasn't begun.
    boost::json::array finish() {
        flush_images();
        if (!system_.empty()) {
            std::string joined;
            for (const auto& text : system_) {
                // Compares addresses, not texts, so a later text equal to the first still gets its
                // blank line.
                if (&text != &system_.front()) joined += "\n\n";
                joined += text;
            }
            messages_.insert(messages_.begin(), chat_message("system", boost::json::string(joined)));
        }
        // A plain return would copy the member, so the move is spelled out.
        return std::move(messages_);
    }

private:
    static std::optional<std::string_view> filled_text_member_of(const boost::json::value* v) {
        if (v && v->is_string() && !v->get_string().empty()) return std::string_view(v->get_string());
        return std::nullopt;
    }

    void flush_images() {
        if (images_.empty()) return;
        messages_.push_back(chat_message("user", std::move(images_)));
        // The move leaves nothing to rely on, so the next run of outputs starts from a fresh
        // array.
        images_ = boost::json::array();
    }

    void message(const boost::json::value& item) {
        std::string_view role = text_member(item, "role").value_or("user");
        const auto* content = member(item, "content");
        if (role == "system" || role == "developer") {
            // Only what comes before the conversation is system text; later
            // instructions are heard as the user's.
            if (messages_.empty()) system_.push_back(responses_content_text(content));
            else messages_.push_back(chat_message("user", boost::json::string(responses_content_text(content))));
            return;
        }
        if (role == "assistant") {
            std::string text = responses_content_text(content);
            // An assistant message without text is left out, so a tool call after it joins an
            // earlier assistant message or opens its own.
            if (!text.empty()) messages_.push_back(chat_message("assistant", boost::json::string(text)));
            return;
        }
        // The list form is used just when there is an image to keep; a list of texts alone becomes
        // one plain string.
        if (content && content->is_array() && has_image(content->get_array())) {
            messages_.push_back(chat_message("user", responses_content_parts(content->get_array())));
            return;
        }
        messages_.push_back(chat_message("user", boost::json::string(responses_content_text(content))));
    }

    static bool has_image(const boost::json::array& content) {
        for (const auto& part : content)
            if (responses_image_part(part)) return true;
        return false;
    }

    void tool_call(const boost::json::value& item, bool custom) {
        std::string_view name = text_member(item, "name").value_or("");
        auto space = text_member(item, "namespace");
        std::string arguments;
        if (custom) {
            // Chat arguments are JSON, so a custom tool's free text is wrapped: the input ls
            // becomes {"input":"ls"}. The reply side's tool_call_item unwraps the same member, so
            // the two must change together.
            arguments = "{\"input\":";
            json::append_quoted(arguments, text_member(item, "input").value_or(""));
            arguments += '}';
        } else {
            arguments = std::string(text_member(item, "arguments").value_or("{}"));
        }
        boost::json::object function;
        function["name"] = chat_function_name(names_, name, space);
        function["arguments"] = std::move(arguments);
        boost::json::object call;
        call["id"] = text_member(item, "call_id").value_or("");
        call["type"] = "function";
        call["function"] = std::move(function);

        // A call joins the last message if that is the assistant's, even one with text: a text and
        // two calls make one message with content and two tool_calls. After a tool output the last
        // message is the tool's, so the next call starts a new one.
        if (!messages_.empty()) {
            auto& last = messages_.back();
            if (text_member(last, "role") == std::optional<std::string_view>("assistant")) {
                // The lookup adds a null member when there is none, and the check below turns it
                // into an array.
                auto& calls = last.as_object()["tool_calls"];
                if (!calls.is_array()) calls = boost::json::array();
                calls.as_array().push_back(std::move(call));
                return;
            }
        }
        boost::json::object message;
        message["role"] = "assistant";
        message["content"] = nullptr;
        message["tool_calls"] = boost::json::array{std::move(call)};
        messages_.push_back(std::move(message));
    }

    // Images are only collected here, while the text goes out at once. Sent right away, they would
    // put a user message between the outputs of calls made together, which the chat API expects
    // directly after the assistant message.
    void tool_output(const boost::json::value& item) {
        const auto* output = member(item, "output");
        if (output && output->is_array())
            for (const auto& part : output->get_array())
                if (auto image = responses_image_part(part)) images_.push_back(std::move(*image));
        boost::json::object message;
        message["role"] = "tool";
        message["tool_call_id"] = text_member(item, "call_id").value_or("");
        message["content"] = responses_content_text(output);
        messages_.push_back(std::move(message));
    }

    const ToolNameMap& names_;
    // In order of arrival, the request's instructions first.
    std::vector<std::string> system_;
    boost::json::array messages_;
    boost::json::array images_;  // taken from tool outputs, not yet sent
};

}  // namespace

boost::json::array responses_input_to_messages(const boost::json::object& body, const ToolNameMap& names) {
    Conversation conversation(names);
    conversation.instructions(body.if_contains("instructions"));
    const auto* input = body.if_contains("input");
    // A plain text is wrapped as a user message item, so it takes the same path as the items of a
    // list. An input of another type adds no messages.
    if (input && input->is_string()) {
        boost::json::value item(boost::json::object_kind);
        item.get_object()["type"] = "message";
        item.get_object()["role"] = "user";
        item.get_object()["content"] = input->get_string();
        conversation.item(item);
    } else if (input && input->is_array()) {
        for (const auto& item : input->get_array()) conversation.item(item);
    }
    return conversation.finish();
}

std::string responses_content_text(const boost::json::value* content) {
    if (!content) return {};
    if (content->is_string()) return std::string(content->get_string());
    std::string text;
    if (!content->is_array()) return text;
    // A flag rather than a test for empty text, because an empty first part counts too: "" and "b"
    // give a blank line and then "b".
    bool first = true;
    for (const auto& part : content->get_array()) {
        auto piece = text_member(part, "text");
        if (!piece) continue;
        if (!first) text += "\n\n";
        first = false;
        text += *piece;
    }
    return text;
}

boost::json::array responses_content_parts(const boost::json::array& content) {
    boost::json::array parts;
    for (const auto& element : content)
        if (auto part = responses_content_part(element)) parts.push_back(std::move(*part));
    return parts;
}

std::optional<boost::json::object> responses_content_part(const boost::json::value& part) {
    if (has_type(part, "text") || has_type(part, "input_text") || has_type(part, "output_text")) {
        const auto* text = member(part, "text");
        if (!text) return std::nullopt;
        boost::json::object chat;
        chat["type"] = "text";
        chat["text"] = *text;
        return chat;
    }
    return responses_image_part(part);
}

// An image_url that isn't a text makes the part count as no image, for has_image and tool_output
// as well.
std::optional<boost::json::object> responses_image_part(const boost::json::value& part) {
    auto url = text_member(part, "image_url");
    if (!has_type(part, "input_image") || !url) return std::nullopt;
    boost::json::object image_url;
    image_url["url"] = *url;
    boost::json::object chat;
    chat["type"] = "image_url";
    chat["image_url"] = std::move(image_url);
    return chat;
}

}  // namespace strell_core::serve::responses
