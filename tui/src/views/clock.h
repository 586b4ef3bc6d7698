#pragma once

// One time zone for every time the program shows: the orders table, the
// market panel's prints and the report.

#include <date/tz.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

inline constexpr std::string_view kDefaultTimeZone = "America/New_York";

// The zone of that name, else New York; null without time-zone data.
const date::time_zone* zone_named(std::string_view name);

// HH:MM:SS in `zone`; UTC without time-zone data.
std::string clock_text(std::chrono::sys_seconds at, std::string_view zone);

// "ET" for New York, else the zone's abbreviation now ("CET", "JST").
std::string zone_label(std::string_view zone);

// An ISO 8601 date-time ("2027-01-04T14:30:00.000Z", "...+01:00"; no offset
// is UTC) as a point in time; nothing when it is not one.
std::optional<std::chrono::sys_seconds> parse_utc(std::string_view text);

// "2027-01-04T14:30:00.000Z": sorts with the brokers' own times.
std::string iso_utc_text(std::chrono::system_clock::time_point at);

}  // namespace kestrel
