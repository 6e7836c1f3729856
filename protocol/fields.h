// Reading typed fields out of a JSON object by name, shared by the readers of
// requests, answers, problems and records. The types are strict: a number
// must be a JSON integer in range, a text a JSON string, and null is never a
// value. The first failure is kept as a short sentence.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocol/json.h"
#include "protocol/problem.h"

namespace protocol {

using Json = nlohmann::json;
using Out = nlohmann::ordered_json;

ReadResult read_json(const Json& json, uint64_t& out);
ReadResult read_json(const Json& json, uint32_t& out);
ReadResult read_json(const Json& json, bool& out);
ReadResult read_json(const Json& json, std::string& out);
ReadResult read_json(const Json& json, std::vector<std::string>& out);
ReadResult read_json(const Json& json, std::map<std::string, uint64_t>& out);
ReadResult read_json(const Json& json, Access& out);
ReadResult read_json(const Json& json, DiskRef& out);
// A problem's code and fields, read from the answer object that carries them.
ReadResult read_json(const Json& json, Problem& out);

template <class T>
ReadResult read_json(const Json& json, std::vector<T>& out) {
    if (!json.is_array()) return std::unexpected(std::string("is not an array"));
    out.clear();
    out.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
        T item{};
        if (auto read = read_json(json[i], item); !read)
            return std::unexpected(fmt::format("item {}: {}", i + 1, read.error()));
        out.push_back(std::move(item));
    }
    return {};
}

Out to_json(Access access);
Out to_json(const DiskRef& disk);
// The problem's code and fields, appended to the answer object.
void put_fields(Out& out, const Problem& problem);
void put_fields(Out& out, const Disk& disk);
void put_fields(Out& out, const Status& status);

// The fields of one object: need() for required ones, want() for optional
// ones (an absent key leaves the default in place).
class Fields {
public:
    explicit Fields(const Json& object) : object_(object) {}

    template <class T>
    Fields& need(const char* key, T& out) {
        if (error_) return *this;
        auto it = object_.find(key);
        if (it == object_.end()) {
            error_ = fmt::format("\"{}\" is missing", key);
            return *this;
        }
        note(key, read_json(*it, out));
        return *this;
    }

    template <class T>
    Fields& want(const char* key, T& out) {
        if (error_ || !object_.contains(key)) return *this;
        return need(key, out);
    }

    template <class T>
    Fields& want(const char* key, std::optional<T>& out) {
        if (error_ || !object_.contains(key)) return *this;
        T value{};
        need(key, value);
        if (!error_) out = std::move(value);
        return *this;
    }

    ReadResult result() const {
        if (error_) return std::unexpected(*error_);
        return {};
    }

private:
    void note(const char* key, const ReadResult& read) {
        if (!read) error_ = fmt::format("\"{}\": {}", key, read.error());
    }

    const Json& object_;
    std::optional<std::string> error_;
};

// The alternative of a variant at a runtime index, default-made, so readers
// can go from a kind's name to the struct to fill.
template <class Variant, size_t I = 0>
Variant alternative_at(size_t index) {
    if constexpr (I + 1 < std::variant_size_v<Variant>) {
        if (index != I) return alternative_at<Variant, I + 1>(index);
    }
    return Variant(std::in_place_index<I>);
}

inline std::optional<size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

// One JSON text, strictly: nothing but whitespace after the value and no byte
// order mark before it. Objects that name a key twice are noted, since the
// parser itself keeps only the last value.
struct ParsedJson {
    Json value;
    bool repeated_key = false;
};
std::optional<ParsedJson> parse_json(std::string_view bytes);

}  // namespace protocol
