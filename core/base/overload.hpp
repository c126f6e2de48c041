#pragma once
// Builds one visitor for std::visit from several lambdas.

namespace strell_core {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace strell_core
