# The headers precompiled once for the library and every program built with
# it (the fuzz build uses the same list): the standard ones most files take
# and the coroutine and timer parts of Asio; Beast stays out.
set(STRELL_PCH_HEADERS
  <string> <string_view> <vector> <optional> <variant> <memory> <functional>
  <map> <filesystem> <chrono> <cstdint> <system_error> <boost/json/value.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/redirect_error.hpp> <boost/asio/post.hpp> <boost/asio/strand.hpp>
  <boost/asio/io_context.hpp> <boost/asio/experimental/awaitable_operators.hpp>)
