#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "module/capi.h"

namespace qln {

namespace {

// The table of every name made, by text. Never destroyed: the names outlive
// every module object, and must not be released after the interpreter has
// gone, at process exit. The keys view the UTF-8 text of the kept strings.
PyObject* find_or_make(const char* utf8) {
    static auto* kept = new std::unordered_map<std::string_view, PyObject*>;
    if (auto found = kept->find(utf8); found != kept->end()) return found->second;
    Ref made = Ref::steal(PyUnicode_InternFromString(utf8));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(made.get(), &size);
    if (text == nullptr) throw PyError{};
    kept->emplace(std::string_view(text, static_cast<std::size_t>(size)), made.get());
    return made.release();
}

// The names are asked for by the address of their literal, again and again:
// a small cache by address comes first. An entry counts only when its kept
// text equals the text asked for, so any caller's pointer is safe.
struct CacheEntry {
    const char* asked = nullptr;
    const char* text = nullptr;  // the kept string's own UTF-8
    PyObject* name = nullptr;
};
constexpr std::size_t kCacheSize = 512;
constinit std::array<CacheEntry, kCacheSize> cache{};

// strcmp(a, b) == 0 for the short texts of names, inline.
bool same_text(const char* a, const char* b) noexcept {
    for (; *a == *b; ++a, ++b)
        if (*a == '\0') return true;
    return false;
}

CacheEntry& cache_entry(const char* utf8) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(utf8);
    return cache[(address ^ (address >> 9)) % kCacheSize];
}

}  // namespace

Ref name(const char* utf8) {
    CacheEntry& entry = cache_entry(utf8);
    if (entry.asked == utf8 && same_text(entry.text, utf8)) return Ref::new_ref(entry.name);
    PyObject* found = find_or_make(utf8);
    entry = {utf8, PyUnicode_AsUTF8(found), found};
    return Ref::new_ref(found);
}

}  // namespace qln
