#include "commands/strict_json.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace commands {

namespace {
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
}  // namespace

struct JsonPlaces {
    struct Place {
        std::uint32_t parent = kNone;  // kNone for the root container
        std::uint32_t depth = 0;       // 0 for the root container
        // The containers above it at depths 1 and 2 (itself included), so
        // that the first step seen from the root or from one level down is
        // found at once.
        std::uint32_t at_depth[2] = {kNone, kNone};
        std::string step;  // from the parent; empty for the root
    };
    std::vector<Place> all;
};

std::vector<std::string> RepeatedKey::path() const {
    std::vector<std::string> steps;
    if (!places) return steps;
    for (std::uint32_t p = object; p != kNone && places->all[p].depth > skip; p = places->all[p].parent)
        steps.push_back(places->all[p].step);
    std::reverse(steps.begin(), steps.end());
    return steps;
}

std::optional<std::string> RepeatedKey::first_step() const {
    if (!places) return std::nullopt;
    const auto & all = places->all;
    if (all[object].depth <= skip) return std::nullopt;
    std::uint32_t p = skip < 2 ? all[object].at_depth[skip] : object;
    while (all[p].depth > skip + 1) p = all[p].parent;
    return all[p].step;
}

std::string RepeatedKey::message() const { return "duplicate field `" + key + "`"; }

std::vector<RepeatedKey> StrictJson::repeats_inside(std::string_view key) const {
    std::vector<RepeatedKey> out;
    for (const RepeatedKey & r : repeats) {
        if (r.first_step() != key) continue;
        RepeatedKey inside = r;
        ++inside.skip;
        out.push_back(std::move(inside));
    }
    return out;
}

namespace {

// Builds the value from the parser's events (nlohmann's SAX interface), as
// Json::parse does, with one key index per open object: a key seen before
// in the same object is noted and its value replaced in place.
class Builder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit Builder(StrictJson & out) : out_(out), places_(std::make_shared<JsonPlaces>()) {}

    bool null() { return put(Json(nullptr)), true; }
    bool boolean(bool v) { return put(Json(v)), true; }
    bool number_integer(number_integer_t v) { return put(Json(v)), true; }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)), true; }
    bool number_float(number_float_t v, const string_t &) { return put(Json(v)), true; }
    bool string(string_t & v) { return put(Json(std::move(v))), true; }
    bool binary(binary_t & v) { return put(Json::binary(std::move(v))), true; }

    bool start_object(std::size_t) { return open(put(Json::object()), true), true; }
    bool start_array(std::size_t) { return open(put(Json::array()), false), true; }
    bool end_object() { return close(), true; }
    bool end_array() { return close(), true; }

    bool key(string_t & k) {
        Frame & f = open_.back();
        auto & members = f.container->get_ref<Json::object_t &>();  // a vector of (key, value)
        const auto [seen, fresh] = f.keys.try_emplace(k, members.size());
        if (fresh) {
            members.emplace_back(std::move(k), nullptr);
            f.slot = members.size() - 1;
        } else {
            out_.repeats.push_back(RepeatedKey{std::move(k), places_, f.place, 0});
            f.slot = seen->second;
        }
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string &, const Exception & e) {
        throw e;
    }

    void finish() { out_.value = std::move(root_); }

private:
    struct Frame {
        Json * container;
        bool object;
        std::uint32_t place;
        std::unordered_map<std::string, std::size_t> keys;  // objects: key -> member position
        std::size_t slot = 0;                               // objects: the member being read
    };

    // Places the value where the innermost open container expects it (or as
    // the root); the returned element stays where it is while it is open,
    // since nothing is added to its container until it closes.
    Json * put(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame & f = open_.back();
        if (!f.object) {
            auto & items = f.container->get_ref<Json::array_t &>();
            items.push_back(std::move(v));
            return &items.back();
        }
        Json & member = (f.container->get_ref<Json::object_t &>().begin() + static_cast<std::ptrdiff_t>(f.slot))->second;
        member = std::move(v);
        return &member;
    }

    void open(Json * container, bool object) {
        JsonPlaces::Place p;
        if (!open_.empty()) {
            const Frame & up = open_.back();
            const JsonPlaces::Place & parent = places_->all[up.place];
            p.parent = up.place;
            p.depth = parent.depth + 1;
            p.at_depth[0] = parent.at_depth[0];
            p.at_depth[1] = parent.at_depth[1];
            p.step = up.object ? (up.container->get_ref<const Json::object_t &>().begin() + static_cast<std::ptrdiff_t>(up.slot))->first
                               : std::to_string(up.container->get_ref<const Json::array_t &>().size() - 1);
        }
        const auto index = static_cast<std::uint32_t>(places_->all.size());
        if (p.depth == 1) p.at_depth[0] = index;
        if (p.depth == 2) p.at_depth[1] = index;
        places_->all.push_back(std::move(p));
        open_.push_back(Frame{container, object, index, {}, 0});
    }

    void close() { open_.pop_back(); }

    StrictJson & out_;
    std::shared_ptr<JsonPlaces> places_;
    Json root_;
    std::vector<Frame> open_;
};

}  // namespace

bool nests_deeper(std::string_view text, std::size_t most) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > most) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

StrictJson read_noting_repeats(std::string_view text) {
    StrictJson out;
    Builder builder(out);
    Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
    builder.finish();
    return out;
}

platform::Result<Json> read_strict(std::string_view text) {
    StrictJson read;
    try {
        read = read_noting_repeats(text);
    } catch (const Json::exception & e) {
        return platform::fail(e.what());
    }
    if (!read.repeats.empty()) return platform::fail(read.repeats.front().message());
    return std::move(read.value);
}

std::optional<Json> parse_strict(std::string_view text) {
    auto read = read_strict(text);
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace commands
