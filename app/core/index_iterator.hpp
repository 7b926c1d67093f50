#pragma once
// An input iterator over rows that a container rebuilds on each read: it
// holds the container and an index and hands out `rows[k]` by value, which
// is all a range-for or a copy into a vector needs of it.

#include <cstddef>
#include <iterator>

namespace tamso {

template <class Rows, class Value>
class IndexIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;
    IndexIterator(const Rows* rows, std::size_t k) : rows_(rows), k_(k) {}
    Value operator*() const { return (*rows_)[k_]; }
    IndexIterator& operator++() {
        ++k_;
        return *this;
    }
    bool operator==(const IndexIterator& o) const { return k_ == o.k_; }
    bool operator!=(const IndexIterator& o) const { return k_ != o.k_; }

private:
    const Rows* rows_;
    std::size_t k_;
};

}  // namespace tamso
