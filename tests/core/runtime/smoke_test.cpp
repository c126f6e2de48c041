/*
 * Posts one handler, runs the loop dry and checks it ran once.
 */
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

TEST(Runtime, PostRuns) {
    boost::asio::io_context io;
    int ran = 0;
    boost::asio::post(io, [&] { ++ran; });
    io.run();
    EXPECT_EQ(ran, 1);
}
