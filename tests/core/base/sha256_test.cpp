/*
 * Checks SHA-256 against known digests, given whole or in pieces.
 */
#include <gtest/gtest.h>

#include "core/base/sha256.hpp"

namespace strell_core::sha256 {
namespace {

TEST(Sha256, KnownDigestsWholeAndPieceByPiece) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string million(1'000'000, 'a');
    Sha256 h;
    // A piece is 4099 bytes, 64 times 64 plus 3, so the pieces end at shifting places within the
    // 64-byte blocks; the last one holds 3943.
    for (std::size_t i = 0; i < million.size(); i += 4099) h.update(std::string_view(million).substr(i, 4099));
    EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Finishing starts over.
    h.update("abc");
    EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace strell_core::sha256
