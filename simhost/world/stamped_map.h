// The host's memory of where it found an entity rests on a stamp the world's
// map of entities keeps: this map, which changes its stamp whenever a handle
// is added or removed. Part of the host's fast path, not of the world model.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>

namespace sim {

// Values by handle in a hashed map (every native the plugin calls looks an
// entity up, and nothing depends on their order) that stamps each change to
// its set of handles (one added or removed, the whole map replaced) with a
// number no map had before, so that the host may remember where it found a
// value for as long as the stamp stays. Read and written like the map.
template <class Value>
class StampedMap {
public:
    using Map = std::unordered_map<std::int32_t, Value>;
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;
    using value_type = typename Map::value_type;
    using size_type = typename Map::size_type;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    StampedMap() = default;
    StampedMap(std::initializer_list<value_type> entities) : map(entities) {}
    StampedMap(const StampedMap& other) : map(other.map) {}
    StampedMap(StampedMap&& other) noexcept : map(std::move(other.map)) { other.changed(); }
    StampedMap& operator=(const StampedMap& other) {
        map = other.map;
        changed();
        return *this;
    }
    StampedMap& operator=(StampedMap&& other) noexcept {
        map = std::move(other.map);
        changed();
        other.changed();
        return *this;
    }

    Value& operator[](std::int32_t handle) {
        const size_type before = map.size();
        Value& e = map[handle];
        if (map.size() != before) changed();
        return e;
    }
    Value& at(std::int32_t handle) { return map.at(handle); }
    const Value& at(std::int32_t handle) const { return map.at(handle); }
    iterator find(std::int32_t handle) { return map.find(handle); }
    const_iterator find(std::int32_t handle) const { return map.find(handle); }
    size_type count(std::int32_t handle) const { return map.count(handle); }
    bool contains(std::int32_t handle) const { return map.contains(handle); }
    size_type size() const { return map.size(); }
    bool empty() const { return map.empty(); }
    iterator begin() { return map.begin(); }
    iterator end() { return map.end(); }
    const_iterator begin() const { return map.begin(); }
    const_iterator end() const { return map.end(); }
    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        auto done = map.emplace(std::forward<Args>(args)...);
        if (done.second) changed();
        return done;
    }
    std::pair<iterator, bool> insert(const value_type& entity) { return emplace(entity); }
    template <class... Args>
    std::pair<iterator, bool> try_emplace(std::int32_t handle, Args&&... args) {
        auto done = map.try_emplace(handle, std::forward<Args>(args)...);
        if (done.second) changed();
        return done;
    }
    std::pair<iterator, bool> insert_or_assign(std::int32_t handle, const Value& entity) {
        auto done = map.insert_or_assign(handle, entity);
        if (done.second) changed();
        return done;
    }
    size_type erase(std::int32_t handle) {
        const size_type erased = map.erase(handle);
        if (erased) changed();
        return erased;
    }
    iterator erase(const_iterator at) {
        changed();
        return map.erase(at);
    }
    void clear() {
        map.clear();
        changed();
    }

    // Changes whenever an entity is added or removed.
    std::uint64_t stamp() const { return stamped; }

private:
    void changed() { stamped = nextStamp(); }
    static std::uint64_t nextStamp() {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    Map map;
    std::uint64_t stamped = nextStamp();
};

}  // namespace sim
