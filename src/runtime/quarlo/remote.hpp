// What the clients of the vorn backend share: the remote error family, the
// pieces of the response envelope rules and the request authentication.
#pragma once

#include "quarlo/runtime.hpp"

#include <initializer_list>

namespace quarlo::remote {

// Names, doc texts and code prefix of one backend client's remote error
// family.
struct FamilySpec {
    const char* prefix;  // "FILE_UPLOAD": codes are prefix + "_ERROR", ...
    const char* base_name;
    const char* base_doc;
    const char* http_name;
    const char* http_doc;
    const char* business_name;
    const char* business_doc;
    const char* bad_json_name;
    const char* bad_json_doc;
};

// Binds at load what every backend client takes from the host and the HTTP
// client package: AuthClient, get_mcp_request_headers, RemoteError and
// httpx. A missing one fails the load. Returns RemoteError.
nb::object bind_client_names(nb::handle module);

// Makes the family on `module`: its base class under `remote_error` (the
// host's RemoteError) and the HTTP, business and bad-JSON classes under it.
// HTTP class: (status_code, message), status_code kept as an int;
// business class: (business_code, message), the code kept as received.
void make_family(nb::handle module, nb::handle remote_error, const FamilySpec& spec);

// Texts of the envelope rules.
inline constexpr const char* kUndecodable = "远端返回了无法解析的 JSON";
inline constexpr const char* kNotAnObject = "远端返回结构不是 JSON 对象";
inline constexpr const char* kBusinessFailed = "远端业务执行失败";

// The first value under `keys` that is a text and not blank once
// stripped, stripped; None when there is none.
nb::object first_text(nb::handle mapping, std::initializer_list<const char*> keys);

// response.json(); any ordinary decoding error becomes
// `bad_json_cls("远端返回了无法解析的 JSON")` caused by it.
nb::object decode_body(nb::handle response, nb::handle bad_json_cls);

// status >= 400, compared as Python compares.
bool is_error_status(nb::handle status);

// http_cls(status, text), text falling back to "远端请求失败，HTTP <status>".
[[noreturn]] void raise_http_error(nb::handle http_cls, nb::handle status, nb::handle text);

// business_cls(code, text), text falling back to "远端业务执行失败".
[[noreturn]] void raise_business_error(nb::handle business_cls, nb::handle code, nb::handle text);

// True when the envelope's code means success: absent or None, or equal
// (by Python ==) to one of `accepted`.
bool is_success_code(nb::handle code, std::initializer_list<nb::handle> accepted);

// True when `headers` (exactly a dict) holds a non-empty X-MCP-API-Key,
// its name in any letter case.
bool has_mcp_api_key(nb::handle headers);
// That header's value (the first non-empty one), or None.
nb::object mcp_api_key(nb::handle headers);

// The backend request authentication of a client `self` (its attributes
// session_id, jwt and auth_client); `module` supplies the names a host or
// test may replace: get_mcp_request_headers and _has_mcp_api_key.
// Returns the tuple (headers, cookies).
nb::object get_auth(nb::handle module, nb::handle self, nb::handle alias);

// The headers to hand to the HTTP client: `headers` without the
// connection and message-framing headers that the HTTP client must set
// itself for the request it sends (Host, Content-Length, ...), which an
// inbound request's headers merged in would otherwise carry along.
nb::object outgoing_headers(nb::handle headers);

}  // namespace quarlo::remote
