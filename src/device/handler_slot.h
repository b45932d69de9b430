// A process-wide host callback with its user pointer, set from any thread.
//
// The pair is swapped as one, so a caller never sees one host's function with
// another host's pointer. Pairs that were replaced stay alive (another thread
// may be calling through one); a host sets its handlers a few times at most.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace torv {

template <class Fn>
class HandlerSlot {
  public:
    struct Pair {
        Fn fn;
        void* user;
    };
    // Null fn clears the slot. Without memory for the pair the slot keeps what it held.
    void set(Fn fn, void* user) {
        Pair* p = nullptr;
        if (fn) {
            std::lock_guard<std::mutex> hold(lock_);
            p = new (std::nothrow) Pair{fn, user};
            if (!p) return;
            try {
                kept_.push_back(p);
            } catch (...) {
                delete p;
                return;
            }
        }
        current_.store(p, std::memory_order_release);
    }
    const Pair* get() const { return current_.load(std::memory_order_acquire); }

  private:
    std::atomic<Pair*> current_{nullptr};
    std::mutex lock_;
    std::vector<Pair*> kept_;
};

}  // namespace torv
