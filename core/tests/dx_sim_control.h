#pragma once

// Test helpers for the DXtrade tests: the simulator's control paths and
// standard-error lines without their timestamps.

#include "dxtrade/http_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

namespace kestrel::testing {

// Lines of standard error with their "[date time.ms] " stamps removed.
inline std::string strip_stamps(const std::string& text) {
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
    return std::regex_replace(text, stamp, "");
}

// One request to a control path of the simulator at `base`; its JSON answer
// (null when empty). A failure or a status of 300 or above fails the test.
inline nlohmann::json sim_control(const dxtrade::HttpAgent& agent, const std::string& base, const std::string& method,
                                  const std::string& path, const nlohmann::json& body = nullptr) {
    auto reply = agent.send(method, base + path, {{"Content-Type", "application/json"}},
                            body.is_null() ? "" : body.dump());
    EXPECT_TRUE(reply) << path;
    if (!reply) return nullptr;
    EXPECT_LT(reply->status, 300) << path << ": " << reply->body;
    return reply->body.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(reply->body, nullptr, false);
}

}  // namespace kestrel::testing
