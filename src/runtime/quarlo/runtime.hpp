// The shared runtime of the quarlo native modules.
//
// Everything here is used by two or more modules. Modules speak to the
// interpreter through nanobind; where a result is defined by the
// interpreter's own behaviour (str methods, int(), json, pathlib, ...) these
// helpers call the interpreter rather than re-implementing it.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace nb = nanobind;

namespace quarlo {

// ---------------------------------------------------------------------------
// Interpreter access

// `import module`
nb::object import(const char* module);
// `from module import name`
nb::object import_attr(const char* module, const char* name);
// A module-level name looked up in the module's own dict at the moment of
// use, as Python code would, so a host or a test can replace it.
nb::object global(nb::handle module, const char* name);
// The module object a binding belongs to, found by its import path.
nb::object module_of(const char* dotted);

// A new reference that a C API call returned, or its error raised.
nb::object checked(PyObject* result);
// a + b of two str objects.
nb::object concat(nb::handle a, nb::handle b);
// The str objects joined, in order.
nb::object concat(std::initializer_list<nb::handle> texts);

// Shorthands for common interpreter objects.
nb::object path(nb::handle value);            // pathlib.Path(value)
nb::object path_join(nb::handle base, const char* name);  // base / name
nb::object path_join(nb::handle base, nb::handle name);
bool contains(nb::handle container, nb::handle item);  // item in container
std::string fspath(nb::handle value);          // os.fspath(value) as UTF-8 text
bool truthy(nb::handle value);                 // bool(value), errors propagate
nb::object py_str(nb::handle value);           // str(value)
nb::object json_dumps(nb::handle value, nb::handle kwargs = nb::handle());
nb::object json_loads(nb::handle text);
// json.dumps(value, ensure_ascii=False, indent=2): the text of the JSON
// files people read (job files, state files).
nb::object json_indented(nb::handle value);
nb::object utc_now();                          // datetime.now(timezone.utc)
nb::object sha256_hex(std::string_view bytes); // hashlib.sha256(bytes).hexdigest()

// logging.getLogger(name)
nb::object logger(const char* name);

// ---------------------------------------------------------------------------
// Arguments
//
// Exact-type checks (`type(x) is T`, no subclass). The TypeError names the
// argument, the expected and the given type, never the value:
//   "plaintext must be str, not bytes"

// A named parameter that accepts every object, None included (nanobind's
// own nb::arg refuses None before the function can check the argument).
inline auto arg(const char* name) { return nb::arg(name).none(); }

[[noreturn]] void raise_type_error(const char* arg, const char* expected, nb::handle given);

bool is_exact(nb::handle value, PyTypeObject* type);
void require_exact(nb::handle value, PyTypeObject* type, const char* arg, const char* expected);
void require_str(nb::handle value, const char* arg);
void require_optional_str(nb::handle value, const char* arg);  // None or str
void require_bytes(nb::handle value, const char* arg);
void require_list(nb::handle value, const char* arg);
void require_dict(nb::handle value, const char* arg);

// A number turned into an int the way int() does it (bool counts, floats
// drop their fraction); anything that is not a number is a TypeError naming
// the argument.
nb::object to_int(nb::handle value, const char* arg);
// The same for a parameter that also accepts None, which stays None.
nb::object to_optional_int(nb::handle value, const char* arg);

// The default of a keyword-only parameter that has none in Python: the
// binding needs a default so the function can name the missing argument.
nb::handle required();
// TypeError "func() missing 1 required keyword-only argument: 'arg'" when
// `value` is required().
void require_given(nb::handle value, const char* func, const char* arg);

// UTF-8 of a str, strict: a lone surrogate raises UnicodeEncodeError.
std::string utf8(nb::handle str);

// ---------------------------------------------------------------------------
// Errors

// A new exception class `module.name` with the given base (a class or a
// tuple of classes), doc text and, when given, the class attribute `code`.
nb::object new_exception(nb::handle module, const char* name, nb::handle bases,
                         const char* doc, const char* code = nullptr);

// Raise `type(message)`; with a cause, `raise type(message) from cause`.
// The exception is left set and nb::python_error is thrown, so nanobind
// hands it to the caller and C++ destructors run on the way out.
[[noreturn]] void raise(nb::handle type, std::string_view message);
[[noreturn]] void raise(nb::handle type, nb::handle message);
[[noreturn]] void raise_from(nb::handle type, std::string_view message, const nb::python_error& cause);
[[noreturn]] void raise_from(nb::handle type, nb::handle message, nb::handle cause);
// OSError (or its errno subclass) for the current errno and a path.
[[noreturn]] void raise_os_error(const std::string& path);

// True for errors that an "ordinary error" guard may catch: instances of
// Exception. BaseException-only errors (CancelledError, KeyboardInterrupt,
// SystemExit) must pass through such a guard.
bool is_ordinary(const nb::python_error& error);

// ---------------------------------------------------------------------------
// Records: standard dataclasses made at module initialisation.

class Record {
public:
    Record(nb::handle module, const char* name);
    // A field without default; annotation is a type name as text.
    Record& field(const char* name, const char* annotation = "object");
    Record& field(const char* name, const char* annotation, nb::handle default_value);
    Record& field_factory(const char* name, const char* annotation, nb::handle factory);
    // Keep the field out of repr (secrets).
    Record& hidden();
    Record& frozen(bool value = true);
    Record& doc(const char* text);
    // A method implemented in C++: fn is called with self first.
    Record& method(const char* name, nb::object fn);
    // Makes the class, sets it on the module and returns it.
    nb::object build();

private:
    nb::handle module_;
    std::string name_;
    nb::list fields_;
    nb::dict namespace_;
    bool frozen_ = false;
    std::string doc_;
};

// ---------------------------------------------------------------------------
// Files

// A mode for the functions below: 0666 narrowed by the process's umask, as
// open() gives a file that holds nothing private.
inline constexpr mode_t kDefaultFileMode = static_cast<mode_t>(-1);
// For write_file_atomic: the permission bits of the file it replaces (read
// through a link at that name); a new file gets kDefaultFileMode.
inline constexpr mode_t kKeepFileMode = static_cast<mode_t>(-2);

// Writes `data` to `path` through a temporary file in the same folder that
// is created with `mode` from the start, flushed to disk and renamed over
// the target, so a reader sees the old or the new content and never a mix.
void write_file_atomic(const std::string& path, std::string_view data, mode_t mode);
// The same through a temporary file of the caller's choosing, which must lie
// in the target's folder; it is created exclusively, so an existing file of
// that name fails the write.
void write_file_atomic(const std::string& path, std::string_view data, mode_t mode, const std::string& temp);

// write_file_atomic(path, data, kKeepFileMode).
void replace_file_keeping_mode(const std::string& path, std::string_view data);

// Writes a new file at `path`, replacing whatever file stood there, without
// following a symbolic link at that name (the link itself is replaced).
void write_file_fresh(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` exclusively with `mode` and writes `data`. Returns false,
// writing nothing, when something already exists there.
bool create_file_exclusive(const std::string& path, std::string_view data, mode_t mode);

// `path.mkdir(mode, parents=True, exist_ok=True)` followed by `os.chmod(path,
// mode)`: the folder has exactly `mode` afterwards, also when it existed with
// a wider one. Folders made on the way keep the process's default mode.
void ensure_dir(nb::handle path, int mode);

// The whole content of a file, or OSError.
std::string read_file(const std::string& path);

}  // namespace quarlo
