// The owned reference to a Python object, and the C++ exception that says
// "the Python error indicator is set". Every piece of the module passes
// Python objects around as Ref and reports Python errors by throwing
// PyError; the one boundary in function.cpp turns that back into the
// interpreter's NULL-return convention.
#pragma once

#include <Python.h>

#include <utility>

namespace qln {

// Thrown after a C API call failed: the exception is in the interpreter's
// error indicator, not in this object.
struct PyError {};

class Ref {
public:
    Ref() noexcept = default;

    // Takes over a new reference; throws PyError when the call that produced
    // it failed (returned NULL).
    static Ref steal(PyObject* p) {
        if (p == nullptr) throw PyError{};
        return Ref(p);
    }
    // Takes a new reference to an object that someone else owns.
    static Ref new_ref(PyObject* p) {
        if (p == nullptr) throw PyError{};
        Py_INCREF(p);
        return Ref(p);
    }
    // Like steal, but a NULL result is kept as an empty Ref (for look-ups
    // that report "not found" without an error).
    static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }

    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A status-returning C API call (-1 on error) that must succeed.
inline int check(int status) {
    if (status < 0) throw PyError{};
    return status;
}

}  // namespace qln
