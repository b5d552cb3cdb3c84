// The credential store: one login's credential document, kept in the system
// keychain when one answers, else in the AES-256-GCM sealed file
// credentials.bin beside its key file .key.
#include "quarlo/runtime.hpp"

#include <nanobind/stl/string.h>

namespace q = quarlo;

namespace {

// The name mod() looks this module up by, so it has to agree with the path the module is imported
// under.
constexpr const char* kModule = "quarlo.auth.storage.brenlo";

// The C++ object holds no data. init puts _use_keyring, _dir, _path and _crypto on the Python
// instance, which is why the class is bound with nb::dynamic_attr(). The methods call load and
// _save through self, so a subclass that overrides either one also changes save_session,
// save_token and remove_token.
struct CredentialStore {};

nb::object mod() { return q::module_of(kModule); }
// Looks the name up at each use instead of keeping a static, so a value replaced on the module,
// such as _KEYRING_TIMEOUT, counts from the next call on.
nb::object g(const char* name) { return q::global(mod(), name); }

void debug(const char* format, nb::handle arg) {
    g("_logger").attr("debug")(format, arg);
}

// Runs fn(*args) on a daemon worker and waits at most `timeout` seconds:
// (result, "ok"), (None, "timeout"), or the worker's own error re-raised.
nb::object call_with_timeout(nb::handle fn, nb::handle args, nb::handle timeout) {
    // The two lists carry the outcome between the threads. The closure holds its own references to
    // them and to fn and args, so a worker that outlives this call still writes to live objects.
    nb::list result, error;
    nb::object target = nb::cpp_function([fn = nb::borrow(fn), args = nb::borrow(args), result, error]() {
        try {
            nb::object value = nb::steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
            if (!value.is_valid()) throw nb::python_error();
            if (PyList_Append(result.ptr(), value.ptr()) < 0) throw nb::python_error();
        } catch (nb::python_error& e) {
            // Kept for the waiting thread: an exception that left the thread's target would go to
            // threading's own hook and the caller would never see it.
            PyList_Append(error.ptr(), e.value().ptr());
        }
    });
    nb::dict kwargs;
    kwargs["target"] = target;
    // A worker stuck in the keychain must not keep the interpreter from exiting.
    kwargs["daemon"] = nb::bool_(true);
    nb::object thread_cls = q::import_attr("threading", "Thread");
    nb::object thread = nb::steal(PyObject_Call(thread_cls.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    if (!thread.is_valid()) throw nb::python_error();
    thread.attr("start")();
    thread.attr("join")(timeout);
    // join returns None whether the thread ended or the time ran out, so is_alive decides. The
    // worker is not cancelled: a slow set_password may still take effect after "timeout" was
    // returned.
    if (q::truthy(thread.attr("is_alive")())) return nb::make_tuple(nb::none(), "timeout");
    // A failed call leaves result empty, so the error has to be handled before result[0] is read.
    if (nb::len(error)) {
        nb::object err = error[0];
        // The same exception instance is raised on the calling thread, so callers can still match
        // its type, as is_no_keyring does.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        throw nb::python_error();
    }
    return nb::make_tuple(result[0], "ok");
}

// Bound as the module's _keyring_call. load and save fetch it from there by name, so replacing
// that attribute redirects both.
nb::object keyring_call(nb::handle fn, nb::args args) {
    return call_with_timeout(fn, args, g("_KEYRING_TIMEOUT"));
}

// NoKeyringError is None when keyring could not be imported, and None is no class to match an
// exception against.
bool is_no_keyring(const nb::python_error& e) {
    nb::object cls = g("NoKeyringError");
    return !cls.is_none() && e.matches(cls);
}

// A keychain entry or file content turned into the document: a dict, or
// None for JSON null; anything else is refused.
nb::object parse_document(nb::handle text) {
    nb::object data = q::json_loads(text);
    if (PyDict_Check(data.ptr()) || data.is_none()) return data;
    // Valid JSON such as [1] ends here with a ValueError. In load that counts as a failed read: a
    // keychain entry is passed over for the file, and a file is deleted.
    PyErr_Format(PyExc_ValueError, "credential document is not a JSON object but %s", Py_TYPE(data.ptr())->tp_name);
    throw nb::python_error();
}

void init(nb::pointer_and_handle<CredentialStore> self, nb::handle base_dir) {
    new (self.p) CredentialStore();
    nb::handle h = self.h;
    // Any base_dir other than None turns the keychain off. An empty string does so too, yet fails
    // the own_dir test below, so it means file storage in CONFIG_DIR with that folder's mode left
    // alone.
    bool use_keyring = q::truthy(g("_KEYRING_AVAILABLE")) && base_dir.is_none();
    nb::object config_dir = q::import_attr("quarlo.config", "CONFIG_DIR");
    bool own_dir = !base_dir.is_none() && q::truthy(base_dir);
    nb::object dir = q::path(own_dir ? base_dir : config_dir.ptr());
    // Has to come before mkdir, which would also fail on a non-directory despite exist_ok, but
    // without telling the user which file to remove.
    if (q::truthy(dir.attr("exists")()) && !q::truthy(dir.attr("is_dir")())) {
        nb::object shown = q::py_str(dir);
        nb::object message = nb::str("配置文件路径被非目录文件占用: {}\n请手动删除该文件后重试: rm \"{}\"").format(shown, shown);
        q::raise(PyExc_FileExistsError, message);
    }
    dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    // Only a folder of the store's own is made private; the user's
    // configuration folder keeps the mode it was created with.
    if (own_dir) dir.attr("chmod")(0700);
    nb::setattr(h, "_use_keyring", nb::bool_(use_keyring));
    nb::setattr(h, "_dir", dir);
    nb::setattr(h, "_path", q::path_join(dir, "credentials.bin"));
    // Crypto reads or creates its key file while it is being constructed, so the folder must exist
    // by now.
    nb::setattr(h, "_crypto", g("Crypto")(q::path_join(dir, ".key")));
}

// Asks the keychain first and the file second; None means no stored login. A keychain that times
// out, fails or has no entry leads on to the file, because save writes there when the keychain
// does not take the document.
nb::object load(nb::handle self) {
    if (q::truthy(self.attr("_use_keyring"))) {
        try {
            nb::object keyring = g("keyring");
            nb::object outcome = g("_keyring_call")(keyring.attr("get_password"), g("_KEYRING_SERVICE"), g("_KEYRING_ACCOUNT"));
            nb::object raw = outcome[0], status = outcome[1];
            if (nb::str("timeout").equal(status)) {
                debug("Keychain 读取超时（%ds），降级到文件存储", g("_KEYRING_TIMEOUT"));
            } else if (!raw.is_none() && !nb::str("").equal(raw)) {
                // A JSON null in the keychain is returned as None from here, without a look at the
                // file.
                return parse_document(raw);
            }
        } catch (nb::python_error& e) {
            if (!q::is_ordinary(e)) throw;
            // Having no keychain backend is an ordinary setup, so that case moves on to the file
            // without a log line.
            if (!is_no_keyring(e)) debug("Keychain 读取失败，降级到文件存储: %s", q::py_str(e.value()));
        }
    }
    nb::object path = self.attr("_path");
    if (!q::truthy(path.attr("exists")())) return nb::none();
    nb::object blob;
    try {
        blob = path.attr("read_bytes")();
    } catch (nb::python_error& e) {
        // An unreadable file may hold a good login: keep it for a later try.
        if (!e.matches(PyExc_OSError)) throw;
        return nb::none();
    }
    // Decryption and parsing share one handler: a wrong key, a damaged file and a document of the
    // wrong shape all count as unusable content.
    try {
        return parse_document(self.attr("_crypto").attr("decrypt")(blob));
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
    }
    // Reached only after the bytes were read but could not be opened or parsed. The same bytes
    // would fail again under the same key, so the file goes and the next load finds no login.
    path.attr("unlink")(nb::arg("missing_ok") = true);
    return nb::none();
}

void save(nb::handle self, nb::handle data) {
    q::require_dict(data, "data");
    // Serialized before either store is touched, so data that JSON cannot express raises with the
    // stored login unchanged.
    nb::object text = q::json_dumps(data);
    if (q::truthy(self.attr("_use_keyring"))) {
        try {
            nb::object keyring = g("keyring");
            nb::object outcome = g("_keyring_call")(keyring.attr("set_password"), g("_KEYRING_SERVICE"), g("_KEYRING_ACCOUNT"), text);
            // Any status but "timeout" means the keychain took the document, and credentials.bin
            // is then not written.
            if (!nb::str("timeout").equal(outcome[1])) return;
            debug("Keychain 写入超时（%ds），降级到文件存储", g("_KEYRING_TIMEOUT"));
        } catch (nb::python_error& e) {
            if (!q::is_ordinary(e)) throw;
            if (!is_no_keyring(e)) debug("Keychain 写入失败，降级到文件存储: %s", q::py_str(e.value()));
        }
    }
    // The bytes object must stay alive until the write is done, since the string_view below points
    // into its buffer.
    nb::object sealed = self.attr("_crypto").attr("encrypt")(text);
    // Replaced through a private temporary file, so a crash mid-write never
    // loses the stored login.
    q::write_file_atomic(q::fspath(self.attr("_path")),
                         std::string_view(PyBytes_AS_STRING(sealed.ptr()), PyBytes_GET_SIZE(sealed.ptr())), 0600);
}

// Gives the callers a dict they can fill in before saving. The borrow does not check the type, so
// an overriding load has to return a dict or something falsy.
nb::dict loaded_or_empty(nb::handle self) {
    nb::object data = self.attr("load")();
    if (!q::truthy(data)) return nb::dict();
    return nb::borrow<nb::dict>(data);
}

// Updates the stored document in place of building a new one, so keys it does not name survive.
void save_session(nb::handle self, nb::handle session_id, nb::handle email, nb::handle expires_at, nb::handle device_code) {
    q::require_str(session_id, "session_id");
    q::require_str(email, "email");
    q::require_str(expires_at, "expires_at");
    q::require_optional_str(device_code, "device_code");
    nb::dict data = loaded_or_empty(self);
    // True only when a non-empty value was stored and differs. With "s1" stored, "s2" is a change;
    // with nothing stored, "s2" is a first login and not a change.
    auto changed = [&](const char* key, nb::handle now) {
        nb::object stored = data.contains(key) ? nb::object(data[key]) : nb::object(nb::none());
        return q::truthy(stored) && !stored.equal(now);
    };
    // Must be worked out before the assignments below overwrite the stored values it compares
    // with.
    bool login_changed = changed("session_id", session_id) || changed("email", email);
    data["session_id"] = session_id;
    data["email"] = email;
    data["session_expires_at"] = expires_at;
    if (login_changed) {
        // Another account or session: the previous user's tokens must not be reused.
        data["tokens"] = nb::dict();
    } else {
        // The same login with a new expiry keeps its cached tokens.
        data["tokens"] = data.contains("tokens") ? nb::object(data["tokens"]) : nb::object(nb::dict());
    }
    // None leaves a stored device_code as it is, even when the login changed.
    if (!device_code.is_none()) data["device_code"] = device_code;
    self.attr("_save")(data);
}

void save_token(nb::handle self, nb::handle system_key, nb::handle jwt, nb::handle expires_in) {
    q::require_str(system_key, "system_key");
    q::require_str(jwt, "jwt");
    nb::object seconds = q::to_int(expires_in, "expires_in");
    nb::dict data = loaded_or_empty(self);
    if (!data.contains("tokens")) data["tokens"] = nb::dict();
    nb::object datetime = q::import("datetime");
    nb::object now = q::utc_now();
    // The lifetime becomes a fixed point in time: 3600 seconds saved at 10:00:00 UTC expire at
    // 11:00:00.
    nb::object delta = datetime.attr("timedelta")(nb::arg("seconds") = seconds);
    nb::object expires_at = nb::steal(PyNumber_Add(now.ptr(), delta.ptr()));
    if (!expires_at.is_valid()) throw nb::python_error();
    nb::dict entry;
    entry["jwt"] = jwt;
    entry["expires_at"] = expires_at.attr("isoformat")();
    // Whole Unix seconds, the fraction cut off, whereas expires_at is ISO text.
    entry["saved_at"] = nb::int_(q::import_attr("time", "time")());
    // A token already held for this system_key is replaced; those of other systems stay.
    data["tokens"][system_key] = entry;
    self.attr("_save")(data);
}

// Returns whether a token was there to remove.
bool remove_token(nb::handle self, nb::handle system_key) {
    q::require_str(system_key, "system_key");
    nb::dict data = loaded_or_empty(self);
    nb::object tokens = data.contains("tokens") ? nb::object(data["tokens"]) : nb::object(nb::dict());
    int present = PySequence_Contains(tokens.ptr(), system_key.ptr());
    if (present < 0) throw nb::python_error();
    // Nothing changed, so the document is not written again.
    if (!present) return false;
    if (PyObject_DelItem(tokens.ptr(), system_key.ptr()) < 0) throw nb::python_error();
    data["tokens"] = tokens;
    self.attr("_save")(data);
    return true;
}

// Empties both places, since an earlier fallback may have left a login in the file while the
// keychain is in use. The key file stays and serves the next save.
void clear(nb::handle self) {
    if (q::truthy(self.attr("_use_keyring"))) {
        try {
            nb::object keyring = g("keyring");
            // Bounded like reads and writes, so a hung keychain cannot hold
            // the caller; the shared _keyring_call is left for those two.
            nb::object outcome = call_with_timeout(keyring.attr("delete_password"),
                                                   nb::make_tuple(g("_KEYRING_SERVICE"), g("_KEYRING_ACCOUNT")),
                                                   g("_KEYRING_TIMEOUT"));
            // A timeout is only logged, so the file below is still removed.
            if (nb::str("timeout").equal(outcome[1])) {
                debug("Keychain 清除失败（可能无存储记录）: %s",
                      nb::str("timed out after {}s").format(g("_KEYRING_TIMEOUT")));
            }
        } catch (nb::python_error& e) {
            if (!q::is_ordinary(e)) throw;
            debug("Keychain 清除失败（可能无存储记录）: %s", q::py_str(e.value()));
        }
    }
    nb::object path = self.attr("_path");
    if (q::truthy(path.attr("exists")())) path.attr("unlink")(nb::arg("missing_ok") = true);
}

}  // namespace

NB_MODULE(brenlo, m) {
    m.doc() = "Credential store: the login's credential document in the keychain or an encrypted file.";
    m.attr("Crypto") = q::import_attr("quarlo.auth.storage.crypto", "Crypto");
    // In seconds; the log formats print it with %d, so it has to be a number.
    m.attr("_KEYRING_TIMEOUT") = 3;
    m.attr("_KEYRING_SERVICE") = "quarlo-auth";
    m.attr("_KEYRING_ACCOUNT") = "credentials";
    bool available = false;
    // keyring is optional: without it the module still loads and stores work from the file.
    try {
        m.attr("keyring") = q::import("keyring");
        m.attr("NoKeyringError") = q::import_attr("keyring.errors", "NoKeyringError");
        available = true;
    } catch (nb::python_error&) {
        // Both names are bound to None, also when keyring itself loaded but its errors module did
        // not, so later lookups find them.
        m.attr("keyring") = nb::none();
        m.attr("NoKeyringError") = nb::none();
    }
    // Read by init, so a change affects stores constructed afterwards and not existing ones.
    m.attr("_KEYRING_AVAILABLE") = available;
    m.attr("_logger") = q::logger("quarlo.auth.storage");

    m.def("_keyring_call", &keyring_call, q::arg("fn"), nb::arg("args"),
          "Runs fn(*args) on a daemon worker thread, waiting at most _KEYRING_TIMEOUT seconds.");

    nb::class_<CredentialStore>(m, "CredentialStore", nb::dynamic_attr(),
                                "The stored login: its session, e-mail and cached tokens.")
        .def("__init__", &init, q::arg("base_dir") = nb::none())
        .def_prop_ro("base_dir", [](nb::handle self) { return self.attr("_dir"); })
        .def("load", &load)
        .def("_save", &save, q::arg("data"))
        .def("save_session", &save_session, q::arg("session_id"), q::arg("email"), q::arg("expires_at"),
             q::arg("device_code") = nb::none())
        .def("save_token", &save_token, q::arg("system_key"), q::arg("jwt"), q::arg("expires_in"))
        .def("remove_token", &remove_token, q::arg("system_key"))
        .def("clear", &clear);
}
