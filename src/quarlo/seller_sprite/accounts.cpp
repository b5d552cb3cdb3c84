// The SellerSprite login for the collector: the backend's integration
// accounts first, then the local pool, then the single configured account.
//
// The backend's bundle is held by each provider and shared through a
// process cache. Inside an MCP request that carries an API key the cache
// entry belongs to that key alone, so one caller's decrypted logins never
// reach another.
#include "quarlo/api_key.hpp"
#include "quarlo/own_module.hpp"
#include "quarlo/remote.hpp"

namespace q = quarlo;

namespace {

using quarlo::checked;
using quarlo::concat;
using quarlo::own::global;

// Picks the login by trying three sources in turn and stopping at the first that yields an
// account. Provider methods reach one another through Python attributes of self, and
// load_remote_bundle sits under both the choosing and the listing path. It leaves its result in
// _remote_bundle and _remote_error on the provider and in the module's _REMOTE_BUNDLE_CACHE.
// get_default reads _remote_error afterwards, so the remote attempt has to come first. Choosing
// raises SellerSpriteConfigError when no source fits, while listing returns an empty list.
constexpr const char* kPlatform = "seller_sprite";

nb::object text_after(const char* prefix, nb::handle value) { return concat({nb::str(prefix), q::py_str(value)}); }

// A value that is not a str counts as empty instead of raising, so None and "" are treated alike;
// a string of blanks counts as text.
bool nonempty_text(nb::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

// The comparison can run Python code and fail, which the C API reports as -1; that must be thrown,
// not read as a truth value.
bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object item(nb::handle mapping, const char* key) { return checked(PyObject_GetItem(mapping.ptr(), nb::str(key).ptr())); }

nb::object make_account(nb::handle name, nb::handle username, nb::handle password) {
    return global("SellerSpriteAccount")(name, username, password);
}

// The password is reduced to a flag: None or "" gives has_password False, any other str gives
// True.
nb::object public_summary(nb::handle name, nb::handle username, nb::handle password) {
    nb::dict out;
    out["name"] = name;
    out["username"] = username;
    out["has_password"] = nb::bool_(nonempty_text(password));
    return out;
}

nb::object to_public_dict(nb::handle self) {
    return public_summary(self.attr("name"), self.attr("username"), self.attr("password"));
}

// The API key of the MCP request being served, or None: the request
// context's own, else its X-MCP-API-Key header.
nb::object request_api_key() {
    // An empty or non-str key from the context does not end the search; the header is tried next.
    nb::object key = global("get_current_api_key")();
    if (nonempty_text(key)) return key;
    nb::object headers = global("get_mcp_request_headers")();
    if (!PyDict_Check(headers.ptr())) return nb::none();
    nb::object value = q::remote::mcp_api_key(headers);
    return nonempty_text(value) ? value : nb::object(nb::none());
}

// "seller_sprite", or "seller_sprite|sha256:..." for the API key of the
// current MCP request.
nb::object cache_key() {
    nb::object key = request_api_key();
    if (!key.is_none()) {
        nb::object normalized = q::normalize_api_key(key, "api_key");
        // A key that normalises to the empty string is handled like no key and gets the plain
        // platform entry.
        if (PyUnicode_GET_LENGTH(normalized.ptr()) > 0) {
            return concat({nb::str("seller_sprite|"), q::api_key_hash(normalized, "api_key")});
        }
    }
    return nb::str(kPlatform);
}

// Seconds as a float from time.time(); entries are stamped and aged with the same clock, so the
// difference is an age in seconds.
nb::object now() { return q::import_attr("time", "time")(); }

// Holds no C++ state: settings, client, bundle and error are Python attributes set on the
// instance.
struct Provider {};

void init_provider(nb::pointer_and_handle<Provider> self, nb::handle settings, nb::handle integration_client) {
    // nanobind has already allocated the storage for the instance, so the object is built in place
    // there.
    new (self.p) Provider();
    nb::handle h = self.h;
    nb::setattr(h, "settings", settings.is_none() ? global("load_settings")() : nb::borrow(settings));
    nb::setattr(h, "integration_client",
                integration_client.is_none() ? global("IntegrationAccountClient")() : nb::borrow(integration_client));
    nb::setattr(h, "_remote_bundle", nb::none());
    nb::setattr(h, "_remote_error", nb::none());
}

// Looks in three places: the bundle held on the provider, the process cache, then the integration
// client. With refresh set the first two are skipped, yet a fetched bundle still replaces both.
// Returns None only after recording the error when the client raises IntegrationAccountError;
// other exceptions pass through.
nb::object load_remote_bundle(nb::handle self, nb::handle refresh_flag) {
    bool refresh = q::truthy(refresh_flag);
    if (!refresh) {
        nb::object held = self.attr("_remote_bundle");
        if (!held.is_none()) return held;
    }
    nb::object key = cache_key();
    nb::object cache = global("_REMOTE_BUNDLE_CACHE");
    if (!refresh) {
        nb::object entry = cache.attr("get")(key);
        if (!entry.is_none()) {
            nb::object fetched_at = entry[0], bundle = entry[1];
            nb::object age = checked(PyNumber_Subtract(now().ptr(), fetched_at.ptr()));
            nb::object ttl = self.attr("settings").attr("account_cache_ttl_seconds");
            // The test is strict: with a ttl of 300 and an entry stamped 1000, a call at 1299 uses
            // it and one at 1300 fetches again.
            int younger = PyObject_RichCompareBool(age.ptr(), ttl.ptr(), Py_LT);
            if (younger < 0) throw nb::python_error();
            if (younger) {
                nb::setattr(self, "_remote_bundle", bundle);
                nb::setattr(self, "_remote_error", nb::none());
                return bundle;
            }
        }
    }
    nb::object bundle;
    try {
        bundle = self.attr("integration_client").attr("get_accounts")(kPlatform);
    } catch (nb::python_error& e) {
        if (!e.matches(global("IntegrationAccountError").ptr())) throw;
        // The error is kept for get_default to report later. The held bundle is dropped, but the
        // cache entry is left as it was.
        nb::setattr(self, "_remote_error", e.value());
        nb::setattr(self, "_remote_bundle", nb::none());
        return nb::none();
    }
    nb::setattr(self, "_remote_bundle", bundle);
    // A success clears the earlier failure, so get_default does not report an error that no longer
    // applies.
    nb::setattr(self, "_remote_error", nb::none());
    // Stamped after the fetch has returned, so the time spent waiting for the client does not
    // count towards the age.
    nb::object stored_at = now();
    // One store of a whole pair: a reader sees the old entry or the new one.
    if (PyObject_SetItem(cache.ptr(), key.ptr(), nb::make_tuple(stored_at, bundle).ptr()) < 0) throw nb::python_error();
    return bundle;
}

// Pool entries are mappings read by key, unlike the remote records, which are read by attribute.
// With duplicate names the first entry wins; no match gives None, which lets get_default go on.
nb::object get_from_pool(nb::handle self, nb::handle name) {
    q::require_str(name, "name");
    nb::object accounts = self.attr("settings").attr("accounts");
    for (nb::handle entry : accounts) {
        if (equals(item(entry, "name"), name)) {
            return make_account(item(entry, "name"), item(entry, "username"), item(entry, "password"));
        }
    }
    return nb::none();
}

// None means there is nothing remote to choose from, and the caller moves on to the local sources.
// Once records exist, a default name that matches none of them raises instead of falling back.
nb::object get_remote_default(nb::handle self, nb::handle refresh) {
    nb::object bundle = self.attr("_load_remote_bundle")(q::arg("refresh") = refresh);
    if (bundle.is_none()) return nb::none();
    nb::object records = bundle.attr("accounts");
    if (!q::truthy(records)) return nb::none();
    nb::object given = bundle.attr("default_account");
    // The bundle's own default wins. For records a and b with an empty default_account and
    // account_name "b", the result is b.
    nb::object default_name = nonempty_text(given) ? given : self.attr("settings").attr("account_name");
    for (nb::handle record : records) {
        if (equals(record.attr("name"), default_name)) {
            return make_account(record.attr("name"), record.attr("username"), record.attr("password"));
        }
    }
    q::raise(global("SellerSpriteConfigError"), text_after("集成账号中不存在默认账号：", default_name));
}

nb::object list_remote_accounts(nb::handle self) {
    nb::object bundle = self.attr("_load_remote_bundle")();
    nb::list out;
    // An empty list stands for a failed load as well, and list_public then turns to the local
    // pool.
    if (bundle.is_none()) return out;
    for (nb::handle record : bundle.attr("accounts")) {
        out.append(make_account(record.attr("name"), record.attr("username"), record.attr("password")));
    }
    return out;
}

nb::object get_default(nb::handle self, nb::handle refresh) {
    nb::object remote = self.attr("_get_remote_default")(q::arg("refresh") = refresh);
    if (!remote.is_none()) return remote;
    nb::object settings = self.attr("settings");
    nb::object account_name = settings.attr("account_name");
    nb::object pooled = self.attr("_get_from_pool")(account_name);
    if (!pooled.is_none()) return pooled;
    nb::object error_type = global("SellerSpriteConfigError");
    // A pool that has entries but not the wanted name is a configuration error; the single account
    // is not tried.
    if (q::truthy(settings.attr("accounts"))) q::raise(error_type, text_after("账号池中不存在默认账号：", account_name));
    nb::object remote_error = self.attr("_remote_error");
    // Left by the remote attempt above. With an empty pool it ends the search here, so the single
    // account is reached only when no remote error is held.
    if (!remote_error.is_none()) {
        nb::object text = concat({text_after("获取卖家精灵集成账号失败：", remote_error),
                                  nb::str("。请检查 VORN 授权：MCP 模式需携带有效 X-MCP-API-Key，CLI 模式执行 quarlo auth login。")});
        q::raise(error_type, text);
    }
    nb::object username = settings.attr("username");
    if (username.is_none() || !q::truthy(username)) q::raise(error_type, "缺少 QUARLO_SELLER_SPRITE_USERNAME");
    nb::object password = settings.attr("password");
    if (password.is_none() || !q::truthy(password)) q::raise(error_type, "缺少 QUARLO_SELLER_SPRITE_PASSWORD");
    return make_account(account_name, username, password);
}

// Lists the first source that has accounts and does not merge them. An IntegrationAccountError
// from the client does not surface here, because the loader turns it into an empty remote list.
nb::object list_public(nb::handle self) {
    nb::list out;
    nb::object remote = self.attr("_list_remote_accounts")();
    if (q::truthy(remote)) {
        for (nb::handle account : remote) out.append(account.attr("to_public_dict")());
        return out;
    }
    nb::object settings = self.attr("settings");
    nb::object pool = settings.attr("accounts");
    if (q::truthy(pool)) {
        for (nb::handle entry : pool) {
            out.append(make_account(item(entry, "name"), item(entry, "username"), item(entry, "password"))
                           .attr("to_public_dict")());
        }
        return out;
    }
    nb::object username = settings.attr("username");
    if (username.is_none() || !q::truthy(username)) return out;
    // Listed even without a password, with has_password False, whereas get_default raises for the
    // same settings.
    out.append(public_summary(settings.attr("account_name"), username, settings.attr("password")));
    return out;
}

}  // namespace

NB_MODULE(accounts, m) {
    m.doc() = "卖家精灵账号选择：集成账号、本地账号池、单账号配置。";
    m.attr("load_settings") = q::import_attr("quarlo.seller_sprite.config", "load_settings");
    m.attr("SellerSpriteConfigError") = q::import_attr("quarlo.seller_sprite.domain.exceptions", "SellerSpriteConfigError");
    m.attr("IntegrationAccountClient") = q::import_attr("quarlo.shared.hastrel", "IntegrationAccountClient");
    m.attr("IntegrationAccountError") = q::import_attr("quarlo.shared.hastrel", "IntegrationAccountError");
    m.attr("get_current_api_key") = q::import_attr("quarlo.mcp.context", "get_current_api_key");
    m.attr("get_mcp_request_headers") = q::import_attr("quarlo.mcp.context", "get_mcp_request_headers");
    // One dict for the whole module, so all providers in the process share the fetched bundles.
    m.attr("_REMOTE_BUNDLE_CACHE") = nb::dict();

    q::Record(m, "SellerSpriteAccount")
        .field("name", "str")
        .field("username", "str")
        .field("password", "str")
        .hidden()
        .frozen()
        .doc("卖家精灵登录账号。")
        .method("to_public_dict", nb::cpp_function(&to_public_dict, nb::is_method(), nb::name("to_public_dict")))
        .build();

    // dynamic_attr is required, since init_provider stores its state with setattr. The underscore
    // methods must stay bound under these names because the C++ functions call them through self.
    nb::class_<Provider>(m, "SellerSpriteAccountProvider", nb::dynamic_attr(), "选择卖家精灵登录账号。")
        .def("__init__", &init_provider, q::arg("settings") = nb::none(), q::arg("integration_client") = nb::none())
        .def("get_default", &get_default, nb::kw_only(), q::arg("refresh") = false, "选择默认登录账号。")
        .def("list_public", &list_public, "列出可用账号（不含密码）。")
        .def("_get_from_pool", &get_from_pool, q::arg("name"))
        .def("_get_remote_default", &get_remote_default, nb::kw_only(), q::arg("refresh") = false)
        .def("_list_remote_accounts", &list_remote_accounts)
        .def("_load_remote_bundle", &load_remote_bundle, nb::kw_only(), q::arg("refresh") = false);
}
