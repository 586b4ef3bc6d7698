#pragma once

// Detached threads for the connectors: a refused thread is reported, never thrown.

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace kestrel {

// Starts `body` on a detached thread; the system's refusal text when it could not.
template <typename F>
std::optional<std::string> spawn_detached(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace kestrel
