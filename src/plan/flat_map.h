#pragma once
// A map kept as a vector sorted by key: a look-up is a binary search, an insertion moves what
// follows. For the few dozen (at most a few hundred) entries of a memo, and one instantiation of
// the standard algorithms instead of a tree's or a hash table's code for each kind of entry.

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace updater {

template <typename Key, typename Value> class FlatMap {
  public:
    using Entry = std::pair<Key, Value>;

    // The entry of `key`, or nothing.
    template <typename Lookup> const Value* find(const Lookup& key) const {
        const auto at = position(key);
        return at != entries_.end() && !(key < at->first) ? &at->second : nullptr;
    }
    template <typename Lookup> Value* find(const Lookup& key) {
        return const_cast<Value*>(std::as_const(*this).find(key));
    }
    // Puts `value` in as the entry of `key`, replacing what was there; the entry.
    Value& put(Key key, Value value) {
        const auto at = position(key);
        if (at != entries_.end() && !(key < at->first)) {
            entries_[at - entries_.begin()].second = std::move(value);
            return entries_[at - entries_.begin()].second;
        }
        return entries_.insert(at, Entry(std::move(key), std::move(value)))->second;
    }
    // Removes every entry for which `remove(value)` holds.
    template <typename Predicate> void eraseIf(Predicate remove) {
        std::erase_if(entries_, [&](const Entry& entry) { return remove(entry.second); });
    }
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    template <typename Lookup> auto position(const Lookup& key) const {
        return std::lower_bound(
            entries_.begin(), entries_.end(), key,
            [](const Entry& entry, const Lookup& k) { return entry.first < k; });
    }

    std::vector<Entry> entries_;
};

} // namespace updater
