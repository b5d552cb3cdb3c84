// Installing a skill from the remote marketplace: look-up, download, the
// skill folder built in the central skill store, install and link through
// the host's skills manager, and the install record.
//
// A failed install never costs the installed skill: a folder that is to be
// replaced is built beside it and swapped in only once the build is whole.
#include "farquil.hpp"

#include "quarlo/paths.hpp"
#include "quarlo/redact.hpp"

namespace q = quarlo;

namespace quarlo::farquil {

nb::object quoted(nb::handle text) { return checked(PyObject_Repr(text.ptr())); }

// Anything but a str gives false, None included, so optional arguments can be tested without a
// type check first.
bool nonempty_text(nb::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

namespace {

using quarlo::own::global;

// ---------------------------------------------------------------------------
// Results

// The record an error ends a step with, its texts without address queries.
nb::object error_record(nb::handle error) {
    nb::object record = global("error_to_dict")(error);
    if (!PyDict_Check(record.ptr())) return record;
    // A snapshot of the members: stripping calls back into the interpreter,
    // which may change or free what the host's record holds.
    nb::object items = checked(PyDict_Items(record.ptr()));
    nb::dict out;
    for (nb::handle pair : items) {
        nb::object key = pair[0], value = pair[1];
        out[key] = q::strip_url_queries(value);
    }
    return out;
}

// The map an install returns has the same four keys either way, with None for data on failure and
// None for error on success.
nb::object result(bool success, nb::handle command, nb::handle data, nb::handle error) {
    nb::dict out;
    out["success"] = nb::bool_(success);
    out["command"] = command;
    out["data"] = data;
    out["error"] = error;
    return out;
}

nb::object failure(nb::handle command, nb::handle record) { return result(false, command, nb::none(), record); }

nb::object failure_of(nb::handle command, const nb::python_error& e) {
    return failure(command, error_record(e.value()));
}

// ---------------------------------------------------------------------------
// Identifier

nb::object parse_identifier(nb::handle identifier) {
    q::require_str(identifier, "identifier");
    // With exactly one "@" the split below gives exactly two parts, so parts[0] and parts[1]
    // exist. "user@demo" passes; "demo" counts 0 and "a@b@c" counts 2, and both are refused.
    Py_ssize_t ats = PyUnicode_Count(identifier.ptr(), nb::str("@").ptr(), 0, PY_SSIZE_T_MAX);
    if (ats < 0) throw nb::python_error();
    if (ats != 1) {
        q::raise(PyExc_ValueError,
                 concat({nb::str("无效的 Skill 标识符: "), quoted(identifier), nb::str("，应为 username@skill_name 格式")}));
    }
    nb::object parts = identifier.attr("split")("@");
    nb::object username = parts[0], skill_name = parts[1];
    // The skill name becomes a folder name under the store, so it must pass is_safe_skill_name;
    // the user name only has to be non-empty, which refuses "@demo".
    if (!nonempty_text(username) || !q::is_safe_skill_name(skill_name)) {
        q::raise(PyExc_ValueError, concat({nb::str("标识符格式错误: "), quoted(identifier)}));
    }
    return nb::make_tuple(username, skill_name);
}

// ---------------------------------------------------------------------------
// Central skill folder

void remove_entry(nb::handle path) {
    // A link is unlinked rather than handed to rmtree: rmtree refuses a symbolic link, and what
    // the link points to must stay.
    if (q::path_is_link(path)) {
        path.attr("unlink")();
    } else {
        q::import_attr("shutil", "rmtree")(path);
    }
}

// For clean-up after another error: an ordinary failure here is dropped, so that the caller can
// rethrow the error that matters.
void remove_quietly(nb::handle path) {
    try {
        if (q::entry_present(path)) remove_entry(path);
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
    }
}

// A new name in the store itself, so that moving it to or from the installed name is a rename
// within one folder. The token is four random bytes as eight hex digits: for demo and ".old-" the
// name looks like ".demo.old-1a2b3c4d", which makes a clash with a leftover or a parallel run
// unlikely.
nb::object sibling(nb::handle store, nb::handle skill_name, const char* what) {
    nb::object token = q::import_attr("secrets", "token_hex")(4);
    nb::object name = concat({nb::str("."), skill_name, nb::str(what), token});
    return checked(PyNumber_TrueDivide(store.ptr(), name.ptr()));
}

// Whether the installed folder holds `version` already, by its version
// file; any failure to tell means it does not.
bool holds_version(nb::handle central_dir, nb::handle version) {
    nb::object file = q::path_join(q::path_join(central_dir, "data"), "VERSION.json");
    if (!q::path_exists(file)) return false;
    try {
        nb::object data = q::json_loads(file.attr("read_text")(q::arg("encoding") = "utf-8"));
        // A missing version reads as empty text, which matches no target, as install_remote_skill
        // refuses an empty version before it asks.
        nb::object found = data.attr("get")("version", "");
        int same = PyObject_RichCompareBool(found.ptr(), version.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        return same == 1 && PyUnicode_Check(found.ptr());
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        return false;
    }
}

// Builds into a staging folder beside `central_dir` and puts it in place;
// on any failure the staging folder goes and what was installed stays.
// Returns where the replaced entry was moved aside, for the caller to
// remove, or None.
nb::object build_replacing(nb::handle store, nb::handle central_dir, nb::handle skill_name, nb::handle content,
                           nb::handle version) {
    nb::object staging = sibling(store, skill_name, ".staging-");
    try {
        global("_build_skill_dir_at")(staging, skill_name, content, version);
    } catch (nb::python_error&) {
        remove_quietly(staging);
        throw;
    }
    nb::object os_rename = q::import_attr("os", "rename");
    if (!q::entry_present(central_dir)) {
        try {
            os_rename(staging, central_dir);
        } catch (nb::python_error&) {
            remove_quietly(staging);
            throw;
        }
        return nb::none();
    }
    // A rename cannot put a folder over a non-empty one, so the old entry is moved aside first.
    // Between the two renames nothing stands at the installed name.
    nb::object aside = sibling(store, skill_name, ".old-");
    try {
        os_rename(central_dir, aside);
    } catch (nb::python_error&) {
        remove_quietly(staging);
        throw;
    }
    try {
        os_rename(staging, central_dir);
    } catch (nb::python_error&) {
        // The old entry goes back first, so that the skill is in place again before the staging
        // folder is cleared and the error rethrown.
        os_rename(aside, central_dir);
        remove_quietly(staging);
        throw;
    }
    return aside;
}

// ---------------------------------------------------------------------------
// Installing

nb::object install_payload(nb::handle target_version, nb::handle runtime, nb::handle share_code) {
    nb::dict payload;
    payload["version"] = target_version;
    // An unset or empty runtime is recorded under the default name. Only this payload gets the
    // default; the skills manager is given the argument as it came.
    payload["runtime"] = nonempty_text(runtime) ? nb::borrow(runtime) : nb::object(nb::str("claude"));
    payload["platform"] = q::import_attr("platform", "system")().attr("lower")();
    payload["cli_version"] = global("get_version")();
    payload["client_id"] = global("_get_client_id")();
    // Left out of the payload, not sent as None or empty text, when there is no share code.
    if (nonempty_text(share_code)) payload["share_code"] = share_code;
    return payload;
}

// Step 5: a temporary copy of the built folder goes to the skills manager;
// the copy is removed whatever happens.
nb::object install_and_link(nb::handle manager, nb::handle central_dir, nb::handle skill_name, nb::handle runtime,
                            bool force) {
    nb::object shutil = q::import("shutil");
    nb::object tmp = q::path(q::import_attr("tempfile", "mkdtemp")());
    nb::object batch;
    try {
        // The copy sits one level down under the skill's own name: copytree by default needs a
        // destination that does not exist yet, and the folder from mkdtemp already does.
        nb::object tmp_template = checked(PyNumber_TrueDivide(tmp.ptr(), skill_name.ptr()));
        shutil.attr("copytree")(central_dir, tmp_template);
        batch = manager.attr("_install_central")(skill_name, q::arg("template_dir") = tmp_template,
                                                 q::arg("link_targets") = nb::none(), q::arg("cwd") = q::home_dir(),
                                                 q::arg("runtime") = runtime, q::arg("force") = force);
    } catch (nb::python_error&) {
        // Errors of this removal are ignored so that they cannot take the place of the error being
        // rethrown.
        shutil.attr("rmtree")(tmp, q::arg("ignore_errors") = true);
        throw;
    }
    shutil.attr("rmtree")(tmp);
    return batch;
}

// A wrong argument type raises, while an ordinary error inside one of the guarded steps returns a
// failure map. The whole body is in memory before the central store is touched, so a failure up to
// and including the download leaves the installed skill as it was.
nb::object install_remote_skill(nb::handle identifier, nb::handle version, nb::handle skills_dir, nb::handle runtime,
                                nb::handle force_flag, nb::handle share_code) {
    q::require_str(identifier, "identifier");
    q::require_optional_str(version, "version");
    q::require_optional_str(skills_dir, "skills_dir");
    q::require_optional_str(runtime, "runtime");
    q::require_optional_str(share_code, "share_code");
    bool force = q::truthy(force_flag);
    nb::object command = concat({nb::str("skills install "), identifier});

    nb::object username, skill_name;
    try {
        nb::object parts = global("_parse_identifier")(identifier);
        username = parts[0];
        skill_name = parts[1];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return failure_of(command, e);
    }

    nb::object client = global("MarketplaceClient")();
    nb::object skill_data;
    try {
        skill_data = client.attr("get_by_identifier")(username, skill_name, q::arg("share_code") = share_code);
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        return failure_of(command, e);
    }

    nb::object skill_id = skill_data.attr("get")("id");
    bool asked = nonempty_text(version);
    // The default applies only where the key latest_version is missing; if it is there with None
    // or a number, that value comes through and the check below refuses it.
    nb::object target_version = asked ? nb::borrow(version) : skill_data.attr("get")("latest_version", "1.0.0");
    // A version the skill folder cannot record fails here, before anything
    // is fetched or touched.
    try {
        q::require_str(target_version, "version");
        if (PyUnicode_GET_LENGTH(target_version.ptr()) == 0) q::raise(PyExc_ValueError, "技能版本号为空");
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        return failure_of(command, e);
    }

    nb::object download_url;
    try {
        download_url = client.attr("get_download_url")(skill_id, asked ? nb::borrow(version) : nb::none(),
                                                       q::arg("share_code") = share_code);
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        return failure_of(command, e);
    }
    if (download_url.is_none() || !q::truthy(download_url)) {
        nb::dict record;
        record["type"] = "SkillRemoteError";
        record["message"] = "服务端未返回下载地址";
        return failure(command, record);
    }

    nb::object content;
    try {
        content = fetch(download_url, false);
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        return failure_of(command, e);
    }

    nb::object store = global("get_central_skills_dir")();
    nb::object central_dir = checked(PyNumber_TrueDivide(store.ptr(), skill_name.ptr()));
    // Taken before the build, as afterwards the folder exists in either case; `replaced` below
    // relies on it.
    bool present = q::path_exists(central_dir);
    // The same version without force is built over the installed folder, so files that are not in
    // the download stay. Otherwise the whole folder is swapped: with 1.2.0 installed, asking for
    // 1.2.0 keeps it, while 1.3.0, or 1.2.0 with force, goes through build_replacing. A skill not
    // yet installed goes there as well.
    bool keep = present && !force && holds_version(central_dir, target_version);
    nb::object aside = nb::none();
    try {
        if (keep) {
            global("_build_skill_dir")(skill_name, content, target_version);
        } else {
            store.attr("mkdir")(q::arg("parents") = true, q::arg("exist_ok") = true);
            aside = build_replacing(store, central_dir, skill_name, content, target_version);
        }
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        return failure_of(command, e);
    }
    // The new folder is in place; removing the old one is not part of the
    // build, and its failure is the caller's to see.
    if (!aside.is_none()) remove_entry(aside);
    // False for a first install and for a rebuild in place; true only when an existing folder was
    // swapped out.
    bool replaced = present && !keep;

    nb::object manager = q::import_attr("quarlo.skills.services.manager", "SkillsManager")();
    nb::object batch;
    // The store holds the new build by now, and a failure in this step is reported without undoing
    // that.
    try {
        batch = install_and_link(manager, central_dir, skill_name, runtime, force);
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        return failure_of(command, e);
    }

    // The skill is installed and linked by now, so recording it with the marketplace is best
    // effort: an ordinary error is logged at debug level and the result still says success.
    try {
        client.attr("record_install")(skill_id, install_payload(target_version, runtime, share_code));
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        global("_logger").attr("debug")("安装回调失败（忽略）: %s", q::strip_url_queries(q::py_str(e.value())));
    }

    nb::list installs;
    for (nb::handle item : batch.attr("installs")) installs.append(item.attr("to_dict")());
    nb::dict data;
    data["identifier"] = identifier;
    data["skill_name"] = skill_name;
    data["version"] = target_version;
    data["replaced"] = nb::bool_(replaced);
    data["central_dir"] = q::py_str(central_dir);
    data["installs"] = installs;
    return result(true, command, data, nb::none());
}

// The whole body is fetched before the destination is touched, so a refused address, a status
// other than 200 or an oversized body leaves an existing file as it was. Errors are raised, not
// returned as a map.
void download_skill_file(nb::handle download_url, nb::handle dest_path) {
    q::require_str(download_url, "download_url");
    q::require_path(dest_path, "dest_path");
    nb::object body = fetch(download_url, true);
    nb::object dest = q::path(dest_path);
    dest.attr("parent").attr("mkdir")(q::arg("parents") = true, q::arg("exist_ok") = true);
    dest.attr("write_bytes")(body);
}

}  // namespace

}  // namespace quarlo::farquil

// The C++ code looks these names up through global() while it runs, so each must be set here under
// exactly the spelling used there.
NB_MODULE(farquil, m) {
    namespace f = quarlo::farquil;
    m.doc() = "Skills installed from the remote marketplace into the central skill store.";
    m.attr("get_central_skills_dir") = q::import_attr("quarlo.skills.packaging", "get_central_skills_dir");
    m.attr("_get_client_id") = q::import_attr("quarlo.skills.marketplace.trobek", "_get_client_id");
    m.attr("MarketplaceClient") = q::import_attr("quarlo.skills.marketplace.client", "MarketplaceClient");
    m.attr("error_to_dict") = q::import_attr("quarlo.skills.domain.exceptions", "error_to_dict");
    m.attr("SkillRemoteError") = q::import_attr("quarlo.skills.domain.exceptions", "SkillRemoteError");
    m.attr("get_version") = q::import_attr("quarlo.version", "get_version");
    m.attr("httpx") = q::import("httpx");
    m.attr("_logger") = q::logger("quarlo.skills.marketplace.farquil");
    // Content that begins with these four bytes is unpacked as an archive; anything else is
    // written out as SKILL.md.
    m.attr("_ZIP_MAGIC") = nb::bytes("PK\x03\x04", 4);
    // Downloads and archives are bounded: a skill is instructions and data,
    // not an arbitrary payload.
    m.attr("_DOWNLOAD_TIMEOUT") = 60.0;
    // None until the first fetch, which makes the context and stores it here for later ones.
    m.attr("_SSL_CONTEXT") = nb::none();
    m.attr("_MAX_DOWNLOAD_BYTES") = 50 * 1024 * 1024;
    m.attr("_MAX_ARCHIVE_MEMBERS") = 10000;
    // 209,715,200 bytes, held against the running sum of the sizes the archive declares for its
    // members, before any of them is written.
    m.attr("_MAX_ARCHIVE_BYTES") = 200 * 1024 * 1024;

    m.def("_parse_identifier", &f::parse_identifier, q::arg("identifier"), "(user name, skill name) of an identifier.");
    m.def("install_remote_skill", &f::install_remote_skill, q::arg("identifier"), q::arg("version") = nb::none(),
          q::arg("skills_dir") = nb::none(), q::arg("runtime") = nb::none(), q::arg("force") = false,
          q::arg("share_code") = nb::none(), "Installs a marketplace skill; returns the result map.");
    m.def("_download_skill_file", &f::download_skill_file, q::arg("download_url"), q::arg("dest_path"),
          "Fetches a single SKILL.md to a path.");
    f::bind_builder(m);
}
