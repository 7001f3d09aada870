#include "station/mes_info.h"

#include <algorithm>
#include <cerrno>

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

// stat.S_ISREG(status.st_mode)
bool is_regular(const Ref& status) {
    Ref stat = import_module("stat", nullptr);
    return truth(call(attr(stat, "S_ISREG"), attr(status, "st_mode")));
}

Ref or_flags(const Ref& os, std::initializer_list<const char*> names) {
    Ref flags = integer(0);
    for (const char* flag : names) flags = Ref::steal(PyNumber_Or(flags.get(), attr(os, flag).get()));
    return flags;
}

// The status (os.stat) of what is at `target`, or an empty Ref when there is
// nothing. A regular file is opened for writing (nothing is written, nothing
// truncated), so a file that open(target, "w") would refuse - read-only,
// say - is refused here with the same OSError, before anything is created.
// Anything else (a folder, a device, a FIFO) is not opened: opening a FIFO
// waits for its reader, who would see the end of the data at our close.
Ref existing_status(const Ref& os, const Ref& target) {
    Ref status;
    Ref fd;
    try {
        status = call_method(os, "stat", target);
        if (!is_regular(status)) return status;
        fd = call_method(os, "open", target, attr(os, "O_WRONLY"));
    } catch (const PyError&) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
        PyErr_Clear();
        return {};
    }
    Ref pending;
    try {
        status = call_method(os, "fstat", fd);
    } catch (const PyError&) {
        pending = compat::take_raised();
    }
    if (!pending) {
        call_method(os, "close", fd);
        return status;
    }
    Handling handling(pending.get());
    call_method(os, "close", fd);
    reraise(std::move(pending));
}

// Creates a new, empty file next to `target`, named after it with a random
// part, as open(..., "w") creates a file (permission bits 0o666 less the
// umask); returns its name. Never takes over a file that already exists.
// Returns an empty Ref when the folder takes no new file from us
// (PermissionError) although the file itself may still be writable.
Ref create_temporary(const Ref& os, const Ref& target) {
    Ref flags = or_flags(os, {"O_WRONLY", "O_CREAT", "O_EXCL"});
    for (int attempt = 1;; ++attempt) {
        Ref random = call_method(call_method(os, "urandom", integer(6)), "hex");
        Ref candidate = Ref::steal(PyUnicode_FromFormat("%U.%U.tmp", target.get(), random.get()));
        Ref fd;
        try {
            fd = call_method(os, "open", candidate, flags, integer(0666));
        } catch (const PyError&) {
            if (PyErr_ExceptionMatches(PyExc_PermissionError)) {
                PyErr_Clear();
                return {};
            }
            if (attempt == kTemporaryNameAttempts || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
            continue;
        }
        call_method(os, "close", fd);
        return candidate;
    }
}

#ifndef _WIN32
// Gives the new file what the old one had: its permission bits and, where
// the saver may give them, its owner and group (root may give both, anyone
// else only a group they belong to). Where both are refused the new file is
// the saver's own, as the README's notes on info.cfg say.
void take_over_attributes(const Ref& os, const Ref& temporary, const Ref& existing) {
    Ref uid = attr(existing, "st_uid");
    Ref gid = attr(existing, "st_gid");
    Ref created = call_method(os, "stat", temporary);
    bool same_owner = PyObject_RichCompareBool(uid.get(), attr(created, "st_uid").get(), Py_EQ) == 1 &&
                      PyObject_RichCompareBool(gid.get(), attr(created, "st_gid").get(), Py_EQ) == 1;
    if (PyErr_Occurred()) throw PyError{};
    if (!same_owner) {
        for (const Ref& owner : {uid, integer(-1)}) {
            try {
                call_method(os, "chown", temporary, owner, gid);
                break;
            } catch (const PyError&) {
                if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
                PyErr_Clear();
            }
        }
    }
    Ref mode = Ref::steal(PyNumber_And(attr(existing, "st_mode").get(), integer(07777).get()));
    call_method(os, "chmod", temporary, mode);
}
#endif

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

// Windows refuses to replace a file that another process holds open without
// delete sharing - an antivirus scanner or a search indexer, typically for
// milliseconds - with ERROR_ACCESS_DENIED (5) or ERROR_SHARING_VIOLATION
// (32). Only Windows's OSError has `winerror`.
bool is_sharing_violation(PyObject* exc) {
    if (!matches(exc, PyExc_OSError)) return false;
    Ref winerror = optional_attr(exc, "winerror");
    if (!winerror || !PyLong_Check(winerror.get())) return false;
    long n = PyLong_AsLong(winerror.get());
    if (n == -1 && PyErr_Occurred()) throw PyError{};
    return n == 5 || n == 32;
}

// How long a sharing violation is waited out: the waits double from the
// first to the longest, and stop before their sum passes the patience.
constexpr double kFirstWait = 0.001;
constexpr double kLongestWait = 0.1;
constexpr double kPatience = 1.0;

// os.replace(from, to), tried again on a sharing violation for at most
// about kPatience seconds; when the violation lasts, the first one is
// raised. Any other error is raised at once.
void replace_patiently(const Frame& c, const Ref& os, const Ref& from, const Ref& to) {
    Ref first;
    double waited = 0;
    for (double wait = kFirstWait;; wait = std::min(2 * wait, kLongestWait)) {
        try {
            call_method(os, "replace", from, to);
            return;
        } catch (const PyError&) {
            Ref e = c.take_exception();
            bool again;
            {
                Handling handling(e.get());
                again = is_sharing_violation(e.get());
            }
            if (!again) reraise(std::move(e));
            if (!first) first = std::move(e);
        }
        if (waited + wait > kPatience) reraise(std::move(first));
        Ref sleep = attr(import_module("time", c.globals()), "sleep");
        call(sleep, Ref::steal(PyFloat_FromDouble(wait)));
        waited += wait;
    }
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
// The error number of an OSError, or -1 for any other exception.
long os_error_number(PyObject* exc) {
    if (!matches(exc, PyExc_OSError)) return -1;
    Ref number = attr(exc, "errno");
    if (!PyLong_Check(number.get())) return -1;
    long n = PyLong_AsLong(number.get());
    if (n == -1 && PyErr_Occurred()) throw PyError{};
    return n;
}

// How a file system says that it can't open or sync a folder; many can't
// sync one at all.
bool is_refusal(PyObject* exc) {
    switch (os_error_number(exc)) {
    case EACCES: case EPERM: case EINVAL: case EBADF: case ENOSYS:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOTSUP:
        return true;
    default:
        return false;
    }
}

// Makes the folder's new entry for `target` durable: without this the
// replacement could be undone by a power cut after Save returned. As SQLite
// does, a file system that refuses to open or sync the folder is no failure
// of the write: info.cfg already holds its new content. Any other failure
// (an I/O error) is raised, for the new content might not outlive a power cut.
void sync_folder(const Frame& c, const Ref& os, const Ref& target) {
    Ref folder = call(os_path(os, "dirname"), target);
    Ref fd;
    try {
        fd = call_method(os, "open", folder, attr(os, "O_RDONLY"));
    } catch (const PyError&) {
        Ref e = c.take_exception();
        Handling handling(e.get());
        if (is_refusal(e.get())) return;
        reraise(std::move(e));
    }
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
    if (!is_refusal(pending.get())) reraise(std::move(pending));
}
#endif

// An OSError about the file itself names it as the caller gave it
// (self.ININame), as open(self.ININame, "w") would: never by its resolved
// path nor by the new file's temporary name.
void name_as_given(PyObject* exc, const Ref& given, std::initializer_list<PyObject*> aliases) {
    if (!matches(exc, PyExc_OSError)) return;
    auto is_alias = [&](const Ref& filename) {
        for (PyObject* alias : aliases)
            if (alias != nullptr && check(PyObject_RichCompareBool(filename.get(), alias, Py_EQ))) return true;
        return false;
    };
    if (is_alias(attr(exc, "filename"))) set_attr(exc, "filename", given);
    if (is_alias(attr(exc, "filename2"))) check(PyObject_DelAttr(exc, name("filename2").get()));
}

// Stores the four values into the parser, then gives the file its new content
// all at once: the content goes to a new file in the same folder, which is
// synced, closed and only then put in the place of the old one. Whatever
// fails, the old file is left exactly as it was and the new one is removed;
// a Save that returns has the new content on the disk. A symbolic link is
// written through, and the file keeps its permission bits and, where the
// saver may keep them, its owner and group.
//
// What can't be replaced is written in place, as open(self.ININame, "w")
// does: something that is not a regular file (a device, a FIFO), and a file
// in a folder that takes no new file from the saver.
Ref mes_info_save(const Frame& c) {
    PyObject* self = c[0];
    Ref ini = attr(self, "_MESInfo__ini");
    for (const Field& field : kFields) {
        Ref set = attr(ini, "set");
        Ref value = attr(self, field.attribute);
        call(set, str(kSection), str(field.key), stored_form(value));
    }

    Ref given = attr(self, "ININame");
    Ref os = import_module("os", c.globals());
    Ref target = call(os_path(os, "realpath"), call_method(os, "fsdecode", given));
    Ref temporary;
    Ref failure;
    try {
        Ref existing = existing_status(os, target);
        if (existing && !is_regular(existing)) {
            write_synced(c, ini, given);
            return none();
        }
        temporary = create_temporary(os, target);
        if (!temporary) {
            write_synced(c, ini, given);
            return none();
        }
#ifndef _WIN32
        if (existing) take_over_attributes(os, temporary, existing);
#endif
        write_synced(c, ini, temporary);
        replace_patiently(c, os, temporary, target);
    } catch (const PyError&) {
        failure = c.take_exception();
    }
    if (failure) {
        Handling handling(failure.get());
        name_as_given(failure.get(), given, {target.get(), temporary.get()});
        if (temporary) remove_quietly(c, os, temporary);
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
