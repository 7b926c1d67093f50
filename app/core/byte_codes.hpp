// A run's few distinct values by number, so that a row keeps its value in
// one byte: each value is numbered in the order it first came, at most MAX
// of them. Sequences repeat a few levels and times, and a search's statuses
// are a handful of texts; a row past the MAX-th distinct value is the
// caller's to keep some other way.
//
// Values are told apart by a key (KeyOf): a value's bits for reals, so that
// -0.0 and 0.0 stay apart and a value reads back exactly as it came; a
// shared text's address, as a text is kept once. The keys are kept sorted
// beside the values, so a lookup takes at most eight comparisons whatever
// the count, instead of a walk over every value numbered so far.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamso {

// The key of a value that is its own key.
struct SameKey {
    template <class T>
    const T& operator()(const T& value) const {
        return value;
    }
};

template <class T, class KeyOf = SameKey>
class ByteCodes {
public:
    static constexpr std::size_t MAX = 256;

    // The number of `value`, numbered now when new; none once MAX other
    // values have their numbers.
    std::optional<std::uint8_t> code(const T& value) {
        const auto key = KeyOf{}(value);
        const auto at = std::lower_bound(_sorted.begin(), _sorted.end(), key,
                                         [](const Entry& e, const Key& k) { return e.first < k; });
        if (at != _sorted.end() && at->first == key) return at->second;
        if (_values.size() == MAX) return std::nullopt;
        const auto code = static_cast<std::uint8_t>(_values.size());
        _sorted.insert(at, Entry{key, code});
        _values.push_back(value);
        return code;
    }
    const T& value(std::uint8_t code) const { return _values[code]; }
    const T& operator[](std::uint8_t code) const { return _values[code]; }
    std::size_t size() const { return _values.size(); }
    bool full() const { return _values.size() == MAX; }
    void clear() {
        _values.clear();
        _sorted.clear();
    }
    void shrink_to_fit() {
        _values.shrink_to_fit();
        _sorted.shrink_to_fit();
    }

private:
    using Key = std::decay_t<decltype(KeyOf{}(std::declval<const T&>()))>;
    using Entry = std::pair<Key, std::uint8_t>;
    std::vector<T> _values;    // by code
    std::vector<Entry> _sorted;  // by key
};

}  // namespace tamso
