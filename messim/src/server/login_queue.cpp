/*
 * Runs queued checks on the queue's own threads, one address after another, and settles who keeps
 * a place when the queue is full. One mutex guards the map of addresses, the list of turns, the
 * ticket index and the waiting count, which change together under it. push() adds an entry and
 * wakes a thread in serve(), which takes the front address's oldest entry and runs it with the
 * mutex released. cancel() finds an entry through the ticket index, and stop() empties everything
 * before it joins the threads.
 */
#include "server/login_queue.h"

#include <algorithm>

namespace messim::server {

LoginQueue::LoginQueue(unsigned threads, std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { serve(); });
}

LoginQueue::~LoginQueue() { stop(); }

std::optional<std::uint64_t> LoginQueue::push(const std::string& address, Check check) {
    std::optional<Check> pushed_out;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return std::nullopt;
        auto here = addresses_.find(address);
        if (waiting_ >= capacity_) {
            // Full: an address below its share takes the newest place of
            // the address that holds the most, so that no one address can
            // fill the queues for all.
            std::size_t addresses = addresses_.size() + (here == addresses_.end() ? 1 : 0);
            // With capacity 10 and two addresses queued, a newcomer makes three, so the share is
            // 10 / 3 = 3. With more addresses than places the division gives 0, and the minimum of
            // 1 still lets a newcomer in.
            std::size_t share = std::max<std::size_t>(1, capacity_ / addresses);
            std::size_t mine = here == addresses_.end() ? 0 : here->second.entries.size();
            if (mine >= share) return std::nullopt;
            // The longest queue is never the caller's own: holding less than an equal share of a
            // full queue, it has fewer entries than some other address.
            auto longest = std::max_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
                return a.second.entries.size() < b.second.entries.size();
            });
            Entry newest = std::move(longest->second.entries.back());
            longest->second.entries.pop_back();
            address_of_.erase(newest.ticket);
            --waiting_;
            pushed_out = std::move(newest.check);
            forget_if_empty(longest);
            here = addresses_.find(address);
        }
        if (here == addresses_.end()) {
            here = addresses_.emplace(address, Address{}).first;
            here->second.turn = turns_.insert(turns_.end(), address);
        }
        ticket = next_ticket_++;
        here->second.entries.push_back(Entry{ticket, std::move(check)});
        address_of_.emplace(ticket, address);
        ++waiting_;
    }
    ready_.notify_one();
    // Called after the mutex is released, so a callback that comes back into this queue doesn't
    // deadlock.
    if (pushed_out && pushed_out->refuse) pushed_out->refuse();
    return ticket;
}

bool LoginQueue::cancel(std::uint64_t ticket) {
    Check dropped;  // destroyed outside the lock: it may hold the last reference to a session
    std::lock_guard lock(mutex_);
    auto where = address_of_.find(ticket);
    if (where == address_of_.end()) return false;
    auto it = addresses_.find(where->second);
    address_of_.erase(where);
    auto& entries = it->second.entries;
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.ticket == ticket; });
    dropped = std::move(entry->check);
    entries.erase(entry);
    --waiting_;
    forget_if_empty(it);
    return true;
}

void LoginQueue::forget_if_empty(std::unordered_map<std::string, Address>::iterator it) {
    if (!it->second.entries.empty()) return;
    // The turn goes first, since erasing the address destroys the iterator that finds it.
    turns_.erase(it->second.turn);
    addresses_.erase(it);
}

std::size_t LoginQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void LoginQueue::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return stopping_ || waiting_ > 0; });
        if (stopping_) return;
        // The address whose turn it is gives its oldest check, then goes to
        // the back of the turns when it has more.
        auto it = addresses_.find(turns_.front());
        Entry entry = std::move(it->second.entries.front());
        it->second.entries.pop_front();
        address_of_.erase(entry.ticket);
        --waiting_;
        if (it->second.entries.empty()) {
            forget_if_empty(it);
        } else {
            // Splicing moves the node and keeps the stored iterator valid. If A has three checks
            // and B one, they start as A, B, A, A.
            turns_.splice(turns_.end(), turns_, it->second.turn);
        }
        lock.unlock();
        entry.check.run();
        entry.check = Check{};
        lock.lock();
    }
}

void LoginQueue::stop() {
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
        for (auto& [address, queued] : addresses_) {
            for (Entry& e : queued.entries) dropped.push_back(std::move(e));
        }
        addresses_.clear();
        turns_.clear();
        address_of_.clear();
        waiting_ = 0;
    }
    ready_.notify_all();
    // Must not be reached from a check's own run, whose thread would then be joining itself.
    for (auto& t : threads_) t.join();
    threads_.clear();
}

}  // namespace messim::server
