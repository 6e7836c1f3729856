// The requests of the command-line program, one struct per kind, in the
// order of the union's alternatives.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/problem.h"
#include "protocol/records.h"

namespace protocol {

namespace request {
struct Status { bool operator==(const Status&) const = default; };
struct Create { DiskSpec spec; bool startup = false; bool free_name = false; bool operator==(const Create&) const = default; };
struct Eject { DiskRef disk; bool force = false; std::optional<std::string> key; bool operator==(const Eject&) const = default; };
struct Erase { DiskRef disk; bool without_folders = false; std::optional<std::string> key; bool operator==(const Erase&) const = default; };
struct MakeFolders { DiskRef disk; bool operator==(const MakeFolders&) const = default; };
struct Resize { DiskRef disk; uint64_t size = 0; bool operator==(const Resize&) const = default; };
struct Configure { DiskRef disk; DiskChange change; std::optional<std::string> key; bool operator==(const Configure&) const = default; };
struct ConfigureIfNoCopies { DiskRef disk; DiskChange change; std::optional<std::string> key; bool operator==(const ConfigureIfNoCopies&) const = default; };
struct StartupAdd { DiskRef disk; bool operator==(const StartupAdd&) const = default; };
struct StartupRemove { DiskRef disk; std::optional<std::string> key; bool operator==(const StartupRemove&) const = default; };
struct StartupRemoveIfNoCopies { DiskRef disk; std::optional<std::string> key; bool operator==(const StartupRemoveIfNoCopies&) const = default; };
struct StartupRemoveIfIdle { DiskRef disk; std::string key; bool operator==(const StartupRemoveIfIdle&) const = default; };
struct StartupCreate { DiskRef disk; bool operator==(const StartupCreate&) const = default; };
struct History { uint32_t hours = 0; bool operator==(const History&) const = default; };
struct Save { DiskRef disk; bool operator==(const Save&) const = default; };
struct Copies { DiskRef disk; bool operator==(const Copies&) const = default; };
struct RestoreCopy { DiskRef disk; uint32_t number = 0; std::optional<uint64_t> id; bool force = false; bool operator==(const RestoreCopy&) const = default; };
struct KeepCurrent { DiskRef disk; std::optional<std::string> key; bool operator==(const KeepCurrent&) const = default; };
struct SaveInterval { uint32_t minutes = 0; bool operator==(const SaveInterval&) const = default; };
}  // namespace request

using Request = std::variant<request::Status, request::Create, request::Eject, request::Erase,
                             request::MakeFolders, request::Resize, request::Configure,
                             request::ConfigureIfNoCopies, request::StartupAdd, request::StartupRemove,
                             request::StartupRemoveIfNoCopies, request::StartupRemoveIfIdle,
                             request::StartupCreate, request::History, request::Save, request::Copies,
                             request::RestoreCopy, request::KeepCurrent, request::SaveInterval>;

// The kind's name on the wire: "status", "create", ...
std::string_view kind_of(const Request& request);

// The whole envelope, compact: {"version":1,"request":...,fields in order}.
std::string write_request(const Request& request);

// The daemon's reading of one request's bytes (the checks after the bytes
// were read): one JSON value and nothing but whitespace after it, else
// "bad-request"; an object whose "version" is the integer 1, else
// "version"; a known kind with valid fields, else "bad-request".
std::expected<Request, Problem> read_request(std::string_view bytes);

}  // namespace protocol
