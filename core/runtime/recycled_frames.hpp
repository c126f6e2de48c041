#pragma once
// Frames of the coroutines a forwarded request runs through, kept by each
// thread for the next request instead of going back to malloc. Asio keeps a
// few freed frames of up to about a kilobyte; a request's larger frames
// (2-4 KiB: the route, the upstream exchange) would otherwise take malloc's
// slow path, and give the small frames Asio keeps back to it, on every
// request.
//
// A coroutine takes part by naming its result and parameter types (a member
// function's first is its object's) before its definition, at file scope,
// and checks after it that the types named are its own: a parameter changed
// in one place and not the other would otherwise quietly give its frames back
// to malloc.
//
//   STRELL_RECYCLED_FRAMES(Reply, RouteRequest, Destinations, RouteContext);
//   asio::awaitable<Reply> run_route(RouteRequest r, Destinations d, RouteContext c) { ... }
//   static_assert(runtime::frames_recycled(&run_route));
//
// Under AddressSanitizer every frame comes from the heap, so that a frame
// used after its end is still reported.

#include "core/runtime/recycled_room.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <coroutine>
#include <type_traits>
#include <utility>

namespace strell_core::runtime {

// Asio's promise, its frame's room taken from the shelves.
template <class T>
class RecycledFrame : public boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor> {
    using Base = boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>;

public:
    static void* operator new(std::size_t size) { return take_frame_room(size); }
    static void operator delete(void* room, std::size_t size) noexcept { give_frame_room(room, size); }

    // The handle Asio resumes and destroys the frame by, made from this
    // promise's own type.
    boost::asio::awaitable<T> get_return_object() noexcept {
        static_assert(sizeof(RecycledFrame) == sizeof(Base) && alignof(RecycledFrame) == alignof(Base));
        boost::asio::awaitable<T> made = Base::get_return_object();
        this->coro_ = std::coroutine_handle<RecycledFrame>::from_promise(*this);
        return made;
    }

    // An awaited coroutine is handed this frame as the Asio frame it is
    // (this promise adds nothing to it), as Asio's own frames hand
    // themselves.
    template <class U>
    class Awaiting {
    public:
        explicit Awaiting(boost::asio::awaitable<U> inner) : inner_(std::move(inner)) {}
        bool await_ready() const noexcept { return inner_.await_ready(); }
        void await_suspend(std::coroutine_handle<RecycledFrame> h) {
            inner_.await_suspend(std::coroutine_handle<Base>::from_address(h.address()));
        }
        U await_resume() { return inner_.await_resume(); }

    private:
        boost::asio::awaitable<U> inner_;
    };

    using Base::await_transform;
    template <class U>
    Awaiting<U> await_transform(boost::asio::awaitable<U> awaited) {
        return Awaiting<U>(Base::await_transform(std::move(awaited)));
    }
};

// Whether a coroutine of result R and parameters A (a member function's
// object first) takes its frames from the shelves.
template <class R, class... A>
inline constexpr bool kRecycledPromise =
    std::is_same_v<typename std::coroutine_traits<R, A...>::promise_type, RecycledFrame<typename R::value_type>>;

// Whether the coroutine `fn` takes its frames from the shelves.
template <class R, class... A>
consteval bool frames_recycled(R (*)(A...)) {
    return kRecycledPromise<R, A...>;
}
template <class R, class C, class... A>
consteval bool frames_recycled(R (C::*)(A...)) {
    return kRecycledPromise<R, C&, A...>;
}

}  // namespace strell_core::runtime

#define STRELL_RECYCLED_FRAMES(Result, ...)                                                  \
    template <>                                                                              \
    struct std::coroutine_traits<boost::asio::awaitable<Result>, __VA_ARGS__> {              \
        using promise_type = ::strell_core::runtime::RecycledFrame<Result>;                  \
    }
