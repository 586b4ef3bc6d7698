#include "model_json.h"

#include "debug_form.h"

#include <array>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace kestrel {

namespace dom = simdjson::dom;

namespace {

std::string_view type_name(dom::element v) {
    switch (v.type()) {
        case dom::element_type::ARRAY: return "array";
        case dom::element_type::OBJECT: return "object";
        case dom::element_type::INT64:
        case dom::element_type::UINT64: return "integer";
        case dom::element_type::DOUBLE: return "floating point";
        case dom::element_type::STRING: return "string";
        case dom::element_type::BOOL: return "boolean";
        case dom::element_type::NULL_VALUE: return "null";
    }
    return "value";
}

template <typename Word>
Word load(const char* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

template <typename Word>
void store(char* p, Word w) {
    std::memcpy(p, &w, sizeof w);
}

// Copies `n` bytes; up to 32 with overlapping word moves rather than a call
// to memcpy, which costs more than the copy for the short texts of a record.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) {
    if (n > 16 && n <= 32) {
        const auto a = load<std::uint64_t>(from);
        const auto b = load<std::uint64_t>(from + 8);
        const auto c = load<std::uint64_t>(from + n - 16);
        const auto d = load<std::uint64_t>(from + n - 8);
        store(to, a);
        store(to + 8, b);
        store(to + n - 16, c);
        store(to + n - 8, d);
    } else if (n >= 8 && n <= 16) {
        const auto head = load<std::uint64_t>(from);
        const auto tail = load<std::uint64_t>(from + n - 8);
        store(to, head);
        store(to + n - 8, tail);
    } else if (n >= 4 && n < 8) {
        const auto head = load<std::uint32_t>(from);
        const auto tail = load<std::uint32_t>(from + n - 4);
        store(to, head);
        store(to + n - 4, tail);
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}

[[gnu::always_inline]] inline void set_text(std::optional<std::string>& out, std::string_view s) {
    std::string& text = out.emplace();
    // GCC 12's library hands the callback the grown capacity, not the size
    // asked for (30 for 16 to 29 characters): the size is taken from `s`.
    text.resize_and_overwrite(s.size(), [s](char* p, std::size_t) {
        copy_bytes(p, s.data(), s.size());
        return s.size();
    });
}

// A field reader gets a non-null value. On a value it cannot take it puts
// what it expected into `error` and returns false; the error paths stay out of
// line so that the readers themselves inline into each field's entry.
[[gnu::noinline]] bool fail(std::string& error, std::string message) {
    error = std::move(message);
    return false;
}

[[gnu::noinline]] bool expected_type(dom::element v, std::string_view what, std::string& error) {
    return fail(error, fmt::format("invalid type: {}, expected {}", type_name(v), what));
}

// simdjson's accessors are often left out of line, and their results then
// make a round trip through the stack that stalls every read. These take the
// accessor in (flattened) and hand the value back in registers.
[[gnu::flatten]] inline std::int64_t int64_of(dom::element v) { return v.get_int64().value_unsafe(); }

// Any JSON number; integers convert exactly as a cast does.
[[gnu::flatten]] inline double number_value(dom::element v) { return v.get_double().value_unsafe(); }

// The text of a string, or nothing (a null data pointer) for any other value.
[[gnu::flatten]] inline std::string_view string_of(dom::element v) {
    std::string_view s;
    if (v.get_string().get(s)) return std::string_view(nullptr, 0);
    return s;
}

[[gnu::always_inline]] inline bool is_number(dom::element v) {
    auto t = v.type();
    return t == dom::element_type::INT64 || t == dom::element_type::UINT64 || t == dom::element_type::DOUBLE;
}

[[gnu::always_inline]] inline bool read_text(dom::element v, std::optional<std::string>& out,
                                             std::string& error) {
    const std::string_view s = string_of(v);
    if (s.data() == nullptr) return expected_type(v, "a string", error);
    set_text(out, s);
    return true;
}

// Readers of rarer or nested values stay out of line (noinline): each field's
// entry is flattened, and inlining these would only bloat it.

// The digits go straight into the field: copied from a buffer, the word loads
// of the copy would stall on the byte stores that wrote the digits.
void set_decimal(std::optional<std::string>& out, std::int64_t n) {
    std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::size_t length = n < 0 ? 2 : 1;
    for (; magnitude >= 10; magnitude /= 10) ++length;
    out.emplace().resize_and_overwrite(length, [n, length](char* p, std::size_t) {
        std::to_chars(p, p + length, n);
        return length;
    });
}

// Ids the platform sends as strings or numbers alike. Strings and integers,
// nearly all of them, go straight into the field rather than through a
// temporary string.
[[gnu::noinline]] bool read_text_any(dom::element v, std::optional<std::string>& out, std::string&) {
    switch (v.type()) {
        case dom::element_type::STRING: set_text(out, v.get_string().value_unsafe()); break;
        case dom::element_type::INT64: set_decimal(out, int64_of(v)); break;
        default: out = json_to_text(v);
    }
    return true;
}

[[gnu::noinline]] bool out_of_range(dom::element v, std::string& error) {
    return fail(error, fmt::format("integer {} out of range", v.get_uint64().value_unsafe()));
}

[[gnu::always_inline]] inline bool read_int64(dom::element v, std::optional<std::int64_t>& out,
                                              std::string& error) {
    const auto type = v.type();
    if (type != dom::element_type::INT64) {
        return type == dom::element_type::UINT64 ? out_of_range(v, error) : expected_type(v, "an integer", error);
    }
    out = int64_of(v);
    return true;
}

[[gnu::noinline]] bool read_int32(dom::element v, std::optional<std::int32_t>& out, std::string& error) {
    std::optional<std::int64_t> wide;
    if (!read_int64(v, wide, error)) return false;
    if (*wide < std::numeric_limits<std::int32_t>::min() ||
        *wide > std::numeric_limits<std::int32_t>::max()) {
        return fail(error, fmt::format("integer {} out of range for i32", *wide));
    }
    out = static_cast<std::int32_t>(*wide);
    return true;
}

[[gnu::always_inline]] inline bool read_bool(dom::element v, std::optional<bool>& out, std::string& error) {
    bool b;
    if (v.get_bool().get(b)) return expected_type(v, "a boolean", error);
    out = b;
    return true;
}

[[gnu::always_inline]] inline bool read_float(dom::element v, std::optional<double>& out, std::string& error) {
    if (!is_number(v)) return expected_type(v, "a number", error);
    out = number_value(v);
    return true;
}

// Order figures arrive as numbers or, now and then, as something else; only a
// number counts and anything else leaves the field absent.
[[gnu::always_inline]] inline bool read_float_lenient(dom::element v, std::optional<double>& out,
                                                      std::string&) {
    if (is_number(v)) out = number_value(v);
    return true;
}

// Compact JSON text gathered in a stack buffer, so the many small pieces of
// a value cost no library calls; only a value larger than the buffer spills.
class CompactWriter {
public:
    [[gnu::always_inline]] void put(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
    }
    [[gnu::always_inline]] void put(std::string_view s) {
        if (s.size() > sizeof buffer_ - used_) {
            flush();
            if (s.size() > sizeof buffer_) {
                spill_.append(s);
                return;
            }
        }
        copy_bytes(buffer_ + used_, s.data(), s.size());
        used_ += s.size();
    }
    std::string take() {
        if (spill_.empty()) return std::string(buffer_, used_);
        flush();
        return std::move(spill_);
    }

private:
    void flush() {
        spill_.append(buffer_, used_);
        used_ = 0;
    }
    char buffer_[512];
    std::size_t used_ = 0;
    std::string spill_;
};

// JSON text as simdjson::minify writes it: strings escaped the same way,
// numbers in the same digits.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any byte of the word needs escaping: a control character, '"' or
// '\\', tested on all bytes at once (Word is 32 or 64 bits).
template <typename Word>
bool word_needs_escape(Word w) {
    constexpr Word ones = static_cast<Word>(0x0101010101010101ULL);
    constexpr Word highs = static_cast<Word>(0x8080808080808080ULL);
    auto has_zero_byte = [](Word v) { return (v - ones) & ~v & highs; };
    const Word below_space = (w - ones * 0x20) & ~w & highs;
    return (has_zero_byte(w ^ (ones * '"')) | has_zero_byte(w ^ (ones * '\\')) | below_space) != 0;
}

// The size when no byte needs escaping; otherwise a position at or before the
// first one, from which a byte-by-byte scan finds it.
std::size_t escape_scan_start(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n >= 8) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            if (word_needs_escape(load<std::uint64_t>(p + i))) return i;
        }
        return word_needs_escape(load<std::uint64_t>(p + n - 8)) ? n - 8 : n;
    }
    if (n >= 4) {
        const bool any = word_needs_escape(load<std::uint32_t>(p)) || word_needs_escape(load<std::uint32_t>(p + n - 4));
        return any ? 0 : n;
    }
    return 0;
}

void write_string(CompactWriter& out, std::string_view s) {
    out.put('"');
    const std::size_t start = escape_scan_start(s);
    if (start == s.size()) {
        out.put(s);
        out.put('"');
        return;
    }
    std::size_t plain = 0;
    for (std::size_t i = start; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!needs_escape(c)) continue;
        out.put(s.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case '\b': out.put("\\b"); break;
            case '\t': out.put("\\t"); break;
            case '\n': out.put("\\n"); break;
            case '\f': out.put("\\f"); break;
            case '\r': out.put("\\r"); break;
            default: out.put(fmt::format("\\u{:04x}", c));
        }
    }
    out.put(s.substr(plain));
    out.put('"');
}

// simdjson's own shortest form of a floating-point number.
[[gnu::noinline]] std::string minified(dom::element v) { return simdjson::minify(v); }

template <typename Int>
void write_integer(CompactWriter& out, Int n) {
    char digits[64];  // 20 would do; the rest quiets a false -Warray-bounds on copy_bytes
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

[[gnu::flatten]] void write_json(CompactWriter& out, dom::element v) {
    switch (v.type()) {
        case dom::element_type::ARRAY: {
            out.put('[');
            bool first = true;
            for (dom::element item : dom::array(v.get_array().value_unsafe())) {
                if (!first) out.put(',');
                first = false;
                write_json(out, item);
            }
            out.put(']');
            return;
        }
        case dom::element_type::OBJECT: {
            out.put('{');
            bool first = true;
            for (auto field : dom::object(v.get_object().value_unsafe())) {
                if (!first) out.put(',');
                first = false;
                write_string(out, field.key);
                out.put(':');
                write_json(out, field.value);
            }
            out.put('}');
            return;
        }
        case dom::element_type::INT64: write_integer(out, int64_of(v)); return;
        case dom::element_type::UINT64: write_integer(out, v.get_uint64().value_unsafe()); return;
        case dom::element_type::DOUBLE: out.put(minified(v)); return;
        case dom::element_type::STRING: write_string(out, v.get_string().value_unsafe()); return;
        case dom::element_type::BOOL: out.put(v.get_bool().value_unsafe() ? "true" : "false"); return;
        case dom::element_type::NULL_VALUE: out.put("null"); return;
    }
}

[[gnu::noinline]] bool read_raw(dom::element v, std::optional<RawJson>& out, std::string&) {
    CompactWriter writer;
    write_json(writer, v);
    out.emplace(RawJson{writer.take()});
    return true;
}

std::expected<void, BrokerError> decode_legs_into(dom::element json, std::vector<OrderLeg>& out);

[[gnu::noinline]] bool read_legs(dom::element v, std::optional<std::vector<OrderLeg>>& out,
                                 std::string& error) {
    if (auto r = decode_legs_into(v, out.emplace()); !r) return fail(error, std::move(r.error().message));
    return true;
}

[[gnu::noinline]] bool read_position_key(dom::element v, std::optional<PositionKey>& out,
                                         std::string& error) {
    auto key = decode_position_key(v);
    if (!key) return fail(error, std::move(key.error().message));
    out = std::move(*key);
    return true;
}

[[gnu::noinline]] bool read_text_map(dom::element v, std::optional<std::map<std::string, std::string>>& out,
                                     std::string& error) {
    dom::object obj;
    if (v.get_object().get(obj)) return expected_type(v, "a map", error);
    std::map<std::string, std::string> map;
    for (auto field : obj) {
        std::string_view s;
        if (field.value.get_string().get(s)) return expected_type(field.value, "a string", error);
        map.insert_or_assign(std::string(field.key), std::string(s));
    }
    out = std::move(map);
    return true;
}

template <typename T>
struct JsonField {
    std::string_view key;
    bool (*read)(dom::element, T&, std::string& error);
};

template <typename M>
struct member_of;
template <typename C, typename F>
struct member_of<F C::*> {
    using record = C;
};

// Each field's entry, flattened so that its reader and simdjson's accessors
// are inlined into it.
template <auto Member, auto Read>
[[gnu::flatten]] bool assign(dom::element v, typename member_of<decltype(Member)>::record& rec,
                             std::string& error) {
    return Read(v, rec.*Member, error);
}

// Key equality in a few word compares: keys are short, and a call to memcmp
// per key costs more than the comparison itself.
inline bool same_key(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (load<std::uint64_t>(x + i) != load<std::uint64_t>(y + i)) return false;
        }
        return load<std::uint64_t>(x + n - 8) == load<std::uint64_t>(y + n - 8);
    }
    if (n >= 4) {
        return load<std::uint32_t>(x) == load<std::uint32_t>(y) &&
               load<std::uint32_t>(x + n - 4) == load<std::uint32_t>(y + n - 4);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return false;
    }
    return true;
}

// A record's fields with a lookup built at compile time: an open-addressed
// hash of each key's length and first and last characters, so a key costs one
// comparison rather than one per field.
template <typename T, std::size_t N>
struct FieldTable {
    static constexpr std::size_t kSlots = 128;
    static_assert(N <= 64 && N < kSlots / 2, "seen-key mask holds 64 fields");

    std::array<JsonField<T>, N> fields;
    std::array<std::uint8_t, kSlots> slots{};  // 1 + the index of the field there; 0 is empty

    static constexpr std::size_t hash(std::string_view key) {
        if (key.empty()) return 0;
        return (key.size() * 31 + static_cast<unsigned char>(key.front()) * 7 +
                static_cast<unsigned char>(key.back())) %
               kSlots;
    }

    constexpr explicit FieldTable(const std::array<JsonField<T>, N>& f) : fields(f) {
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t h = hash(fields[i].key);
            while (slots[h] != 0) h = (h + 1) % kSlots;
            slots[h] = static_cast<std::uint8_t>(i + 1);
        }
    }

    // The index of the field named `key`, or N for a key of no field.
    std::size_t find(std::string_view key) const {
        for (std::size_t h = hash(key);; h = (h + 1) % kSlots) {
            const std::size_t slot = slots[h];
            if (slot == 0) return N;
            if (same_key(fields[slot - 1].key, key)) return slot - 1;
        }
    }
};

[[gnu::noinline]] BrokerError not_a_struct(dom::element json, std::string_view record_name) {
    return BrokerError::json(fmt::format("invalid type: {}, expected struct {}", type_name(json), record_name));
}

[[gnu::noinline]] BrokerError duplicate_field(std::string_view key) {
    return BrokerError::json(fmt::format("duplicate field `{}`", key));
}

[[gnu::noinline]] BrokerError field_error(const std::string& error, std::string_view key,
                                          std::string_view record_name) {
    return BrokerError::json(fmt::format("{} at `{}` of {}", error, key, record_name));
}

template <typename Table>
struct table_of;
template <typename T, std::size_t N>
struct table_of<FieldTable<T, N>> {
    using record = T;
    static constexpr std::size_t size = N;
};
template <const auto& Table>
using record_t = typename table_of<std::remove_cvref_t<decltype(Table)>>::record;

// Calls the reader of field `i` as a switch over the table's fields, so that
// each reader is a direct call the compiler can inline, not a call through a
// pointer per field.
template <const auto& Table, std::size_t... I>
bool read_field(std::size_t i, dom::element v, record_t<Table>& out, std::string& error,
                std::index_sequence<I...>) {
    bool ok = true;
    (void)((i == I && ((ok = Table.fields[I].read(v, out, error)), true)) || ...);
    return ok;
}

// Decodes into `out`, which starts as a fresh record. Flattened, so that the
// DOM's iteration steps and the readers are inlined rather than called per field.
template <const auto& table>
[[gnu::flatten]] std::expected<void, BrokerError> decode_fields(dom::element json, record_t<table>& out,
                                                                std::string_view record_name) {
    constexpr std::size_t N = table_of<std::remove_cvref_t<decltype(table)>>::size;
    dom::object obj;
    if (json.get_object().get(obj)) return std::unexpected(not_a_struct(json, record_name));
    // Records of one kind nearly always list their keys in the same order: the
    // field found at each position last time is tried first, the hash only when
    // it is not the one. One guess list per thread, as decoders run on several.
    thread_local std::array<std::uint8_t, 64> guess{};  // 1 + field index; 0 is none
    std::size_t position = 0;
    std::uint64_t seen = 0;
    std::string error;
    for (auto field : obj) {
        std::size_t i = N;
        if (position < guess.size()) {
            const std::size_t g = guess[position];
            if (g != 0 && same_key(table.fields[g - 1].key, field.key)) {
                i = g - 1;
            } else {
                i = table.find(field.key);
                guess[position] = static_cast<std::uint8_t>(i == N ? 0 : i + 1);
            }
        } else {
            i = table.find(field.key);
        }
        ++position;
        if (i == N) continue;
        if (seen & (std::uint64_t{1} << i)) return std::unexpected(duplicate_field(field.key));
        seen |= std::uint64_t{1} << i;
        if (!field.value.is_null() &&
            !read_field<table>(i, field.value, out, error, std::make_index_sequence<N>())) {
            return std::unexpected(field_error(error, field.key, record_name));
        }
    }
    return {};
}

template <const auto& table>
Decoded<record_t<table>> decode_object(dom::element json, std::string_view record_name) {
    Decoded<record_t<table>> out(std::in_place);
    if (auto r = decode_fields<table>(json, *out, record_name); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// A record appended with every field absent, each optional built from nullopt:
// emplace_back() would value-initialise it, zeroing the whole record first.
template <typename T, std::size_t... I>
T& emplace_absent(std::vector<T>& out, std::index_sequence<I...>) {
    return out.emplace_back(((void)I, std::nullopt)...);
}

// As decode_list reads a list, with each record decoded in its place.
template <const auto& table>
std::expected<void, BrokerError> decode_list_into(dom::element json, std::vector<record_t<table>>& out,
                                                  std::string_view record_name) {
    dom::array array;
    if (json.get_array().get(array)) {
        return std::unexpected(BrokerError::json("invalid type: expected a sequence"));
    }
    out.reserve(leading_objects(array));
    for (dom::element item : array) {
        constexpr std::size_t N = table_of<std::remove_cvref_t<decltype(table)>>::size;
        auto& record = emplace_absent(out, std::make_index_sequence<N>());
        if (auto r = decode_fields<table>(item, record, record_name); !r) return r;
    }
    return {};
}

template <const auto& table>
Decoded<std::vector<record_t<table>>> decode_object_list(dom::element json, std::string_view record_name) {
    Decoded<std::vector<record_t<table>>> out(std::in_place);
    if (auto r = decode_list_into<table>(json, *out, record_name); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return out;
}

constexpr FieldTable<OrderLeg, 8> kOrderLegFields{std::array<JsonField<OrderLeg>, 8>{{
    {"instrument", assign<&OrderLeg::instrument, read_text>},
    {"positionEffect", assign<&OrderLeg::position_effect, read_text>},
    {"price", assign<&OrderLeg::price, read_float_lenient>},
    {"legRatio", assign<&OrderLeg::leg_ratio, read_float_lenient>},
    {"quantity", assign<&OrderLeg::quantity, read_float_lenient>},
    {"filledQuantity", assign<&OrderLeg::filled_quantity, read_float_lenient>},
    {"remainingQuantity", assign<&OrderLeg::remaining_quantity, read_float_lenient>},
    {"averagePrice", assign<&OrderLeg::average_price, read_float_lenient>},
}}};

constexpr FieldTable<Order, 30> kOrderFields{std::array<JsonField<Order>, 30>{{
    {"account", assign<&Order::account, read_text>},
    {"orderId", assign<&Order::order_id, read_text_any>},
    {"orderCode", assign<&Order::order_code, read_text>},
    {"version", assign<&Order::version, read_int64>},
    {"clientOrderId", assign<&Order::client_order_id, read_text>},
    {"actionCode", assign<&Order::action_code, read_text>},
    {"legCount", assign<&Order::leg_count, read_int64>},
    {"type", assign<&Order::order_type, read_text>},
    {"instrument", assign<&Order::instrument, read_text>},
    {"status", assign<&Order::status, read_text>},
    {"finalStatus", assign<&Order::final_status, read_bool>},
    {"side", assign<&Order::side, read_text>},
    {"tif", assign<&Order::tif, read_text>},
    {"legs", assign<&Order::legs, read_legs>},
    {"issueTime", assign<&Order::issue_time, read_text>},
    {"transactionTime", assign<&Order::transaction_time, read_text>},
    {"orderChainId", assign<&Order::order_chain_id, read_text_any>},
    {"quantity", assign<&Order::quantity, read_float_lenient>},
    {"limitPrice", assign<&Order::limit_price, read_float_lenient>},
    {"stopPrice", assign<&Order::stop_price, read_float_lenient>},
    {"averagePrice", assign<&Order::average_price, read_float_lenient>},
    {"filledQuantity", assign<&Order::filled_quantity, read_float_lenient>},
    {"remainingQuantity", assign<&Order::remaining_quantity, read_float_lenient>},
    {"rejectReason", assign<&Order::reject_reason, read_text>},
    {"timeInForce", assign<&Order::time_in_force, read_text>},
    {"instruments", assign<&Order::instruments, read_raw>},
    {"createdTime", assign<&Order::created_time, read_int64>},
    {"modifiedTime", assign<&Order::modified_time, read_int64>},
    {"lastFillTime", assign<&Order::last_fill_time, read_int64>},
    {"realisedPnl", assign<&Order::realised_pnl, read_float_lenient>},
}}};

constexpr FieldTable<PositionKey, 2> kPositionKeyFields{std::array<JsonField<PositionKey>, 2>{{
    {"instrumentId", assign<&PositionKey::instrument_id, read_text_any>},
    {"positionCode", assign<&PositionKey::position_code, read_text>},
}}};

constexpr FieldTable<Position, 14> kPositionFields{std::array<JsonField<Position>, 14>{{
    {"uid", assign<&Position::uid, read_text>},
    {"accountId", assign<&Position::account_id, read_text>},
    {"positionKey", assign<&Position::position_key, read_position_key>},
    {"quantity", assign<&Position::quantity, read_float>},
    {"cost", assign<&Position::cost, read_float>},
    {"costBasis", assign<&Position::cost_basis, read_float>},
    {"openCost", assign<&Position::open_cost, read_float>},
    {"marginRate", assign<&Position::margin_rate, read_float>},
    {"time", assign<&Position::time, read_int64>},
    {"modifiedTime", assign<&Position::modified_time, read_int64>},
    {"userLogin", assign<&Position::user_login, read_text>},
    {"takeProfit", assign<&Position::take_profit, read_raw>},
    {"stopLoss", assign<&Position::stop_loss, read_raw>},
    {"symbol", assign<&Position::symbol, read_text>},
}}};

constexpr FieldTable<DxTradeSuggest, 6> kSuggestFields{std::array<JsonField<DxTradeSuggest>, 6>{{
    {"id", assign<&DxTradeSuggest::id, read_text_any>},
    {"name", assign<&DxTradeSuggest::name, read_text>},
    {"description", assign<&DxTradeSuggest::description, read_text>},
    {"type", assign<&DxTradeSuggest::type, read_text>},
    {"exchange", assign<&DxTradeSuggest::exchange, read_text>},
    {"tickSize", assign<&DxTradeSuggest::tick_size, read_float>},
}}};

constexpr FieldTable<Instrument, 17> kInstrumentFields{std::array<JsonField<Instrument>, 17>{{
    {"id", assign<&Instrument::id, read_text_any>},
    {"symbol", assign<&Instrument::symbol, read_text>},
    {"description", assign<&Instrument::description, read_text>},
    {"type", assign<&Instrument::instrument_type, read_text>},
    {"subtype", assign<&Instrument::subtype, read_text>},
    {"currency", assign<&Instrument::currency, read_text>},
    {"currencyPrecision", assign<&Instrument::currency_precision, read_int32>},
    {"precision", assign<&Instrument::precision, read_int32>},
    {"pipsSize", assign<&Instrument::pips_size, read_float>},
    {"quantityIncrement", assign<&Instrument::quantity_increment, read_float>},
    {"quantityPrecision", assign<&Instrument::quantity_precision, read_int32>},
    {"priceIncrement", assign<&Instrument::price_increment, read_float>},
    {"lotSize", assign<&Instrument::lot_size, read_float>},
    {"multiplier", assign<&Instrument::multiplier, read_float>},
    {"open", assign<&Instrument::open, read_bool>},
    {"tradingHours", assign<&Instrument::trading_hours, read_text>},
    {"additionalFields", assign<&Instrument::additional_fields, read_text_map>},
}}};

constexpr FieldTable<AccountMetrics, 12> kAccountMetricsFields{std::array<JsonField<AccountMetrics>, 12>{{
    {"availableFunds", assign<&AccountMetrics::available_funds, read_float>},
    {"openPl", assign<&AccountMetrics::open_pl, read_float>},
    {"equity", assign<&AccountMetrics::equity, read_float>},
    {"initialMargin", assign<&AccountMetrics::initial_margin, read_float>},
    {"maintenanceMargin", assign<&AccountMetrics::maintenance_margin, read_float>},
    {"netLiquidation", assign<&AccountMetrics::net_liquidation, read_float>},
    {"cashWithoutLoan", assign<&AccountMetrics::cash_without_loan, read_float>},
    {"stockBuyingPower", assign<&AccountMetrics::stock_buying_power, read_float>},
    {"settledFunds", assign<&AccountMetrics::settled_funds, read_float>},
    {"dayClosedPl", assign<&AccountMetrics::day_closed_pl, read_float>},
    {"dayNetPl", assign<&AccountMetrics::day_net_pl, read_float>},
    {"dayOpenPl", assign<&AccountMetrics::day_open_pl, read_float>},
}}};

std::expected<void, BrokerError> decode_legs_into(dom::element json, std::vector<OrderLeg>& out) {
    return decode_list_into<kOrderLegFields>(json, out, "OrderLeg");
}

}  // namespace

Decoded<Order> decode_order(dom::element json) { return decode_object<kOrderFields>(json, "Order"); }
Decoded<std::vector<Order>> decode_order_list(dom::element json) {
    return decode_object_list<kOrderFields>(json, "Order");
}
Decoded<OrderLeg> decode_order_leg(dom::element json) {
    return decode_object<kOrderLegFields>(json, "OrderLeg");
}
Decoded<Position> decode_position(dom::element json) {
    return decode_object<kPositionFields>(json, "Position");
}
Decoded<PositionKey> decode_position_key(dom::element json) {
    return decode_object<kPositionKeyFields>(json, "PositionKey");
}
Decoded<Instrument> decode_instrument(dom::element json) {
    return decode_object<kInstrumentFields>(json, "Instrument");
}
Decoded<DxTradeSuggest> decode_suggest(dom::element json) {
    auto out = decode_object<kSuggestFields>(json, "DxTradeSuggest");
    // Unlike other records, a null id is kept, as the empty text.
    dom::element id;
    if (out && json.at_key("id").get(id) == simdjson::SUCCESS && id.is_null()) out->id = "";
    return out;
}
Decoded<AccountMetrics> decode_account_metrics(dom::element json) {
    return decode_object<kAccountMetricsFields>(json, "AccountMetrics");
}

std::optional<std::string> placed_order_id(std::string_view answer) {
    dom::parser parser;
    dom::element json;
    if (parser.parse(answer.data(), answer.size()).get(json) || !json.is_object()) return std::nullopt;
    dom::element id;
    if (json["orderId"].get(id)) return std::nullopt;
    std::string text = json_to_text(id);
    if (text.empty()) return std::nullopt;
    return text;
}

std::string json_to_text(dom::element json) {
    switch (json.type()) {
        case dom::element_type::NULL_VALUE: return {};
        case dom::element_type::STRING: return std::string(json.get_string().value_unsafe());
        case dom::element_type::INT64: return std::to_string(int64_of(json));
        case dom::element_type::UINT64: return std::to_string(json.get_uint64().value_unsafe());
        case dom::element_type::DOUBLE: return float_text(json.get_double().value_unsafe());
        default: return simdjson::minify(json);
    }
}

namespace {

using ojson = nlohmann::ordered_json;

template <typename T>
ojson or_null(const std::optional<T>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

ojson leg_to_json(const OrderLeg& leg) {
    ojson j = ojson::object();
    j.emplace("instrument", or_null(leg.instrument));
    j.emplace("positionEffect", or_null(leg.position_effect));
    j.emplace("price", or_null(leg.price));
    j.emplace("legRatio", or_null(leg.leg_ratio));
    j.emplace("quantity", or_null(leg.quantity));
    j.emplace("filledQuantity", or_null(leg.filled_quantity));
    j.emplace("remainingQuantity", or_null(leg.remaining_quantity));
    j.emplace("averagePrice", or_null(leg.average_price));
    return j;
}

}  // namespace

ojson order_to_json(const Order& o) {
    ojson legs = nullptr;
    if (o.legs) {
        legs = ojson::array();
        for (const auto& leg : *o.legs) legs.push_back(leg_to_json(leg));
    }
    ojson j = ojson::object();
    j.emplace("account", or_null(o.account));
    j.emplace("orderId", or_null(o.order_id));
    j.emplace("orderCode", or_null(o.order_code));
    j.emplace("version", or_null(o.version));
    j.emplace("clientOrderId", or_null(o.client_order_id));
    j.emplace("actionCode", or_null(o.action_code));
    j.emplace("legCount", or_null(o.leg_count));
    j.emplace("type", or_null(o.order_type));
    j.emplace("instrument", or_null(o.instrument));
    j.emplace("status", or_null(o.status));
    j.emplace("finalStatus", or_null(o.final_status));
    j.emplace("side", or_null(o.side));
    j.emplace("tif", or_null(o.tif));
    j.emplace("legs", std::move(legs));
    j.emplace("issueTime", or_null(o.issue_time));
    j.emplace("transactionTime", or_null(o.transaction_time));
    j.emplace("orderChainId", or_null(o.order_chain_id));
    j.emplace("quantity", or_null(o.quantity));
    j.emplace("limitPrice", or_null(o.limit_price));
    // Only stop orders carry it, so the form of every other order stays as it was.
    if (o.stop_price) j.emplace("stopPrice", *o.stop_price);
    j.emplace("averagePrice", or_null(o.average_price));
    j.emplace("filledQuantity", or_null(o.filled_quantity));
    j.emplace("remainingQuantity", or_null(o.remaining_quantity));
    j.emplace("rejectReason", or_null(o.reject_reason));
    j.emplace("timeInForce", or_null(o.time_in_force));
    // Written only when known, as the stop price: the journal's copy keeps
    // what the broker said the order realised.
    if (o.realised_pnl) j.emplace("realisedPnl", *o.realised_pnl);
    return j;
}

std::string order_to_json_text(const Order& order) {
    try {
        // Text fields from TWS are raw bytes; a stray invalid byte becomes
        // U+FFFD rather than costing the whole raw copy.
        return compact_json(order_to_json(order));
    } catch (const std::exception&) {
        return {};
    }
}

std::string compact_json(const nlohmann::ordered_json& json) {
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrel
