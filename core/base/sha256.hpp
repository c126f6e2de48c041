#pragma once
// SHA-256, fed piece by piece (a download hashes its body as it arrives) or
// over one text at once. Digests are written as 64 lower-case hexadecimal
// digits, the form every stored or compared digest of the agent takes.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace strell_core::sha256 {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // The digest of everything fed so far; the state starts over afterwards.
    Digest finish();
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> st_;
};

// Two lower-case hexadecimal digits per byte, high digit first.
std::string to_hex(const Digest& digest);

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace strell_core::sha256
