#include "station/mes_info.h"

#include <algorithm>
#include <cerrno>

#include "module/capi.h"
#include "module/classes.h"
#include "module/function.h"
#include "module/handling.h"
#include "module/imports.h"
#include "module/taken_builtins.h"

namespace qln::station {

namespace {

// The names and texts that the record uses, made once and kept, as a Python
// function keeps its names and constants: a name() look-up at each use
// would cost the record more than its own work.
constinit Kept kSection{"Sec"};
constinit Kept kEmpty{""};
constinit Kept kPercent{"%"};
constinit Kept kDoublePercent{"%%"};
constinit Kept kWriteMode{"w"};
constinit Kept kININame{"ININame"};
constinit Kept kIni{"_MESInfo__ini"};
// Module-level names.
constinit Kept kCp{"_cp"};
constinit Kept kIsfile{"_isfile"};
constinit Kept kFsync{"_fsync"};
// The parser's.
constinit Kept kConfigParser{"ConfigParser"};
constinit Kept kRead{"read"};
constinit Kept kHasSection{"has_section"};
constinit Kept kAddSection{"add_section"};
constinit Kept kGet{"get"};
constinit Kept kSet{"set"};
constinit Kept kWrite{"write"};
// Modules and theirs.
constinit Kept kOs{"os"};
constinit Kept kStat{"stat"};
constinit Kept kTime{"time"};
constinit Kept kPath{"path"};
constinit Kept kRealpath{"realpath"};
constinit Kept kFsdecode{"fsdecode"};
constinit Kept kFstat{"fstat"};
constinit Kept kOpen{"open"};
constinit Kept kClose{"close"};
constinit Kept kUrandom{"urandom"};
constinit Kept kReplace{"replace"};
constinit Kept kRemove{"remove"};
constinit Kept kSleep{"sleep"};
constinit Kept kS_ISREG{"S_ISREG"};
constinit Kept kO_WRONLY{"O_WRONLY"};
constinit Kept kO_CREAT{"O_CREAT"};
constinit Kept kO_EXCL{"O_EXCL"};
// Of the results.
constinit Kept kHex{"hex"};
constinit Kept kSt_mode{"st_mode"};
constinit Kept kEnter{"__enter__"};
constinit Kept kExit{"__exit__"};
constinit Kept kFlush{"flush"};
constinit Kept kFileno{"fileno"};
constinit Kept kWinerror{"winerror"};
constinit Kept kFilename{"filename"};
constinit Kept kFilename2{"filename2"};
#ifndef _WIN32
// For the owner, the permission bits and the folder's sync.
constinit Kept kChown{"chown"};
constinit Kept kChmod{"chmod"};
constinit Kept kSt_uid{"st_uid"};
constinit Kept kSt_gid{"st_gid"};
constinit Kept kDirname{"dirname"};
constinit Kept kO_RDONLY{"O_RDONLY"};
constinit Kept kErrno{"errno"};
#endif

// The defaults mapping's keys, in the order the writer puts them under [DEFAULT].
constinit Kept kDefaultKeys[] = {Kept{"producttype"}, Kept{"mrno"}, Kept{"slot"}, Kept{"opname"}};

struct Field {
    Kept attribute;
    Kept key;
};
// The record's values, in the order they are read from the parser and stored back.
constinit Field kFields[] = {
    {Kept{"ProductType"}, Kept{"producttype"}},
    {Kept{"MRNo"}, Kept{"mrno"}},
    {Kept{"OPName"}, Kept{"opname"}},
    {Kept{"Slot"}, Kept{"slot"}},
};

// Without an absurd number of name clashes, a free name is found at once.
constexpr int kTemporaryNameAttempts = 100;

Ref mes_info_init(const Frame& c) {
    PyObject* self = c[0];
    Ref config_parser = attr(c.global(kCp), kConfigParser);
    Ref defaults = Ref::steal(PyDict_New());
    for (const Kept& key : kDefaultKeys) check(PyDict_SetItem(defaults.get(), key.get(), kEmpty.get()));
    Ref ini = call(config_parser, defaults);

    Ref isfile = c.global(kIsfile);
    if (truth(call(isfile, attr(self, kININame)))) {
        Ref read = attr(ini, kRead);
        call(read, attr(self, kININame));
    }
    if (!truth(call_method(ini, kHasSection, kSection))) call_method(ini, kAddSection, kSection);

    set_attr(self, kIni, ini);
    for (const Field& field : kFields)
        set_attr(self, field.attribute, call_method(ini, kGet, kSection, field.key));
    return none();
}

// What the parser is given for `value`: a str with every "%" doubled, so that
// the interpolation of a later read gives back exactly this text (a lone "%"
// would be refused, and "%(x)s" would be looked up); anything else as it is,
// for the parser to refuse.
Ref stored_form(const Ref& value) {
    if (!PyUnicode_Check(value.get())) return value;
    return Ref::steal(PyUnicode_Replace(value.get(), kPercent.get(), kDoublePercent.get(), -1));
}

Ref os_path(const Ref& os, const Kept& function) { return attr(attr(os, kPath), function); }

// stat.S_ISREG(status.st_mode)
bool is_regular(const Ref& status) {
    Ref stat = import_module(kStat, nullptr);
    return truth(call(attr(stat, kS_ISREG), attr(status, kSt_mode)));
}

Ref or_flags(const Ref& os, std::initializer_list<const Kept*> names) {
    Ref flags = integer(0);
    for (const Kept* flag : names) flags = Ref::steal(PyNumber_Or(flags.get(), attr(os, *flag).get()));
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
        status = call_method(os, kStat, target);
        if (!is_regular(status)) return status;
        fd = call_method(os, kOpen, target, attr(os, kO_WRONLY));
    } catch (const PyError&) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
        PyErr_Clear();
        return {};
    }
    Ref pending;
    try {
        status = call_method(os, kFstat, fd);
    } catch (const PyError&) {
        pending = compat::take_raised();
    }
    if (!pending) {
        call_method(os, kClose, fd);
        return status;
    }
    Handling handling(pending.get());
    call_method(os, kClose, fd);
    reraise(std::move(pending));
}

// Creates a new, empty file next to `target`, named after it with a random
// part, as open(..., "w") creates a file (permission bits 0o666 less the
// umask); returns its name. Never takes over a file that already exists.
// Returns an empty Ref when the folder takes no new file from us
// (PermissionError) although the file itself may still be writable, and
// when there is no such folder (FileNotFoundError): the write in place then
// fails as open(self.ININame, "w") fails, naming the file, not this one.
Ref create_temporary(const Ref& os, const Ref& target) {
    Ref flags = or_flags(os, {&kO_WRONLY, &kO_CREAT, &kO_EXCL});
    for (int attempt = 1;; ++attempt) {
        Ref random = call_method(call_method(os, kUrandom, integer(6)), kHex);
        Ref candidate = Ref::steal(PyUnicode_FromFormat("%U.%U.tmp", target.get(), random.get()));
        Ref fd;
        try {
            fd = call_method(os, kOpen, candidate, flags, integer(0666));
        } catch (const PyError&) {
            if (PyErr_ExceptionMatches(PyExc_PermissionError) ||
                PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
                PyErr_Clear();
                return {};
            }
            if (attempt == kTemporaryNameAttempts || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
            continue;
        }
        call_method(os, kClose, fd);
        return candidate;
    }
}

#ifndef _WIN32
// Gives the new file what the old one had: its permission bits and, where
// the saver may give them, its owner and group (root may give both, anyone
// else only a group they belong to). Where both are refused the new file is
// the saver's own, as the README's notes on info.cfg say.
void take_over_attributes(const Ref& os, const Ref& temporary, const Ref& existing) {
    Ref uid = attr(existing, kSt_uid);
    Ref gid = attr(existing, kSt_gid);
    Ref created = call_method(os, kStat, temporary);
    bool same_owner = PyObject_RichCompareBool(uid.get(), attr(created, kSt_uid).get(), Py_EQ) == 1 &&
                      PyObject_RichCompareBool(gid.get(), attr(created, kSt_gid).get(), Py_EQ) == 1;
    if (PyErr_Occurred()) throw PyError{};
    if (!same_owner) {
        for (const Ref& owner : {uid, integer(-1)}) {
            try {
                call_method(os, kChown, temporary, owner, gid);
                break;
            } catch (const PyError&) {
                if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
                PyErr_Clear();
            }
        }
    }
    Ref mode = Ref::steal(PyNumber_And(attr(existing, kSt_mode).get(), integer(07777).get()));
    call_method(os, kChmod, temporary, mode);
}
#endif

// with open(path, "w") as f: ini.write(f); f.flush(); _fsync(f.fileno())
void write_synced(const Frame& c, const Ref& ini, const Ref& path) {
    Ref file = call(taken_builtins().open, path, kWriteMode);
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(file.get()));
    Ref exit = attr(type, kExit);
    Ref f = call(attr(type, kEnter), file);
    Ref pending;
    try {
        call_method(ini, kWrite, f);
        call_method(f, kFlush);
        Ref fsync = c.global(kFsync);
        call(fsync, call_method(f, kFileno));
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
    Ref winerror = optional_attr(exc, kWinerror);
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
            call_method(os, kReplace, from, to);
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
        Ref sleep = attr(import_module(kTime, c.globals()), kSleep);
        call(sleep, Ref::steal(PyFloat_FromDouble(wait)));
        waited += wait;
    }
}

// Removes a file of our own that is no longer wanted. A failure to remove it
// is dropped: the error that made it unwanted is the one to report.
void remove_quietly(const Frame& c, const Ref& os, const Ref& path) {
    try {
        call_method(os, kRemove, path);
    } catch (const PyError&) {
        Ref e = c.take_exception();
        if (!matches(e.get(), PyExc_OSError)) reraise(std::move(e));
    }
}

#ifndef _WIN32
// The error number of an OSError, or -1 for any other exception.
long os_error_number(PyObject* exc) {
    if (!matches(exc, PyExc_OSError)) return -1;
    Ref number = attr(exc, kErrno);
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
    Ref folder = call(os_path(os, kDirname), target);
    Ref fd;
    try {
        fd = call_method(os, kOpen, folder, attr(os, kO_RDONLY));
    } catch (const PyError&) {
        Ref e = c.take_exception();
        Handling handling(e.get());
        if (is_refusal(e.get())) return;
        reraise(std::move(e));
    }
    Ref pending;
    try {
        Ref fsync = c.global(kFsync);
        call(fsync, fd);
    } catch (const PyError&) {
        pending = c.take_exception();
    }
    if (!pending) {
        call_method(os, kClose, fd);
        return;
    }
    Handling handling(pending.get());
    call_method(os, kClose, fd);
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
    if (is_alias(attr(exc, kFilename))) set_attr(exc, kFilename, given);
    if (is_alias(attr(exc, kFilename2))) check(PyObject_DelAttr(exc, kFilename2.get()));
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
// does: something that is not a regular file (a device, a FIFO), a file in
// a folder that takes no new file from the saver, and a name in a folder
// that does not exist (which fails as that open() fails).
Ref mes_info_save(const Frame& c) {
    PyObject* self = c[0];
    Ref ini = attr(self, kIni);
    for (const Field& field : kFields) {
        Ref set = attr(ini, kSet);
        Ref value = attr(self, field.attribute);
        call(set, kSection, field.key, stored_form(value));
    }

    Ref given = attr(self, kININame);
    Ref os = import_module(kOs, c.globals());
    Ref target = call(os_path(os, kRealpath), call_method(os, kFsdecode, given));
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
    check(PyObject_SetItem(ns, kININame.get(), literal("info.cfg").get()));
    add_methods(ns, kMethods, globals);
}

}  // namespace qln::station
