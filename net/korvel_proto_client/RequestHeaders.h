// The header fields a caller adds to every request: the Authorization value of its credentials and
// headers of its own, their checks, and how they are written into the request head.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net::proto {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// "Basic " and the base64 of "user:password" in UTF-8 (RFC 7617). Throws InvalidSettingException
// "Invalid auth: ..." for a user name with ':' or a control byte, or a password with a control
// byte; the message never shows either.
std::string basicAuthorization(std::string_view user, std::string_view password);

// "Bearer " and the token. Throws InvalidSettingException "Invalid token: ..." for an empty token
// or one with a blank or control byte; the message never shows the token.
std::string bearerAuthorization(std::string_view token);

// Throws InvalidSettingException naming the first refused header, never its value: a name that is
// no HTTP token, one the client sets itself (Host, Content-Length, Content-Type, Connection,
// Authorization: credentials go through auth or token), one given twice (case ignored), or a value
// with a control byte.
void checkHeaderFields(const HeaderFields& headers);

// Appends "Authorization: <authorization>\r\n" (unless it is empty), then each header's line.
void appendHeaderLines(std::string& head, std::string_view authorization, const HeaderFields& headers);

}  // namespace net::proto
