/*
 * Wraps the interpreter and the file system for C++ code that works with Python objects. Failures
 * of Python calls become nb::python_error, which carries the pending Python exception to the
 * caller. Record gathers field descriptions and build turns them into a dataclass on the module.
 * Atomic writes run in a fixed order: create a temporary file, write, flush, close, then publish
 * it under the final name. That work runs without the GIL and reports through return values and
 * errno, and the Python exception is raised once the GIL is held again.
 */
#include "quarlo/runtime.hpp"

#include "quarlo/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quarlo {

// ---------------------------------------------------------------------------
// Interpreter access

nb::object import(const char* module) { return nb::module_::import_(module); }

// The attribute is read anew at each call, so one replaced on the module after load is picked up.
nb::object import_attr(const char* module, const char* name) {
    return nb::getattr(import(module), name);
}

// Looks in the module's own dict and not in the builtins. The result owns a reference, so it
// outlives a later rebinding of the name.
nb::object global(nb::handle module, const char* name) {
    PyObject* dict = PyModule_GetDict(module.ptr());  // borrowed
    PyObject* value = PyDict_GetItemString(dict, name);  // borrowed
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

// Takes the module from sys.modules without importing it; a name not loaded yet raises KeyError.
nb::object module_of(const char* dotted) {
    return nb::borrow(PyImport_GetModuleDict())[dotted];
}

// Takes over a new reference from a C API call. Do not pass a borrowed one, which would be
// released once too often.
nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object concat(nb::handle a, nb::handle b) { return checked(PyUnicode_Concat(a.ptr(), b.ptr())); }

nb::object concat(std::initializer_list<nb::handle> texts) {
    nb::object out = nb::str("");
    for (nb::handle text : texts) out = concat(out, text);
    return out;
}

nb::object path(nb::handle value) { return import_attr("pathlib", "Path")(value); }

nb::object path_join(nb::handle base, const char* name) { return path_join(base, nb::str(name)); }

nb::object path_join(nb::handle base, nb::handle name) {
    // This is the `/` operator, so pathlib's rule holds: an absolute name replaces the base
    // instead of being appended.
    return checked(PyNumber_TrueDivide(base.ptr(), name.ptr()));
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

std::string fspath(nb::handle value) {
    nb::object p = nb::steal(PyOS_FSPath(value.ptr()));
    if (!p.is_valid()) throw nb::python_error();
    if (PyBytes_Check(p.ptr())) return std::string(PyBytes_AS_STRING(p.ptr()), PyBytes_GET_SIZE(p.ptr()));
    // The file system encoding maps surrogate escapes back to their raw bytes, so a name that is
    // not valid in that encoding still reaches the same file.
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(p.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
}

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object py_str(nb::handle value) {
    nb::object s = nb::steal(PyObject_Str(value.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    return s;
}

nb::object json_dumps(nb::handle value, nb::handle kwargs) {
    nb::object dumps = import_attr("json", "dumps");
    // An invalid handle means no keyword arguments, which leaves json.dumps at its defaults.
    if (!kwargs.is_valid()) return dumps(value);
    nb::object r = nb::steal(PyObject_Call(dumps.ptr(), nb::make_tuple(value).ptr(), kwargs.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

nb::object json_loads(nb::handle text) { return import_attr("json", "loads")(text); }

nb::object json_indented(nb::handle value) {
    nb::dict layout;
    layout["ensure_ascii"] = false;
    layout["indent"] = 2;
    return json_dumps(value, layout);
}

nb::object utc_now() {
    nb::object dt = import("datetime");
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
}

nb::object sha256_hex(std::string_view bytes) {
    return import_attr("hashlib", "sha256")(nb::bytes(bytes.data(), bytes.size())).attr("hexdigest")();
}

nb::object logger(const char* name) { return import_attr("logging", "getLogger")(name); }

// ---------------------------------------------------------------------------
// Arguments

void raise_type_error(const char* arg, const char* expected, nb::handle given) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %s", arg, expected, Py_TYPE(given.ptr())->tp_name);
    throw nb::python_error();
}

// Compares the type itself, so subclasses are refused: a str subclass fails require_str.
bool is_exact(nb::handle value, PyTypeObject* type) { return Py_TYPE(value.ptr()) == type; }

void require_exact(nb::handle value, PyTypeObject* type, const char* arg, const char* expected) {
    if (!is_exact(value, type)) raise_type_error(arg, expected, value);
}

void require_str(nb::handle value, const char* arg) { require_exact(value, &PyUnicode_Type, arg, "str"); }

void require_optional_str(nb::handle value, const char* arg) {
    if (!value.is_none() && !is_exact(value, &PyUnicode_Type)) raise_type_error(arg, "str or None", value);
}

void require_bytes(nb::handle value, const char* arg) { require_exact(value, &PyBytes_Type, arg, "bytes"); }
void require_list(nb::handle value, const char* arg) { require_exact(value, &PyList_Type, arg, "list"); }
void require_dict(nb::handle value, const char* arg) { require_exact(value, &PyDict_Type, arg, "dict"); }

namespace {

// Accepts real numbers and cuts them toward zero: 3.9 gives 3, True gives 1. NaN and infinity pass
// the type check, and the conversion itself then raises.
nb::object int_of_number(nb::handle value, const char* arg, const char* expected) {
    PyObject* v = value.ptr();
    bool number = PyLong_Check(v) || PyFloat_Check(v);
    // Text and bytes must be kept out by type, since PyNumber_Long would parse "12" into 12. They
    // also skip the lookup of numbers.Real, which is there for types such as Fraction.
    if (!number && !PyUnicode_Check(v) && !PyBytes_Check(v)) {
        nb::object real = import_attr("numbers", "Real");
        int r = PyObject_IsInstance(v, real.ptr());
        if (r < 0) throw nb::python_error();
        number = r == 1;
    }
    if (!number) raise_type_error(arg, expected, value);
    nb::object result = nb::steal(PyNumber_Long(v));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

}  // namespace

nb::object to_int(nb::handle value, const char* arg) { return int_of_number(value, arg, "int"); }

nb::object to_optional_int(nb::handle value, const char* arg) {
    if (value.is_none()) return nb::none();
    return int_of_number(value, arg, "int or None");
}

// A unique object marks an argument that was not given. It is compared by identity, so None
// remains a value a caller can pass.
nb::handle required() {
    // Made once and kept: bindings hold it as a default for the process's life.
    static PyObject* sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!sentinel) throw nb::python_error();
    return sentinel;
}

void require_given(nb::handle value, const char* func, const char* arg) {
    if (!value.is(required())) return;
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required keyword-only argument: '%s'", func, arg);
    throw nb::python_error();
}

std::string utf8(nb::handle str) {
    Py_ssize_t size = 0;
    // A str with a lone surrogate has no UTF-8 form and raises here. The bytes are copied, so the
    // result does not depend on the str staying alive.
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, static_cast<size_t>(size));
}

// ---------------------------------------------------------------------------
// Errors

nb::object new_exception(nb::handle module, const char* name, nb::handle bases, const char* doc, const char* code) {
    // A single class is wrapped in a tuple, because type() wants its bases as one.
    nb::tuple base_tuple = PyTuple_Check(bases.ptr()) ? nb::borrow<nb::tuple>(bases) : nb::make_tuple(bases);
    nb::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::object(nb::none());
    // With a null code no attribute is set, and the class inherits `code` from its bases if they
    // have one.
    if (code) ns["code"] = nb::str(code);
    nb::object cls = nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))(nb::str(name), base_tuple, ns);
    nb::setattr(module, name, cls);
    return cls;
}

void raise(nb::handle type, std::string_view message) {
    raise(type, nb::str(message.data(), message.size()));
}

void raise(nb::handle type, nb::handle message) {
    // The exception is built first and raised under its actual type, so attributes set by its
    // constructor are kept. If the constructor itself fails, that error propagates instead.
    nb::object exc = type(message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

void raise_from(nb::handle type, std::string_view message, const nb::python_error& cause) {
    raise_from(type, nb::str(message.data(), message.size()), cause.value());
}

void raise_from(nb::handle type, nb::handle message, nb::handle cause) {
    nb::object exc = type(message);
    // The extra reference is given away to the call. Setting a cause also suppresses the implicit
    // context in the traceback.
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());  // steals
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// errno must still hold the failure's code on entry. Python picks the subclass from it, so ENOENT
// raises FileNotFoundError.
void raise_os_error(const std::string& path) {
    nb::object name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

// False for exceptions outside Exception, such as KeyboardInterrupt and SystemExit, which handlers
// should let pass.
bool is_ordinary(const nb::python_error& error) { return error.matches(PyExc_Exception); }

// ---------------------------------------------------------------------------
// Records

Record::Record(nb::handle module, const char* name) : module_(module), name_(name) {}

Record& Record::field(const char* name, const char* annotation) {
    // Each entry is (name, annotation, options). Empty options tell build that the field has no
    // default; dataclass rules then require it to come before the fields that have one.
    fields_.append(nb::make_tuple(nb::str(name), nb::str(annotation), nb::dict()));
    return *this;
}

Record& Record::field(const char* name, const char* annotation, nb::handle default_value) {
    nb::dict options;
    options["default"] = default_value;
    fields_.append(nb::make_tuple(nb::str(name), nb::str(annotation), options));
    return *this;
}

// The factory is called for each new instance, which keeps a mutable default such as a list from
// being shared.
Record& Record::field_factory(const char* name, const char* annotation, nb::handle factory) {
    nb::dict options;
    options["default_factory"] = factory;
    fields_.append(nb::make_tuple(nb::str(name), nb::str(annotation), options));
    return *this;
}

// Acts on the field added last, so it must follow a field call. The options dict is changed in
// place inside the stored tuple.
Record& Record::hidden() {
    nb::handle last = fields_[nb::len(fields_) - 1];
    nb::dict options = nb::borrow<nb::dict>(nb::handle(PyTuple_GET_ITEM(last.ptr(), 2)));
    options["repr"] = nb::bool_(false);
    return *this;
}

Record& Record::frozen(bool value) {
    frozen_ = value;
    return *this;
}

Record& Record::doc(const char* text) {
    doc_ = text;
    return *this;
}

Record& Record::method(const char* name, nb::object fn) {
    namespace_[name] = fn;
    return *this;
}

nb::object Record::build() {
    nb::object dataclasses = import("dataclasses");
    nb::object field_fn = dataclasses.attr("field");
    nb::list specs;
    for (nb::handle f : fields_) {
        nb::handle fname = PyTuple_GET_ITEM(f.ptr(), 0);
        nb::handle annotation = PyTuple_GET_ITEM(f.ptr(), 1);
        nb::handle options = PyTuple_GET_ITEM(f.ptr(), 2);
        // A plain field becomes a pair. With any option, even just repr from hidden(), a
        // dataclasses.field object is made and passed as the third element.
        if (PyDict_Size(options.ptr()) == 0) {
            specs.append(nb::make_tuple(fname, annotation));
        } else {
            nb::object spec = nb::steal(PyObject_Call(field_fn.ptr(), nb::tuple().ptr(), options.ptr()));
            if (!spec.is_valid()) throw nb::python_error();
            specs.append(nb::make_tuple(fname, annotation, spec));
        }
    }
    // Without a text the key is left out, and dataclasses writes a docstring from the signature.
    if (!doc_.empty()) namespace_["__doc__"] = nb::str(doc_.c_str());
    nb::dict kwargs;
    kwargs["namespace"] = namespace_;
    kwargs["frozen"] = nb::bool_(frozen_);
    // Without this the class would not name the module it is set on, and pickle finds classes by
    // that name.
    kwargs["module"] = module_.attr("__name__");
    nb::object make = dataclasses.attr("make_dataclass");
    nb::object cls = nb::steal(PyObject_Call(make.ptr(), nb::make_tuple(nb::str(name_.c_str()), specs).ptr(), kwargs.ptr()));
    if (!cls.is_valid()) throw nb::python_error();
    nb::setattr(module_, name_.c_str(), cls);
    return cls;
}

// ---------------------------------------------------------------------------
// Files

namespace {

// Owns a descriptor and closes it when the scope ends. Copying is forbidden because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
private:
    int fd_;
};

}  // namespace

namespace atomic {

// A write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at offset 4
// with 6 left. Empty data succeeds without a write. On failure errno is left for the caller.
bool write_all(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The name is the path plus a suffix, so the file sits in the target's directory and rename or
// link stays within one file system. A generator per thread needs no lock while the GIL is
// released.
std::string temp_name(const std::string& path) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(gen()));
    return path + suffix;
}

mode_t resolve_mode(const std::string& path, mode_t mode) {
    if (mode != kKeepFileMode) return mode;
    struct stat st{};
    // The mask keeps the permission bits along with setuid, setgid and sticky, and drops the file
    // type. A target that cannot be examined gets the default mode.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : kDefaultFileMode;
}

namespace {

void unlink_keeping_errno(const std::string& path) {
    // The unlink may change errno, and the caller still has to report the first failure.
    int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
}

// "a" gives ".", "/a" gives "/" and "/d/a" gives "/d". The root needs its own case because the
// substring would be empty.
std::string parent_dir(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Makes a new directory entry last through a crash. It is a best effort: failures are ignored,
// since the file is already in place.
void sync_dir(const std::string& path) {
    int fd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

int create_temp(const std::string& tmp, mode_t mode) {
    // The default mode is left to the umask, as with an ordinary create; another mode is enforced
    // by fchmod. O_EXCL makes an existing name fail with EEXIST instead of being opened.
    bool exact = mode != kDefaultFileMode;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exact ? mode : 0666);
    if (fd < 0) return -1;
    // The umask may have narrowed the mode; set exactly what was asked
    // before any byte is written.
    if (exact && ::fchmod(fd, mode) != 0) {
        int saved = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    return fd;
}

// Takes over the descriptor and closes it on every path, so the caller must not close it again. A
// failed flush or close removes the temporary file, and the target is never touched.
bool close_temp(int fd, const std::string& tmp) {
    bool ok = ::fsync(fd) == 0;
    if (!ok) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    } else {
        ok = ::close(fd) == 0;
    }
    if (!ok) unlink_keeping_errno(tmp);
    return ok;
}

// rename swaps the complete file in as one step, so a reader sees the old content or the new. If
// it fails, the target stays as it was and the temporary file is removed.
bool publish(const std::string& tmp, const std::string& path) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink_keeping_errno(tmp);
        return false;
    }
    sync_dir(path);
    return true;
}

}  // namespace atomic

namespace {

// Writes `data` into a new file `tmp`, flushed to disk. On failure errno is
// set and the file is gone.
bool write_named_temp(const std::string& tmp, std::string_view data, mode_t mode) {
    int fd = atomic::create_temp(tmp, mode);
    // Nothing is unlinked here: if the name was taken, the file belongs to someone else.
    if (fd < 0) return false;
    if (!atomic::write_all(fd, data)) {
        int saved = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    return atomic::close_temp(fd, tmp);
}

}  // namespace

void write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
    write_file_atomic(path, data, mode, atomic::temp_name(path));
}

// The caller's `tmp` must not exist yet and must lie on the same file system as `path`, or the
// create or the rename fails.
void write_file_atomic(const std::string& path, std::string_view data, mode_t mode, const std::string& tmp) {
    bool ok;
    {
        nb::gil_scoped_release release;
        // The mode is read from the old target before publish replaces it.
        ok = write_named_temp(tmp, data, atomic::resolve_mode(path, mode)) && atomic::publish(tmp, path);
    }
    if (!ok) raise_os_error(path);
}

void replace_file_keeping_mode(const std::string& path, std::string_view data) {
    write_file_atomic(path, data, kKeepFileMode);
}

// Puts a new file at the path instead of rewriting the old one, so other hard links to the old
// file keep their content. A path that does not exist yet is fine.
void write_file_fresh(const std::string& path, std::string_view data, mode_t mode) {
    bool ok;
    {
        nb::gil_scoped_release release;
        // unlink() removes a link itself, never its target; the exclusive
        // create then refuses anything that appeared there in between.
        ok = (::unlink(path.c_str()) == 0 || errno == ENOENT) && write_named_temp(path, data, mode);
    }
    if (!ok) raise_os_error(path);
}

// Returns false for one case, a name already taken; other failures raise. The existing file is
// left as it is.
bool create_file_exclusive(const std::string& path, std::string_view data, mode_t mode) {
    std::string tmp;
    bool ok, exists = false;
    {
        nb::gil_scoped_release release;
        tmp = atomic::temp_name(path);
        ok = write_named_temp(tmp, data, mode);
        if (ok) {
            // link() publishes the complete file under its name, or fails
            // when the name is taken: a reader never sees a partial file.
            if (::link(tmp.c_str(), path.c_str()) != 0) {
                int saved = errno;
                exists = saved == EEXIST;
                ok = false;
                errno = saved;
            }
            // The temporary name goes either way. After a successful link both names refer to the
            // same file, so the published one remains.
            int saved = errno;
            ::unlink(tmp.c_str());
            errno = saved;
            if (ok) atomic::sync_dir(path);
        }
    }
    // Tested before `ok`, which is false here too; the other order would raise for a taken name.
    if (exists) return false;
    if (!ok) raise_os_error(path);
    return true;
}

void ensure_dir(nb::handle path, int mode) {
    nb::object mkdir = nb::getattr(path, "mkdir");
    mkdir(nb::arg("mode") = mode, nb::arg("parents") = true, nb::arg("exist_ok") = true);
    // mkdir's mode is narrowed by the umask and not applied to a directory that already exists, so
    // it is set again here. Parents created on the way do not get this mode.
    import_attr("os", "chmod")(path, mode);
}

std::string read_file(const std::string& path) {
    std::string out;
    bool ok = true;
    {
        nb::gil_scoped_release release;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ok = false;
        } else {
            // The descriptor is closed however the loop ends.
            Fd guard(fd);
            char buf[65536];
            // Reads until a read returns 0 instead of asking for the size first, so a file that
            // grows meanwhile, or one without a known size, is still read to its end.
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    ok = false;
                    break;
                }
                if (n == 0) break;
                out.append(buf, static_cast<size_t>(n));
            }
        }
    }
    if (!ok) raise_os_error(path);
    return out;
}

}  // namespace quarlo
