// What Control and the artifact store send back: the registration reply,
// the model listing, the deploy answer and the artifact manifest. Anything
// gives a record or an error.

#include <cstdint>
#include <string_view>

#include "core/control/enrolment.hpp"
#include "core/control/offers.hpp"
#include "core/store/manifest.hpp"

namespace control = strell_core::control;
namespace store = strell_core::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)control::read_register_response(body);
    (void)control::read_listing(body);
    (void)control::read_deploy_requested(body);
    if (auto manifest = store::read_manifest(body)) {
        (void)store::default_version(*manifest, "engines", "llama-cpp");
    }
    return 0;
}
