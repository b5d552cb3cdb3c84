// The agent runtimes that read skills, the skills folders a skill is
// installed into, and the skills installed in them.
//
// The detector only looks: it creates, changes and removes nothing. Every
// call reads the platform, the home folder, the working folder, the disk and
// the search path anew.
#include "quarlo/paths.hpp"
#include "quarlo/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace q = quarlo;

namespace {

// Answers two questions for Python callers: into which folders a skill can go, and which skills
// are already there. Install targets travel as (runtime name, skills folder) pairs, built from a
// fixed runtime table plus numbered account folders on Windows, then stripped of repeats.
// Discovery takes a separate path: it gathers candidate folders in priority order, lists the
// subfolders of each, reads a version from each and turns the accepted ones into records. The
// class holds no C++ state, and its methods mostly call one another through the Python object, so
// an override or patched attribute takes effect.
struct Detector {};

// The two folders differ only for opencode (.opencode against .config/opencode), and only trae-cn
// has an executable that is not its name (trae). Code that needs a folder or a program must
// therefore read the matching field and not build it from the name.
struct Runtime {
    const char* name;
    const char* named_dir;    // project level, when the user names the runtime
    const char* present_dir;  // project level when searching, and user level
    const char* executable;
};

// The runtime order: every list is built in it.
constexpr Runtime kRuntimes[] = {
    {"claude", ".claude", ".claude", "claude"},
    {"openclaw", ".openclaw", ".openclaw", "openclaw"},
    {"codex", ".codex", ".codex", "codex"},
    {"opencode", ".opencode", ".config/opencode", "opencode"},
    {"workbuddy", ".workbuddy", ".workbuddy", "workbuddy"},
    {"trae-cn", ".trae-cn", ".trae-cn", "trae"},
    {"agents", ".agents", ".agents", "agents"},
};

// Path segments that name a runtime, tested in this order; no hit is "claude".
constexpr const char* kSegments[][2] = {
    {".openclaw", "openclaw"}, {".codex", "codex"},     {"opencode", "opencode"}, {".workbuddy", "workbuddy"},
    {".trae-cn", "trae-cn"},   {".agents", "agents"}, {".ruspane", "ruspane"},
};
// One past the last valid index. It serves as the loop bound and as the "no hit" value, and
// because it is larger than any real index, a minimum over several lookups keeps a real hit.
constexpr int kNoSegment = sizeof kSegments / sizeof kSegments[0];

// Takes ownership of a new reference from the C API and turns null into the pending Python
// exception. A borrowed reference must not be passed, since it would be released once too often.
nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Uses Python's "/" operator, so the base has to be a path object; a failure surfaces as the
// Python error.
nb::object join(nb::handle base, nb::handle name) { return checked(PyNumber_TrueDivide(base.ptr(), name.ptr())); }

nb::object skills_of(nb::handle base, const char* folder) {
    return q::path_join(q::path_join(base, folder), "skills");
}

nb::object target(const char* runtime, nb::handle folder) { return nb::make_tuple(nb::str(runtime), folder); }

// Null means "not in the table", which also covers None and any other non-string. The match is
// exact and case-sensitive, so callers that accept loose spelling must normalise first. The
// pointer refers to the static table and stays valid.
const Runtime* named_runtime(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return nullptr;
    for (const Runtime& r : kRuntimes)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), r.name) == 0) return &r;
    return nullptr;
}

// Index in kSegments of a lower-cased segment, or kNoSegment.
int segment_index(nb::handle lowered) {
    // The whole segment must be equal: ".codex" hits, "my.codex" does not.
    for (int i = 0; i < kNoSegment; ++i)
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), kSegments[i][0]) == 0) return i;
    return kNoSegment;
}

// The earliest runtime segment among the parts of a path.
int path_segment(nb::handle p) {
    // Table order decides, not position in the path: for /home/u/.codex/.openclaw/skills the parts
    // give 1 and 0, so the result is 0, openclaw.
    int best = kNoSegment;
    nb::object parts = q::path(p).attr("parts");
    for (nb::handle part : parts) best = std::min(best, segment_index(part.attr("lower")()));
    return best;
}

const char* runtime_at(int index) { return index < kNoSegment ? kSegments[index][1] : "claude"; }

// ---------------------------------------------------------------------------
// Install targets

nb::object opencode_config_dir(nb::handle) { return q::path_join(q::path_join(q::home_dir(), ".config"), "opencode"); }

nb::object opencode_skills_dir(nb::handle self) { return q::path_join(self.attr("_opencode_config_dir")(), "skills"); }

// Yields one target for each all-digit folder under .ruspane in the home folder, and an empty list
// off Windows or when that folder is missing. The skills folder inside an account is not checked
// for existence.
nb::list ruspane_targets(nb::handle) {
    nb::list out;
    if (!q::is_windows()) return out;
    nb::object root = q::path_join(q::home_dir(), ".ruspane");
    // Listing a missing folder would raise, so absence is settled first.
    if (!q::path_exists(root)) return out;
    nb::list accounts;
    for (nb::handle entry : root.attr("iterdir")()) {
        nb::object name = entry.attr("name");
        if (q::path_is_dir(entry) && q::truthy(name.attr("isdigit")())) accounts.append(nb::make_tuple(name, entry));
    }
    // Directory listing order is arbitrary; sorting makes the result repeatable. Names compare as
    // text, so account "10" comes before "9".
    accounts.sort();
    for (nb::handle account : accounts)
        out.append(target("ruspane", q::path_join(nb::handle(PyTuple_GET_ITEM(account.ptr(), 1)), "skills")));
    return out;
}

// Keeps the first of equal pairs and preserves order. Both the runtime and the text of the folder
// count, so one folder shared by two runtimes stays in twice, and links are not resolved.
nb::list dedupe_targets(nb::handle, nb::handle targets) {
    if (!PyList_Check(targets.ptr())) q::raise_type_error("targets", "list", targets);
    nb::object seen = checked(PySet_New(nullptr));
    nb::list out;
    for (nb::handle pair : targets) {
        nb::object key = nb::make_tuple(pair[0], q::py_str(pair[1]));
        if (PySet_Contains(seen.ptr(), key.ptr()) == 1) continue;
        if (PySet_Add(seen.ptr(), key.ptr()) != 0) throw nb::python_error();
        out.append(pair);
    }
    return out;
}

nb::object detect_install_target(nb::handle, nb::handle cwd, nb::handle preferred) {
    q::require_optional_path(cwd, "cwd");
    q::require_optional_str(preferred, "preferred_runtime");
    nb::object project = q::project_dir(cwd);
    // A known name wins even when its folder does not exist yet: "opencode" gives .opencode/skills
    // in the project. None or an unknown name falls through to the search below, without an error.
    if (const Runtime* chosen = named_runtime(preferred)) return target(chosen->name, skills_of(project, chosen->named_dir));
    for (const Runtime& r : kRuntimes)
        if (q::path_exists(q::path_join(project, r.named_dir))) return target(r.name, skills_of(project, r.named_dir));
    return target("claude", skills_of(project, ".claude"));
}

// Presence is judged by the runtime's own folder, not by the skills folder within it, so a
// returned target may still have to be created. The list can be empty; detect_install_targets
// handles that case.
nb::object detect_available_install_targets(nb::handle self, nb::handle cwd) {
    q::require_optional_path(cwd, "cwd");
    nb::object project = q::project_dir(cwd);
    nb::list targets;
    for (const Runtime& r : kRuntimes)
        if (q::path_exists(q::path_join(project, r.present_dir))) targets.append(target(r.name, skills_of(project, r.present_dir)));
    targets.extend(self.attr("_ruspane_targets")());
    return self.attr("_dedupe_targets")(targets);
}

nb::object detect_global_install_targets(nb::handle self) {
    nb::object home = q::home_dir();
    nb::object which = q::import_attr("shutil", "which");
    nb::list targets;
    for (const Runtime& r : kRuntimes) {
        bool opencode = std::string_view(r.name) == "opencode";
        nb::object folder = opencode ? nb::object(self.attr("_opencode_config_dir")()) : q::path_join(home, r.present_dir);
        // Either sign is enough: the folder exists, or the program is on the search path. The
        // search runs only when the folder is missing.
        bool present = q::path_exists(folder) || !which(r.executable).is_none();
        if (!present) continue;
        targets.append(target(r.name, opencode ? nb::object(self.attr("_opencode_skills_dir")()) : q::path_join(folder, "skills")));
    }
    targets.extend(self.attr("_ruspane_targets")());
    return self.attr("_dedupe_targets")(targets);
}

// No presence test is made for the table's runtimes, so each gets a target whether installed or
// not. The ruspane accounts still depend on what is on disk.
nb::object detect_all_install_targets(nb::handle self) {
    nb::object home = q::home_dir();
    nb::list targets;
    for (const Runtime& r : kRuntimes) {
        bool opencode = std::string_view(r.name) == "opencode";
        targets.append(target(r.name, opencode ? nb::object(self.attr("_opencode_skills_dir")()) : skills_of(home, r.present_dir)));
    }
    targets.extend(self.attr("_ruspane_targets")());
    return self.attr("_dedupe_targets")(targets);
}

nb::object detect_install_targets(nb::handle self, nb::handle cwd, nb::handle preferred) {
    q::require_optional_path(cwd, "cwd");
    if (!preferred.is_none() && !PyList_Check(preferred.ptr())) q::raise_type_error("preferred_runtimes", "list or None", preferred);
    // All items are checked before any is used, so a wrong type late in the list raises before
    // detection starts.
    if (!preferred.is_none())
        for (nb::handle entry : preferred) q::require_str(entry, "preferred_runtimes item");
    nb::object project = q::project_dir(cwd);
    // An empty list means the same as None: take whatever the project shows, or the single
    // fallback target when nothing is found, so the result is not empty by default.
    if (preferred.is_none() || PyList_GET_SIZE(preferred.ptr()) == 0) {
        nb::object available = self.attr("detect_available_install_targets")(project);
        if (nb::len(available) > 0) return available;
        nb::list single;
        single.append(self.attr("detect_install_target")(project, nb::none()));
        return single;
    }
    nb::list targets;
    for (nb::handle entry : nb::list(preferred)) {
        // named_runtime matches exactly, so " Codex " has to become "codex" here.
        nb::object name = entry.attr("strip")().attr("lower")();
        // "all" replaces what was collected so far and ends the loop: ["codex", "all"] returns
        // only user-level targets, without the project's codex folder. Names after it are not
        // examined, while an unknown name before it has already raised.
        if (PyUnicode_CompareWithASCIIString(name.ptr(), "all") == 0) return self.attr("detect_all_install_targets")();
        // ruspane has no row in the runtime table, so it must be handled before the check for
        // unknown names. It may add nothing.
        if (PyUnicode_CompareWithASCIIString(name.ptr(), "ruspane") == 0) {
            targets.extend(self.attr("_ruspane_targets")());
            continue;
        }
        // A name of no runtime would be paired with whatever folder the
        // auto-detection picks: refused instead.
        if (!named_runtime(name)) q::raise(PyExc_ValueError, checked(PyUnicode_Concat(nb::str("未知的 Agent 运行时: ").ptr(), name.ptr())));
        nb::object chosen = self.attr("detect_install_target")(project, name);
        targets.append(nb::make_tuple(name, chosen[1]));
    }
    // Different spellings of one name, such as "codex" and "CODEX", have become equal pairs by now
    // and collapse into one.
    return self.attr("_dedupe_targets")(targets);
}

// Decides from the text of the path alone, without touching the disk: /w/.codex/skills/a gives
// codex, and /w/tools/a gives claude because no segment matches.
nb::str infer_runtime(nb::handle, nb::handle skill_dir) {
    q::require_path(skill_dir, "skill_dir");
    return nb::str(runtime_at(path_segment(skill_dir)));
}

// ---------------------------------------------------------------------------
// Installed skills

nb::list candidate_dirs(nb::handle self, nb::handle skills_dir, nb::handle cwd) {
    q::require_optional_str(skills_dir, "skills_dir");
    q::require_optional_path(cwd, "cwd");
    nb::object project = q::project_dir(cwd);
    nb::object home = q::home_dir();
    nb::list entries;
    // None and the empty string both mean that no folder was given. A given folder goes first,
    // ahead of the environment setting, so it wins when repeats are dropped.
    if (!skills_dir.is_none() && PyUnicode_GET_LENGTH(skills_dir.ptr()) > 0) entries.append(q::expand_user(skills_dir));
    nb::object variable = q::env_setting("QUARLO_SKILLS_DIR");
    if (!variable.is_none()) entries.append(q::expand_user(variable));
    // The project contributes only its .claude folder; the entries after it are user-level ones
    // and the ruspane accounts.
    entries.append(skills_of(project, ".claude"));
    for (const Runtime& r : kRuntimes) {
        if (std::string_view(r.name) == "opencode")
            entries.append(self.attr("_opencode_skills_dir")());
        else
            entries.append(skills_of(home, r.present_dir));
    }
    for (nb::handle pair : self.attr("_ruspane_targets")()) entries.append(pair[1]);

    nb::object seen = checked(PySet_New(nullptr));
    nb::list out;
    for (nb::handle entry : entries) {
        // An existing folder is compared by its resolved path, so a link and its target count as
        // one: if .codex/skills in the home folder links to .claude/skills, only the earlier
        // .claude entry stays. A missing folder is compared by its expanded text. The list
        // receives the entry as it was built, not the resolved path.
        nb::object key = q::path_exists(entry) ? q::py_str(entry.attr("resolve")()) : q::py_str(entry.attr("expanduser")());
        if (PySet_Contains(seen.ptr(), key.ptr()) == 1) continue;
        if (PySet_Add(seen.ptr(), key.ptr()) != 0) throw nb::python_error();
        out.append(entry);
    }
    return out;
}

// The raw bytes go to system calls and the text to Python, so a name that is not valid text in the
// file system's encoding can still be opened.
struct Entry {
    std::string raw;  // the name as the file system holds it
    nb::object name;  // the same as text
    nb::object key;   // what the order compares
};

// Follows links, so a broken link counts as absent. Any failure, a denied permission included,
// reads as false and not as an error.
bool stat_ok(const std::string& p, bool want_dir = false) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return false;
    return !want_dir || S_ISDIR(st.st_mode);
}

// The folders directly inside `dir` (links to folders count), in the order
// of discovery. A folder that cannot be listed is the system's error.
std::vector<Entry> skill_folders(const std::string& dir, bool windows) {
    std::vector<std::string> names;
    {
        DIR* d = ::opendir(dir.c_str());
        if (!d) q::raise_os_error(dir);
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart. It is cleared on each pass because the stat call further down may have set
            // it.
            errno = 0;
            dirent* e = ::readdir(d);
            if (!e) break;
            std::string_view n(e->d_name);
            if (n == "." || n == "..") continue;
            bool is_dir = e->d_type == DT_DIR;
            // A link needs a stat to learn what it points at, and some file systems do not report
            // a type at all. For other entries the reported type saves that call.
            if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) is_dir = stat_ok(dir + "/" + std::string(n), true);
            if (is_dir) names.emplace_back(n);
        }
        // closedir may change errno, so it is saved first. The handle is closed before the error
        // is raised, so it does not leak.
        int saved = errno;
        ::closedir(d);
        if (saved) {
            errno = saved;
            q::raise_os_error(dir);
        }
    }
    std::vector<Entry> out;
    out.reserve(names.size());
    for (std::string& raw : names) {
        nb::object name = checked(PyUnicode_DecodeFSDefaultAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size())));
        // Case is ignored on Windows only. Elsewhere code points decide, so "B" sorts before "a";
        // with lowered keys "a" comes first.
        nb::object key = windows ? nb::object(name.attr("lower")()) : name;
        // The raw string may be moved only now, after the text name has been decoded from it.
        out.push_back({std::move(raw), std::move(name), std::move(key)});
    }
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return PyUnicode_Compare(a.key.ptr(), b.key.ptr()) < 0; });
    return out;
}

// Holds the Python objects that one discovery run needs, so they are looked up once per run and
// not once per skill.
class Discovery {
public:
    Discovery()
        : record_(q::import_attr("quarlo.skills.domain.models", "SkillRecord")),
          loads_(q::import_attr("json", "loads")),
          version_key_("version"),
          version_tail_("data/VERSION.json") {}

    // The version of one skill folder, or an invalid object when it is skipped.
    nb::object version(const std::string& folder, nb::handle version_file) {
        std::string file = folder + "/data/VERSION.json";
        // There are three outcomes: a version file is read, a data entry without one gives
        // "v0.0.0", and a folder with neither is not a skill and is skipped.
        if (stat_ok(file)) return read_version(file, version_file);
        if (stat_ok(folder + "/data")) return nb::str("v0.0.0");
        return nb::object();
    }

    // `infer` is the detector's own _infer_runtime, so a subclass or a
    // patched method names the runtimes.
    void scan(nb::handle candidate, bool windows, nb::handle infer, nb::list& records) {
        std::string dir = q::fspath(candidate);
        // Candidates are proposed without regard to existence, so a missing one adds no records
        // and raises nothing.
        if (!stat_ok(dir)) return;
        for (const Entry& e : skill_folders(dir, windows)) {
            // The same folder is kept in two forms: bytes for the system calls and, below, a path
            // object for the record. Both must be built from the same entry.
            std::string folder = dir + "/" + e.raw;
            nb::object root = join(candidate, e.name);
            nb::object version_file = join(root, version_tail_);
            nb::object found = version(folder, version_file);
            // An invalid object means "leave this folder out", either because it is no skill or
            // because its version file could not be used.
            if (!found.is_valid()) continue;
            nb::dict fields;
            fields["name"] = e.name;
            fields["version"] = found;
            fields["runtime"] = infer(root);
            fields["root"] = root;
            fields["version_file"] = version_file;
            records.append(checked(PyObject_Call(record_.ptr(), nb::tuple().ptr(), fields.ptr())));
        }
    }

private:
    // Returns the version as text, or an invalid object after logging the reason, so one damaged
    // file drops one skill and the scan goes on. Read errors, invalid UTF-8 and invalid JSON all
    // end in the same handler.
    nb::object read_version(const std::string& file, nb::handle version_file) {
        nb::object parsed;
        try {
            std::string data = q::read_file(file);
            nb::object text = checked(PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict"));
            parsed = loads_(text);
        } catch (nb::python_error& error) {
            // Exceptions that is_ordinary does not accept are passed on and end the scan.
            if (!q::is_ordinary(error)) throw;
            skipped(version_file, q::py_str(error.value()));
            return nb::object();
        }
        // Valid JSON can still be a list or a number, which has no keys to look up.
        if (!PyDict_Check(parsed.ptr())) {
            skipped(version_file, nb::str("顶层不是 JSON 对象"));
            return nb::object();
        }
        PyObject* value = PyDict_GetItemWithError(parsed.ptr(), version_key_.ptr());  // borrowed
        // Null alone means the key is absent, which gives "unknown"; null with a pending error is
        // a failed lookup and must be raised.
        if (!value && PyErr_Occurred()) throw nb::python_error();
        // The value need not be a string in the file: a number 2 becomes "2".
        return value ? q::py_str(value) : nb::object(nb::str("unknown"));
    }

    void skipped(nb::handle version_file, nb::handle reason) {
        q::logger("quarlo.skills.detector").attr("debug")("跳过损坏的 VERSION.json: %s [%s]", version_file, reason);
    }

    nb::object record_;
    nb::object loads_;
    nb::str version_key_;
    nb::str version_tail_;
};

// Records come out in candidate order and by name within each folder. Only repeated folders are
// dropped, so a skill installed in two different folders appears twice.
nb::list discover(nb::handle self, nb::handle skills_dir, nb::handle cwd) {
    q::require_optional_str(skills_dir, "skills_dir");
    q::require_optional_path(cwd, "cwd");
    nb::object candidates = self.attr("candidate_dirs")(skills_dir, cwd);
    bool windows = q::is_windows();
    // Fetched once from the instance and used for every record of this run.
    nb::object infer = self.attr("_infer_runtime");
    Discovery discovery;
    nb::list records;
    for (nb::handle candidate : candidates) discovery.scan(q::path(candidate), windows, infer, records);
    return records;
}

}  // namespace

// The underscored methods have to stay bound under these exact names, because the functions above
// look them up on the Python object; a renamed binding would fail only when called. Dynamic
// attributes allow a single instance to be patched.
NB_MODULE(detector, m) {
    m.doc() = "Agent runtimes, their skills folders and the skills installed in them.";
    nb::class_<Detector>(m, "SkillDetector", nb::dynamic_attr(), "Skill 探测器，扫描磁盘目录发现已安装的 Skill。")
        .def(nb::init<>())
        .def("detect_install_target", &detect_install_target, q::arg("cwd") = nb::none(),
             q::arg("preferred_runtime") = nb::none(),
             "One install target: the named runtime's project folder, else the first runtime present, else claude.")
        .def("detect_install_targets", &detect_install_targets, q::arg("cwd") = nb::none(),
             q::arg("preferred_runtimes") = nb::none(),
             "The install targets for the runtimes the user named (\"all\", \"ruspane\" included), or found.")
        .def("detect_available_install_targets", &detect_available_install_targets, q::arg("cwd") = nb::none(),
             "The project-level targets of the runtimes whose folder exists there, plus the ruspane accounts.")
        .def("detect_global_install_targets", &detect_global_install_targets,
             "The user-level targets of the runtimes installed on this machine, plus the ruspane accounts.")
        .def("detect_all_install_targets", &detect_all_install_targets,
             "The user-level targets of every runtime, plus the ruspane accounts.")
        .def("_ruspane_targets", &ruspane_targets)
        .def("_opencode_config_dir", &opencode_config_dir)
        .def("_opencode_skills_dir", &opencode_skills_dir)
        .def("_dedupe_targets", &dedupe_targets, q::arg("targets"))
        .def("_infer_runtime", &infer_runtime, q::arg("skill_dir"))
        .def("candidate_dirs", &candidate_dirs, q::arg("skills_dir") = nb::none(), q::arg("cwd") = nb::none(),
             "The skills folders to scan, in priority order, without repeats.")
        .def("discover", &discover, q::arg("skills_dir") = nb::none(), q::arg("cwd") = nb::none(),
             "Every skill installed in the candidate folders, as SkillRecord.");
}
