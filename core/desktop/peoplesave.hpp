#pragma once
// Contact card export: the page's partner record as a vCard 3.0 card in a
// private temporary file, opened with the system's contacts handler.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tessal::core::peoplesave {

using ContactPayload = nlohmann::json;  // an object; see peoplesave()

// Builds the card, writes it, opens it and returns the file's absolute path.
// Blocks up to 15 s for the opener: call it on a worker thread. Throws
// std::invalid_argument for a payload that is not an object, tessal::Error
// ("Contact name is required", "Cannot open contacts app: %s") otherwise.
std::string peoplesave(const ContactPayload& payload);

std::string build_vcard(const ContactPayload& payload);
std::string many2one_name(const nlohmann::json& value);
std::string vcard_escape(const std::string& value);
std::string photo_base64(const nlohmann::json& raw);

namespace detail {
// One card line folded at 75 octets, never inside a UTF-8 character.
std::string fold(const std::string& line);
// The file-name stem of a contact name.
std::string safe_stem(const std::string& name);
// Tests: a shorter wait for the opener than its 15 s.
void set_open_timeout_override(std::optional<std::chrono::milliseconds> t);
}  // namespace detail

}  // namespace tessal::core::peoplesave
