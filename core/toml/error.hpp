#pragma once
// Why the TOML editor refused a text or an edit.

#include <cstdint>
#include <string>

namespace strell_core::toml {

// A text that isn't TOML, or that this editor reads otherwise than the
// reference reader does. `message` is for logs and tests, never for users:
// which reader refused, what it said, and the byte where the editor's own
// reader noticed it (0 when the other one refused).
struct ParseError {
    std::string message;
    std::uint32_t offset = 0;
};

struct EditError {
    enum class Kind : std::uint8_t {
        EmptyPath,
        // `key`, a key on the path, names a value or an array of tables.
        NotATable,
        // The edited text didn't read back as the edit meant; the document
        // stays as it was. A fault of the editor, caught before it could
        // reach a file.
        Unverified,
    };
    Kind kind;
    std::string key;
};

}  // namespace strell_core::toml
