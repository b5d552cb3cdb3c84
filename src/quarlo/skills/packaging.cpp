// Where skills lie on disk and which built-in skill templates a build ships:
// the central skill store, the built-in templates folder, the release
// manifest with its build profiles, and the pruning and packaging lists that
// apply the release decision to build trees.
//
// Nothing is cached: every call reads the environment and the disk anew.
#include "quarlo/own_module.hpp"
#include "quarlo/paths.hpp"
#include "quarlo/runtime.hpp"

#include <string>

namespace q = quarlo;

namespace {

constexpr const char* kManifest = "manifest.json";
// The flags a skill entry or the manifest's default may carry. They match the values in
// _PROFILE_KEYS; a flag added there but not here would be missed by validate_release_manifest when
// it decides whether a skill is admitted at all.
constexpr const char* kFlagKeys[] = {"source", "wheel", "binary", "binary_full"};

// Takes over a new reference from the C API. A null result means a Python error is already set,
// and it is rethrown here as a C++ exception.
nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// prefix + str(value)
nb::object text_with(const char* prefix, nb::handle value) {
    return checked(PyUnicode_Concat(nb::str(prefix).ptr(), q::py_str(value).ptr()));
}

// The error class is fetched from the module by name, so it must be registered before any function
// here can refuse something. It derives from ValueError, so handlers for ValueError catch it too.
[[noreturn]] void refuse(nb::handle message) { q::raise(q::own::global("SkillReleaseManifestError"), message); }
[[noreturn]] void refuse(const char* message) { refuse(nb::str(message)); }

bool is_dict(nb::handle value) { return PyDict_Check(value.ptr()); }

// A value that is not a str compares as unequal instead of raising, and case matters: "Dev" is not
// "dev".
bool equals(nb::handle text, const char* ascii) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

// These two profiles bypass the release decision altogether. With them no manifest needs to exist,
// and a folder that the manifest does not declare is still shipped.
bool admits_everything(nb::handle profile) { return equals(profile, "dev") || equals(profile, "internal"); }

// A text argument that may be None; None and "" both mean "not given".
bool given_text(nb::handle value) { return !value.is_none() && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

// ---------------------------------------------------------------------------
// Locations

nb::object get_central_skills_dir() {
    nb::object override_dir = q::env_setting("QUARLO_CENTRAL_SKILLS_DIR");
    if (!override_dir.is_none()) return q::expand_user(override_dir);
    // With LOCALAPPDATA set, the Windows store is its quarlo\skills folder; without it,
    // quarlo\skills under the home folder, with no leading dot. Other systems use .quarlo/skills
    // under home.
    if (q::is_windows()) {
        nb::object local = q::env_setting("LOCALAPPDATA");
        nb::object base = local.is_none() ? q::home_dir() : q::path(local);
        return q::path_join(q::path_join(base, "quarlo"), "skills");
    }
    return q::path_join(q::path_join(q::home_dir(), ".quarlo"), "skills");
}

// Tries three places in order: the environment override, the unpacked bundle, then the folder
// beside this module. The override is returned without testing that it exists, so a wrong path
// shows up only when a caller reads from it.
nb::object get_builtin_templates_dir() {
    nb::object override_dir = q::env_setting("QUARLO_BUILTIN_TEMPLATES_DIR");
    if (!override_dir.is_none()) return q::expand_user(override_dir);
    // PyInstaller sets sys._MEIPASS to the folder where a bundled program's files lie. The path
    // below it must agree with templates_destination, which is where collect_skill_datas places
    // the templates.
    nb::object meipass = nb::getattr(q::import("sys"), "_MEIPASS", nb::none());
    if (!meipass.is_none() && q::truthy(meipass)) {
        nb::object candidate = q::path_join(q::path_join(q::path_join(q::path(meipass), "quarlo"), "skills"), "templates");
        if (q::path_exists(candidate)) return candidate;
    }
    // resolve follows links, so the templates are sought beside the real module file and not
    // beside a link to it.
    nb::object own_file = q::path(q::own::module().attr("__file__")).attr("resolve")();
    return q::path_join(own_file.attr("parent"), "templates");
}

nb::object root_of(nb::handle templates_dir) {
    return templates_dir.is_none() ? get_builtin_templates_dir() : q::path(templates_dir);
}

// The folders directly inside root (links to folders count), sorted by
// name; on Windows by the lower-cased name.
nb::list template_dirs(nb::handle root) {
    // A missing root gives an empty list, not an error. Callers for which that would be dangerous,
    // such as prune_templates_dir, must test for it themselves.
    nb::list out;
    if (!q::path_exists(root)) return out;
    bool windows = q::is_windows();
    nb::list keyed;
    for (nb::handle entry : root.attr("iterdir")()) {
        if (!q::path_is_dir(entry)) continue;
        nb::object name = entry.attr("name");
        // Pairs sort by their first item, the name, and by the path only when names tie. Folders
        // "Beta" and "alpha" come out as alpha, Beta on Windows and as Beta, alpha elsewhere.
        keyed.append(nb::make_tuple(windows ? name.attr("lower")() : name, entry));
    }
    keyed.sort();
    for (nb::handle pair : keyed) out.append(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 1)));
    return out;
}

nb::list list_template_dirs(nb::handle templates_dir) {
    q::require_optional_path(templates_dir, "templates_dir");
    return template_dirs(root_of(templates_dir));
}

// ---------------------------------------------------------------------------
// Manifest and profiles

// The manifest's "default" member, when present, must be an object, so a
// malformed manifest is refused with this module's own error.
void check_default(nb::handle manifest) {
    PyObject* defaults = PyDict_GetItemString(manifest.ptr(), "default");  // borrowed
    // An absent member passes, but a JSON null does not: it is read as None, which is no dict.
    if (defaults && !PyDict_Check(defaults)) refuse("Skill 发版清单 default 必须是对象");
}

nb::object load_manifest(nb::handle root) {
    nb::object file = q::path_join(root, kManifest);
    if (!q::path_exists(file)) refuse(text_with("未找到 Skill 发版清单: ", file));
    nb::object text = file.attr("read_text")(nb::arg("encoding") = "utf-8");
    nb::object manifest;
    try {
        manifest = q::json_loads(text);
    } catch (nb::python_error& error) {
        // Only a JSON syntax error becomes the module's own error, with the parser's error passed
        // along as its source. Other errors go on unchanged.
        if (!error.matches(q::import_attr("json", "JSONDecodeError"))) throw;
        q::raise_from(q::own::global("SkillReleaseManifestError"), text_with("Skill 发版清单 JSON 无效: ", file), error.value());
    }
    // From here on the shape is settled: the root, "skills" and any "default" are dicts.
    // validate_release_manifest relies on this when it borrows "skills" without a null test.
    // Single skill entries are not checked here.
    if (!is_dict(manifest)) refuse("Skill 发版清单根节点必须是对象");
    PyObject* skills = PyDict_GetItemString(manifest.ptr(), "skills");  // borrowed
    if (!skills || !PyDict_Check(skills)) refuse("Skill 发版清单必须包含 skills 对象");
    check_default(manifest);
    return manifest;
}

nb::object load_release_manifest(nb::handle templates_dir) {
    q::require_optional_path(templates_dir, "templates_dir");
    return load_manifest(root_of(templates_dir));
}

// The value is trimmed, so " binary-full " names binary-full, and an unset or blank variable gives
// the fallback. The name is not checked against the known profiles here; profile_key does that
// later.
nb::object current_profile(nb::handle fallback) {
    q::require_str(fallback, "default");
    nb::object name = q::own::global("PROFILE_ENV");
    q::require_str(name, "PROFILE_ENV");
    nb::object value = q::import_attr("os", "environ").attr("get")(name, "");
    if (PyUnicode_Check(value.ptr())) {
        nb::object trimmed = value.attr("strip")();
        if (PyUnicode_GET_LENGTH(trimmed.ptr()) > 0) return trimmed;
    }
    return nb::borrow(fallback);
}

// Turns a profile and an artifact into the manifest flag that decides: binary-full with binary
// gives "binary_full", python-release with sdist gives "source". python-release with binary is
// refused. None means that no flag needs to be asked.
nb::object profile_key(nb::handle profile, nb::handle artifact) {
    if (admits_everything(profile)) return nb::none();
    nb::object table = q::own::global("_PROFILE_KEYS");
    nb::object row = table.attr("get")(profile);
    if (row.is_none()) refuse(text_with("未知 Skill 构建 profile: ", profile));
    nb::object key = row.attr("get")(artifact);
    if (key.is_none()) {
        nb::object message = nb::str("profile '{}' 不支持产物类型 '{}'").attr("format")(profile, artifact);
        refuse(message);
    }
    return key;
}

nb::object checked_profile_key(nb::handle profile, nb::handle artifact) {
    q::require_str(profile, "profile");
    q::require_str(artifact, "artifact");
    return profile_key(profile, artifact);
}

// The member `key` of a dict, or nullptr.
PyObject* member(nb::handle dict, nb::handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());  // borrowed
    // A null result stands for both a missing key and a failed lookup; only the pending Python
    // error tells them apart.
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return value;
}

// The flag `key` for one skill: its own entry first, then the manifest's
// default, then false.
bool flag(nb::handle entry, nb::handle defaults, nb::handle key) {
    // An own flag wins even when it is false: an entry with wheel false under a default with wheel
    // true is not shipped. A null value also counts as present and false. Values are read by
    // truthiness, so any non-empty text admits the skill.
    if (is_dict(entry))
        if (PyObject* own = member(entry, key)) return q::truthy(own);
    if (is_dict(defaults))
        if (PyObject* fallback = member(defaults, key)) return q::truthy(fallback);
    return false;
}

// None comes back both for a manifest without "skills", which a caller of skill_allowed may pass
// in, and for an undeclared skill. flag then skips the entry and lets the default decide.
nb::object entry_of(nb::handle manifest, nb::handle skill_name) {
    PyObject* skills = PyDict_GetItemString(manifest.ptr(), "skills");  // borrowed
    if (!skills) return nb::none();
    PyObject* entry = member(skills, skill_name);
    return entry ? nb::borrow(entry) : nb::none();
}

nb::object defaults_of(nb::handle manifest) {
    PyObject* defaults = PyDict_GetItemString(manifest.ptr(), "default");  // borrowed
    return defaults ? nb::borrow(defaults) : nb::none();
}

// The profile is tested first, so dev and internal never read a manifest. An empty dict counts as
// no manifest, and the one on disk is loaded instead. A passed manifest may lack "skills", unlike
// one from disk; the default flags then decide for each skill.
bool allowed(nb::handle skill_name, nb::handle profile, nb::handle artifact, nb::handle given, nb::handle templates_dir) {
    if (admits_everything(profile)) return true;
    nb::object manifest;
    if (!given.is_none() && PyDict_Size(given.ptr()) > 0) {
        manifest = nb::borrow(given);
        PyObject* skills = PyDict_GetItemString(manifest.ptr(), "skills");  // borrowed
        if (skills && !PyDict_Check(skills)) refuse("Skill 发版清单必须包含 skills 对象");
        check_default(manifest);
    } else {
        manifest = load_manifest(root_of(templates_dir));
    }
    nb::object key = profile_key(profile, artifact);
    if (key.is_none()) return true;
    return flag(entry_of(manifest, skill_name), defaults_of(manifest), key);
}

bool skill_allowed(nb::handle skill_name, nb::handle profile, nb::handle artifact, nb::handle manifest,
                   nb::handle templates_dir) {
    q::require_str(skill_name, "skill_name");
    q::require_str(profile, "profile");
    q::require_str(artifact, "artifact");
    if (!manifest.is_none() && !is_dict(manifest)) q::raise_type_error("manifest", "dict or None", manifest);
    q::require_optional_path(templates_dir, "templates_dir");
    return allowed(skill_name, profile, artifact, manifest, templates_dir);
}

// None and "" both hand the choice to the environment variable, and after that to the module's
// DEFAULT_PROFILE.
nb::object resolved_profile(nb::handle profile) {
    return given_text(profile) ? nb::borrow(profile) : current_profile(q::own::global("DEFAULT_PROFILE"));
}

nb::list selected_names(nb::handle profile, nb::handle artifact, nb::handle root) {
    // Loaded once here and handed to each allowed call. A loaded manifest is never empty, since
    // "skills" is required, so allowed does not read the file again per folder. None is enough for
    // the profiles that admit everything.
    nb::object manifest = admits_everything(profile) ? nb::none() : load_manifest(root);
    nb::list names;
    // The folders on disk drive the loop: a skill that is declared but has no folder is not
    // selected, while an undeclared folder can still get in through the default flags. The names
    // keep the order of template_dirs.
    for (nb::handle folder : template_dirs(root)) {
        nb::object name = folder.attr("name");
        if (allowed(name, profile, artifact, manifest, root)) names.append(name);
    }
    return names;
}

nb::list selected_skill_names(nb::handle profile, nb::handle artifact, nb::handle templates_dir) {
    q::require_optional_str(profile, "profile");
    q::require_str(artifact, "artifact");
    q::require_optional_path(templates_dir, "templates_dir");
    return selected_names(resolved_profile(profile), artifact, root_of(templates_dir));
}

// "Blank" reads only absent members and texts of white space as empty.
bool blank(nb::handle entry, const char* key) {
    PyObject* value = PyDict_GetItemString(entry.ptr(), key);  // borrowed
    if (!value) return true;
    if (!PyUnicode_Check(value)) return false;
    return PyUnicode_GET_LENGTH(nb::handle(value).attr("strip")().ptr()) == 0;
}

// Gathers the mismatches as texts and returns them together, first undeclared folders, then
// declared names without a folder, then faults of single entries. A manifest that load_manifest
// refuses still raises, as there is nothing to compare.
nb::list validate_release_manifest(nb::handle templates_dir) {
    q::require_optional_path(templates_dir, "templates_dir");
    nb::object root = root_of(templates_dir);
    nb::object manifest = load_manifest(root);
    nb::object skills = nb::borrow(PyDict_GetItemString(manifest.ptr(), "skills"));
    nb::object defaults = defaults_of(manifest);
    nb::object actual = nb::steal(PySet_New(nullptr));
    for (nb::handle folder : template_dirs(root)) actual.attr("add")(folder.attr("name"));
    // A set built from a dict holds its keys, here the declared skill names.
    nb::object declared = nb::steal(PySet_New(skills.ptr()));
    nb::object sorted = q::import_attr("builtins", "sorted");
    nb::list problems;
    for (nb::handle name : sorted(actual - declared)) problems.append(text_with("模板目录未在 manifest 声明: ", name));
    for (nb::handle name : sorted(declared - actual))
        problems.append(text_with("manifest 声明了不存在的模板目录: ", name));
    auto add = [&](nb::handle name, const char* suffix) {
        problems.append(checked(PyUnicode_Concat(q::py_str(name).ptr(), nb::str(suffix).ptr())));
    };
    for (nb::handle name : sorted(actual & declared)) {
        nb::handle entry = member(skills, name);
        if (!is_dict(entry)) {
            add(name, ": manifest 条目必须是对象");
            continue;
        }
        if (blank(entry, "reason")) add(name, ": reason 不能为空");
        if (blank(entry, "tier")) add(name, ": tier 不能为空");
        // Judged as the build ships it: the entry's own flag, else the default.
        bool admitted = false;
        // One admitted flag is enough, whichever artifact it belongs to. A skill let in by the
        // default alone must therefore have the two files below as well, while a skill that ships
        // nowhere may lack them.
        for (const char* key : kFlagKeys) admitted = admitted || flag(entry, defaults, nb::str(key));
        if (!admitted) continue;
        nb::object folder = checked(PyNumber_TrueDivide(root.ptr(), name.ptr()));
        if (!q::path_exists(q::path_join(folder, "SKILL.md"))) add(name, ": 发版准入 Skill 必须包含 SKILL.md");
        if (!q::path_exists(q::path_join(q::path_join(folder, "data"), "VERSION.json")))
            add(name, ": 发版准入 Skill 必须包含 data/VERSION.json");
    }
    return problems;
}

// ---------------------------------------------------------------------------
// Pruning and packaging lists

bool is_link_like(nb::handle p) {
    if (q::path_is_link(p)) return true;
    // A Windows junction is no symbolic link but must be treated as one.
    nb::object junction = nb::getattr(p, "is_junction", nb::none());
    return !junction.is_none() && q::truthy(junction());
}

// A link given as the path is itself removed and what it points to stays. For a real folder the
// contents go first, because rmdir accepts only an empty folder.
void remove_tree(nb::handle p) {
    nb::object target = q::path(p);
    if (is_link_like(target)) {
        target.attr("unlink")();
        return;
    }
    for (nb::handle entry : target.attr("iterdir")()) {
        // The link test must come before the folder test: path_is_dir also accepts links to
        // folders, and going into one would delete files outside the tree.
        if (!is_link_like(entry) && q::path_is_dir(entry))
            remove_tree(entry);
        else
            entry.attr("unlink")();
    }
    target.attr("rmdir")();
}

// The form offered to Python, which checks the argument first; the C++ code here calls remove_tree
// directly.
void remove_tree_arg(nb::handle p) {
    q::require_path(p, "path");
    remove_tree(p);
}

bool packable(nb::handle p) {
    nb::object file = q::path(p);
    // Folders and broken links fail this test, so they are never packable.
    if (!q::truthy(file.attr("is_file")())) return false;
    nb::object name = file.attr("name");
    if (equals(name, ".DS_Store")) return false;
    nb::object suffix = file.attr("suffix");
    if (equals(suffix, ".pyc") || equals(suffix, ".pyo")) return false;
    // Looks at the whole path and not just the name, so a/__pycache__/note.txt is refused although
    // its suffix is harmless.
    for (nb::handle part : file.attr("parts"))
        if (equals(part, "__pycache__")) return false;
    return true;
}

bool is_packable_file(nb::handle p) {
    q::require_path(p, "path");
    return packable(p);
}

// Every entry below root at any depth, folder links listed but not entered.
nb::list walk_entries(nb::handle root) {
    // The list is complete before it is returned, so a caller may delete entries while going
    // through it.
    nb::list out;
    nb::object walk = q::import_attr("os", "walk");
    nb::object join = q::import_attr("os.path", "join");
    for (nb::handle level : walk(root, nb::arg("followlinks") = false)) {
        nb::handle dirpath = PyTuple_GET_ITEM(level.ptr(), 0);
        // os.walk yields the folder path, the folder names and the file names; items 1 and 2 are
        // both listed. Links to folders appear among the folder names.
        for (int i = 1; i <= 2; ++i)
            for (nb::handle name : nb::handle(PyTuple_GET_ITEM(level.ptr(), i))) out.append(q::path(join(dirpath, name)));
    }
    return out;
}

void remove_packaging_junk(nb::handle root) {
    bool windows = q::is_windows();
    nb::list caches;
    for (nb::handle entry : walk_entries(root)) {
        nb::object name = entry.attr("name");
        if (windows ? equals(name.attr("lower")(), "__pycache__") : equals(name, "__pycache__")) caches.append(entry);
    }
    // A cache inside another cache is listed after the outer one and has already gone with it, so
    // each path is tested again before removal. The test also passes over plain files of that
    // name, which the next loop deletes.
    for (nb::handle cache : caches)
        if (q::path_is_dir(cache)) remove_tree(cache);
    // Walks the tree afresh, because the first listing still names entries that were just removed.
    for (nb::handle entry : walk_entries(root))
        if (q::truthy(entry.attr("is_file")()) && !packable(entry)) entry.attr("unlink")();
}

void remove_packaging_junk_arg(nb::handle root) {
    q::require_path(root, "root");
    remove_packaging_junk(q::path(root));
}

nb::list prune_templates_dir(nb::handle target_dir, nb::handle profile, nb::handle artifact, nb::handle manifest_dir) {
    q::require_path(target_dir, "target_templates_dir");
    q::require_optional_str(profile, "profile");
    q::require_str(artifact, "artifact");
    q::require_optional_path(manifest_dir, "manifest_templates_dir");
    nb::object target = q::path(target_dir);
    // Nothing to prune: an absent target gives an empty list before the profile or the manifest is
    // looked at.
    if (!q::path_exists(target)) return nb::list();
    nb::object resolved = resolved_profile(profile);
    // Every template folder stays for these profiles, and only caches and other unpackable files
    // are removed. No manifest is needed, and the names returned are those found in the target.
    if (admits_everything(resolved)) {
        remove_packaging_junk(target);
        nb::list names;
        for (nb::handle folder : template_dirs(target)) names.append(folder.attr("name"));
        return names;
    }
    // A wrong profile or artifact, or an empty source (which would admit
    // nothing and empty the target), is refused before the target is touched.
    profile_key(resolved, artifact);
    // The release decision comes from this folder, or from the built-in templates when none is
    // given, and not from the target copy.
    nb::object source = root_of(manifest_dir);
    if (nb::len(template_dirs(source)) == 0) refuse(text_with("未找到 Skill 模板: ", source));
    remove_packaging_junk(target);
    nb::object admitted = nb::steal(PySet_New(selected_names(resolved, artifact, source).ptr()));
    // Only folders are candidates, so loose files at the top, such as a copied manifest, survive.
    // A link to a folder that is not admitted is unlinked, not emptied.
    for (nb::handle entry : target.attr("iterdir")())
        if (q::path_is_dir(entry) && PySet_Contains(admitted.ptr(), entry.attr("name").ptr()) == 0) remove_tree(entry);
    nb::list kept;
    // A skill admitted by the source but never copied to the target is left out of the result. The
    // names are in plain sorted order here, on Windows too.
    for (nb::handle name : q::import_attr("builtins", "sorted")(admitted))
        if (q::path_exists(checked(PyNumber_TrueDivide(target.ptr(), name.ptr())))) kept.append(name);
    return kept;
}

// A pure path touches no disk; it is a relative place inside the bundle, the same one that
// get_builtin_templates_dir looks for at run time.
nb::object templates_destination() {
    return q::import_attr("pathlib", "PurePath")("quarlo", "skills", "templates");
}

nb::list collect_skill_datas(nb::handle profile, nb::handle templates_dir) {
    q::require_optional_str(profile, "profile");
    q::require_optional_path(templates_dir, "templates_dir");
    nb::object root = root_of(templates_dir);
    // Unlike the other functions, this one does not ask the environment: without a profile it
    // takes binary-minimal. The artifact is fixed to binary, so python-release is refused by
    // profile_key.
    nb::object chosen = given_text(profile) ? nb::borrow(profile) : nb::object(nb::str("binary-minimal"));
    nb::list names = selected_names(chosen, nb::str("binary"), root);
    bool windows = q::is_windows();
    nb::object base = templates_destination();
    nb::list pairs;
    for (nb::handle name : names) {
        nb::object folder = checked(PyNumber_TrueDivide(root.ptr(), name.ptr()));
        nb::list keyed;
        for (nb::handle file : walk_entries(folder)) {
            if (!packable(file)) continue;
            // Sorting by path parts keeps a folder's files together: as plain text "a-b/x" would
            // come before "a/x", since "-" sorts before "/", but by parts "a" comes before "a-b".
            nb::object parts = file.attr("parts");
            if (windows) {
                nb::list lowered;
                for (nb::handle part : parts) lowered.append(part.attr("lower")());
                parts = nb::tuple(lowered);
            }
            keyed.append(nb::make_tuple(parts, file));
        }
        keyed.sort();
        for (nb::handle pair : keyed) {
            nb::handle file = PyTuple_GET_ITEM(pair.ptr(), 1);
            // The destination is a folder, not a file name: foo/data/VERSION.json under root is
            // paired with quarlo/skills/templates/foo/data.
            nb::object relative = file.attr("parent").attr("relative_to")(root);
            nb::object destination = checked(PyNumber_TrueDivide(base.ptr(), relative.ptr()));
            pairs.append(nb::make_tuple(q::py_str(file), q::py_str(destination)));
        }
    }
    // The manifest goes last, into the templates folder itself, so a bundled program can load it
    // from there. It can be absent only for a profile that admits everything; for others
    // selected_names has already refused.
    nb::object manifest = q::path_join(root, kManifest);
    if (q::path_exists(manifest)) pairs.append(nb::make_tuple(q::py_str(manifest), q::py_str(base)));
    return pairs;
}

}  // namespace

NB_MODULE(packaging, m) {
    m.doc() = "Skill locations, the release manifest, build profiles, template pruning and packaging lists.";
    m.attr("MANIFEST_FILENAME") = kManifest;
    m.attr("PROFILE_ENV") = "QUARLO_SKILL_PROFILE";
    // With no profile argument and no environment value the outcome is dev, which ships every
    // skill template.
    m.attr("DEFAULT_PROFILE") = "dev";
    m.attr("RELEASE_PROFILE") = "python-release";
    // Each row maps an artifact to the flag it reads. The two binary profiles share the artifact
    // name "binary" but read different flags, so one skill can ship in the full build and not in
    // the minimal one.
    nb::dict keys, python_release, binary_minimal, binary_full;
    python_release["sdist"] = "source";
    python_release["wheel"] = "wheel";
    binary_minimal["binary"] = "binary";
    binary_full["binary"] = "binary_full";
    keys["python-release"] = python_release;
    keys["binary-minimal"] = binary_minimal;
    keys["binary-full"] = binary_full;
    m.attr("_PROFILE_KEYS") = keys;
    q::new_exception(m, "SkillReleaseManifestError", PyExc_ValueError, "Skill 发版清单错误。");

    m.def("get_central_skills_dir", &get_central_skills_dir, "The central skill store (not created, not tested).");
    m.def("get_builtin_templates_dir", &get_builtin_templates_dir, "The folder of skill templates shipped with the tool.");
    m.def("list_template_dirs", &list_template_dirs, q::arg("templates_dir") = nb::none(),
          "The skill template folders inside a templates folder, sorted by name.");
    m.def("load_release_manifest", &load_release_manifest, q::arg("templates_dir") = nb::none(),
          "The release manifest of a templates folder.");
    m.def("current_profile", &current_profile, q::arg("default") = "dev",
          "The build profile named by QUARLO_SKILL_PROFILE, else `default`.");
    m.def("_profile_key", &checked_profile_key, q::arg("profile"), q::arg("artifact"));
    m.def("skill_allowed", &skill_allowed, q::arg("skill_name"), nb::kw_only(), q::arg("profile"), q::arg("artifact"),
          q::arg("manifest") = nb::none(), q::arg("templates_dir") = nb::none(),
          "Whether a skill ships in the artifact of a build profile.");
    m.def("selected_skill_names", &selected_skill_names, nb::kw_only(), q::arg("profile") = nb::none(),
          q::arg("artifact"), q::arg("templates_dir") = nb::none(),
          "The template folder names that a build profile ships in an artifact.");
    m.def("validate_release_manifest", &validate_release_manifest, q::arg("templates_dir") = nb::none(),
          "The problems between a release manifest and its template folders; empty when they agree.");
    m.def("prune_templates_dir", &prune_templates_dir, q::arg("target_templates_dir"), nb::kw_only(),
          q::arg("profile") = nb::none(), q::arg("artifact"), q::arg("manifest_templates_dir") = nb::none(),
          "Removes from a copied templates folder what the build does not ship; returns the kept skill names.");
    m.def("collect_skill_datas", &collect_skill_datas, nb::kw_only(), q::arg("profile") = nb::none(),
          q::arg("templates_dir") = nb::none(),
          "(source, destination) pairs of the template files of a one-file executable build.");
    m.def("_remove_tree", &remove_tree_arg, q::arg("path"));
    m.def("_is_packable_file", &is_packable_file, q::arg("path"));
    m.def("_remove_packaging_junk", &remove_packaging_junk_arg, q::arg("root"));
}
