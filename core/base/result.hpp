/*
 * Holds either a result or an error, never both. A function fails by returning unexpected(e),
 * which converts to the Expected it declares, and succeeds by returning the plain value, or a
 * default-built Expected for void. Callers test has_value before reading: the accessors only
 * assert it, and without asserts a wrong read throws std::bad_variant_access in the value form but
 * is undefined in the void form.
 */
#pragma once
// A value or an error, the return type of fallible operations across module
// boundaries (C++20 has no std::expected).

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace strell_core {

template <class E>
struct Unexpected {
    E error;
};

// Decaying the type stores the error by value, so passing a named variable copies it rather than
// keeping a reference.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
public:
    // Choosing the alternative by index keeps value and error apart even when T and E are the same
    // type.
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Expected(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& { return has_value() ? value() : T(std::forward<U>(fallback)); }

private:
    std::variant<T, E> v_;
};

// Success without a value.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> e) : err_(std::move(e.error)) {}

    bool has_value() const { return !err_.has_value(); }
    explicit operator bool() const { return has_value(); }
    E& error() & { assert(err_); return *err_; }
    const E& error() const& { assert(err_); return *err_; }
    E&& error() && { assert(err_); return std::move(*err_); }

private:
    std::optional<E> err_;
};

}  // namespace strell_core
