// The error codes an answer can carry and their messages, in one table.
// Codes 2 to 517 are the platform's own and take the platform's text
// (errorMessage in tarq_client); every other code not listed here is
// "Unknown error".
#pragma once
#include <string_view>

enum RpcError : int {
    RPC_PARSE_ERROR = -32700,
    RPC_INVALID_REQUEST = -32600,
    RPC_METHOD_NOT_FOUND = -32601,
    RPC_INVALID_PARAMS = -32602,
    RPC_INTERNAL_ERROR = -32603,
    RPC_NOT_IN_STATE = 10001,
    RPC_TOO_MANY_ITEMS = 10002,
    RPC_NOT_UPNP_ROUTER = 10100,
    RPC_UPNP_REQUEST_FAILED = 10101,
    RPC_DOWNLOAD_FAILED = 10120,
    RPC_IMAGE_SIGNATURE = 20001,
    RPC_IMAGE_CRC32 = 20002,
};

struct RpcErrorText {
    RpcError code;
    std::string_view message;
};

inline constexpr RpcErrorText RPC_ERRORS[] = {
    {RPC_PARSE_ERROR, "Invalid JSON was received"},
    {RPC_INVALID_REQUEST, "The JSON sent is not a valid Request object"},
    {RPC_METHOD_NOT_FOUND, "The method is not available"},
    {RPC_INVALID_PARAMS, "Invalid method parameter"},
    {RPC_INTERNAL_ERROR, "Internal JSON-RPC error"},
    {RPC_NOT_IN_STATE, "Cannot execute request because the device is not in an appropriate state"},
    {RPC_TOO_MANY_ITEMS, "Too many items in a list"},
    {RPC_NOT_UPNP_ROUTER, "The router is not a UPnP router"},
    {RPC_UPNP_REQUEST_FAILED, "The router could not perform the request"},
    {RPC_DOWNLOAD_FAILED, "Download failed"},
    {RPC_IMAGE_SIGNATURE, "Image Signature Error, please check the image file valid or not"},
    {RPC_IMAGE_CRC32, "Image CRC32 Error"},
};
