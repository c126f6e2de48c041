#include "core/runtime/blocking_pool.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>

#include "core/log/log.hpp"
#include "core/runtime/spawn.hpp"

namespace asio = boost::asio;

namespace strell_core::runtime {

struct BlockingPool::Task {
    virtual ~Task() = default;
    // Runs the job, or records `failure` as its outcome.
    virtual void run(std::exception_ptr failure = nullptr) noexcept = 0;
    // Resumes the waiter with the outcome.
    virtual void finish() noexcept = 0;
};

namespace {

constexpr std::string_view kPoolTarget = "strell_core::runtime::blocking_pool";

template <class Handler>
struct TaskImpl final : BlockingPool::Task {
    TaskImpl(detail::BlockingJobBase& j, Handler&& h) : job(j), handler(std::move(h)) {}
    void run(std::exception_ptr failure) noexcept override {
        if (failure)
            job.error = failure;
        else
            job.run();
    }
    // The job's result is published to the waiter by the post.
    void finish() noexcept override { asio::post(std::move(handler)); }
    detail::BlockingJobBase& job;
    Handler handler;
};

struct DetachedTask final : BlockingPool::Task {
    explicit DetachedTask(std::unique_ptr<detail::DetachedJobBase> j) : job(std::move(j)) {}
    void run(std::exception_ptr failure) noexcept override {
        if (!failure) {
            try {
                job->run();
                return;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        LOG_ERROR(kPoolTarget, "background job failed", {"job", job->name}, {"error", describe_exception(failure)});
    }
    void finish() noexcept override {}
    std::unique_ptr<detail::DetachedJobBase> job;
};

}  // namespace

BlockingPool::BlockingPool(BlockingPoolSettings settings) : settings_(settings) {}

BlockingPool::~BlockingPool() {
    std::deque<std::unique_ptr<Task>> dropped;
    {
        std::unique_lock lk(mu_);
        stopping_ = true;
        dropped.swap(queue_);
        work_cv_.notify_all();
    }
    dropped.clear();  // outside the lock: this destroys the waiting coroutines
    std::map<std::thread::id, std::thread> workers;
    {
        std::unique_lock lk(mu_);
        exit_cv_.wait(lk, [&] { return threads_ == 0; });
        workers.swap(workers_);
    }
    for (auto& [id, t] : workers) t.join();
}

asio::awaitable<void> BlockingPool::submit(detail::BlockingJobBase& job) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &job](auto handler) {
            enqueue(std::make_unique<TaskImpl<decltype(handler)>>(job, std::move(handler)));
        },
        asio::use_awaitable);
}

void BlockingPool::detach_job(std::unique_ptr<detail::DetachedJobBase> job) {
    enqueue(std::make_unique<DetachedTask>(std::move(job)));
}

void BlockingPool::enqueue(std::unique_ptr<Task> task) {
    std::unique_lock lk(mu_);
    queue_.push_back(std::move(task));
    // Threads that are idle or done with their job take queued jobs first;
    // start a thread only for jobs they can't cover.
    if (queue_.size() <= threads_ - busy_) {
        work_cv_.notify_one();
        return;
    }
    if (threads_ >= settings_.max_threads) return;  // waits for a busy thread
    try {
        std::thread t([this] { worker(); });
        workers_.emplace(t.get_id(), std::move(t));
        ++threads_;
    } catch (const std::system_error&) {
        if (threads_ > 0) return;  // a running thread will get to it
        // No thread to run it at all: fail the job rather than lose it.
        auto failed = std::move(queue_.back());
        queue_.pop_back();
        lk.unlock();
        failed->run(std::current_exception());
        failed->finish();
    }
}

void BlockingPool::worker() {
    std::unique_lock lk(mu_);
    for (;;) {
        if (!queue_.empty()) {
            auto task = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            lk.unlock();
            task->run();
            lk.lock();
            // Free again before the waiter resumes, so that work it submits
            // next comes back to this thread instead of starting another.
            --busy_;
            lk.unlock();
            task->finish();
            task.reset();
            lk.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        const bool woke = work_cv_.wait_for(lk, settings_.idle_timeout, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woke) break;  // idle too long
    }
    // Join threads that left before this one (never the runtime's threads'
    // job, so that submitting never waits on a thread's exit).
    std::vector<std::thread> to_join;
    if (!stopping_) {
        for (auto id : exited_) {
            auto it = workers_.find(id);
            to_join.push_back(std::move(it->second));
            workers_.erase(it);
        }
        exited_.clear();
    }
    exited_.push_back(std::this_thread::get_id());
    --threads_;
    exit_cv_.notify_all();
    lk.unlock();
    for (auto& t : to_join) t.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lk(mu_);
    return threads_;
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lk(mu_);
    return idle_;
}

}  // namespace strell_core::runtime
