// Where a call's record keeps its slots: inline, up to a fixed number (the
// arguments pushed, the result's slots), and the handles a nearbyVehicles
// call wrote, viewed in the host's buffer for the frame. Machinery of the
// record (call.h), so that a frame's records are filled without allocating.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// Slots kept inside a record, up to a fixed number: what a call pushed or
// could read. Read like a small vector; adding past the capacity throws
// std::length_error.
template <class T, std::size_t N>
struct InlineSlots {
    using value_type = T;
    using size_type = std::size_t;
    using iterator = const T*;
    using const_iterator = const T*;

    T items[N] = {};
    std::uint32_t count = 0;

    static constexpr std::size_t max_size() { return N; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const T& operator[](std::size_t i) const { return items[i]; }
    T& operator[](std::size_t i) { return items[i]; }
    const T& at(std::size_t i) const {
        if (i >= count) throw std::out_of_range("record slot " + std::to_string(i) + " of " + std::to_string(count));
        return items[i];
    }
    const T& front() const { return items[0]; }
    const T& back() const { return items[count - 1]; }
    const T* data() const { return items; }
    const T* begin() const { return items; }
    const T* end() const { return items + count; }
    void clear() { count = 0; }
    void push_back(T value) {
        if (count == N) throw std::length_error("a record keeps at most " + std::to_string(N) + " slots here");
        items[count++] = value;
    }
    template <class It>
    void assign(It first, It last) {
        clear();
        for (; first != last; ++first) push_back(*first);
    }
    friend bool operator==(const InlineSlots& a, const InlineSlots& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const InlineSlots& a, const std::vector<T>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    operator std::vector<T>() const { return {begin(), end()}; }
};

// The handles a nearbyVehicles call wrote, as many as the capacity the
// plugin gave allows. In a frame's record they are a view of the host's
// buffer for that frame; a copy, and a list made with push_back, own theirs.
class NearbyEntries {
public:
    using value_type = std::int32_t;
    using size_type = std::size_t;
    using iterator = const std::int32_t*;
    using const_iterator = const std::int32_t*;

    NearbyEntries() = default;
    NearbyEntries(const NearbyEntries& other) : owned(other.begin(), other.end()) { own(); }
    NearbyEntries(NearbyEntries&& other) noexcept { take(other); }
    NearbyEntries& operator=(const NearbyEntries& other) {
        if (this != &other) {
            owned.assign(other.begin(), other.end());
            own();
        }
        return *this;
    }
    NearbyEntries& operator=(NearbyEntries&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::int32_t operator[](std::size_t i) const { return items[i]; }
    std::int32_t at(std::size_t i) const {
        if (i >= count) throw std::out_of_range("entry " + std::to_string(i) + " of " + std::to_string(count));
        return items[i];
    }
    std::int32_t front() const { return items[0]; }
    std::int32_t back() const { return items[count - 1]; }
    const std::int32_t* data() const { return items; }
    const std::int32_t* begin() const { return items; }
    const std::int32_t* end() const { return items + count; }
    void clear() {
        owned.clear();
        items = nullptr;
        count = 0;
    }
    void push_back(std::int32_t handle) {
        if (items != owned.data()) owned.assign(begin(), end());
        owned.push_back(handle);
        own();
    }
    friend bool operator==(const NearbyEntries& a, const NearbyEntries& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const NearbyEntries& a, const std::vector<std::int32_t>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    operator std::vector<std::int32_t>() const { return {begin(), end()}; }

private:
    friend struct Host;
    void own() {
        items = owned.data();
        count = owned.size();
    }
    void take(NearbyEntries& other) {
        if (other.items == other.owned.data()) {
            owned = std::move(other.owned);
            own();
        } else {
            owned.clear();
            items = other.items;
            count = other.count;
        }
        other.items = nullptr;
        other.count = 0;
        other.owned.clear();
    }
    const std::int32_t* items = nullptr;
    std::size_t count = 0;
    std::vector<std::int32_t> owned;
};

}  // namespace sim
