// Pieces of the mosquitto.conf of the brokers the fixtures start.
#pragma once

#include <map>
#include <string>

#include "processes.h"

namespace fixture {

// The first lines: no persistence, one set of settings per listener, the
// log in broker.log of `dir`, with every message and connection or only
// errors and warnings.
std::string mosquitto_conf_head(const TempDir &dir, bool log_everything);

// A password file in `dir` for `users` (user -> password), made with
// mosquitto_passwd and readable by a broker that switched users; its path.
std::string mosquitto_password_file(const TempDir &dir, const std::map<std::string, std::string> &users);

}  // namespace fixture
