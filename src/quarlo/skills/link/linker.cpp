// Links a skill of the central skill store into an agent's skills folder:
// a symbolic link on macOS and Linux, a directory link on Windows or, when
// Windows refuses one, a copy. Removing an entry never touches what a link
// points at.
#include "quarlo/own_module.hpp"
#include "quarlo/paths.hpp"
#include "quarlo/runtime.hpp"

namespace q = quarlo;

namespace {

struct Linker {};

nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object text_with(const char* prefix, nb::handle value) {
    return checked(PyUnicode_Concat(nb::str(prefix).ptr(), q::py_str(value).ptr()));
}

// shutil.rmtree, which removes a link at the top as an error and never
// follows links below it.
void remove_tree(nb::handle p) { q::import_attr("shutil", "rmtree")(p); }

void safe_remove(nb::handle, nb::handle p) {
    q::require_path(p, "path");
    nb::object entry = q::path(p);
    if (q::is_windows()) {
        // rmdir removes a directory link or junction itself, never its target.
        try {
            q::import_attr("os", "rmdir")(entry);
        } catch (nb::python_error& error) {
            if (!error.matches(PyExc_OSError)) throw;
            remove_tree(entry);
        }
        return;
    }
    if (q::path_is_link(entry))
        entry.attr("unlink")();
    else
        remove_tree(entry);
}

nb::str create_windows_link(nb::handle, nb::handle target, nb::handle link) {
    q::require_path(target, "target");
    q::require_path(link, "link");
    try {
        q::import_attr("os", "symlink")(target, link, nb::arg("target_is_directory") = true);
        return nb::str("junction");
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
    nb::object shutil = q::import("shutil");
    nb::object ignore = shutil.attr("ignore_patterns")("__pycache__", "*.pyc", "*.pyo");
    shutil.attr("copytree")(target, link, nb::arg("ignore") = ignore);
    return nb::str("copy_fallback");
}

nb::object create_link(nb::handle self, nb::handle target, nb::handle link) {
    q::require_path(target, "target");
    q::require_path(link, "link");
    if (q::is_windows()) return self.attr("_create_windows_link")(target, link);
    q::import_attr("os", "symlink")(target, link);
    return nb::str("symlink");
}

nb::object link_skill(nb::handle self, nb::handle skill_name, nb::handle central_skill_dir, nb::handle tool_skills_dir,
                nb::handle force) {
    q::require_str(skill_name, "skill_name");
    q::require_path(central_skill_dir, "central_skill_dir");
    q::require_path(tool_skills_dir, "tool_skills_dir");
    // One plain folder name, so the entry stays inside the skills folder.
    if (!q::is_safe_skill_name(skill_name)) q::raise(PyExc_ValueError, text_with("无效的 Skill 名称: ", skill_name));
    nb::object skills_dir = q::path(tool_skills_dir);
    nb::object link_path = checked(PyNumber_TrueDivide(skills_dir.ptr(), skill_name.ptr()));
    bool replaced = false;
    if (q::entry_present(link_path)) {
        if (!q::truthy(force)) q::raise(PyExc_ValueError, text_with("目标已存在（使用 --force 覆盖）: ", link_path));
        self.attr("_safe_remove")(link_path);
        replaced = true;
    }
    skills_dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    // Absolute, so a relative store path still leads to the store and not to
    // a folder beside the link; links on the way are kept as they are.
    nb::object target = q::path(q::import_attr("os.path", "abspath")(central_skill_dir));
    nb::object method = self.attr("_create_link")(target, link_path);
    return q::own::global("LinkResult")(skill_name, link_path, q::path(central_skill_dir), method, replaced);
}

bool unlink_entry(nb::handle self, nb::handle link_path) {
    q::require_path(link_path, "link_path");
    if (!q::entry_present(link_path)) return false;
    self.attr("_safe_remove")(q::path(link_path));
    return true;
}

bool is_link_valid(nb::handle, nb::handle link_path, nb::handle expected_target) {
    q::require_path(link_path, "link_path");
    q::require_path(expected_target, "expected_target");
    nb::object entry = q::path(link_path);
    if (!q::entry_present(entry)) return false;
    if (!q::path_is_link(entry)) return q::path_exists(q::path_join(q::path_join(entry, "data"), "VERSION.json"));
    nb::object resolved, expected;
    try {
        resolved = entry.attr("resolve")();
        expected = q::path(expected_target).attr("resolve")();
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return false;
    }
    // A link whose target folder is gone leads nowhere an agent can read.
    if (!q::path_is_dir(resolved)) return false;
    if (q::is_windows())
        return resolved.attr("__str__")().attr("lower")().equal(expected.attr("__str__")().attr("lower")());
    return resolved.equal(expected);
}

}  // namespace

NB_MODULE(linker, m) {
    m.doc() = "Links skills of the central skill store into agent skills folders.";
    q::Record(m, "LinkResult")
        .field("skill_name", "str")
        .field("link_path", "Path")
        .field("target_path", "Path")
        .field("method", "str")
        .field("replaced", "bool")
        .doc("One link made in an agent's skills folder: where, to what, how, and whether an old entry went.")
        .build();
    nb::class_<Linker>(m, "SkillsLinker", nb::dynamic_attr(), "Makes, removes and checks skill links in agent folders.")
        .def(nb::init<>())
        .def("link", &link_skill, q::arg("skill_name"), q::arg("central_skill_dir"), q::arg("tool_skills_dir"), nb::kw_only(),
             nb::arg("force") = false,
             "Places the entry tool_skills_dir/skill_name leading to the central folder; force replaces one.")
        .def("unlink", &unlink_entry, q::arg("link_path"), "Removes the entry at link_path; false when nothing was there.")
        .def("is_link_valid", &is_link_valid, q::arg("link_path"), q::arg("expected_target"),
             "Whether the entry at link_path is a healthy link to (or copy of) the central folder.")
        .def("_create_link", &create_link, q::arg("target"), q::arg("link"))
        .def("_create_windows_link", &create_windows_link, q::arg("target"), q::arg("link"))
        .def("_safe_remove", &safe_remove, q::arg("path"));
}
