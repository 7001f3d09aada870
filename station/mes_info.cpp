#include "station/mes_info.h"

#include "module/call.h"
#include "module/classes.h"
#include "module/function.h"
#include "module/handling.h"
#include "module/imports.h"
#include "module/taken_builtins.h"

namespace qln::station {

namespace {

constexpr const char* kSection = "Sec";

// The defaults mapping's keys, in the order the writer puts them under [DEFAULT].
constexpr const char* kDefaultKeys[] = {"producttype", "mrno", "slot", "opname"};

struct Field {
    const char* attribute;
    const char* key;
};
// The record's values, in the order they are read from the parser and stored back.
constexpr Field kFields[] = {
    {"ProductType", "producttype"},
    {"MRNo", "mrno"},
    {"OPName", "opname"},
    {"Slot", "slot"},
};

// Without an absurd number of name clashes, a free name is found at once.
constexpr int kTemporaryNameAttempts = 100;

Ref mes_info_init(const Frame& c) {
    PyObject* self = c[0];
    Ref config_parser = attr(c.global("_cp"), "ConfigParser");
    Ref defaults = Ref::steal(PyDict_New());
    for (const char* key : kDefaultKeys) check(PyDict_SetItem(defaults.get(), name(key).get(), str("").get()));
    Ref ini = call(config_parser, defaults);

    Ref isfile = c.global("_isfile");
    if (truth(call(isfile, attr(self, "ININame")))) {
        Ref read = attr(ini, "read");
        call(read, attr(self, "ININame"));
    }
    if (!truth(call_method(ini, "has_section", str(kSection)))) call_method(ini, "add_section", str(kSection));

    set_attr(self, "_MESInfo__ini", ini.get());
    for (const Field& field : kFields)
        set_attr(self, field.attribute, call_method(ini, "get", str(kSection), str(field.key)).get());
    return none();
}

// What the parser is given for `value`: a str with every "%" doubled, so that
// the interpolation of a later read gives back exactly this text (a lone "%"
// would be refused, and "%(x)s" would be looked up); anything else as it is,
// for the parser to refuse.
Ref stored_form(const Ref& value) {
    if (!PyUnicode_Check(value.get())) return value;
    return Ref::steal(PyUnicode_Replace(value.get(), str("%").get(), str("%%").get(), -1));
}

Ref os_path(const Ref& os, const char* function) { return attr(attr(os, "path"), function); }

Ref or_flags(const Ref& os, std::initializer_list<const char*> names) {
    Ref flags = integer(0);
    for (const char* flag : names) flags = Ref::steal(PyNumber_Or(flags.get(), attr(os, flag).get()));
    return flags;
}

// The permission bits of the existing file at `target`, or an empty Ref when
// there is none. The file is opened for writing (nothing is written, nothing
// truncated), so a file that open(target, "w") would refuse - read-only, a
// folder - is refused here with the same OSError, before anything is created.
Ref existing_mode(const Ref& os, const Ref& target) {
    Ref fd;
    try {
        fd = call_method(os, "open", target, attr(os, "O_WRONLY"));
    } catch (const PyError&) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
        PyErr_Clear();
        return {};
    }
    Ref mode;
    Ref pending;
    try {
        Ref st_mode = attr(call_method(os, "fstat", fd), "st_mode");
        mode = Ref::steal(PyNumber_And(st_mode.get(), integer(07777).get()));
    } catch (const PyError&) {
        pending = compat::take_raised();
    }
    if (!pending) {
        call_method(os, "close", fd);
        return mode;
    }
    Handling handling(pending.get());
    call_method(os, "close", fd);
    reraise(std::move(pending));
}

// Creates a new, empty file next to `target`, named after it with a random
// part, as open(..., "w") creates a file (permission bits 0o666 less the
// umask); returns its name. Never takes over a file that already exists.
Ref create_temporary(const Ref& os, const Ref& target) {
    Ref flags = or_flags(os, {"O_WRONLY", "O_CREAT", "O_EXCL"});
    for (int attempt = 1;; ++attempt) {
        Ref random = call_method(call_method(os, "urandom", integer(6)), "hex");
        Ref candidate = Ref::steal(PyUnicode_FromFormat("%U.%U.tmp", target.get(), random.get()));
        Ref fd;
        try {
            fd = call_method(os, "open", candidate, flags, integer(0666));
        } catch (const PyError&) {
            if (attempt == kTemporaryNameAttempts || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
            continue;
        }
        call_method(os, "close", fd);
        return candidate;
    }
}

// with open(path, "w") as f: ini.write(f); f.flush(); _fsync(f.fileno())
void write_synced(const Frame& c, const Ref& ini, const Ref& path) {
    Ref file = call(taken_builtins().open, path, str("w"));
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(file.get()));
    Ref exit = attr(type, "__exit__");
    Ref f = call(attr(type, "__enter__"), file);
    Ref pending;
    try {
        call_method(ini, "write", f);
        call_method(f, "flush");
        Ref fsync = c.global("_fsync");
        call(fsync, call_method(f, "fileno"));
    } catch (const PyError&) {
        pending = c.take_exception();
    }
    if (!pending) {
        call(exit, file, none(), none(), none());
        return;
    }
    Handling handling(pending.get());
    Ref tb = Ref::steal_or_null(PyException_GetTraceback(pending.get()));
    Ref suppressed = call(exit, file, reinterpret_cast<PyObject*>(Py_TYPE(pending.get())), pending,
                          tb ? tb : none());
    if (!truth(suppressed)) reraise(std::move(pending));
}

// Removes a file of our own that is no longer wanted. A failure to remove it
// is dropped: the error that made it unwanted is the one to report.
void remove_quietly(const Frame& c, const Ref& os, const Ref& path) {
    try {
        call_method(os, "remove", path);
    } catch (const PyError&) {
        Ref e = c.take_exception();
        if (!matches(e.get(), PyExc_OSError)) reraise(std::move(e));
    }
}

#ifndef _WIN32
// Makes the folder's new entry for `target` durable: without this the
// replacement could be undone by a power cut after Save returned.
void sync_folder(const Frame& c, const Ref& os, const Ref& target) {
    Ref folder = call(os_path(os, "dirname"), target);
    Ref fd = call_method(os, "open", folder, attr(os, "O_RDONLY"));
    Ref pending;
    try {
        Ref fsync = c.global("_fsync");
        call(fsync, fd);
    } catch (const PyError&) {
        pending = c.take_exception();
    }
    if (!pending) {
        call_method(os, "close", fd);
        return;
    }
    Handling handling(pending.get());
    call_method(os, "close", fd);
    reraise(std::move(pending));
}
#endif

// Stores the four values into the parser, then gives the file its new content
// all at once: the content goes to a new file in the same folder, which is
// synced, closed and only then put in the place of the old one. Whatever
// fails, the old file is left exactly as it was and the new one is removed;
// a Save that returns has the new content on the disk. A symbolic link is
// written through, and the file keeps its permission bits.
Ref mes_info_save(const Frame& c) {
    PyObject* self = c[0];
    Ref ini = attr(self, "_MESInfo__ini");
    for (const Field& field : kFields) {
        Ref set = attr(ini, "set");
        Ref value = attr(self, field.attribute);
        call(set, str(kSection), str(field.key), stored_form(value));
    }

    Ref os = import_module("os", c.globals());
    Ref target = call(os_path(os, "realpath"), call_method(os, "fsdecode", attr(self, "ININame")));
    Ref mode = existing_mode(os, target);
    Ref temporary = create_temporary(os, target);
    Ref failure;
    try {
#ifndef _WIN32
        if (mode) call_method(os, "chmod", temporary, mode);
#endif
        write_synced(c, ini, temporary);
        call_method(os, "replace", temporary, target);
    } catch (const PyError&) {
        failure = c.take_exception();
    }
    if (failure) {
        Handling handling(failure.get());
        remove_quietly(c, os, temporary);
        reraise(std::move(failure));
    }
#ifndef _WIN32
    sync_folder(c, os, target);
#endif
    return none();
}

constexpr const char* kSelf[] = {"self"};

const Signature kMethods[] = {
    {"MESInfo.__init__", kSelf, mes_info_init},
    {"MESInfo.Save", kSelf, mes_info_save},
};

}  // namespace

void mes_info_class_body(PyObject* ns, PyObject* globals) {
    check(PyObject_SetItem(ns, name("ININame").get(), str("info.cfg").get()));
    add_methods(ns, kMethods, globals);
}

}  // namespace qln::station
