#include "core/base/error.hpp"

#include <ostream>

namespace strell_core {

CoreError CoreError::io(std::error_code cause) {
    CoreError e(Kind::Io);
    e.code_ = cause;
    return e;
}

CoreError CoreError::io(std::error_code cause, std::string what) {
    CoreError e = io(cause);
    e.text_ = std::move(what);
    return e;
}

CoreError CoreError::http(std::string chain) { return with_text(Kind::Http, std::move(chain)); }

CoreError CoreError::json(std::string reader_text) { return with_text(Kind::Json, std::move(reader_text)); }

CoreError CoreError::checksum_mismatch(std::string name) { return with_text(Kind::ChecksumMismatch, std::move(name)); }

CoreError CoreError::size_mismatch(std::string name, std::uint64_t expected, std::uint64_t got) {
    CoreError e(Kind::SizeMismatch);
    e.text_ = std::move(name);
    e.expected_ = expected;
    e.got_ = got;
    return e;
}

CoreError CoreError::cancelled() { return CoreError(Kind::Cancelled); }

CoreError CoreError::control_api(std::uint16_t status, std::string body) {
    CoreError e(Kind::ControlApi);
    e.status_ = status;
    e.text_ = std::move(body);
    return e;
}

CoreError CoreError::zenoh(std::string message) { return with_text(Kind::Zenoh, std::move(message)); }

CoreError CoreError::invalid_command(std::string message) { return with_text(Kind::InvalidCommand, std::move(message)); }

CoreError CoreError::onboarding(std::string message) { return with_text(Kind::Onboarding, std::move(message)); }

CoreError CoreError::unsupported_session_schema(std::string found) { return with_text(Kind::UnsupportedSessionSchema, std::move(found)); }

CoreError CoreError::not_onboarded() { return CoreError(Kind::NotOnboarded); }

CoreError CoreError::unsupported_platform(std::string what) { return with_text(Kind::UnsupportedPlatform, std::move(what)); }

CoreError CoreError::artifact_store(std::string message) { return with_text(Kind::ArtifactStore, std::move(message)); }

CoreError CoreError::artifact_missing(std::string message) { return with_text(Kind::ArtifactMissing, std::move(message)); }

CoreError CoreError::other(std::string message) { return with_text(Kind::Other, std::move(message)); }

CoreError CoreError::coded(std::string code, std::string message) {
    CoreError e(Kind::Coded);
    e.label_ = std::move(code);
    e.text_ = std::move(message);
    return e;
}

std::string CoreError::to_string() const {
    switch (kind_) {
        case Kind::Io: return "io: " + (text_.empty() ? "" : text_ + ": ") + code_.message();
        case Kind::Http: return "http: " + text_;
        case Kind::Json: return "json: " + text_;
        case Kind::ChecksumMismatch: return "checksum mismatch for " + text_;
        case Kind::SizeMismatch:
            return "size mismatch for " + text_ + ": expected " + std::to_string(expected_) +
                   ", got " + std::to_string(got_);
        case Kind::Cancelled: return "cancelled";
        case Kind::ControlApi: return "control api: " + std::to_string(status_) + " " + text_;
        case Kind::Zenoh: return "zenoh: " + text_;
        case Kind::InvalidCommand: return "invalid command: " + text_;
        case Kind::Onboarding: return "onboarding: " + text_;
        case Kind::UnsupportedSessionSchema: return "unsupported session schema: " + text_;
        case Kind::NotOnboarded: return "not onboarded";
        case Kind::UnsupportedPlatform: return "unsupported on this platform: " + text_;
        case Kind::ArtifactStore:
        case Kind::ArtifactMissing: return "artifact store: " + text_;
        case Kind::Other:
        case Kind::Coded: return text_;
    }
    return text_;
}

std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.to_string(); }

std::string join_error_chain(std::string_view message, std::span<const std::string> causes) {
    std::string out(message);
    for (const std::string& cause : causes) {
        if (out.find(cause) != std::string::npos) continue;  // also true for an empty cause
        out += ": ";
        out += cause;
    }
    return out;
}

CoreError invalid_routes_error(std::string_view reading_error_text) {
    return CoreError::onboarding("invalid routes: " + std::string(reading_error_text));
}

}  // namespace strell_core
