#pragma once

// Browser sessions of the web platform. A session starts with the start page
// and is named by its JSESSIONID cookie; the value changes at login (so a
// value seen before login is worthless afterwards), and the DXT_SESSION
// cookie changes at login and at every account switch.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "web_http.h"

namespace kestrel::sim {

inline constexpr std::string_view kSessionCookie = "JSESSIONID";
inline constexpr std::string_view kStateCookie = "DXT_SESSION";

struct DxSession {
    int id = 0;
    std::string jsessionid;
    std::string dxt_session;
    std::string csrf;  // of the last start page this session loaded
    bool logged_in = false;
    std::string user;
    std::optional<std::string> account;  // the account requests are made for

    // What the stream is to push to this session.
    std::set<std::string> instruments;
    std::set<std::string> quotes;
    std::set<std::pair<std::string, std::string>> depth;  // symbol, model filter
    std::set<std::string> time_and_sales;
    std::vector<std::pair<long long, long long>> history_requests;  // from, to (ms)

    int open_streams = 0;  // a session with a stream open is never idle

    int streams_opened = 0;  // over the session's life
    std::chrono::steady_clock::time_point last_used;
};

class DxSessionStore {
public:
    // Sessions unused this long are forgotten, as a servlet container does.
    static constexpr std::chrono::minutes kIdleLimit{30};

    // A new anonymous session with fresh cookie values.
    DxSession create();
    // The live session named by the request's JSESSIONID cookie.
    std::optional<int> find(const WebRequest& request);
    std::optional<DxSession> get(int id) const;
    // Runs change on the session under the store's lock; false when it is gone.
    bool update(int id, const std::function<void(DxSession&)>& change);

    // New values for the cookies; the session's old JSESSIONID stops working
    // when both change.
    static void rotate(DxSession& session, bool jsessionid_too);
    // The Set-Cookie values announcing the session's cookies.
    static std::vector<std::string> set_cookies(const DxSession& session, bool jsessionid_too);

private:
    void forget_idle();  // needs mu_

    mutable std::mutex mu_;
    std::map<int, DxSession> sessions_;
    int next_id_ = 1;
};

}  // namespace kestrel::sim
