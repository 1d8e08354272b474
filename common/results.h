// The documented results of the exported functions that are not
// libmosquitto's own, by name. Their values are the interface with the
// host (docs/interface.md) and never change.
#pragma once

namespace links {

// The start functions (start_client, start_client_local, start_client_uart).
constexpr int kStartRefused = -1;  // nothing started; also an internal error
constexpr int kSetupFailed = 1;    // a set-up step failed

// The publish operations (data_publish, data_publish_local,
// publishFromUart) without a client; also an internal error.
constexpr int kPublishNoClient = -1;

// get_digest.
constexpr int kDigestGranted = 0;   // the record filled
constexpr int kDigestRefused = -1;  // the record untouched; also an internal error

// The cloud's HTTP requests and the upload.
constexpr int kRequestDone = 0;      // status 200
constexpr int kRequestFailed = 4;    // refused, not sent, another status, a body too long; also an internal error
constexpr int kRequestTimedOut = 5;  // no connection in time, or a stalled transfer

}  // namespace links
