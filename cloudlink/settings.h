// cloudlink's settings: environment variables, read when they are needed.
// An empty value counts as unset.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "setting_table.h"

namespace cloudlink {

// The rows, in the order README.md's settings table lists them.
inline constexpr links::Setting kHttpCredential{
    "CLOUDLINK_HTTP_CREDENTIAL", "user:password", nullptr, "no credentials", true, true,
    {"getserver_info", "send_http", "getdevice_fileinfo", "upload_file"}, nullptr};
inline constexpr links::Setting kResourceBaseUrl{
    "CLOUDLINK_RESOURCE_BASE_URL", "a URL ending with /", nullptr, nullptr, true, false,
    {"getdevice_fileinfo"}, "is not set"};
inline constexpr links::Setting kUploadToken{
    "CLOUDLINK_UPLOAD_TOKEN", "six decimal digits", &links::six_digits, nullptr, true, true,
    {"upload_file"}, "must be six decimal digits"};
// A path: any byte but NUL may stand in it.
inline constexpr links::Setting kCaFile{
    "CLOUDLINK_CA_FILE", "a file of certificate authorities", nullptr, "the system's authorities", false, false,
    {"getserver_info", "send_http", "getdevice_fileinfo", "upload_file"}, nullptr};
inline constexpr links::Setting kUploadStall{
    "CLOUDLINK_UPLOAD_STALL_S", "1 to 999999 seconds", &links::seconds_1_to_999999, "60", false, false,
    {"upload_file"}, "must be 1 to 999999 seconds"};
// The cloud broker expects the process id in decimal as both key and
// identity. A replaced key never becomes the identity, which goes over the
// wire in the clear.
inline constexpr links::Setting kPsk{
    "CLOUDLINK_PSK", "1 to 64 hexadecimal digits", &links::hex_up_to_64, "the process id in decimal", false, true,
    {"start_client"}, "must be 1 to 64 hexadecimal digits"};
inline constexpr links::Setting kPskIdentity{
    "CLOUDLINK_PSK_IDENTITY", "1 to 127 characters", &links::up_to_127, "the process id in decimal", false, false,
    {"start_client"}, "must be 1 to 127 characters"};
inline constexpr links::Setting kNodelay{
    "CLOUDLINK_TCP_NODELAY", "0 or 1", &links::zero_or_one, "1", false, false, {"start_client"}, "must be 0 or 1"};

inline constexpr std::array<const links::Setting *, 8> kSettings{
    &kHttpCredential, &kResourceBaseUrl, &kUploadToken, &kCaFile, &kUploadStall, &kPsk, &kPskIdentity, &kNodelay};

// True when `value` holds a control character: a byte below 0x20, or 0x7F.
bool holds_control_character(std::string_view value);

// The TLS pre-shared key and its identity: kPsk and kPskIdentity, or the
// process id where they are unset.
struct Psk {
  std::string key;
  std::string identity;
};
// nullopt, with the reason in `error`, when a setting is outside its form.
std::optional<Psk> choose_psk(long pid, const std::optional<std::string> &key,
                              const std::optional<std::string> &identity, std::string &error);

}  // namespace cloudlink
