#pragma once

// Opening a DXtrade session the way a browser does: the start page for the
// CSRF token and first cookies, the JSON login, and the account switch.

#include "broker_error.h"
#include "dxtrade/http_session.h"

#include <expected>
#include <string>
#include <string_view>

namespace kestrel::dxtrade {

// The token of the page's `name="csrf"` tag; empty when the page has none.
std::string csrf_token_from_page(std::string_view page);

// The login body, {"password":..,"username":..}, compact, raw UTF-8.
std::string login_body(std::string_view username, std::string_view password);

// GET of the start page with the page headers; its cookies go into `cookies`.
std::expected<std::string, BrokerError> fetch_csrf_token(const HttpAgent& agent, std::string_view base_url,
                                                         CookieMap& cookies);

std::expected<void, BrokerError> login(const HttpAgent& agent, std::string_view base_url, std::string_view username,
                                       std::string_view password, CookieMap& cookies);

// A refusal by the server (status 400 or above) is an error, "Account switch
// refused: HTTP {status} {body}": orders must not go to an account the
// platform did not take. The caller holds the jar's lock.
std::expected<void, BrokerError> switch_account(const HttpAgent& agent, std::string_view base_url,
                                                std::string_view csrf_token, std::string_view account_id,
                                                CookieMap& cookies);

}  // namespace kestrel::dxtrade
