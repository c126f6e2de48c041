#include "core/log/redact.hpp"

#include <array>

#include "core/base/text.hpp"

namespace strell_core::log {

namespace {

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool is_ascii_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool starts_with_lower(std::string_view text, std::size_t at, std::string_view word) noexcept {
    if (text.size() - at < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(text[at + k]) != word[k]) return false;
    return true;
}

// Where the authority after "://" ends: white space, ", #, /, ? or }.
std::size_t authority_end(std::string_view text, std::size_t from, bool valid_utf8) noexcept {
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '#' || c == '/' || c == '?' || c == '}') return i;
        std::size_t len = 1;
        char32_t cp = static_cast<unsigned char>(c);
        if (valid_utf8 && cp >= 0x80) cp = text::decode_utf8_at(text, i, &len);
        if (text::is_unicode_space(cp)) return i;
        i += len;
    }
    return i;
}

std::string mask_user_info(std::string_view text) {
    const bool valid = text::is_valid_utf8(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    for (std::size_t p; (p = text.find("://", i)) != std::string_view::npos;) {
        out.append(text.substr(i, p + 3 - i));
        const std::size_t host = p + 3;
        const std::string_view authority = text.substr(host, authority_end(text, host, valid) - host);
        const std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos) {
            i = host;
            continue;
        }
        out += "***";
        i = host + at;  // the at sign and the host stay
    }
    out.append(text.substr(i));
    return out;
}

constexpr std::array<std::string_view, 11> kSecretNames{"password", "passwd",     "secret",    "apikey",
                                                        "key",      "token",      "authorization", "bearer",
                                                        "credential", "signature", "sig"};

bool ends_value(char c) noexcept {
    return c == ' ' || c == '"' || c == '&' || c == '\'' || c == ')' || c == ',' || c == '}';
}

std::string mask_named_values(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::string_view name;
        if (i == 0 || !is_ascii_alnum(text[i - 1]))
            for (std::string_view candidate : kSecretNames)
                if (starts_with_lower(text, i, candidate)) {
                    name = candidate;
                    break;
                }
        if (name.empty()) {
            out += text[i++];
            continue;
        }
        std::size_t j = i + name.size();
        out.append(text.substr(i, name.size()));
        i = j;
        if (name == "bearer" && j < n && text[j] == ' ') {
            out += ' ';
            ++j;
        } else {
            while (j < n && (text[j] == ' ' || text[j] == '"')) out += text[j++];
            if (j >= n || (text[j] != ':' && text[j] != '=')) {
                i = j;  // a name without a value: nothing to mask
                continue;
            }
            out += text[j++];
            while (j < n && (text[j] == ' ' || text[j] == '"')) out += text[j++];
            for (std::string_view scheme : {std::string_view("bearer "), std::string_view("basic ")})
                if (starts_with_lower(text, j, scheme)) {
                    out.append(text.substr(j, scheme.size()));
                    j += scheme.size();
                    break;
                }
        }
        std::size_t end = j;
        while (end < n && !ends_value(text[end])) ++end;
        if (end > j) out += "***";
        i = end;
    }
    return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    if (text.find("://") == std::string_view::npos) return mask_named_values(text);
    return mask_named_values(mask_user_info(text));
}

std::string_view error_kind_name(std::string_view target) noexcept {
    struct Kind {
        std::string_view prefix;
        std::string_view name;
    };
    static constexpr Kind kKinds[] = {
        {"strell_core::onboard", "authentication"},
        {"strell_core::update", "deployment"},
        {"strell_core::daemon::reconciler", "deployment"},
        {"strell_core::state", "configuration"},
        {"strell_core::engines", "execution"},
        {"strell_core::daemon", "execution"},
        {"strell_core::transport", "health"},
    };
    for (const Kind& k : kKinds)
        if (target.starts_with(k.prefix)) return k.name;
    return "system";
}

}  // namespace strell_core::log
