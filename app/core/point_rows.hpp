// A run's points as a tab keeps them while the run goes: its own struct in
// fixed chunks (PointRows), or whole records in a point table that is made
// anew for each run (PointRecords).
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/point_table.hpp"
#include "core/records.hpp"

namespace tamso {

// A run's points of one fixed form (a tab's own struct), appended one at a
// time in chunks that never move: growing costs one chunk at a time, never a
// copy of every point into a block twice the size, and at most one chunk
// stands unused. Reads like a vector for the one thread that uses it.
template <class T>
class PointRows {
public:
    // About 64 KiB a chunk.
    static constexpr std::size_t CHUNK = sizeof(T) >= 1024 ? 64 : (64 * 1024) / sizeof(T);

    PointRows() = default;
    PointRows(const PointRows&) = delete;
    PointRows& operator=(const PointRows&) = delete;
    PointRows(PointRows&&) noexcept = default;
    PointRows& operator=(PointRows&&) noexcept = default;

    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    // Room in the chunk list only: the chunks themselves come as points do.
    void reserve(std::size_t n) { chunks_.reserve((n + CHUNK - 1) / CHUNK); }
    void clear() {
        chunks_.clear();
        n_ = 0;
    }

    void push_back(T value) {
        if (n_ == chunks_.size() * CHUNK) chunks_.push_back(std::make_unique<T[]>(CHUNK));
        chunks_[n_ / CHUNK][n_ % CHUNK] = std::move(value);
        ++n_;
    }
    template <class... A>
    T& emplace_back(A&&... args) {
        push_back(T{std::forward<A>(args)...});
        return back();
    }

    T& operator[](std::size_t k) { return chunks_[k / CHUNK][k % CHUNK]; }
    const T& operator[](std::size_t k) const { return chunks_[k / CHUNK][k % CHUNK]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[n_ - 1]; }
    const T& back() const { return (*this)[n_ - 1]; }

    template <bool Const>
    class Iter {
    public:
        using Rows = std::conditional_t<Const, const PointRows, PointRows>;
        using value_type = T;
        using reference = std::conditional_t<Const, const T&, T&>;
        using pointer = std::conditional_t<Const, const T*, T*>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;
        Iter() = default;
        Iter(Rows* rows, std::size_t k) : rows_(rows), k_(k) {}
        reference operator*() const { return (*rows_)[k_]; }
        pointer operator->() const { return &(*rows_)[k_]; }
        Iter& operator++() {
            ++k_;
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++k_;
            return old;
        }
        bool operator==(const Iter& o) const { return k_ == o.k_; }
        bool operator!=(const Iter& o) const { return k_ != o.k_; }

    private:
        Rows* rows_ = nullptr;
        std::size_t k_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, n_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, n_}; }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
    std::size_t n_ = 0;
};

// A run's records kept in a PointTable that is made anew for the next run,
// for the one thread that fills and reads it: a record a point reads back
// as the very record that was appended, at a PointTable's cost.
class PointRecords {
public:
    PointRecords() : table_(std::make_unique<PointTable>()) {}

    std::size_t size() const { return table_->size(); }
    bool empty() const { return table_->empty(); }
    void clear() { table_ = std::make_unique<PointTable>(); }
    void push_back(const PointRecord& pt) { table_->append(pt); }
    PointRecord operator[](std::size_t k) const { return table_->point(k); }
    const PointTable& table() const { return *table_; }

private:
    std::unique_ptr<PointTable> table_;
};

}  // namespace tamso
