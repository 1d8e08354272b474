// The names of cloudlink's settings that hold secrets, for a host that
// fills them from files before it loads the library. They come from the
// library's table of settings, which stays private to it: a name is
// written once.
#pragma once

namespace adapter {

struct CloudSecretSettings {
  const char *http_credential;  // user:password for the HTTP requests
  const char *psk;              // the TLS pre-shared key
  const char *psk_identity;     // its identity
  const char *upload_token;     // the upload form's token
};
// Constant-initialised: safe to read from other static initialisers.
extern const CloudSecretSettings kCloudSecretSettings;

}  // namespace adapter
