// quarlo.xiyou.notify: a WeCom group-robot alert when the stored Xiyou token
// is invalid or about to expire, at most once per de-duplication window.
//
// The functions call each other directly; host names (load_settings,
// decode_jwt_payload), the libraries (httpx, yaml, json, os, time) and the
// module's constants are looked up in the module's dict at each use, so a
// host or a test can replace them.
#include "quarlo/own_module.hpp"

#include <cmath>
#include <unistd.h>

namespace q = quarlo;
using q::checked;
using q::concat;
using q::own::global;

namespace {

// mapping.get(key) of a dict, None when absent.
nb::object get(nb::handle mapping, nb::handle key) {
    // Null has two meanings here: an absent key, or an error such as an unhashable key. Only the
    // pending exception tells them apart.
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
    if (!value) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    // Taking a reference of its own keeps the value alive even if the dict later drops it.
    return nb::borrow(value);
}

nb::object get(nb::handle mapping, const char* key) { return get(mapping, nb::str(key)); }

// Rich comparison with a Py_LT, Py_EQ or similar code. It returns -1 when the comparison itself
// raises, which must not be taken for true.
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Turns anything that is not a dict into a new empty one, so a section written as a list or a
// plain word reads as if it had no keys.
nb::dict empty_or(nb::handle value) {
    return PyDict_Check(value.ptr()) ? nb::borrow<nb::dict>(value) : nb::dict();
}

// ---------------------------------------------------------------------------
// Configuration

nb::object optional_str(nb::handle value) {
    // None is tested first because str(None) would give the text "None". Blank text also ends as
    // None, so callers have one value for "not set".
    if (value.is_none()) return nb::none();
    nb::object text = q::py_str(value).attr("strip")();
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return nb::none();
    return text;
}

// Accepts one string or a list. A string is one entry and is not split at commas: " a,b " gives
// ("a,b",). Other types, and blank text, give an empty tuple.
nb::object string_tuple(nb::handle value) {
    if (value.is_none()) return nb::tuple();
    if (PyUnicode_Check(value.ptr())) {
        nb::object text = nb::borrow(value).attr("strip")();
        return PyUnicode_GET_LENGTH(text.ptr()) ? nb::object(nb::make_tuple(text)) : nb::object(nb::tuple());
    }
    if (!PyList_Check(value.ptr())) return nb::tuple();
    nb::list items;
    for (nb::handle item : nb::borrow<nb::list>(value)) {
        // Items are converted before stripping, so a bare number in the YAML such as 123 becomes
        // "123". Blank items are dropped.
        nb::object text = q::py_str(item).attr("strip")();
        if (PyUnicode_GET_LENGTH(text.ptr())) items.append(text);
    }
    return nb::tuple(items);
}

// Converts as int() does: "15" gives 15 and 3.9 gives 3, while 0, -2, "abc" and None give the
// default. The default is converted first, so an unusable default raises even when the value is
// good.
nb::object positive_int(nb::handle value, nb::handle default_value) {
    nb::object fallback = q::to_int(default_value, "default");
    PyObject* converted = PyNumber_Long(value.ptr());
    if (!converted) {
        // Only a wrong type or unreadable text falls back. Other errors, such as the OverflowError
        // of an infinite float, reach the caller.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return fallback;
        }
        throw nb::python_error();
    }
    nb::object number = nb::steal(converted);
    return compare(number, nb::int_(0), Py_GT) ? number : fallback;
}

// A missing file, an empty document and a document that is not a mapping all read as an empty
// dict. A YAML syntax error or a failed read is raised.
nb::dict read_yaml(nb::handle path) {
    if (!q::truthy(path.attr("exists")())) return nb::dict();
    nb::object text = path.attr("read_text")(nb::arg("encoding") = "utf-8");
    nb::object data = global("yaml").attr("safe_load")(text);
    if (!q::truthy(data)) return nb::dict();
    return empty_or(data);
}

// Builds the config even when the file is absent: the URL is then None, which makes "enabled"
// false, and the path is still set so the state path can be derived from it.
nb::object load_local_notify_config(nb::handle active_settings) {
    nb::object path = active_settings.attr("notify_path").attr("expanduser")();
    nb::dict payload = read_yaml(path);
    nb::dict wechat = empty_or(get(payload, "wechat_work"));
    nb::dict mentions = empty_or(get(payload, "mentions"));
    nb::object inner_url = get(wechat, "webhook_url");
    // The nested URL wins over the top-level one. The choice is made before stripping, so a nested
    // value of blanks is still chosen and then becomes None.
    nb::object webhook_url = optional_str(q::truthy(inner_url) ? inner_url : get(payload, "webhook_url"));
    nb::object quick = get(payload, "quick_login_url");
    nb::object quick_login_url = optional_str(q::truthy(quick) ? quick : get(payload, "admin_login_url"));
    // An absent key arrives as None, which int() rejects with a TypeError, so the default is used.
    nb::object dedupe_minutes = positive_int(get(payload, "dedupe_minutes"), global("DEFAULT_DEDUPE_MINUTES"));
    nb::object mentioned = string_tuple(get(mentions, "mentioned_list"));
    bool mention_all = q::truthy(get(mentions, "mention_all"));
    // The flag adds "@all" after the listed names, so ["ann"] becomes ("ann", "@all").
    // Concatenation makes a new tuple.
    if (mention_all) mentioned = checked(PySequence_Concat(mentioned.ptr(), nb::make_tuple("@all").ptr()));
    return global("XiyouNotifyConfig")(
        nb::arg("path") = path, nb::arg("webhook_url") = webhook_url, nb::arg("mentioned_list") = mentioned,
        nb::arg("mentioned_mobile_list") = string_tuple(get(mentions, "mentioned_mobile_list")),
        nb::arg("mention_all") = mention_all, nb::arg("quick_login_url") = quick_login_url,
        nb::arg("dedupe_minutes") = dedupe_minutes, nb::arg("source") = "local");
}

// load_settings runs only when the caller gave no settings or a falsy value.
nb::object active(nb::handle settings) {
    return q::truthy(settings) ? nb::borrow(settings) : global("load_settings")();
}

nb::object load_notify_config(nb::handle settings) { return load_local_notify_config(active(settings)); }

// The loader has already turned a blank URL into None, so truth is enough of a test here.
bool config_enabled(nb::handle self) { return q::truthy(self.attr("webhook_url")); }

// The state file lies in the same folder as the config file, so moving the config path moves the
// memory of past sends with it.
nb::object config_state_path(nb::handle self) { return self.attr("path").attr("with_name")("notify_state.json"); }

// ---------------------------------------------------------------------------
// De-duplication

bool token_invalid(nb::handle status, nb::handle business_code) {
    // Status 401 is enough whatever the business code says. With another status, or none, the code
    // must be in the set of invalid-token codes.
    if (!status.is_none() && compare(status, nb::int_(401), Py_EQ)) return true;
    nb::object text = q::py_str(q::truthy(business_code) ? nb::borrow(business_code) : nb::object(nb::str("")));
    return q::contains(global("TOKEN_INVALID_CODES"), text);
}

// Converts a loose status from Python first. Callers inside this code pass token_invalid a status
// that is already an int or None.
bool is_token_invalid_signal(nb::handle status_code, nb::handle business_code) {
    return token_invalid(q::to_optional_int(status_code, "status_code"), business_code);
}

nb::object key_for(nb::handle reason, nb::handle status, nb::handle business_code) {
    // All token failures share one key, so a 401 followed by a "TokenExpired" answer within the
    // window sends one alert, not two.
    if (compare(reason, nb::str("jwt_expired"), Py_EQ) || token_invalid(status, business_code))
        return nb::str("token_required");
    // Other reasons get "reason:status:code". Both colons are kept when a part is empty, so "sync"
    // with status 500 and no code gives "sync:500:", which differs from "sync::500".
    nb::object key = concat(reason, nb::str(":"));
    // A status of 0 is left out just as None is.
    if (q::truthy(status)) key = concat(key, q::py_str(status));
    key = concat(key, nb::str(":"));
    if (q::truthy(business_code)) key = concat(key, business_code);
    return key;
}

// The form of key_for for Python callers, which first converts the status and checks both texts.
// notify_token_required does the same checks itself and calls key_for directly.
nb::object dedupe_key(nb::handle reason, nb::handle status_code, nb::handle business_code) {
    nb::object status = q::to_optional_int(status_code, "status_code");
    q::require_str(reason, "reason");
    q::require_optional_str(business_code, "business_code");
    return key_for(reason, status, business_code);
}

nb::dict read_state(nb::handle path) {
    if (!q::truthy(path.attr("exists")())) return nb::dict();
    // The file is only this module's memory of past sends: whatever state it
    // is in, it must not stop the next alert.
    nb::object data;
    try {
        nb::object text = path.attr("read_text")(nb::arg("encoding") = "utf-8");
        data = global("json").attr("loads")(text);
    } catch (nb::python_error& e) {
        // ValueError covers both malformed JSON and bytes that are not UTF-8, and RecursionError
        // covers nesting too deep for the parser. Each reads as no past sends, so the next alert
        // goes out.
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError))
            return nb::dict();
        throw;
    }
    return empty_or(data);
}

nb::object now() { return global("time").attr("time")(); }

// True while the last send under this key is younger than the window. Only reads the state;
// mark_notified records a send.
bool is_deduped(nb::handle config, nb::handle key) {
    q::require_str(key, "key");
    nb::dict state = read_state(config.attr("state_path"));
    nb::object sent_at = get(state, key);
    // An absent key gives None, which fails this test along with text and other stray values, so
    // the alert is not held back.
    if (!PyLong_Check(sent_at.ptr()) && !PyFloat_Check(sent_at.ptr())) return false;
    // A time that is no finite number would hold the key for ever (or fail).
    double seconds = PyFloat_AsDouble(sent_at.ptr());
    // -1.0 is a valid result as well as the error mark, so the pending exception decides. An
    // integer too large for a double raises OverflowError and counts as no usable time.
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    if (!std::isfinite(seconds)) return false;
    nb::object elapsed = checked(PyNumber_Subtract(now().ptr(), nb::float_(seconds).ptr()));
    // Minutes to seconds: with 5 minutes the window is 300, so an alert sent 299 seconds ago is
    // held back and one sent 300 seconds ago is not.
    nb::object window = checked(PyNumber_Multiply(config.attr("dedupe_minutes").ptr(), nb::int_(60).ptr()));
    return compare(elapsed, window, Py_LT);
}

// Writes a temporary file and renames it over the target, so a reader finds either the old state
// or the new one. The fallback below gives up that guarantee.
void write_state(nb::handle path, nb::handle payload) {
    q::require_dict(payload, "payload");
    path.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    // The process id keeps two processes from writing the same temporary file: process 4711 uses
    // "notify_state.json.4711.tmp". It lies in the target's folder because a rename is atomic only
    // within one file system.
    nb::object name = concat(path.attr("name"), nb::str(("." + std::to_string(::getpid()) + ".tmp").c_str()));
    nb::object temp = path.attr("with_name")(name);
    // The whole text is made before the temporary file is created, so a payload that cannot be
    // turned into JSON leaves the old state as it was.
    std::string text = q::utf8(q::json_indented(payload));
    q::write_file_fresh(q::fspath(temp), text, q::kDefaultFileMode);
    try {
        global("os").attr("replace")(temp, path);
    } catch (nb::python_error& e) {
        // Where the rename is not permitted, the content is copied into the existing file instead.
        // Other errors are raised.
        if (!e.matches(PyExc_PermissionError)) throw;
        nb::object copy = temp.attr("read_text")(nb::arg("encoding") = "utf-8");
        path.attr("write_text")(copy, nb::arg("encoding") = "utf-8");
        try {
            temp.attr("unlink")(nb::arg("missing_ok") = true);
        } catch (nb::python_error& gone) {
            // The state is already written by now, so a temporary file that cannot be removed is
            // left behind without an error.
            if (!gone.matches(PyExc_OSError)) throw;
        }
    }
}

// Reads the stored times, sets this key and writes them all back, so the windows of other keys
// stay. If the old file was unreadable, the new one holds this key alone.
void mark_notified(nb::handle config, nb::handle key) {
    q::require_str(key, "key");
    nb::object path = config.attr("state_path");
    nb::dict state = read_state(path);
    state[key] = now();
    write_state(path, state);
}

// ---------------------------------------------------------------------------
// Sending

nb::object current_expires_at(nb::handle active_settings) {
    // No stored token means no expiry to show, and the decoder is not called.
    if (!q::truthy(active_settings.attr("authorization"))) return nb::none();
    try {
        nb::object claims = global("decode_jwt_payload")(active_settings.attr("authorization"));
        nb::object exp = claims.attr("get")("exp");
        // A claim that is absent or not an integer gives None, which the message shows as "-".
        if (!PyLong_Check(exp.ptr())) return nb::none();
        nb::object datetime = global("datetime");
        // The claim counts seconds since 1970. The explicit UTC zone keeps the text independent of
        // the host's zone and adds an offset: 0 gives "1970-01-01T00:00:00+00:00".
        return datetime.attr("fromtimestamp")(exp, nb::arg("tz") = global("timezone").attr("utc")).attr("isoformat")();
    } catch (nb::python_error& e) {
        // The expiry is one line of the alert, so a token that cannot be decoded must not stop the
        // message. Exceptions that is_ordinary does not accept pass through.
        if (!q::is_ordinary(e)) throw;
        return nb::none();
    }
}

nb::object wecom_text_payload(nb::handle config, nb::handle content) {
    q::require_str(content, "content");
    nb::dict text;
    text["content"] = content;
    nb::object mentioned = config.attr("mentioned_list");
    // The config holds tuples, and the message gets lists. An empty tuple leaves its key out
    // altogether.
    if (q::truthy(mentioned)) text["mentioned_list"] = checked(PySequence_List(mentioned.ptr()));
    nb::object mobiles = config.attr("mentioned_mobile_list");
    if (q::truthy(mobiles)) text["mentioned_mobile_list"] = checked(PySequence_List(mobiles.ptr()));
    nb::dict message;
    message["msgtype"] = "text";
    message["text"] = text;
    return message;
}

nb::object line(const char* label, nb::handle value) { return concat(nb::str(label), value); }

// Stands in for None and for empty text, so each line of the message keeps a visible value.
nb::object or_dash(nb::handle value) { return q::truthy(value) ? nb::borrow(value) : nb::object(nb::str("-")); }

nb::object build_text_payload(nb::handle config, nb::handle reason, nb::handle status_code, nb::handle business_code,
                              nb::handle expires_at, nb::handle job_id) {
    nb::object status = q::to_optional_int(status_code, "status_code");
    q::require_str(reason, "reason");
    q::require_optional_str(business_code, "business_code");
    q::require_optional_str(job_id, "job_id");
    q::require_optional_str(expires_at, "expires_at");
    nb::object quick = config.attr("quick_login_url");
    nb::list lines;
    lines.append(nb::str("西柚 token 失效/即将过期"));
    lines.append(line("原因：", reason));
    // Tested against None and not for truth, so a status of 0 is shown as "0".
    lines.append(line("HTTP 状态：", status.is_none() ? nb::object(nb::str("-")) : q::py_str(status)));
    lines.append(line("业务码：", or_dash(business_code)));
    lines.append(line("当前过期时间：", or_dash(expires_at)));
    lines.append(line("阻塞业务：", or_dash(job_id)));
    // The last line is either the configured login link or a fixed instruction to update the token
    // by hand.
    if (q::truthy(quick))
        lines.append(line("运营后台补登：", q::py_str(config.attr("quick_login_url"))));
    else
        lines.append(nb::str("处理方式：登录运营系统后台，人工更新西柚 token/cookie。"));
    return wecom_text_payload(config, nb::str("\n").attr("join")(lines));
}

// getattr(obj, name, fallback): only a missing attribute falls back.
nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(fallback);
}

// The common shape of an unsent result: "sent" is false and "reason" is a fixed word. Callers add
// further keys to the returned dict.
nb::dict failure(const char* reason) {
    nb::dict record;
    record["sent"] = false;
    record["reason"] = reason;
    return record;
}

nb::dict http_error(nb::handle status, nb::handle text) {
    nb::dict record = failure("http_error");
    record["status_code"] = status;
    // The slice [:500] keeps at most the first 500 characters of the answer, so a long error page
    // does not fill the result. Shorter text is kept whole.
    nb::object head = checked(PySlice_New(nullptr, nb::int_(500).ptr(), nullptr));
    record["response"] = checked(PyObject_GetItem(text.ptr(), head.ptr()));
    return record;
}

nb::object send_wecom(nb::handle config, nb::handle payload, nb::handle http_post) {
    // Checked outside the try block, so a payload of the wrong type raises instead of being
    // reported as "send_failed".
    q::require_dict(payload, "payload");
    try {
        bool injected = q::truthy(http_post);
        // A post function given by the caller is judged more loosely than httpx: a status below
        // 400 passes and a JSON body is not required.
        nb::object post = injected ? nb::borrow(http_post) : global("httpx").attr("post");
        nb::object answer = post(config.attr("webhook_url"), nb::arg("json") = payload,
                                 nb::arg("timeout") = global("_WEBHOOK_TIMEOUT"));
        nb::object status = attr_or(answer, "status_code", nb::int_(200));
        nb::object text = attr_or(answer, "text", nb::str(""));
        // A real post is delivered only on a 2xx answer with the robot's JSON
        // object: a redirect or a proxy's page never reached the group.
        bool refused = injected ? compare(status, nb::int_(400), Py_GE)
                                : compare(status, nb::int_(200), Py_LT) || compare(status, nb::int_(300), Py_GE);
        if (refused) return http_error(status, text);
        nb::object body;
        try {
            body = answer.attr("json")();
        } catch (nb::python_error& e) {
            // A body that is not JSON leaves "body" unset, and the checks below decide whether
            // that counts as a failure.
            if (!q::is_ordinary(e)) throw;
        }
        bool object = body.is_valid() && PyDict_Check(body.ptr());
        if (!injected && !object) return http_error(status, text);
        if (object) {
            nb::object errcode = get(body, "errcode");
            // The robot can report a failure inside a 200 answer. A missing, null or zero errcode
            // counts as 0, and text such as "0" is converted. Text that is no number raises and
            // ends as "send_failed".
            nb::object code = checked(PyNumber_Long(q::truthy(errcode) ? errcode.ptr() : nb::int_(0).ptr()));
            if (!compare(code, nb::int_(0), Py_EQ)) {
                nb::dict record = failure("wecom_error");
                // Reports the value as it was received, not the converted integer.
                record["errcode"] = get(body, "errcode");
                record["errmsg"] = get(body, "errmsg");
                return record;
            }
        }
    } catch (nb::python_error& e) {
        // Timeouts, refused connections and errors while reading the answer all become a result
        // with the error's text, so callers need not catch them.
        if (!q::is_ordinary(e)) throw;
        nb::dict record = failure("send_failed");
        record["error"] = q::py_str(e.value());
        return record;
    }
    nb::dict record;
    record["sent"] = true;
    return record;
}

nb::object notify_token_required(nb::handle reason, nb::handle status_code, nb::handle business_code,
                                 nb::handle job_id, nb::handle expires_at, nb::handle settings, nb::handle http_post,
                                 nb::handle force_value) {
    // The binding gives "reason" a marker as its default, so leaving it out is noticed here,
    // before anything is read or sent.
    q::require_given(reason, "notify_token_required", "reason");
    nb::object status = q::to_optional_int(status_code, "status_code");
    bool force = q::truthy(force_value);
    q::require_str(reason, "reason");
    q::require_optional_str(business_code, "business_code");
    q::require_optional_str(job_id, "job_id");
    q::require_optional_str(expires_at, "expires_at");

    // Loaded once, then used for both the config and the token's expiry, so the two come from the
    // same settings.
    nb::object active_settings = active(settings);
    nb::object config = load_local_notify_config(active_settings);
    // Without a webhook URL the call ends here, before the state file is read or the token
    // decoded.
    if (!q::truthy(config.attr("enabled"))) return failure("not_configured");
    nb::object key = key_for(reason, status, business_code);
    // A forced alert skips this check and, further down, the recording too. It neither waits for a
    // running window nor starts a new one.
    if (!force && is_deduped(config, key)) {
        nb::dict record = failure("deduped");
        record["dedupe_key"] = key;
        return record;
    }
    // An expiry given by the caller wins. Otherwise it is read from the stored token, and may
    // still be None.
    nb::object expiry = q::truthy(expires_at) ? nb::borrow(expires_at) : current_expires_at(active_settings);
    nb::object message = build_text_payload(config, reason, status, business_code, expiry, job_id);
    nb::object result = send_wecom(config, message, http_post);
    // A failed send returns before the key is recorded, so the next call tries again instead of
    // being held back.
    if (!q::truthy(result["sent"])) return result;
    if (!force) {
        // The group has the alert: a state folder that cannot be written
        // costs the window, not the report of a delivered message.
        try {
            mark_notified(config, key);
        } catch (nb::python_error& e) {
            if (!q::is_ordinary(e)) throw;
        }
    }
    nb::dict record;
    record["sent"] = true;
    // Returned for forced sends too, although nothing was recorded under the key for them.
    record["dedupe_key"] = key;
    return record;
}

}  // namespace

// Fills the module's dict with the libraries, host functions and constants that global() looks up
// by name, then builds the config class and binds the functions. A name removed here would fail
// only at its first use.
NB_MODULE(notify, m) {
    m.attr("json") = q::import("json");
    m.attr("os") = q::import("os");
    m.attr("time") = q::import("time");
    m.attr("httpx") = q::import("httpx");
    m.attr("yaml") = q::import("yaml");
    m.attr("dataclass") = q::import_attr("dataclasses", "dataclass");
    m.attr("datetime") = q::import_attr("datetime", "datetime");
    m.attr("timezone") = q::import_attr("datetime", "timezone");
    m.attr("Path") = q::import_attr("pathlib", "Path");
    m.attr("XiyouSettings") = q::import_attr("quarlo.xiyou.config", "XiyouSettings");
    m.attr("load_settings") = q::import_attr("quarlo.xiyou.config", "load_settings");
    m.attr("decode_jwt_payload") = q::import_attr("quarlo.xiyou.credentials", "decode_jwt_payload");

    // Used when the YAML gives no usable number. The record's own field default below is a
    // separate 5, which applies when the class is built without dedupe_minutes.
    m.attr("DEFAULT_DEDUPE_MINUTES") = 5;
    nb::object codes = checked(PySet_New(nullptr));
    for (const char* code : {"TokenInvalid", "TokenExpired", "TokenFreeTrialExpired"})
        if (PySet_Add(codes.ptr(), nb::str(code).ptr()) < 0) throw nb::python_error();
    m.attr("TOKEN_INVALID_CODES") = codes;
    // Seconds the webhook post may take.
    m.attr("_WEBHOOK_TIMEOUT") = 5.0;

    // Python's property makes "enabled" and "state_path" read as plain attributes. Without it,
    // config.attr("enabled") would be a function object and always true.
    nb::object property = q::import_attr("builtins", "property");
    q::Record(m, "XiyouNotifyConfig")
        .field("path", "Path")
        .field("webhook_url", "str | None", nb::none())
        .hidden()  // its key lets anyone post to the group
        .field("mentioned_list", "tuple[str, ...]", nb::tuple())
        .field("mentioned_mobile_list", "tuple[str, ...]", nb::tuple())
        .field("mention_all", "bool", nb::bool_(false))
        .field("quick_login_url", "str | None", nb::none())
        .field("dedupe_minutes", "int", nb::int_(5))
        .field("source", "str", nb::str("local"))
        .frozen()
        .doc("西柚补登通知配置。")
        .method("enabled", property(nb::cpp_function(&config_enabled, nb::arg("self"))))
        .method("state_path", property(nb::cpp_function(&config_state_path, nb::arg("self"))))
        .build();

    m.def("load_notify_config", &load_notify_config, q::arg("settings") = nb::none(), "读取西柚登录超期企微通知配置。");
    m.def("_load_local_notify_config", &load_local_notify_config, q::arg("active_settings"),
          "读取 ~/.config/quarlo/xiyou/notify.yaml。");
    // Everything is keyword-only, so arguments cannot be swapped by position. Apart from "reason",
    // each may be left out.
    m.def("notify_token_required", &notify_token_required, nb::kw_only(), q::arg("reason") = q::required(),
          q::arg("status_code") = nb::none(), q::arg("business_code") = nb::none(), q::arg("job_id") = nb::none(),
          q::arg("expires_at") = nb::none(), q::arg("settings") = nb::none(), q::arg("http_post") = nb::none(),
          q::arg("force") = false, "发送 token 失效/即将过期通知，带 5 分钟去重。");
    m.def("_send_wecom", &send_wecom, q::arg("config"), q::arg("payload"), nb::kw_only(),
          q::arg("http_post") = nb::none(), "发送企微机器人消息，并识别 HTTP 200 但 errcode 非 0 的失败。");
    m.def("is_token_invalid_signal", &is_token_invalid_signal, q::arg("status_code"), q::arg("business_code"),
          "判断响应是否属于西柚 token 失效信号。");
    m.def("_build_text_payload", &build_text_payload, nb::kw_only(), q::arg("config"), q::arg("reason"),
          q::arg("status_code"), q::arg("business_code"), q::arg("expires_at"), q::arg("job_id"));
    m.def("_wecom_text_payload", &wecom_text_payload, q::arg("config"), q::arg("content"));
    // Replacing one of these names in the module affects Python callers only, since the C++ code
    // does not look its own functions up there.
    m.def("_is_deduped", &is_deduped, q::arg("config"), q::arg("key"));
    m.def("_mark_notified", &mark_notified, q::arg("config"), q::arg("key"));
    m.def("_read_state", &read_state, q::arg("path"));
    m.def("_write_state", &write_state, q::arg("path"), q::arg("payload"));
    m.def("_read_yaml", &read_yaml, q::arg("path"));
    m.def("_dedupe_key", &dedupe_key, q::arg("reason"), q::arg("status_code"), q::arg("business_code"));
    m.def("_current_expires_at", &current_expires_at, q::arg("active_settings"));
    m.def("_string_tuple", &string_tuple, q::arg("value"));
    m.def("_optional_str", &optional_str, q::arg("value"));
    m.def("_positive_int", &positive_int, q::arg("value"), q::arg("default"));
}
