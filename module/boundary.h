// The one way from the interpreter into the module's C++: every entry point
// that the interpreter calls (the create and exec steps, every callable) runs
// its work through run_guarded, so that no C++ exception unwinds into the
// interpreter.
#pragma once

#include <Python.h>

namespace qln {

// Turns the C++ exception being handled into the Python error indicator:
// PyError keeps the error already set (SystemError when there is none),
// std::bad_alloc becomes MemoryError, anything else SystemError with the
// exception's own text. Call it only inside a catch block.
void set_error_from_cpp_exception() noexcept;

// Runs `work`; true when it returned, false (with the error indicator set)
// when it threw.
template <class Work>
bool run_guarded(Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (...) {
        set_error_from_cpp_exception();
        return false;
    }
}

}  // namespace qln
