// SPDX-License-Identifier: MIT
#include "support/http_text.h"

namespace orvtest {

std::string header_of(const std::string &head, const std::string &name, bool *present)
{
    // The leading CRLF keeps the request line from matching, and keeps a longer name such as
    // "X-Host" from matching "Host". The match is case-sensitive.
    std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (present != nullptr)
        *present = at != std::string::npos;
    if (at == std::string::npos)
        return "";
    at += key.size();
    // If no CRLF follows the value, find gives npos and substr takes the rest of the head.
    return head.substr(at, head.find("\r\n", at) - at);
}

std::string request_line(const std::string &head)
{
    return head.substr(0, head.find("\r\n"));
}

} // namespace orvtest
