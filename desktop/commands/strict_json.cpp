#include "commands/strict_json.h"

#include <unordered_set>

namespace commands {

std::string RepeatedKey::message() const { return "duplicate field `" + key + "`"; }

std::vector<RepeatedKey> StrictJson::repeats_inside(std::string_view key) const {
    std::vector<RepeatedKey> out;
    for (const RepeatedKey & r : repeats) {
        if (r.path.empty() || r.path.front() != key) continue;
        out.push_back({std::vector<std::string>(r.path.begin() + 1, r.path.end()), r.key});
    }
    return out;
}

namespace {

// Follows the parser's events: one frame per open object or array, holding
// the keys seen so far (objects) or the position of the next element
// (arrays), so that the path to a repeated key can be written down.
class RepeatWatch {
public:
    explicit RepeatWatch(std::vector<RepeatedKey> & out) : out_(out) {}

    bool operator()(int, Json::parse_event_t event, Json & parsed) {
        using Event = Json::parse_event_t;
        switch (event) {
            case Event::object_start: open_.push_back(Frame{true, {}, {}, 0}); break;
            case Event::array_start: open_.push_back(Frame{false, {}, {}, 0}); break;
            case Event::object_end:
            case Event::array_end:
                if (!open_.empty()) open_.pop_back();
                element_done();
                break;
            case Event::key: {
                if (open_.empty()) break;
                Frame & f = open_.back();
                f.current = parsed.get_ref<const std::string &>();
                if (!f.keys.insert(f.current).second) out_.push_back({path(), f.current});
                break;
            }
            case Event::value: element_done(); break;
        }
        return true;  // the value is kept whole; repeats are only noted
    }

private:
    struct Frame {
        bool object;
        std::unordered_set<std::string> keys;
        std::string current;  // the key being read (objects)
        std::size_t index;    // the element being read (arrays)
    };

    void element_done() {
        if (!open_.empty() && !open_.back().object) ++open_.back().index;
    }

    // Every enclosing container's current step, up to the innermost object.
    std::vector<std::string> path() const {
        std::vector<std::string> steps;
        for (std::size_t i = 0; i + 1 < open_.size(); ++i)
            steps.push_back(open_[i].object ? open_[i].current : std::to_string(open_[i].index));
        return steps;
    }

    std::vector<RepeatedKey> & out_;
    std::vector<Frame> open_;
};

}  // namespace

StrictJson read_noting_repeats(std::string_view text) {
    StrictJson out;
    RepeatWatch watch(out.repeats);
    out.value = Json::parse(text.begin(), text.end(), std::ref(watch));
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
