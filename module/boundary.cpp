/*
 * Sorts the exception in flight into a Python error by rethrowing it and letting the first
 * matching handler set the indicator.
 */
#include "module/boundary.h"

#include <exception>
#include <new>

#include "module/ref.h"

namespace qln {

void set_error_from_cpp_exception() noexcept {
    try {
        throw;
    } catch (const PyError&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "p7r_quillorn: a failed step set no exception");
    } catch (const std::bad_alloc&) {
        // This handler must precede the one for std::exception, its base class, which would
        // otherwise report SystemError.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "p7r_quillorn: C++ exception: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "p7r_quillorn: unknown C++ exception");
    }
}

}  // namespace qln
