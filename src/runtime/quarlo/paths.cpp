/*
 * Answers questions about the platform, environment and file system for callers that hold Python
 * objects. Platform, environment and folder values come from Python's own modules at each call,
 * with nothing cached, while the file tests turn the path into text and ask the operating system
 * directly. The argument checks return silently or raise a TypeError.
 */
#include "quarlo/paths.hpp"

#include <array>
#include <string>
#include <sys/stat.h>

namespace quarlo {

bool is_windows() {
    nb::object platform = import_attr("sys", "platform");
    return PyUnicode_Check(platform.ptr()) && PyUnicode_CompareWithASCIIString(platform.ptr(), "win32") == 0;
}

nb::object env_setting(const char* name) {
    nb::object value = import_attr("os", "environ").attr("get")(name);
    // Unset, non-str and blank values all end as None, so callers have one case to test; " a "
    // gives "a".
    if (value.is_none() || !PyUnicode_Check(value.ptr())) return nb::none();
    nb::object trimmed = value.attr("strip")();
    if (PyUnicode_GET_LENGTH(trimmed.ptr()) == 0) return nb::none();
    return trimmed;
}

nb::object home_dir() { return import_attr("pathlib", "Path").attr("home")(); }

nb::object cwd_dir() { return import_attr("pathlib", "Path").attr("cwd")(); }

nb::object expand_user(nb::handle text) { return path(text).attr("expanduser")(); }

void require_path(nb::handle value, const char* arg) {
    if (PyUnicode_Check(value.ptr())) return;
    // The method is looked up on the type, as os.fspath does, so an attribute set on one instance
    // does not count. bytes is refused too.
    if (!value.is_none() && PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__fspath__")) return;
    raise_type_error(arg, "str or os.PathLike", value);
}

void require_optional_path(nb::handle value, const char* arg) {
    if (value.is_none()) return;
    if (PyUnicode_Check(value.ptr()) ||
        PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__fspath__"))
        return;
    raise_type_error(arg, "str, os.PathLike or None", value);
}

nb::object project_dir(nb::handle cwd) { return cwd.is_none() ? cwd_dir() : path(cwd); }

bool path_exists(nb::handle p) {
    struct stat st{};
    return ::stat(fspath(p).c_str(), &st) == 0;
}

bool path_is_dir(nb::handle p) {
    struct stat st{};
    return ::stat(fspath(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_is_link(nb::handle p) {
    struct stat st{};
    return ::lstat(fspath(p).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// lstat looks at the entry itself: a link whose target is gone counts here, while path_exists
// reports false for it.
bool entry_present(nb::handle p) {
    struct stat st{};
    return ::lstat(fspath(p).c_str(), &st) == 0;
}

bool is_safe_skill_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n < 1 || n > 128) return false;
    std::string text;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // The first character must be a letter or digit, which rules out names such as ".." and
        // "-x". What passes is ASCII, so the cast below loses nothing; the copy is upper-cased to
        // match device names in any case.
        if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
        text.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    if (text.back() == '.') return false;
    // Windows reserves these names whatever follows after a dot.
    std::string stem = text.substr(0, text.find('.'));
    static const std::array<const char*, 4> fixed = {"CON", "PRN", "AUX", "NUL"};
    for (const char* reserved : fixed)
        if (stem == reserved) return false;
    // Refuses com1 and LPT9.txt, while COM0 and COM10 pass.
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
        return false;
    return true;
}

}  // namespace quarlo
