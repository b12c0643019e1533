// Requests and the exact replies the service owes them, shared by the runners in process and
// the runners against the complete program through a client process.
#pragma once

namespace tovi::service::testing {

struct RequestCase {
  const char* request;
  const char* reply;
};

inline constexpr char kInUseReply[] =
    R"({"code":"VPN_IN_USE","message":"The VPN is already controlled by another app window","ok":false})";

// Answered alike on any network layer while no VPN runs and nobody owns it; the tunnel state
// and the counters depend on the network and are each runner's own.
inline constexpr RequestCase kQueriesWithoutAnOwner[] = {
    {R"({"method":"isRunning"})", R"({"ok":true,"result":false})"},
    {R"({"method":"status"})", R"({"ok":true,"result":false})"},
    {R"({"method":"getLastNativeResponse"})", R"({"ok":true,"result":""})"},
    {R"({"method":"getXrayLastError"})", R"({"ok":true,"result":""})"},
    {R"({"method":"getXrayVersion"})",
     R"x({"ok":true,"result":"Bundled Xray (Windows service)"})x"},
    {R"({"method":"stop"})", R"({"ok":true,"result":true})"},
    {R"({"method":"setAppRules"})", R"({"ok":true,"result":true})"},
    {R"({"method":"IsRunning"})",
     R"({"code":"METHOD_UNAVAILABLE","message":"Unsupported Windows VPN operation","ok":false})"},
    {R"({"method":"runHelper","args":{"action":"status"}})",
     R"({"ok":true,"result":{"exitCode":0,"message":"Windows network operation completed","ok":true,"timedOut":false}})"},
    {R"({"method":"runHelper","args":{"action":"restart"}})",
     R"({"ok":true,"result":{"exitCode":-2,"message":"Invalid route operation","ok":false,"timedOut":false}})"},
    {R"({"method":"runHelper","args":{"serverHost":"h","timeoutMs":"20000"}})",
     R"({"ok":true,"result":{"exitCode":3,"message":"VPN engine is not running","ok":false,"timedOut":false}})"},
};

// Refused with kInUseReply to any process but the owner while the VPN is owned.
inline constexpr const char* kGatedRequests[] = {
    R"({"method":"start"})",       R"({"method":"stop"})",
    R"({"method":"runHelper"})",   R"({"method":"logConnectionProbe"})",
    R"({"method":"setAppRules"})", R"({"method":"noSuchMethod"})",
};

// Requests that raise in parsing or dispatch: the session is stopped and this is the answer.
inline constexpr RequestCase kRaisingRequests[] = {
    {"not json",
     R"({"code":"NATIVE_FAILURE","message":"[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'","ok":false})"},
    {R"({"args":{}})",
     R"({"code":"NATIVE_FAILURE","message":"[json.exception.out_of_range.403] key 'method' not found","ok":false})"},
    {R"({"method":7})",
     R"({"code":"NATIVE_FAILURE","message":"[json.exception.type_error.302] type must be string, but is number","ok":false})"},
    // The parse error quotes the request's bytes; the reply still is valid UTF-8.
    {"\xFF\xFE",
     "{\"code\":\"NATIVE_FAILURE\",\"message\":\"[json.exception.parse_error.101] parse error at "
     "line 1, column 1: syntax error while parsing value - invalid literal; last read: "
     "'\xEF\xBF\xBD'\",\"ok\":false}"},
};

}  // namespace tovi::service::testing
