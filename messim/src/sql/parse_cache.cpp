#include "sql/parse_cache.h"

#include <deque>
#include <string>
#include <unordered_map>

namespace messim::sql {
namespace {

// Bounds on one thread's cache: how many texts, and how long a text may be
// to be kept (longer ones are parsed each time).
constexpr std::size_t kEntries = 64;
constexpr std::size_t kLongestText = 4096;

class ParseCache {
public:
    std::shared_ptr<const ParseResult> get(std::string_view sql) {
        if (sql.size() > kLongestText) return std::make_shared<const ParseResult>(parse(sql));
        if (auto it = parsed_.find(sql); it != parsed_.end()) return it->second;
        auto result = std::make_shared<const ParseResult>(parse(sql));
        if (order_.size() >= kEntries) {
            parsed_.erase(order_.front());
            order_.pop_front();
        }
        order_.emplace_back(sql);
        parsed_.emplace(order_.back(), result);
        return result;
    }

private:
    // The keys view the texts in `order_` (oldest first), whose strings
    // don't move while they are there.
    std::deque<std::string> order_;
    std::unordered_map<std::string_view, std::shared_ptr<const ParseResult>> parsed_;
};

}  // namespace

std::shared_ptr<const ParseResult> parse_cached(std::string_view sql) {
    thread_local ParseCache cache;
    return cache.get(sql);
}

}  // namespace messim::sql
