#include "session/command_queue.h"

#include "detached_thread.h"

#include <fmt/format.h>

#include <exception>

namespace kestrel {

CommandOutcome CommandQueue::run(Pending& pending) {
    CommandOutcome out;
    try {
        out = pending.job();
    } catch (const std::exception& e) {
        out = CommandOutcome{};
        out.status = fmt::format("Command failed: {}", e.what());
    }
    out.id = pending.id;
    out.session = pending.session;
    out.connection = pending.connection;
    // The job's broker handle goes before the outcome is seen.
    pending.job = nullptr;
    return out;
}

void CommandQueue::submit(CommandJob job, std::uint64_t id, std::uint64_t session, std::uint64_t connection) {
    if (!jobs_ && !outcomes_) {
        auto [jobs_tx, jobs_rx] = make_channel<Pending>();
        auto [out_tx, out_rx] = make_channel<CommandOutcome>();
        const auto refused = spawn_detached([jobs = std::move(jobs_rx), out = std::move(out_tx)]() mutable {
            while (std::optional<Pending> pending = jobs.recv()) {
                // The receiver is gone once the program has quit: the outcome is dropped.
                if (!out.send(run(*pending))) return;
            }
        });
        outcomes_.emplace(std::move(out_rx));
        if (!refused) jobs_ = std::move(jobs_tx);
    }
    // The worker ends only once this end is dropped, so a send cannot fail here.
    if (jobs_) {
        (void)jobs_.send(Pending{std::move(job), id, session, connection});
        return;
    }
    Pending pending{std::move(job), id, session, connection};
    ran_here_.push_back(run(pending));
}

std::optional<CommandOutcome> CommandQueue::try_take() {
    if (!ran_here_.empty()) {
        CommandOutcome out = std::move(ran_here_.front());
        ran_here_.pop_front();
        return out;
    }
    return outcomes_ ? outcomes_->try_recv() : std::nullopt;
}

std::optional<CommandOutcome> CommandQueue::take_for(std::chrono::milliseconds timeout) {
    if (auto out = try_take()) return out;
    return outcomes_ ? outcomes_->recv_for(timeout) : std::nullopt;
}

void CommandQueue::set_notify(std::function<void()> notify) {
    if (outcomes_) outcomes_->set_notify(std::move(notify));
}

}  // namespace kestrel
