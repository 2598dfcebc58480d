#include "snapshot/JsonShape.h"

#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "snapshot/SnapshotFile.h"

namespace snapshot {
namespace {

using Json = nlohmann::json;

// Follows the place of every value, as the loader names places, and stops at the first
// thing out of bounds.
class ShapeCheck final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t&) override { return Value(); }
    bool binary(binary_t&) override { return Value(); }
    bool start_object(std::size_t) override { return Open(false); }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(true); }
    bool end_array() override { return Close(); }
    bool key(string_t& name) override {
        Frame& frame = Frames.back();
        frame.Key = name;
        if (!frame.Keys.insert(name).second) return Refuse(Place(), "given twice");
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) override {
        Why = "not JSON: byte " + std::to_string(position) + ": " + error.what();
        return false;
    }

    std::string Why;

private:
    struct Frame {
        bool List = false;
        std::size_t Next = 0;  // index of the next entry of a list
        std::string Key;       // the key of the current member of an object
        std::unordered_set<std::string> Keys;
    };

    std::string Place() const {
        std::string place = "snapshot";
        for (std::size_t i = 0; i < Frames.size(); ++i) {
            const Frame& frame = Frames[i];
            if (frame.List) {
                place += "[" + std::to_string(frame.Next == 0 ? 0 : frame.Next - 1) + "]";
            } else if (!frame.Key.empty()) {
                // The loader names top-level fields without the "snapshot." in front.
                place = (i == 0 ? frame.Key : place + "." + frame.Key);
            }
        }
        return place;
    }
    bool Refuse(const std::string& place, const std::string& why) {
        Why = place + ": " + why;
        return false;
    }
    bool Value() {
        if (!Frames.empty() && Frames.back().List) ++Frames.back().Next;
        if (++Values > MaxValues) {
            return Refuse(Place(), "more than " + std::to_string(MaxValues) + " values");
        }
        return true;
    }
    bool Open(bool list) {
        if (!Value()) return false;
        if (Frames.size() >= MaxDepth) {
            return Refuse(Place(), "nested deeper than " + std::to_string(MaxDepth) + " levels");
        }
        Frames.push_back({list, 0, {}, {}});
        return true;
    }
    bool Close() {
        Frames.pop_back();
        return true;
    }

    std::vector<Frame> Frames;
    std::size_t Values = 0;
};

}  // namespace

void CheckJsonShape(const std::string& text) {
    ShapeCheck check;
    bool whole = false;
    try {
        whole = Json::sax_parse(text, &check);
    } catch (const Json::exception& error) {
        throw SnapshotError(std::string("not JSON: ") + error.what());
    }
    if (!whole) throw SnapshotError(check.Why.empty() ? "not JSON" : check.Why);
}

}  // namespace snapshot
