/*
 * Drives the control pipe over a real Unix socket, with the test standing in for both the client
 * and the main loop. The fixture's serve() claims the pipe and runs the server on the runtime; a
 * test then talks through RawClient, where bytes and closes matter, or through call(), which gives
 * one whole reply. Status is answered from the shared StatusWatch, while other requests arrive in
 * inbox, where the test takes them itself or spawns a coroutine that does. Cancelling stop ends
 * the server, and server_ended tells when. Tests of time limits shorten them before serve(). The
 * last tests check claims, paths and folder permissions.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <sys/wait.h>

#include "core/daemon/ipc/messages.hpp"
#include "core/log/capture.hpp"
#include "core/platform/supervise.hpp"
#include "core/runtime/spawn.hpp"
#include "tests/core/daemon/ipc/pipe_harness.hpp"

namespace ipc_test {
namespace {

using strell_core::log::Capture;
using strell_core::log::Level;

// Uses EXPECT because ASSERT can't be used in a function that returns a value. An unreadable line
// becomes an Err that quotes it, so the caller carries on and its own checks fail with something
// to show.
ipc::Reply reply_of(std::string_view line) {
    auto r = ipc::read_ipc_reply(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : ipc::Reply{ipc::reply::Err{"unreadable: " + std::string(line)}};
}

// A reply of another kind gives its name in brackets, such as "(Ok)", so a comparison with an
// error text fails and shows what came instead.
std::string err_text(const ipc::Reply& r) {
    const auto* e = std::get_if<ipc::reply::Err>(&r);
    return e ? e->text : "(" + std::string(ipc::reply_name(r)) + ")";
}

class ControlPipeTest : public PipeFixture {};

TEST_F(ControlPipeTest, StatusInEitherFormGetsOneStatusLinePerRequest) {
    serve();
    RawClient client(socket());
    // Both requests go out in one send, so the server has to split them at the line feeds itself.
    // The blanks and the carriage return around the second must not matter.
    client.send("{\"Status\":null}\n \"Status\" \r\n");
    auto got = client.read_lines(2);
    // read_lines returns as soon as two line feeds have come, so a connection that is still open
    // here shows that the server doesn't close after a reply.
    ASSERT_FALSE(got.closed) << got.text;
    // The line feed stays with the first line, so the second begins right after it.
    const auto first = got.text.substr(0, got.text.find('\n') + 1);
    const auto second = got.text.substr(first.size());
    for (const auto& line : {first, second}) {
        const ipc::Reply r = reply_of(line);
        ASSERT_TRUE(std::holds_alternative<ipc::reply::Status>(r)) << line;
        // Nothing publishes a status during this test, so the watch still holds what the server
        // answered from.
        EXPECT_EQ(std::get<ipc::reply::Status>(r).snapshot, status.get());
    }
    // Nothing more than one line per request, and the end of the client's
    // stream ends the connection.
    client.finish_sending();
    auto rest = client.read_to_end();
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.text, "");
}

TEST_F(ControlPipeTest, UnreadableRequestsAreAnsweredAndTheConnectionGoesOn) {
    serve();
    RawClient client(socket());
    // The second line breaks off after 10 characters, which is the column its error reports below.
    // The unfinished third line counts as a request once the sending side is shut, and its Ok
    // shows that the two errors before it didn't end the connection.
    client.send("\"Nope\"\n{\"Status\":\n\"Reload\"");  // the last line ends with the stream
    client.finish_sending();
    auto got = client.read_to_end();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.text,
              "{\"Err\":\"unknown variant `Nope`, expected one of `Status`, `UpdateNow`, `UpdateApply`, `Reload`, "
              "`Shutdown`, `SetServing`, `RemoveModel`, `SetModelSettings`, `ConnectChanged`, `LoadModel`, "
              "`ShowWindow`, `AppChanges`, `Ping` at line 1 column 6\"}\n"
              "{\"Err\":\"EOF while parsing a value at line 1 column 10\"}\n"
              "\"Ok\"\n");
    // No waiting is needed: the Ok was already received, and it is given after the request has
    // gone into the channel.
    auto queued = inbox->try_recv();
    ASSERT_TRUE(queued);
    EXPECT_TRUE(std::holds_alternative<daemon::local::Reload>(*queued));
}

TEST_F(ControlPipeTest, OverlongOrNonUtf8LinesEndTheConnectionWithoutReply) {
    serve();
    const std::size_t cap = ipc::ConnectionSettings{}.max_request_line;
    // Pins the limit itself, since the rows below are built from it and would pass with any other
    // value.
    ASSERT_EQ(cap, 1024u * 1024u);
    struct Case {
        std::string name;
        std::string bytes;
        bool answered;
    };
    // The cap counts the line without its line feed: two quotes and cap - 2 letters make exactly
    // cap bytes, and one more letter is too many. The row without a line feed shows that the
    // server gives up once the cap is passed instead of waiting for the line's end. The first
    // invalid UTF-8 row adds a good Status request, which must go unanswered too.
    const std::vector<Case> cases{
        {"a line at the cap", "\"" + std::string(cap - 2, 'a') + "\"\n", true},
        {"a line one byte over the cap", "\"" + std::string(cap - 1, 'a') + "\"\n", false},
        {"a line over the cap that never ends", std::string(cap + 4096, 'a'), false},
        {"invalid UTF-8", "\"Sta\xfftus\"\n\"Status\"\n", false},
        {"a lone continuation byte", "\"\x80\"\n", false},
    };
    for (const auto& c : cases) {
        RawClient client(socket());
        client.send(c.bytes);
        // After an answer the server keeps the connection open, so reading to the end would sit
        // out the client's 10 s receive limit.
        auto got = c.answered ? client.read_lines(1) : client.read_to_end();
        if (c.answered) {
            // Twenty characters reach just past the first three letters of the name, which keeps a
            // megabyte of text out of a failure message.
            EXPECT_EQ(err_text(reply_of(got.text)).substr(0, 20), "unknown variant `aaa") << c.name;
        } else {
            EXPECT_TRUE(got.closed) << c.name;
            EXPECT_EQ(got.text, "") << c.name;
        }
    }
}

TEST_F(ControlPipeTest, AClientThatSendsNothingIsDroppedAfterTheReadLimit) {
    ipc::PipeSettings settings;
    settings.connection.request_read_limit = 200ms;
    serve(settings);
    // Half a line is no better than none: the limit runs until a whole request has come, so
    // sending a few bytes doesn't keep the connection.
    for (std::string_view start : {"", "\"Sta"}) {
        RawClient client(socket());
        client.send(start);
        const auto began = std::chrono::steady_clock::now();
        auto got = client.read_to_end();
        // A server that never closed would leave closed false, as the client's own receive limit
        // of 10 s ends the read without it.
        EXPECT_TRUE(got.closed) << start;
        EXPECT_EQ(got.text, "");
        // The clock here starts after connecting and sending, when the server's 200 ms may already
        // be running, so the lower bound is 50 ms shorter.
        EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
    }
}

TEST_F(ControlPipeTest, TheSocketIsPrivateAndGoesWithTheListener) {
    serve();
    struct stat st{};
    ASSERT_EQ(::stat(socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Read and write for the owner and nothing for others, whatever the umask of the process is.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(socket(), dir.path() / "com.tarnwick.strell.sock");

    // The capture has to be in place before the stop, or a message logged while stopping would be
    // missed.
    Capture logs{"strell_core::daemon"};
    stop.cancel();
    // Cancelling only asks the server to stop, so the file is given up to 200 times 10 ms, or 2 s,
    // to go.
    for (int i = 0; i < 200 && std::filesystem::exists(socket()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(socket()));
    EXPECT_FALSE(logs.find("control socket failed")) << logs.text();
    auto r = call(ipc::request::Status{});
    ASSERT_FALSE(r);
    // With the file gone the client is told that nothing is there. A socket file left behind would
    // give connection_refused instead, as the dead agent's test shows.
    EXPECT_EQ(r.error().io_code(), std::errc::no_such_file_or_directory);
}

TEST_F(ControlPipeTest, AReplyUnderWayAtTheStopIsWrittenWholeBeforeTheServerEnds) {
    // A status far larger than the socket's buffers: its reply is still being
    // written while the client reads nothing.
    status::StatusSnapshot big = sample_snapshot();
    // Every name carries 100 filler letters and appears both in the id and in the file name, so
    // 5000 models make a reply of more than a million bytes.
    for (int i = 0; i < 5'000; ++i)
        big.models.push_back(model("model-" + std::to_string(i) + std::string(100, 'x'), true, false, 1));
    // Published before the server starts, so the first Status request already gets the large
    // snapshot.
    status.send(big);
    ipc::PipeSettings settings;
    // Longer than the waits below, so that the limit on closing can't cut the reply short while
    // the client holds back.
    settings.close_limit = 20s;
    serve(settings);
    RawClient client(socket());
    client.send("\"Status\"\n");
    // The first bytes have arrived, so the reply is surely under way when the stop comes.
    ASSERT_TRUE(client.readable_within(10s));

    stop.cancel();
    // The client has read nothing yet, so the rest of the reply can't have been written and the
    // server must still be running 300 ms after the stop.
    EXPECT_EQ(server_ended.wait_for(300ms), std::future_status::timeout) << "the server ended mid-reply";
    const auto got = client.read_lines(1);
    ASSERT_FALSE(got.text.empty());
    EXPECT_EQ(got.text.back(), '\n');
    // The line feed is cut off and the rest must read as one reply; a reply broken off in the
    // middle would fail here or in the count of models.
    const ipc::Reply reply = reply_of(got.text.substr(0, got.text.size() - 1));
    const auto* shown = std::get_if<ipc::reply::Status>(&reply);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->snapshot.models.size(), big.models.size());
    EXPECT_EQ(server_ended.wait_for(10s), std::future_status::ready);
    // No new client is taken in the meantime: the socket went at the stop.
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

// The main loop answers an update and ends at once: the stop it causes may
// reach the connection before the answer does, which must still be given.
// One that never comes is "channel closed" a moment after the stop.
TEST_F(ControlPipeTest, AnAnswerGivenAsTheMainLoopEndsStillReachesItsClient) {
    serve();
    RawClient answered(socket()), unanswered(socket());
    std::vector<daemon::local::UpdateApply> asked;
    // The order decides which is which below: asked[0] belongs to the client that gets an answer,
    // asked[1] to the other.
    for (RawClient* client : {&answered, &unanswered}) {
        client->send("\"UpdateApply\"\n");
        std::optional<daemon::LocalRequest> queued;
        // The request arrives on the runtime's threads, so the inbox is polled for up to 2000
        // times 5 ms, or 10 s.
        for (int i = 0; i < 2000 && !queued; ++i) {
            queued = inbox->try_recv();
            if (!queued) std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(queued);
        auto* apply = std::get_if<daemon::local::UpdateApply>(&*queued);
        ASSERT_TRUE(apply && apply->answer);
        // Moving the request out keeps its answer slot open until the test ends. The second
        // client's error therefore comes from the stop and not from a dropped slot, which gives
        // kUpdateNotAnswered in the updates test.
        asked.push_back(std::move(*apply));
    }
    // The stop has to come before the answer: the other order would pass even if a stopping server
    // threw late answers away.
    stop.cancel();
    asked[0].answer->send(daemon::UpdateAnswer{false, "update to 2.6.0 staged; restarting to apply"});
    EXPECT_EQ(answered.read_lines(1).text, "{\"Done\":\"update to 2.6.0 staged; restarting to apply\"}\n");
    EXPECT_EQ(unanswered.read_lines(1).text, "{\"Err\":\"channel closed\"}\n");
    EXPECT_EQ(server_ended.wait_for(10s), std::future_status::ready);
}

TEST_F(ControlPipeTest, ClientsOfAnotherUserAreRefused) {
    // Only root can switch to another user id, which the child does below.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    serve();
    // Let the other user reach the socket at all; the server must still refuse.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Everyone may now open the socket, so a refusal can't come from the file permissions and must
    // come from the server's look at the peer's user.
    ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
    Capture logs{"strell_core::platform"};

    // Built before the fork. The runtime's threads are running, and the child gets a copy of the
    // calling thread alone, so a lock another thread held, such as the allocator's, would stay
    // locked there. The child therefore keeps to plain system calls and leaves through _exit,
    // which runs no destructors and no test reporting.
    const std::string path = socket().string();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, "\"Status\"\n", 9, MSG_NOSIGNAL);
        char c;
        // One byte counts as a reply and gives exit code 1. A close, an error and the 10 s limit
        // all give 0, so the log checks in the parent are what show an actual refusal.
        ssize_t n = ::recv(fd, &c, 1, 0);
        ::_exit(n > 0 ? 1 : 0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    // The exit code means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: got a reply; 2: could not connect; 3: could not switch user";
    // The server logs from its own thread, so the entry may come after the child has ended. The
    // wait finds the message, and the next check looks at its level and user id.
    EXPECT_TRUE(logs.wait_for("local client of another user refused", 5000ms)) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Info, "local client of another user refused", {{"uid", "65534"}}));

    // The owner is still served.
    auto r = call(ipc::request::Status{});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<ipc::reply::Status>(*r));
}

TEST_F(ControlPipeTest, OtherRequestsAreQueuedForTheMainLoop) {
    serve();
    strell_core::connect::AppChange change;
    change.change_id = "c1";
    change.app = "claude";
    struct Case {
        ipc::Request request;
        std::string_view queued;
    };
    const std::vector<Case> cases{
        {ipc::request::Reload{}, "Reload"},             {ipc::request::Shutdown{}, "Shutdown"},
        {ipc::request::ConnectChanged{}, "ConnectChanged"}, {ipc::request::ShowWindow{}, "ShowWindow"},
        {ipc::request::LoadModel{"idle"}, "LoadModel"}, {ipc::request::AppChanges{{change}}, "AppChanges"},
    };
    for (const auto& c : cases) {
        // Nobody receives while the call runs, so an Ok shows that these requests are confirmed
        // once they are queued, without waiting for the main loop.
        auto r = call(c.request);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(std::holds_alternative<ipc::reply::Ok>(*r)) << c.queued << ": " << ipc::debug_text(*r);
        // Taking the request out each time leaves the inbox empty, so the next row finds its own
        // request and not an earlier one.
        auto queued = inbox->try_recv();
        ASSERT_TRUE(queued) << c.queued;
        EXPECT_EQ(daemon::local_request_name(*queued), c.queued);
        // The name alone doesn't show that the content came through, so the two requests that
        // carry some are compared further.
        if (auto* load = std::get_if<daemon::local::LoadModel>(&*queued)) {
            EXPECT_EQ(load->pipeline_id, "idle");
        }
        if (auto* changes = std::get_if<daemon::local::AppChanges>(&*queued)) {
            EXPECT_EQ(changes->changes, std::vector<strell_core::connect::AppChange>{change});
        }
    }
}

TEST_F(ControlPipeTest, StatusIsAnsweredWhileTheMainLoopIsBusy) {
    serve();
    // Nobody takes requests: the channel fills up and a further one waits.
    for (std::size_t i = 0; i < daemon::kRequestChannelCapacity; ++i) {
        // Each Ok means that one place in the channel is taken, so after the loop the channel is
        // exactly full.
        auto r = call(ipc::request::Reload{});
        ASSERT_TRUE(r && std::holds_alternative<ipc::reply::Ok>(*r));
    }
    // Sent through a raw client because call() would block the test until the reply, and that
    // can't come before a place is free.
    RawClient waiting(socket());
    waiting.send("\"ConnectChanged\"\n");

    // Goes over a connection of its own and is answered from the status watch, so neither the full
    // channel nor the waiting client holds it up.
    auto r = call(ipc::request::Status{});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<ipc::reply::Status>(*r));

    // Once the loop takes one, the waiting request gets in and is answered.
    ASSERT_TRUE(inbox->try_recv());
    EXPECT_EQ(waiting.read_lines(1).text, "\"Ok\"\n");
    // One request was taken and the waiting one went in, so the count is back at the capacity.
    EXPECT_EQ(inbox->size(), daemon::kRequestChannelCapacity);
}

TEST_F(ControlPipeTest, WithTheMainLoopGoneOnlyStatusIsAnswered) {
    serve();
    // Destroying the receiver closes the channel, as the end of the main loop would, so queueing a
    // request fails instead of waiting.
    inbox.reset();
    auto load = call(ipc::request::LoadModel{"idle"});
    ASSERT_TRUE(load) << load.error();
    EXPECT_EQ(err_text(*load), "channel closed");
    // A removal normally waits for an answer from the loop. With the channel closed it has to fail
    // with the same text as a request that is merely queued.
    auto removal = call(ipc::request::RemoveModel{"idle"});
    ASSERT_TRUE(removal);
    EXPECT_EQ(err_text(*removal), "channel closed");
    auto st = call(ipc::request::Status{});
    ASSERT_TRUE(st);
    EXPECT_TRUE(std::holds_alternative<ipc::reply::Status>(*st));
}

// Plays the main loop: takes one request and publishes a status in which
// `change` has been applied.
void publish_after_next_request(daemon::StatusWatch& status, daemon::RequestReceiver& inbox, runtime::Runtime& rt,
                                std::function<void(status::StatusSnapshot&)> change) {
    // The lambda captures nothing and gets everything as parameters, because a coroutine copies
    // its parameters into its frame, while captures would go with the temporary lambda at the end
    // of this statement. The inbox is passed by reference and has to outlive the coroutine.
    runtime::spawn(rt.executor(), "stand-in main loop",
                   [](daemon::StatusWatch status, daemon::RequestReceiver& inbox,
                      std::function<void(status::StatusSnapshot&)> change) -> asio::awaitable<void> {
                       auto request = co_await inbox.recv();
                       // An empty result means that the channel was closed, so there is no request
                       // to act on.
                       if (!request) co_return;
                       // Starts from the current snapshot, so a published status differs from the
                       // last one only by the given change.
                       auto next = status.get();
                       change(next);
                       status.send(std::move(next));
                   }(status, inbox, std::move(change)));
}

TEST_F(ControlPipeTest, ServingChangesAreCheckedAndConfirmedFromTheStatus) {
    ipc::PipeSettings settings;
    // Several rows wait for a change that never shows, and each of them takes this whole limit.
    settings.connection.change_confirm_limit = 300ms;
    serve(settings);
    struct Case {
        std::string id;
        bool serve;
        std::string reply;  // "Ok" or the Err text
        bool reaches_loop;
    };
    // Serving a model without a usable file is refused from the status before anything is queued.
    // Stopping is not checked that way, and an unknown id goes to the loop as well and just never
    // gets confirmed. The check for confirmation looks at the status: "serving" already shows what
    // was asked, so it is Ok although nobody handles the request.
    const std::vector<Case> cases{
        {"downloading", true, std::string(ipc::kNotDownloaded), false},
        {"gone", true, std::string(ipc::kFileMissing), false},
        {"serving", true, "Ok", true},        // already shows: confirmed at once
        {"downloading", false, "Ok", true},   // stopping needs no file
        {"no-such-model", true, std::string(ipc::kServingNotConfirmed), true},
        {"idle", true, std::string(ipc::kServingNotConfirmed), true},  // the loop never publishes
    };
    for (const auto& c : cases) {
        auto r = call(ipc::request::SetServing{c.id, c.serve});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(std::holds_alternative<ipc::reply::Ok>(*r) ? "Ok" : err_text(*r), c.reply) << c.id;
        auto queued = inbox->try_recv();
        EXPECT_EQ(queued.has_value(), c.reaches_loop) << c.id;
        if (queued) {
            auto* s = std::get_if<daemon::local::SetServing>(&*queued);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->pipeline_id, c.id);
            EXPECT_EQ(s->serve, c.serve);
        }
    }

    // A status published after the request shows the change.
    publish_after_next_request(status, *inbox, rt, [](status::StatusSnapshot& s) {
        for (auto& m : s.models)
            if (m.pipeline_id == "idle") m.serving = true;
    });
    // The same request ended in kServingNotConfirmed in the table; the published status is the one
    // difference.
    auto r = call(ipc::request::SetServing{"idle", true});
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<ipc::reply::Ok>(*r)) << ipc::debug_text(*r);
}

TEST_F(ControlPipeTest, SettingsChangesAreConfirmedFromTheStatus) {
    ipc::PipeSettings settings;
    settings.connection.change_confirm_limit = 300ms;
    serve(settings);
    strell_core::state::ModelSettings wanted;
    wanted.context = 8192;

    // Nobody publishes here, so the reply comes when the 300 ms are over, although the request did
    // reach the queue.
    auto unconfirmed = call(ipc::request::SetModelSettings{"idle", wanted});
    ASSERT_TRUE(unconfirmed);
    EXPECT_EQ(err_text(*unconfirmed), ipc::kSettingsNotConfirmed);
    ASSERT_TRUE(inbox->try_recv());

    // Settings that differ in one member don't count; equal ones do.
    publish_after_next_request(status, *inbox, rt, [&](status::StatusSnapshot& s) {
        // Index 1 is the "idle" model of the sample snapshot, the one the requests name.
        s.models[1].settings = wanted;
        // The context is still 8192 as wanted, but keep_loaded was never set in the request, so
        // the settings as a whole are not equal.
        s.models[1].settings->keep_loaded = true;
    });
    auto differs = call(ipc::request::SetModelSettings{"idle", wanted});
    ASSERT_TRUE(differs);
    EXPECT_EQ(err_text(*differs), ipc::kSettingsNotConfirmed);

    publish_after_next_request(status, *inbox, rt,
                               [&](status::StatusSnapshot& s) { s.models[1].settings = wanted; });
    // The status still holds the differing settings when this request is made, so the Ok depends
    // on the new one being published.
    auto r = call(ipc::request::SetModelSettings{"idle", wanted});
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<ipc::reply::Ok>(*r)) << ipc::debug_text(*r);
}

TEST_F(ControlPipeTest, RemovalsWaitForTheMainLoopsAnswer) {
    ipc::PipeSettings settings;
    // Two of the rows end without an answer; the one that keeps its slot open has to wait for this
    // limit.
    settings.connection.removal_confirm_limit = 300ms;
    serve(settings);
    struct Case {
        std::string name;
        std::function<void(daemon::local::RemoveModel&)> loop;  // what the main loop does with the request
        std::string reply;
    };
    // An empty answer means that the removal worked and a text says why it didn't; that text
    // reaches the client unchanged. Moving the slot into a local destroys it when the lambda
    // returns, so the client hears that the removal isn't confirmed, the same as when the time
    // runs out.
    const std::vector<Case> cases{
        {"removed", [](daemon::local::RemoveModel& r) { r.answer.send(std::nullopt); }, "Ok"},
        {"failed", [](daemon::local::RemoveModel& r) { r.answer.send(std::string("the file is in use")); },
         "the file is in use"},
        {"slot dropped", [](daemon::local::RemoveModel& r) { auto gone = std::move(r.answer); },
         std::string(ipc::kRemovalNotConfirmed)},
        {"no answer in time", [](daemon::local::RemoveModel&) {}, std::string(ipc::kRemovalNotConfirmed)},
    };
    for (const auto& c : cases) {
        std::optional<daemon::local::RemoveModel> kept;  // holds the slot open for "no answer in time"
        runtime::spawn(rt.executor(), "stand-in main loop",
                       [](daemon::RequestReceiver& inbox, const Case& c,
                          std::optional<daemon::local::RemoveModel>& kept) -> asio::awaitable<void> {
                           auto request = co_await inbox.recv();
                           if (!request) co_return;
                           auto& removal = std::get<daemon::local::RemoveModel>(*request);
                           EXPECT_EQ(removal.pipeline_id, "idle");
                           c.loop(removal);
                           kept.emplace(std::move(removal));
                       }(*inbox, c, kept));
        auto r = call(ipc::request::RemoveModel{"idle"});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(std::holds_alternative<ipc::reply::Ok>(*r) ? "Ok" : err_text(*r), c.reply) << c.name;
    }
}

// A Ping is answered only once the main loop has taken it, so that a loop
// that is stuck shows as one that doesn't answer; the supervisor's blocking
// look tells the two apart.
TEST_F(ControlPipeTest, APingIsAnsweredByTheMainLoopItself) {
    ipc::PipeSettings settings;
    settings.connection.change_confirm_limit = 300ms;
    serve(settings);
    struct Case {
        const char* name;
        bool loop_answers;
    };
    // The same request is taken from the inbox both times, and the one difference is whether the
    // loop sends an answer. Taking a Ping is therefore not enough for a true result.
    for (const Case c : {Case{"the loop answers", true}, Case{"the loop is stuck", false}}) {
        SCOPED_TRACE(c.name);
        std::optional<daemon::LocalRequest> kept;
        runtime::spawn(rt.executor(), "stand-in main loop",
                       [](daemon::RequestReceiver& inbox, bool answers,
                          std::optional<daemon::LocalRequest>& kept) -> asio::awaitable<void> {
                           auto request = co_await inbox.recv();
                           if (!request) co_return;
                           auto& ping = std::get<daemon::local::Ping>(*request);
                           if (answers) ping.answer.send(true);
                           kept.emplace(std::move(*request));
                       }(*inbox, c.loop_answers, kept));
        const bool answered = ipc::agent_answers_ping(ipc::control_pipe_path(), 5s);
        EXPECT_EQ(answered, c.loop_answers);
    }
    // With no agent there is nothing to answer, at once.
    stop.cancel();
    // Waits for the server's end, so the last look can't meet one that is still stopping.
    server_ended.wait();
    EXPECT_FALSE(ipc::agent_answers_ping(ipc::control_pipe_path(), 5s));
}

TEST_F(ControlPipeTest, UpdatesAreAnsweredWithWhatCameOfThem) {
    ipc::PipeSettings settings;
    settings.connection.update_answer_limit = 300ms;
    serve(settings);
    using Answer = daemon::UpdateAnswerSender;
    struct Case {
        std::string name;
        ipc::Request request;
        std::function<void(Answer&)> loop;  // what the main loop does with the answer slot
        ipc::Reply reply;
    };
    // Makes a loop step that sends one answer. The flag and the text are captured by value because
    // the lambda is called long after say has returned.
    auto say = [](bool refused, std::string text) {
        return [=](Answer& a) { a->send(daemon::UpdateAnswer{refused, text}); };
    };
    // The refused flag picks the kind of reply: false gives Done and true gives Err, each with the
    // loop's text unchanged. A dropped slot and a passed limit give the same Err, so the client
    // can't tell these two apart.
    const std::vector<Case> cases{
        {"check", ipc::request::UpdateNow{}, say(false, "update available: 2.6.0"),
         ipc::reply::Done{"update available: 2.6.0"}},
        {"staged", ipc::request::UpdateApply{}, say(false, "update staged: 2.6.0"),
         ipc::reply::Done{"update staged: 2.6.0"}},
        {"refused", ipc::request::UpdateApply{}, say(true, "update check failed: no answer"),
         ipc::reply::Err{"update check failed: no answer"}},
        {"slot dropped", ipc::request::UpdateNow{}, [](Answer& a) { a.reset(); },
         ipc::reply::Err{std::string(ipc::kUpdateNotAnswered)}},
        {"no answer in time", ipc::request::UpdateApply{}, [](Answer&) {},
         ipc::reply::Err{std::string(ipc::kUpdateNotAnswered)}},
    };
    for (const auto& c : cases) {
        std::optional<daemon::LocalRequest> kept;  // holds the slot open for "no answer in time"
        runtime::spawn(rt.executor(), "stand-in main loop",
                       [](daemon::RequestReceiver& inbox, const Case& c,
                          std::optional<daemon::LocalRequest>& kept) -> asio::awaitable<void> {
                           auto request = co_await inbox.recv();
                           if (!request) co_return;
                           // Both kinds of update request carry the same type of answer slot, so
                           // one pointer serves for either and stays null for other requests. It
                           // points into the request, which is why the loop step runs before the
                           // request is moved away.
                           Answer* slot = nullptr;
                           if (auto* check = std::get_if<daemon::local::UpdateNow>(&*request)) slot = &check->answer;
                           if (auto* apply = std::get_if<daemon::local::UpdateApply>(&*request)) slot = &apply->answer;
                           EXPECT_TRUE(slot && *slot) << c.name;
                           if (slot && *slot) c.loop(*slot);
                           kept.emplace(std::move(*request));
                       }(*inbox, c, kept));
        auto r = call(c.request);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.reply) << c.name << ": " << ipc::debug_text(*r);
    }
}

TEST_F(ControlPipeTest, ASecondClaimWaitsForTheFirstAndThenRefuses) {
    serve();
    Capture logs{"strell_core::daemon"};
    ipc::PipeSettings quick;
    // Three retries with 20 ms between them are over after about 60 ms, while the fixture holds
    // the lock all along.
    quick.claim_retries = 3;
    quick.claim_retry_pause = 20ms;
    auto second = rt.block_on(ipc::claim_control_pipe(quick));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              "Tarnwick Strell is already running on this computer; `tarnwick status` shows it. A second copy "
              "would sign in as this device too");
    // Another running copy is an ordinary refusal and not logged as a failure, unlike the folder
    // that can't be used in the last test.
    EXPECT_FALSE(logs.find("control socket failed")) << logs.text();

    // Released during the retries: the claim goes through and takes over the
    // socket.
    std::thread release([&] {
        // Long enough for the claim below to have met the held lock at least once in the normal
        // run of things.
        std::this_thread::sleep_for(100ms);
        instance.reset();
    });
    // Sixty retries of 20 ms last about 1.2 s, well beyond the release after 100 ms.
    quick.claim_retries = 60;
    auto third = rt.block_on(ipc::claim_control_pipe(quick));
    // The join comes before the check, because a failed ASSERT returns from the test, and
    // destroying a thread that hasn't been joined ends the whole program.
    release.join();
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(std::filesystem::is_socket(socket()));
}

TEST_F(ControlPipeTest, ASocketLeftByADeadAgentIsReplaced) {
    // A socket file nobody listens on, as a crashed agent leaves it.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
        // Binding creates the file, and closing the descriptor doesn't remove it. As listen is
        // never called, a client that connects is refused.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // Confirms the starting point: the file is there but nobody answers, which is a different
    // error from a missing file.
    auto before = call(ipc::request::Status{});
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().io_code(), std::errc::connection_refused);

    // Binding to a path that exists fails, so the server can only come up if the old file is
    // cleared away first.
    serve();
    auto after = call(ipc::request::Status{});
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(std::holds_alternative<ipc::reply::Status>(*after));
}

TEST(ControlPipePath, RuntimeFolderOrAPrivateFolderUnderTmp) {
    {
        strell_test_support::ScopedEnv env("XDG_RUNTIME_DIR", std::string("/run/user/4242"));
        auto p = ipc::control_pipe_path();
        EXPECT_EQ(p.socket, "/run/user/4242/com.tarnwick.strell.sock");
        EXPECT_EQ(p.lock, "/run/user/4242/com.tarnwick.strell.lock");
        // The runtime folder was there before the agent, so it isn't marked as the agent's own to
        // make private.
        EXPECT_FALSE(p.own_dir);
    }
    // A missing, a relative and an empty value are treated alike: none names a usable absolute
    // folder, so the path falls back to /tmp with the user id in the name.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("relative/dir"),
                                             std::optional<std::string>("")}) {
        strell_test_support::ScopedEnv env("XDG_RUNTIME_DIR", value);
        auto p = ipc::control_pipe_path();
        EXPECT_EQ(p.dir, "/tmp/com.tarnwick.strell-" + std::to_string(::geteuid()));
        EXPECT_TRUE(p.own_dir);
    }

    // The fallback folder is made private, and one that isn't the user's own
    // is not trusted.
    const std::string name = "strell-ipc-test-" + std::to_string(::getpid());
    strell_test_support::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    auto p = platform::local_socket_path(name);
    // Clears what an earlier process with the same id may have left, so the folder is created
    // afresh and its mode is the one the lock gives it.
    std::filesystem::remove_all(p.dir);
    {
        auto lock = platform::InstanceLock::try_acquire(p);
        // There are two levels here: the outer result fails on an error, and the inner value is
        // empty when somebody else holds the lock.
        ASSERT_TRUE(lock && *lock);
        struct stat st{};
        // lstat looks at the entry itself, so a symbolic link in the folder's place would not pass
        // with the mode of its target.
        ASSERT_EQ(::lstat(p.dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The same process asking again finds it held.
        auto again = platform::InstanceLock::try_acquire(p);
        // A lock that is held is a normal outcome: the call succeeds and the value inside is
        // empty.
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
    }
    // The lock was released with the block above, but the folder stays, and opening it to everyone
    // makes it unfit for use.
    ASSERT_EQ(::chmod(p.dir.c_str(), 0777), 0);
    runtime::Runtime rt({.worker_threads = 1, .blocking = {}});
    auto r = rt.block_on(ipc::ipc_call(ipc::request::Status{}, p));
    ASSERT_FALSE(r);
    // Nothing listens there, so an error about a missing socket would be the other possible
    // outcome. This one shows that the client looks at the folder before it tries to connect.
    EXPECT_EQ(r.error().io_code(), std::errc::permission_denied);
    std::filesystem::remove_all(p.dir);
}

// The agent won't use a fallback folder it can't trust, and says which and
// what to do; starting it again changes nothing, so the error says that too.
TEST(ControlPipePath, AFolderSomeoneElseHoldsIsNamedAndEndsTheStartForGood) {
    // The process id keeps the obstacles made below out of the way of a real agent's folder.
    const std::string name = "strell-ipc-held-" + std::to_string(::getpid());
    strell_test_support::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    const auto p = platform::local_socket_path(name);
    const std::string dir = p.dir.string();
    // Expected for a folder open to everyone and for one owned by somebody else, so the text names
    // both reasons.
    const std::string held = "the control pipe's folder " + dir +
                             " belongs to another user or can be written by others; remove it or set XDG_RUNTIME_DIR";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string expected;
        bool needs_root = false;  // to give the folder to another user
    };
    // The mode is set by chmod after the folder is made, because the umask would take bits away at
    // creation. The third folder has the right mode but the wrong owner, which shows that the mode
    // alone isn't enough.
    const std::vector<Case> cases{
        {"open to everyone", [&] { std::filesystem::create_directory(p.dir); ::chmod(p.dir.c_str(), 0777); }, held},
        {"a file in its place", [&] { std::ofstream(p.dir) << "x"; },
         "the control pipe's folder " + dir + " isn't a folder; remove it or set XDG_RUNTIME_DIR"},
        {"another user's, private", [&] {
             std::filesystem::create_directory(p.dir);
             ::chmod(p.dir.c_str(), 0700);
             (void)::chown(p.dir.c_str(), 65534, 65534);
         },
         held, true},
    };
    runtime::Runtime rt({.worker_threads = 1, .blocking = {}});
    for (const Case& c : cases) {
        // Without root the folder can't be given away, so it would be the user's own and private,
        // and the claim would rightly succeed.
        if (c.needs_root && ::geteuid() != 0) continue;
        // Removes the obstacle of the row before, which may be a file or a folder; the next row
        // couldn't create its own otherwise.
        std::filesystem::remove_all(p.dir);
        c.make();
        // A capture for each row, so that an entry logged for an earlier one can't satisfy the
        // check.
        Capture logs{"strell_core::daemon"};
        auto claimed = rt.block_on(ipc::claim_control_pipe({}, p));
        ASSERT_FALSE(claimed) << c.what;
        EXPECT_EQ(claimed.error().to_string(), c.expected) << c.what;
        // The code is read from the error itself, so whoever ends the process with it reports a
        // start that is pointless to repeat.
        EXPECT_EQ(platform::exit_code_of(claimed.error()), platform::kExitWontStart) << c.what;
        EXPECT_TRUE(logs.contains(Level::Error, "control socket failed", {{"error", c.expected}}))
            << c.what << "\n" << logs.text();
        // The claim has to give up before it creates anything in a folder that it refuses.
        EXPECT_FALSE(std::filesystem::exists(p.lock)) << c.what;
    }
    std::filesystem::remove_all(p.dir);
}

}  // namespace
}  // namespace ipc_test
