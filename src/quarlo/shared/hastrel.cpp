// Integration accounts of the vorn backend: fetched per platform, their
// username and password decrypted (AES-256-CBC, PKCS7) and handed out as an
// immutable bundle.
#include "quarlo/own_module.hpp"
#include "quarlo/remote.hpp"

namespace q = quarlo;
namespace r = quarlo::remote;

namespace {

using quarlo::own::global;

[[noreturn]] void bad_json(const char* message) { q::raise(global("IntegrationAccountBadJsonError"), message); }

// The field decryption never runs without a key: a missing setting would
// otherwise decrypt under the digest of the empty text.
void require_key(nb::handle key) {
    // None arises when neither argument, environment nor default gave a key; the empty text is
    // refused in the same way. The message names the environment variable to set.
    if (key.is_none() || !q::truthy(key)) {
        nb::object env = global("ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY");
        nb::object text = nb::steal(PyUnicode_Concat(nb::str("集成账号解密密钥未配置：请设置环境变量 ").ptr(), env.ptr()));
        if (!text.is_valid()) throw nb::python_error();
        q::raise(global("IntegrationAccountError"), text);
    }
}

// context.update(data) + context.finalize(), in that order.
nb::object finish(nb::handle context, nb::handle data) {
    // The unpadder holds the last block back in update, and finalize checks and strips the
    // padding, so both pieces are needed and the order cannot change. The decryptor goes through
    // the same pair of calls.
    nb::object head = context.attr("update")(data);
    nb::object tail = context.attr("finalize")();
    nb::object joined = nb::steal(PyNumber_Add(head.ptr(), tail.ptr()));
    if (!joined.is_valid()) throw nb::python_error();
    return joined;
}

// The field is base64 of a 16-byte IV followed by the ciphertext, under the SHA-256 digest of the
// key text. The user name "admin" is 5 bytes, padded with 11 to one block, so the decoded field
// has 32 bytes: 16 for the IV and 16 to decrypt.
nb::object decrypt_value(nb::handle encrypted_b64, nb::handle raw_key) {
    q::require_str(encrypted_b64, "encrypted_b64");
    q::require_str(raw_key, "raw_key");
    require_key(raw_key);
    nb::object raw;
    try {
        // b64decode runs in its lenient default mode, which drops characters outside the alphabet
        // such as line breaks; wrong padding still raises.
        raw = q::import_attr("base64", "b64decode")(encrypted_b64);
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        q::raise_from(global("IntegrationAccountBadJsonError"), "集成账号字段不是有效的 base64", e);
    }
    const char* data = PyBytes_AS_STRING(raw.ptr());
    Py_ssize_t size = PyBytes_GET_SIZE(raw.ptr());
    // At least one byte must follow the IV, which also keeps the subtraction below positive. A
    // size of 16 is refused here, while 17 passes and fails later in the cipher.
    if (size <= 16) bad_json("集成账号字段密文长度非法");
    nb::bytes iv(data, 16);
    nb::bytes ciphertext(data + 16, static_cast<size_t>(size - 16));
    std::string key_text = q::utf8(raw_key);
    // The digest is 32 bytes whatever the length of the key text, and that size is what makes AES
    // run as AES-256.
    nb::object key = q::import_attr("hashlib", "sha256")(nb::bytes(key_text.data(), key_text.size())).attr("digest")();

    nb::object ciphers = q::import("cryptography.hazmat.primitives.ciphers");
    nb::object algorithms = q::import("cryptography.hazmat.primitives.ciphers.algorithms");
    nb::object modes = q::import("cryptography.hazmat.primitives.ciphers.modes");
    nb::object decryptor = ciphers.attr("Cipher")(algorithms.attr("AES")(key), modes.attr("CBC")(iv)).attr("decryptor")();
    // A ciphertext that is no whole number of blocks fails here with the
    // cipher's own error.
    nb::object padded = finish(decryptor, ciphertext);
    nb::object plain;
    try {
        // The PKCS7 class takes the block size in bits: 128 is the 16 bytes of an AES block.
        nb::object unpadder = q::import_attr("cryptography.hazmat.primitives.padding", "PKCS7")(128).attr("unpadder")();
        plain = finish(unpadder, padded);
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        q::raise_from(global("IntegrationAccountBadJsonError"), "集成账号字段解密失败，请检查密钥或密文", e);
    }
    nb::object text = nb::steal(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(plain.ptr()), PyBytes_GET_SIZE(plain.ptr()), "strict"));
    if (!text.is_valid()) {
        // A wrong key passes the padding check now and then; the plain text
        // is then noise, which fails like any other failed decryption.
        nb::python_error decode_error;
        // python_error has already taken the pending error out of the interpreter, so it is thrown
        // on as an object here or chained as the cause below.
        if (!q::is_ordinary(decode_error)) throw decode_error;
        q::raise_from(global("IntegrationAccountBadJsonError"), "集成账号字段解密失败，请检查密钥或密文", decode_error);
    }
    return text;
}

// str(value or "").strip()
nb::object text_form(nb::handle mapping, const char* key) {
    PyObject* value = PyDict_GetItemString(mapping.ptr(), key);  // borrowed
    // A missing key, None, 0 and the empty text all become the empty text, while a number such as
    // 123 becomes "123".
    if (!value || !q::truthy(value)) return nb::str("");
    return q::py_str(value).attr("strip")();
}

bool empty(nb::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

struct IntegrationAccountClient {};

void init_client(nb::pointer_and_handle<IntegrationAccountClient> self, nb::handle auth_client, nb::handle jwt, nb::handle session_id,
                 nb::handle encrypt_key) {
    q::require_optional_str(jwt, "jwt");
    q::require_optional_str(session_id, "session_id");
    q::require_optional_str(encrypt_key, "encrypt_key");
    new (self.p) IntegrationAccountClient();
    nb::handle h = self.h;
    nb::setattr(h, "auth_client", q::truthy(auth_client) ? nb::borrow(auth_client) : global("AuthClient")());
    nb::setattr(h, "jwt", jwt);
    nb::setattr(h, "session_id", session_id);
    nb::object key = nb::borrow(encrypt_key);
    // The order is argument, environment, module default, with empty values passed over. A key
    // that ends up None raises nothing here; get_accounts reports it once an account needs
    // decrypting.
    if (!q::truthy(key)) {
        key = q::import_attr("os", "environ").attr("get")(global("ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY"));
        if (!q::truthy(key)) key = global("DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY");
    }
    nb::setattr(h, "encrypt_key", key);
    // Cutting trailing slashes here lets get_accounts append a path that starts with one.
    nb::setattr(h, "vorn_system_url", global("get_vorn_system_url")().attr("rstrip")("/"));
}

nb::object get_auth(nb::handle self, nb::handle alias) { return r::get_auth(q::own::module(), self, alias); }

// Fetches the envelope, decrypts each complete account and returns them in a bundle. One account
// that fails to decrypt raises and ends the whole call, so no partial bundle is returned.
nb::object get_accounts(nb::handle self, nb::handle platform) {
    q::require_str(platform, "platform");
    nb::object auth = self.attr("_get_auth")("vorn");
    nb::object headers = auth[0], cookies = auth[1];
    nb::object url = nb::steal(PyUnicode_Concat(self.attr("vorn_system_url").ptr(),
                                                nb::str("/api/v1/integration-accounts").ptr()));
    if (!url.is_valid()) throw nb::python_error();
    nb::dict params;
    params["platform"] = platform;
    nb::object response = global("httpx").attr("get")(
        url, q::arg("params") = params, q::arg("headers") = r::outgoing_headers(headers),
        q::arg("cookies") = cookies, q::arg("timeout") = global("_REQUEST_TIMEOUT"),
        q::arg("follow_redirects") = false);
    nb::object envelope = global("parse_remote_response")(
        response, q::arg("http_error_cls") = global("IntegrationAccountHttpError"),
        q::arg("business_error_cls") = global("IntegrationAccountBusinessError"),
        q::arg("bad_json_error_cls") = global("IntegrationAccountBadJsonError"));
    PyObject* data = PyDict_GetItemString(envelope.ptr(), "data");  // borrowed
    if (!data || !PyDict_Check(data)) bad_json("集成账号接口返回缺少 data 对象");
    nb::handle d(data);

    nb::object decrypt = global("decrypt_integration_account_value");
    nb::object record = global("IntegrationAccountRecord");
    nb::object key = self.attr("encrypt_key");
    nb::list records;
    PyObject* listed = PyDict_GetItemString(data, "accounts");  // borrowed
    // A missing or empty accounts list yields a bundle without records, unlike a missing data
    // object, which is an error.
    if (listed && q::truthy(listed)) {
        for (nb::handle item : nb::borrow(listed)) {
            if (!PyDict_Check(item.ptr())) continue;
            nb::object name = text_form(item, "name");
            nb::object username = text_form(item, "username");
            nb::object password = text_form(item, "password");
            // Incomplete accounts are skipped without notice. The key is checked after this test,
            // so an answer without a complete account succeeds even when no key is configured.
            if (empty(name) || empty(username) || empty(password)) continue;
            require_key(key);
            nb::object plain_user = decrypt(username, key);
            nb::object plain_password = decrypt(password, key);
            records.append(record(name, plain_user, plain_password));
        }
    }
    // Passed on as given: it is not checked against the names of the records, which lack it if
    // that account was skipped.
    nb::object default_account = text_form(d, "default_account");
    PyObject* given = PyDict_GetItemString(data, "platform");  // borrowed
    // The answer's platform wins over the argument. If the chosen one is blank after stripping,
    // the argument is used below exactly as passed.
    nb::object bundle_platform =
        (given && q::truthy(given)) ? q::py_str(given).attr("strip")() : nb::borrow(platform).attr("strip")();
    if (empty(bundle_platform)) bundle_platform = nb::borrow(platform);
    return global("IntegrationAccountBundle")(bundle_platform, empty(default_account) ? nb::none() : default_account,
                                              nb::tuple(records));
}

}  // namespace

NB_MODULE(hastrel, m) {
    m.doc() = "统一拉取并解密各平台集成账号。";
    nb::object remote_error = r::bind_client_names(m);
    m.attr("get_vorn_system_url") = q::import_attr("quarlo.auth.config", "get_vorn_system_url");
    m.attr("parse_remote_response") = q::import_attr("quarlo.shared.http", "parse_remote_response");

    // Holds the name of the variable, not the key itself.
    m.attr("ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY") = "INTEGRATION_ACCOUNT_ENCRYPT_KEY";
    // A deployment setting: the host sets it before clients are made. No key
    // text belongs in the source.
    m.attr("DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY") = nb::none();
    m.attr("_REQUEST_TIMEOUT") = 20;

    r::make_family(m, remote_error,
                   {"INTEGRATION_ACCOUNT", "IntegrationAccountError", "集成账号接口错误。",
                    "IntegrationAccountHttpError", "集成账号 HTTP 错误。", "IntegrationAccountBusinessError",
                    "集成账号业务错误。", "IntegrationAccountBadJsonError", "集成账号响应结构错误。"});

    // get_accounts fills this record and the bundle by position, so the order of the fields must
    // match its calls.
    q::Record(m, "IntegrationAccountRecord")
        .field("name", "str")
        .field("username", "str")
        .field("password", "str")
        .hidden()
        .frozen()
        .doc("单个集成账号。")
        .build();
    q::Record(m, "IntegrationAccountBundle")
        .field("platform", "str")
        .field("default_account", "str | None")
        .field("accounts", "tuple[IntegrationAccountRecord, ...]")
        .frozen()
        .doc("平台账号集合。")
        .build();

    m.def("decrypt_integration_account_value", &decrypt_value, q::arg("encrypted_b64"), q::arg("raw_key"),
          "解密集成账号字段。");
    m.def("_has_mcp_api_key", &r::has_mcp_api_key, q::arg("headers"));

    // The constructor accepts its arguments by position as well, so their order is part of the
    // interface. dynamic_attr is what lets init_client set attributes on the instance.
    nb::class_<IntegrationAccountClient>(m, "IntegrationAccountClient", nb::dynamic_attr(), "统一拉取并解密各平台集成账号。")
        .def("__init__", &init_client, q::arg("auth_client") = nb::none(), q::arg("jwt") = nb::none(),
             q::arg("session_id") = nb::none(), q::arg("encrypt_key") = nb::none())
        .def("_get_auth", &get_auth, q::arg("alias") = "vorn")
        .def("get_accounts", &get_accounts, q::arg("platform"), "拉取指定平台账号并解密。");
}
