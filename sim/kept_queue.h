// A first-in first-out queue that keeps its storage: a std::deque takes a block from the heap as
// soon as it is made and gives one back and takes a new one every few dozen items that pass
// through it; this queue takes none until its first item and none once it has grown to the most
// items it holds at a time. For the simulated reader's and cards' queues, which are made with each
// reader and card and pass items through once per message.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

template <class T>
class SimKeptQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    const T& front() const { return items_[head_]; }

    void push_back(T item) {
        if (head_ != 0 && items_.size() == items_.capacity()) {
            // The items already taken make room at the front instead of a larger block.
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        items_.push_back(std::move(item));
    }

    // An item that jumps the queue.
    void push_front(T item) {
        if (head_ != 0) {
            items_[--head_] = std::move(item);
        } else {
            items_.insert(items_.begin(), std::move(item));
        }
    }

    // The item in front goes; what it still holds is released now, as a deque would.
    void pop_front() {
        items_[head_] = T();
        if (++head_ == items_.size()) {
            clear();
        }
    }

    void clear() {
        items_.clear();
        head_ = 0;
    }

    // Drops every item the predicate picks, keeping the order of the rest.
    template <class Predicate>
    void remove_if(Predicate picked) {
        items_.erase(std::remove_if(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), picked),
                     items_.end());
        if (empty()) {
            clear();
        }
    }

private:
    std::vector<T> items_;
    size_t head_ = 0;  // items before it have been taken
};
