/*
 * Turns UTC instants into clock text for a named time zone, and date-time strings into UTC
 * instants. Both display functions get their zone from zone_named, which falls back to the default
 * zone and keeps its last answer per thread. Parsing asks no zone: it reads fixed character
 * positions and applies the offset written in the text.
 */
#include "views/clock.h"

#include <fmt/format.h>

#include <cctype>
#include <exception>

namespace kestrel {

namespace {

// locate_zone reports failure by throwing; null lets zone_named go on to its fallback.
const date::time_zone* locate(std::string_view name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// False when the range runs past the end, so parse_utc can probe a position without checking the
// length first.
bool digits(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return false;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// digits must have accepted the same range; the callers read at most four characters, so the value
// cannot overflow.
int number(std::string_view text, std::size_t pos, std::size_t count) {
    int n = 0;
    for (std::size_t i = pos; i < pos + count; ++i) n = n * 10 + (text[i] - '0');
    return n;
}

}  // namespace

const date::time_zone* zone_named(std::string_view name) {
    // Every print and order row asks: the last answer is kept.
    thread_local std::string last_name;
    thread_local const date::time_zone* last = nullptr;
    // A fallback is kept under the name asked for, so repeating an unknown name costs no second
    // failed lookup. A null is not kept and is looked up again.
    if (last && name == last_name) return last;
    const date::time_zone* zone = locate(name);
    if (!zone) zone = locate(kDefaultTimeZone);
    last_name = name;
    last = zone;
    return zone;
}

std::string clock_text(std::chrono::sys_seconds at, std::string_view zone) {
    if (const date::time_zone* z = zone_named(zone)) {
        try {
            return date::format("%H:%M:%S", z->to_local(at));
        } catch (const std::exception&) {
        }
    }
    return date::format("%H:%M:%S", at);
}

std::string zone_label(std::string_view zone) {
    const date::time_zone* z = zone_named(zone);
    if (!z) return "UTC";
    if (z->name() == kDefaultTimeZone) return "ET";
    try {
        // Uses the rules in force now, so the label changes with daylight saving time.
        return z->get_info(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())).abbrev;
    } catch (const std::exception&) {
        return std::string(z->name());
    }
}

std::optional<std::chrono::sys_seconds> parse_utc(std::string_view t) {
    using namespace std::chrono;
    // The length test comes before the first plain index, t[4], so none of them runs past the end.
    if (!digits(t, 0, 4) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2) ||
        (t[10] != 'T' && t[10] != ' ') || !digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' ||
        !digits(t, 17, 2))
        return std::nullopt;
    const year_month_day day{year{number(t, 0, 4)}, month{static_cast<unsigned>(number(t, 5, 2))},
                             std::chrono::day{static_cast<unsigned>(number(t, 8, 2))}};
    const int h = number(t, 11, 2), m = number(t, 14, 2), s = number(t, 17, 2);
    // Second 60 is let through for leap seconds: 23:59:60 becomes 00:00:00 of the next day.
    if (!day.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
    std::size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        // A dot needs at least one digit after it; the fraction is then skipped, not rounded.
        if (!digits(t, pos, 1)) return std::nullopt;
        while (digits(t, pos, 1)) ++pos;
    }
    sys_seconds at = sys_days{day} + hours{h} + minutes{m} + seconds{s};
    if (pos == t.size()) return at;
    if (t[pos] == 'Z' && pos + 1 == t.size()) return at;
    if ((t[pos] == '+' || t[pos] == '-') && pos + 6 == t.size() && digits(t, pos + 1, 2) && t[pos + 3] == ':' &&
        digits(t, pos + 4, 2)) {
        const minutes offset = hours{number(t, pos + 1, 2)} + minutes{number(t, pos + 4, 2)};
        // Local time is ahead of UTC by a positive offset, so 15:30:00+01:00 gives 14:30:00 UTC.
        return t[pos] == '+' ? at - offset : at + offset;
    }
    return std::nullopt;
}

std::string iso_utc_text(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // The millisecond precision makes %T print exactly three decimals, which keeps the texts equal
    // in width and sortable.
    return date::format("%FT%TZ", floor<milliseconds>(at));
}

}  // namespace kestrel
