#include <string_view>
#include <unordered_map>

#include "module/call.h"

namespace qln {

Ref name(const char* utf8) {
    // Never destroyed: the names outlive every module object, and must not
    // be released after the interpreter has gone, at process exit. The keys
    // view the UTF-8 text of the kept strings themselves.
    static auto* kept = new std::unordered_map<std::string_view, PyObject*>;
    if (auto found = kept->find(utf8); found != kept->end()) return Ref::new_ref(found->second);
    Ref made = Ref::steal(PyUnicode_InternFromString(utf8));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(made.get(), &size);
    if (text == nullptr) throw PyError{};
    kept->emplace(std::string_view(text, static_cast<std::size_t>(size)), Ref(made).release());
    return made;
}

}  // namespace qln
