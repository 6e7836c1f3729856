// Answers on the wire: the kind's fields beside "answer" in the envelope.
#include <array>

#include "protocol/answer.h"
#include "protocol/fields.h"

namespace protocol {

namespace {

// The order must match Answer's alternatives: kind_of indexes this array by answer.index(), and
// read_answer maps a name back to that index. The static_assert checks only the count.
constexpr std::array<std::string_view, 6> kInds = {"status", "disk", "history", "copies", "done", "refused"};
static_assert(kInds.size() == std::variant_size_v<Answer>);

template <class T>
Out array_of(const std::vector<T>& items) {
    Out array = Out::array();
    for (const T& item : items) array.push_back(to_json(item));
    return array;
}

// Each put appends the kind's fields after "version" and "answer"; ordered_json keeps that
// insertion order on the wire.
void put(Out& out, const answer::Status& a) { put_fields(out, a.status); }
void put(Out& out, const answer::Disk& a) { put_fields(out, a.disk); }
void put(Out& out, const answer::History& a) {
    out["samples"] = array_of(a.samples);
    out["disks"] = array_of(a.disks);
}
void put(Out& out, const answer::Copies& a) {
    out["copies"] = array_of(a.copies);
    out["on_hold"] = a.on_hold;
    if (a.hold_reason) out["holdReason"] = to_json(*a.hold_reason);
}
// A done answer is only the envelope, {"version":...,"answer":"done"}.
void put(Out&, const answer::Done&) {}
void put(Out& out, const answer::Refused& a) { put_fields(out, a.problem); }

// The kinds whose fields stand in the envelope itself read the whole object.
ReadResult take(const Json& json, answer::Status& a) { return read_json(json, a.status); }
ReadResult take(const Json& json, answer::Disk& a) { return read_json(json, a.disk); }
ReadResult take(const Json& json, answer::History& a) {
    return Fields(json).need("samples", a.samples).need("disks", a.disks).result();
}
// An absent "holdReason" leaves hold_reason empty; a present one must read as a HoldReason.
ReadResult take(const Json& json, answer::Copies& a) {
    return Fields(json).need("copies", a.copies).need("on_hold", a.on_hold).want("holdReason", a.hold_reason).result();
}
ReadResult take(const Json&, answer::Done&) { return {}; }
ReadResult take(const Json& json, answer::Refused& a) { return read_json(json, a.problem); }

}  // namespace

std::string_view kind_of(const Answer& answer) { return kInds[answer.index()]; }

std::string write_answer(const Answer& answer) {
    Out out = Out::object();
    out["version"] = kVersion;
    out["answer"] = std::string(kind_of(answer));
    std::visit([&](const auto& a) { put(out, a); }, answer);
    return compact_text(out);
}

// Every failure, whether of the JSON, the kind or a field, becomes the same not_understood.
std::expected<Answer, AnswerError> read_answer(std::string_view bytes) {
    auto not_understood = std::unexpected(AnswerError::not_understood);
    auto parsed = parse_json(bytes);
    if (!parsed) return not_understood;
    const Json& json = parsed->value;
    // Any version is taken: a daemon of another version refuses with a
    // problem this program can still read.
    if (!json.is_object() || !json.contains("version")) return not_understood;
    std::string kind;
    if (!Fields(json).need("answer", kind).result()) return not_understood;
    // For "copies" the index is 3, so a default answer::Copies is made and then filled by its
    // take().
    auto index = index_of(kInds, kind);
    if (!index) return not_understood;
    Answer answer = alternative_at<Answer>(*index);
    if (!std::visit([&](auto& a) { return take(json, a); }, answer)) return not_understood;
    return answer;
}

}  // namespace protocol
