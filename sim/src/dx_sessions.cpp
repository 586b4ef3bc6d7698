/*
 * Keeps browser sessions in a map guarded by one mutex, keyed by a number that stays the same
 * while the cookie values change. A request is resolved to that number by find; callers then read
 * a copy through get or change the stored session through update. Idle sessions are swept only
 * when create or find runs, so no timer is involved.
 */
#include "dx_sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace kestrel::sim {

namespace {

// Servlet containers write their session ids in upper-case hex.
std::string new_jsessionid() {
    std::string id = random_hex(16);
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

}  // namespace

// An open stream keeps a session whatever its last use. Without one, a session last used 31
// minutes ago goes, while one at exactly 30 stays.
void DxSessionStore::forget_idle() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(sessions_, [&](const auto& entry) {
        return entry.second.open_streams == 0 && now - entry.second.last_used > kIdleLimit;
    });
}

DxSession DxSessionStore::create() {
    std::lock_guard lock(mu_);
    forget_idle();
    DxSession s;
    s.id = next_id_++;
    rotate(s, true);
    s.last_used = std::chrono::steady_clock::now();
    sessions_[s.id] = s;
    // The caller gets a copy; later changes reach the stored session only through update.
    return s;
}

std::optional<int> DxSessionStore::find(const WebRequest& request) {
    std::string key;
    for (const auto& [name, value] : request.cookies())
        if (name == kSessionCookie) key = value;  // the last one wins, as in a servlet container
    if (key.empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    // Sweeping before the search keeps an expired cookie from reviving its own session.
    forget_idle();
    // The cookie value is not the map key because rotate may replace it, hence the linear search.
    for (auto& [id, s] : sessions_) {
        if (s.jsessionid != key) continue;
        s.last_used = std::chrono::steady_clock::now();
        return id;
    }
    return std::nullopt;
}

std::optional<DxSession> DxSessionStore::get(int id) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

bool DxSessionStore::update(int id, const std::function<void(DxSession&)>& change) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    // Runs with mu_ held, and the mutex is not recursive, so change must not call back into the
    // store.
    change(it->second);
    return true;
}

// Takes no lock itself; for a stored session, call it from inside update.
void DxSessionStore::rotate(DxSession& session, bool jsessionid_too) {
    if (jsessionid_too) session.jsessionid = new_jsessionid();
    session.dxt_session = random_hex(24);
}

std::vector<std::string> DxSessionStore::set_cookies(const DxSession& session, bool jsessionid_too) {
    std::vector<std::string> out;
    if (jsessionid_too) out.push_back(fmt::format("{}={}; Path=/; HttpOnly", kSessionCookie, session.jsessionid));
    out.push_back(fmt::format("{}={}; Path=/; SameSite=Lax", kStateCookie, session.dxt_session));
    return out;
}

}  // namespace kestrel::sim
