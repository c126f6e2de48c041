// Anchors the test-support library so that it exists before any stand-in does.
namespace strell_test_support {
const char* tarnwick_binary() { return TARNWICK_BINARY; }
}  // namespace strell_test_support
