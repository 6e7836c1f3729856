// Requests on the wire: each kind's fields, written in order and read by name.
#include <array>

#include "protocol/fields.h"
#include "protocol/request.h"

namespace protocol {

namespace {

using namespace request;

// Request kinds, looked up by the position of a Request alternative. Their order must match the
// alternatives of Request, because kind_of indexes this array and read_request turns a kind back
// into an index. The assertion below checks only the count.
constexpr std::array<std::string_view, 19> kInds = {
    "status", "create", "eject", "erase", "make-folders", "resize", "configure", "configure-if-no-copies",
    "startup-add", "startup-remove", "startup-remove-if-no-copies", "startup-remove-if-idle", "startup-create",
    "history", "save", "copies", "restore-copy", "keep-current", "save-interval"};
static_assert(kInds.size() == std::variant_size_v<Request>);

// ----- writing

void put_key(Out& out, const std::optional<std::string>& key) {
    // An absent key writes nothing. Most kinds read key with want, so it stays optional on both
    // sides.
    if (key) out["key"] = *key;
}

// Kinds that share their fields share one writer and one reader.
template <class R, class... Kinds>
concept OneOf = (std::same_as<R, Kinds> || ...);
// Each kind belongs to at most one of these groups. A kind in two groups would make both its put
// and its take calls ambiguous.
template <class R>
concept ConfigureKind = OneOf<R, Configure, ConfigureIfNoCopies>;
template <class R>
concept DiskAndKey = OneOf<R, StartupRemove, StartupRemoveIfNoCopies, KeepCurrent>;
template <class R>
concept DiskOnly = OneOf<R, MakeFolders, StartupAdd, StartupCreate, Save, Copies>;

void put(Out&, const request::Status&) {}
void put(Out& out, const Create& r) {
    out["spec"] = to_json(r.spec);
    out["startup"] = r.startup;
    out["free_name"] = r.free_name;
}
void put(Out& out, const Eject& r) {
    out["disk"] = to_json(r.disk);
    out["force"] = r.force;
    put_key(out, r.key);
}
void put(Out& out, const Erase& r) {
    out["disk"] = to_json(r.disk);
    out["without_folders"] = r.without_folders;
    put_key(out, r.key);
}
void put(Out& out, const Resize& r) {
    out["disk"] = to_json(r.disk);
    out["size"] = r.size;
}
template <ConfigureKind R>
void put(Out& out, const R& r) {
    out["disk"] = to_json(r.disk);
    out["change"] = to_json(r.change);
    put_key(out, r.key);
}
template <DiskAndKey R>
void put(Out& out, const R& r) {
    out["disk"] = to_json(r.disk);
    put_key(out, r.key);
}
void put(Out& out, const StartupRemoveIfIdle& r) {
    out["disk"] = to_json(r.disk);
    // Here key is always written, and take needs it. This is the only kind whose key is required.
    out["key"] = r.key;
}
template <DiskOnly R>
void put(Out& out, const R& r) {
    out["disk"] = to_json(r.disk);
}
void put(Out& out, const History& r) { out["hours"] = r.hours; }
void put(Out& out, const RestoreCopy& r) {
    out["disk"] = to_json(r.disk);
    out["number"] = r.number;
    // The copy id is sent only when set, while number and force always go.
    if (r.id) out["id"] = *r.id;
    out["force"] = r.force;
}
void put(Out& out, const SaveInterval& r) { out["minutes"] = r.minutes; }

// ----- reading

void take(Fields&, request::Status&) {}
void take(Fields& f, Create& r) { f.need("spec", r.spec).want("startup", r.startup).want("free_name", r.free_name); }
void take(Fields& f, Eject& r) { f.need("disk", r.disk).want("force", r.force).want("key", r.key); }
void take(Fields& f, Erase& r) {
    f.need("disk", r.disk).want("without_folders", r.without_folders).want("key", r.key);
}
void take(Fields& f, Resize& r) { f.need("disk", r.disk).need("size", r.size); }
template <ConfigureKind R>
void take(Fields& f, R& r) {
    f.need("disk", r.disk).need("change", r.change).want("key", r.key);
}
template <DiskAndKey R>
void take(Fields& f, R& r) {
    f.need("disk", r.disk).want("key", r.key);
}
void take(Fields& f, StartupRemoveIfIdle& r) { f.need("disk", r.disk).need("key", r.key); }
template <DiskOnly R>
void take(Fields& f, R& r) {
    f.need("disk", r.disk);
}
void take(Fields& f, History& r) { f.need("hours", r.hours); }
void take(Fields& f, RestoreCopy& r) {
    f.need("disk", r.disk).need("number", r.number).want("id", r.id).want("force", r.force);
}
void take(Fields& f, SaveInterval& r) { f.need("minutes", r.minutes); }

// A client of another version gets the "version" refusal whatever else its
// request holds, so this is checked before anything else is looked at.
bool speaks_our_version(const Json& json) {
    // A non-object, a missing "version" or any other value fails this check. That includes 1.0,
    // the text "1" and -1; only the unsigned number equal to kVersion passes.
    if (!json.is_object()) return false;
    auto it = json.find("version");
    return it != json.end() && it->is_number_unsigned() && it->get<uint64_t>() == kVersion;
}

}  // namespace

std::string_view kind_of(const Request& request) { return kInds[request.index()]; }

// "version" and "request" are written before the kind's own fields, then the object is made into
// compact text.
std::string write_request(const Request& request) {
    Out out = Out::object();
    out["version"] = kVersion;
    out["request"] = std::string(kind_of(request));
    std::visit([&](const auto& r) { put(out, r); }, request);
    return compact_text(out);
}

std::expected<Request, Problem> read_request(std::string_view bytes) {
    // Every failure other than the version check becomes BadRequest, and the detailed text from
    // Fields is dropped.
    auto bad = std::unexpected(Problem(problem::BadRequest{}));
    auto parsed = parse_json(bytes);
    if (!parsed) return bad;
    const Json& json = parsed->value;
    // The version is checked before duplicate keys, so an old client still gets the version
    // refusal. The refusal carries this program's kVersion.
    if (!speaks_our_version(json)) return std::unexpected(Problem(problem::Version{kVersion}));
    // A request that repeats a key is refused as a whole, rather than taking one of its values.
    if (parsed->repeated_key) return bad;

    Fields fields(json);
    std::string kind;
    if (!fields.need("request", kind).result()) return bad;
    auto index = index_of(kInds, kind);
    if (!index) return bad;
    // The alternative is built with its default values, so any field read with want that is absent
    // keeps its default.
    Request request = alternative_at<Request>(*index);
    std::visit([&](auto& r) { take(fields, r); }, request);
    // take drops the results of its need and want chains, so the one check is made here, once
    // every field has been read.
    if (!fields.result()) return bad;
    return request;
}

}  // namespace protocol
