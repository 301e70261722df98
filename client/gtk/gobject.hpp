#pragma once
// A tiny owner of one GObject reference, so that GTK code never unrefs by hand.
#include <utility>

#include <glib-object.h>

namespace tessal::client::gtk {

// A captureless lambda as a signal handler (G_CALLBACK cannot take one whose
// body holds a brace list with commas).
template <class Fn>
GCallback callback(Fn* fn) {
    return reinterpret_cast<GCallback>(fn);
}

template <class T>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller already holds (a "new" or "_finish").
    static GRef adopt(T* p) {
        GRef r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own; a floating reference is sunk.
    static GRef take(T* p) {
        GRef r;
        if (p) r.p_ = reinterpret_cast<T*>(g_object_ref_sink(G_OBJECT(p)));
        return r;
    }
    GRef(const GRef& o) : p_(o.p_) {
        if (p_) g_object_ref(p_);
    }
    GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GRef& operator=(GRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GRef() {
        if (p_) g_object_unref(p_);
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { GRef().swap(*this); }
    void swap(GRef& o) noexcept { std::swap(p_, o.p_); }

private:
    T* p_ = nullptr;
};

}  // namespace tessal::client::gtk
